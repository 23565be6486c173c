// The command `ck_request`: the CloudKit request proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace app {

// Starts the command as a task of the task runtime and returns at once; call on any thread (the
// dispatcher calls it on the event-loop thread). The task reads `method`, `url` and `body`
// (the common argument rules), makes one HTTP request through shell::http and answers through
// call.responder: CkResponse as an object with a text member "body" (Responder::resolve_with_text,
// which a responder without a taker for the parts answers as the CkResponse JSON text below), or
// a refusal or failure text.
void ck_request(shell::Invoke call);

// The CkResponse JSON text: {"status":N,"body":"..."}, the body's bytes decoded as UTF-8 with
// replacement (one U+FFFD for each maximal ill-formed subpart; a BOM stays as U+FEFF).
std::string ck_response_json(std::uint16_t status, std::string_view body_bytes);

// `text` (valid UTF-8) as a JSON string, with these escapes: \" \\ \b \t \n \f \r,
// other characters below U+0020 as \u00xx (lower-case hex), everything else as itself.
void append_json_string(std::string& out, std::string_view text);

}  // namespace app
