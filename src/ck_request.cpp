// `ck_request`: one HTTP request for the page, answered as CkResponse.

#include "ck_request.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "args.hpp"
#include "shell/http.hpp"
#include "shell/runtime.hpp"
#include "shell/url.hpp"

namespace app {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the current run of characters written as themselves
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

std::string ck_response_json(std::uint16_t status, std::string_view body_bytes) {
  const std::string text = shell::url::utf8_decode_lossy(body_bytes);
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 32);
  out += "{\"status\":";
  out += std::to_string(status);
  out += ",\"body\":";
  append_json_string(out, text);
  out += '}';
  return out;
}

namespace {

// The request and its answer, once the arguments are read.
void send_request(shell::Responder responder, bool post, std::string url, std::optional<std::string> body) {
  shell::http::Request request;
  request.post = post;
  request.url = std::move(url);
  request.body = std::move(body);
  shell::http::send(std::move(request), [responder](shell::http::Outcome outcome) {
    // Runs on the HTTP client's I/O thread: decoding and writing a large body is left to a task.
    if (auto* failure = std::get_if<std::string>(&outcome)) {
      responder.reject(std::move(*failure));
      return;
    }
    auto response = std::make_shared<shell::http::Response>(std::move(std::get<shell::http::Response>(outcome)));
    shell::rt::spawn([responder, response] {
      try {
        std::string text = shell::url::utf8_decode_lossy(response->body);
        std::string().swap(response->body);  // the raw bytes are done with
        // The body goes on as a text of its own: where the bridge takes the parts, it is not
        // written out as JSON (up to six bytes for one) only to be read back in the page.
        responder.resolve_with_text({{"status", response->status}}, "body", std::move(text));
      } catch (const std::exception& e) {
        responder.reject(e.what());
      }
    });
  });
}

}  // namespace

void ck_request(shell::Invoke call) {
  auto owned = std::make_shared<shell::Invoke>(std::move(call));
  shell::rt::spawn([owned]() mutable {
    const shell::Responder responder = owned->responder;
    try {
      auto method = arg_string(*owned, "method");
      if (!method.ok()) return responder.reject(method.error());
      auto url = arg_string(*owned, "url");
      if (!url.ok()) return responder.reject(url.error());
      auto body = arg_optional_string(*owned, "body");
      if (!body.ok()) return responder.reject(body.error());
      owned.reset();  // the command request is no longer needed; the responder answers
      // Exactly "POST" selects POST; every other text, "post" and "" included, selects GET.
      const bool post = method.value() == "POST";
      send_request(responder, post, std::move(url.value()), std::move(body.value()));
    } catch (const std::exception& e) {
      responder.reject(e.what());
    }
  });
}

}  // namespace app
