// The command bridge's neutral half: the one call envelope and the making of an Invoke from it.
// A backend hands over the message text of a page's call with what it knows of the calling web
// view, and sends the reply text back; it never reads or writes the envelope itself.
//
// Envelope, page to native: {"id": <integer>, "cmd": "<name>", "args": <JSON value, optional>}.
// Native to page: {"id": <id>, "ok": true, "value": <JSON value>} or
// {"id": <id>, "ok": false, "error": "<text>"}. The page side (shell/js/core.js) writes the
// call and reads the reply.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_core.hpp"

namespace shell {

// A call's command and arguments; its id is read on its own (see read_call).
struct CallEnvelope {
  std::string command;
  json args = json::object();
};

// The most arrays and objects open at once in an envelope, the envelope itself counted. The
// page's calls nest three levels at most (the overlay's pixel list in its arguments); a deeper
// envelope is refused like any malformed one.
inline constexpr std::size_t kMaxCallDepth = 128;

// The call in `message`; nullopt when it is not an envelope or nests deeper than kMaxCallDepth
// (then `id` is still read when the message holds an integer "id", else 0, so that the refusal
// reaches the caller). No recursion here grows with the message.
std::optional<CallEnvelope> read_call(std::string_view message, long long& id);

// The reply envelope for an answer: `payload` is JSON text when `ok`, else the error text.
std::string reply_text(long long id, bool ok, const std::string& payload);

// One reply as the backend hands it to the page: the envelope's JSON text. An answer with a large
// text member (Responder::resolve_with_text) keeps that text apart: the backend makes a string
// straight from its bytes and puts it into the envelope's value object under `text_key`, so that
// no JSON text is written and parsed again for it; when it cannot, it sends `fallback` instead.
struct Reply {
  std::string envelope;
  std::optional<std::string> text_key;
  std::string text;
  std::string fallback;
};
inline constexpr const char* kReplyValueMember = "value";

// What the backend knows of the web view that made a call.
struct CallSource {
  Window window;
  std::string webview_label;
  std::string page_url;  // the address of the document now shown
};

// Reads one call and dispatches it. `send` gets the reply exactly once, always on the loop thread
// (answers from other threads are posted there). Loop thread.
void receive_call(AppCore& core, std::string_view message, CallSource source, std::function<void(Reply& reply)> send);

}  // namespace shell
