// The command bridge's WebKit half: the page-side scripts, a script message handler with reply
// in an isolated world (so that neither child frames nor other worlds reach native code), and
// the delivery of replies. The envelope itself is read and written by the neutral core.
#include <cstring>

#include "backend.hpp"
#include "bridge.hpp"

namespace shell::gtk {

extern const char kBridgeScript[];
extern const char kSingleFocusScript[];

namespace {

constexpr const char* kBridgeWorld = "brimvale-bridge";
constexpr const char* kHandlerName = "brimvale";

// The reply object of one call and the JavaScript context its answer is made in.
struct PendingReply {
  ReplyRef reply;
  Ref<JSCContext> js;

  ~PendingReply() {
    // WebKit and JavaScriptCore objects may only be released on the loop thread; the last
    // reference can end on a worker that answered the call.
    if (g_main_context_is_owner(nullptr) || (!reply && !js)) return;
    auto* moved = new PendingReply{std::move(reply), std::move(js)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
          delete static_cast<PendingReply*>(data);
          return G_SOURCE_REMOVE;
        },
        moved, nullptr);
  }

  void send_text(const std::string& text) const {
    Ref<JSCValue> value(jsc_value_new_string(js.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }

  // The envelope as an object, its value object with the text member added. The text becomes a
  // JavaScript string straight from its bytes (so that U+0000 stays), with no JSON text written
  // and parsed again on either side; its own copy is released as soon as the string exists.
  void send(Reply& answer) const {
    if (!answer.text_key) return send_text(answer.envelope);
    Ref<JSCValue> envelope(jsc_value_new_from_json(js.get(), answer.envelope.c_str()));
    Ref<JSCValue> value(envelope && jsc_value_is_object(envelope.get())
                            ? jsc_value_object_get_property(envelope.get(), kReplyValueMember)
                            : nullptr);
    if (!value || !jsc_value_is_object(value.get())) return send_text(answer.fallback);
    auto* owned = new std::string(std::move(answer.text));
    Bytes bytes(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                           [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
    Ref<JSCValue> text(jsc_value_new_string_from_bytes(js.get(), bytes.get()));
    bytes.reset();
    jsc_value_object_set_property(value.get(), answer.text_key->c_str(), text.get());
    webkit_script_message_reply_return_value(reply.get(), envelope.get());
  }
};

void handle_script_message(JSCValue* message, WebKitScriptMessageReply* reply, Window::Impl* impl) {
  auto core = impl->core.lock();
  if (!core) {
    webkit_script_message_reply_return_error_message(reply, "the application has ended");
    return;
  }
  auto pending = std::make_shared<PendingReply>();
  pending->reply.reset(webkit_script_message_reply_ref(reply));
  pending->js = add_ref(jsc_value_get_context(message));

  std::string text;
  if (jsc_value_is_string(message)) text = Text(jsc_value_to_string(message)).get();
  CallSource source;
  if (auto owner = find_impl(*core, impl)) source.window = Window(std::move(owner));
  source.webview_label = impl->label;
  source.page_url = impl->committed_uri;
  receive_call(*core, text, std::move(source), [pending](Reply& answer) { pending->send(answer); });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  guarded([&] { handle_script_message(message, reply, static_cast<Window::Impl*>(user_data)); });
  return TRUE;
}

void add_script(WebKitUserContentManager* content, const char* source, const char* world,
                WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME) {
  UserScript script(world ? webkit_user_script_new_for_world(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                             world, nullptr, nullptr)
                          : webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                   nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

std::optional<std::string> install_bridge(WebKitUserContentManager* content, AppCore& core, Window::Impl* impl) {
  // WebKitGTK sends two "focus" events for one focus gain; the script keeps the first (see there).
  add_script(content, kSingleFocusScript, nullptr, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  if (!core.ctx->config.with_global_script_interface || !core.ctx->global_scripts) return std::nullopt;
  for (std::string_view text : *core.ctx->global_scripts) add_script(content, std::string(text).c_str(), nullptr);
  add_script(content, kBridgeScript, kBridgeWorld);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld)) {
    return "the command bridge could not be registered";
  }
  g_signal_connect(content, "script-message-with-reply-received::brimvale", G_CALLBACK(on_script_message), impl);
  return std::nullopt;
}

}  // namespace shell::gtk
