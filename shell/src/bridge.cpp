#include "bridge.hpp"

#include <memory>
#include <utility>

namespace shell {

namespace {
constexpr std::string_view kMalformedCall = "malformed command call";
}

std::optional<CallEnvelope> read_call(std::string_view message, long long& id) {
  id = 0;
  // Copying, comparing and writing a json value recurse once a level, so a deep enough envelope
  // would end the program on its stack. The parser itself keeps its levels on the heap; it is told
  // to build nothing below the bound, which leaves a tree of at most kMaxCallDepth levels.
  bool too_deep = false;
  const json::parser_callback_t bounded = [&too_deep](int depth, json::parse_event_t event, json&) {
    if ((event != json::parse_event_t::object_start && event != json::parse_event_t::array_start) ||
        depth < static_cast<int>(kMaxCallDepth)) {
      return true;
    }
    too_deep = true;
    return false;
  };
  const json request = json::parse(message, bounded, false);
  if (!request.is_object()) return std::nullopt;
  const auto id_field = request.find("id");
  if (id_field == request.end() || !id_field->is_number_integer()) return std::nullopt;
  id = id_field->get<long long>();
  if (too_deep) return std::nullopt;
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return std::nullopt;
  CallEnvelope call;
  call.command = cmd->get<std::string>();
  if (const auto args = request.find("args"); args != request.end()) call.args = *args;
  return call;
}

std::string reply_text(long long id, bool ok, const std::string& payload) {
  // The value is already JSON text (the responder wrote it); it goes in as it is.
  if (ok) return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" + payload + "}";
  const json reply = {{"id", id}, {"ok", false}, {"error", payload}};
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

void receive_call(AppCore& core, std::string_view message, CallSource source, std::function<void(Reply& reply)> send) {
  long long id = 0;
  auto envelope = read_call(message, id);
  if (!envelope) {
    Reply refusal{reply_text(id, false, std::string(kMalformedCall)), std::nullopt, {}, {}};
    send(refusal);
    return;
  }
  Invoke call;
  call.command = std::move(envelope->command);
  call.args = std::move(envelope->args);
  call.application = core.handle();
  call.window = std::move(source.window);
  call.webview_label = std::move(source.webview_label);
  call.origin = origin_of(source.page_url);
  call.page_url = std::move(source.page_url);
  std::weak_ptr<AppCore> weak = core.self;
  auto shared_send = std::make_shared<std::function<void(Reply&)>>(std::move(send));
  // Every answer reaches the page from the loop thread; once the loop takes no more tasks, the
  // page goes with it.
  const auto deliver = [weak, shared_send](Reply reply) {
    auto c = weak.lock();
    if (!c) return;
    auto held = std::make_shared<Reply>(std::move(reply));
    (void)on_loop(*c, [shared_send, held]() -> Status {
      (*shared_send)(*held);
      return {};
    });
  };
  call.responder = Responder(
      [deliver, id](bool ok, std::string payload) { deliver(Reply{reply_text(id, ok, payload), std::nullopt, {}, {}}); },
      [deliver, id](json members, std::string key, std::string text) {
        deliver(Reply{reply_text(id, true, members.dump(-1, ' ', false, json::error_handler_t::replace)),
                      std::move(key), std::move(text),
                      reply_text(id, false, "the answer could not be handed to the page")});
      });
  dispatch_invoke(core, std::move(call));
}

}  // namespace shell
