// `ck_request`: one HTTP request for the page, answered as CkResponse.

#include "ck_request.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "args.hpp"
#include "shell/http.hpp"
#include "shell/runtime.hpp"
#include "text/text.hpp"

namespace app {

std::string ck_response_json(std::uint16_t status, std::string_view body_bytes) {
  // The same text as the responder writes for an answer in parts that nobody takes apart.
  return shell::json_object_with_text({{"status", status}}, "body", text::utf8_decode_lossy(body_bytes));
}

namespace {

// The request and its answer, once the arguments are read.
void send_request(shell::Responder responder, bool post, std::string url, std::optional<std::string> body) {
  shell::http::Request request;
  request.post = post;
  request.url = std::move(url);
  request.body = std::move(body);
  shell::http::send(std::move(request), [responder](shell::Result<shell::http::Response> outcome) {
    // Runs on the HTTP client's I/O thread: decoding and writing a large body is left to a task.
    if (!outcome.ok()) {
      responder.reject(outcome.error().text);
      return;
    }
    auto response = std::make_shared<shell::http::Response>(std::move(outcome.value()));
    shell::rt::spawn([responder, response] {
      try {
        // Well-formed bytes (the usual case) become the text as they are, with no copy.
        std::string decoded = text::utf8_decode_lossy(std::move(response->body));
        // The body goes on as a text of its own: where the bridge takes the parts, it is not
        // written out as JSON (up to six bytes for one) only to be read back in the page.
        responder.resolve_with_text({{"status", response->status}}, "body", std::move(decoded));
      } catch (const std::exception& e) {
        responder.reject(e.what());
      }
    });
  });
}

}  // namespace

void ck_request(shell::Invoke call) {
  // The arguments are read where the call arrives; only the exchange itself leaves this thread.
  const shell::Responder responder = call.responder;
  try {
    auto method = arg_string(call, "method");
    if (!method.ok()) return responder.reject(method.error().text);
    auto url = arg_string(call, "url");
    if (!url.ok()) return responder.reject(url.error().text);
    auto body = arg_optional_string(call, "body");
    if (!body.ok()) return responder.reject(body.error().text);
    // Exactly "POST" selects POST; every other text, "post" and "" included, selects GET.
    const bool post = method.value() == "POST";
    send_request(responder, post, std::move(url.value()), std::move(body.value()));
  } catch (const std::exception& e) {
    responder.reject(e.what());
  }
}

}  // namespace app
