// The command `ck_request`: the CloudKit request proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace app {

// Reads `method`, `url` and `body` (the common argument rules) and answers a refusal at once;
// otherwise starts one HTTP request through shell::http and returns without waiting for it. The
// answer goes through call.responder: CkResponse as an object with a text member "body"
// (Responder::resolve_with_text, which a responder without a taker for the parts answers as the
// CkResponse JSON text below), or a failure text. Any thread (the dispatcher calls it on the
// event-loop thread).
void ck_request(shell::Invoke call);

// The CkResponse JSON text: {"status":N,"body":"..."}, the body's bytes decoded as UTF-8 with
// replacement (one U+FFFD for each maximal ill-formed subpart; a BOM stays as U+FEFF).
std::string ck_response_json(std::uint16_t status, std::string_view body_bytes);

}  // namespace app
