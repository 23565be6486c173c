// The command bridge's WebKit half: the page-side scripts, a script message handler with reply
// in an isolated world (so that neither child frames nor other worlds reach native code), and
// the delivery of replies. The envelope itself is read and written by the neutral core.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend.hpp"
#include "bridge.hpp"

namespace shell::gtk {

extern const char kBridgeScript[];
extern const char kSingleFocusScript[];

namespace {

constexpr const char* kBridgeWorld = "brimvale-bridge";
constexpr const char* kHandlerName = "brimvale";

// A text member longer than this reaches the page in slices of at most this many bytes, one script
// message each, which the bridge script joins: making a JavaScript string of the text and handing
// it over holds the event loop in proportion to its length (in one piece, some 70 ms for the
// 12 MiB that a body of 4 MiB of invalid UTF-8 decodes to; a slice, a few ms).
constexpr std::size_t kTextSlice = 256 * 1024;
// A text whose next slice has not been asked for in this long is dropped (the page went away).
constexpr guint kSlicedTextExpirySeconds = 60;

// Whether two references name the same window record. The owners are compared, not addresses,
// so that a record gone and a new one made where it was are never taken for each other.
bool same_window(const std::weak_ptr<Window::Impl>& a, const std::weak_ptr<Window::Impl>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// A text waiting for the bridge script to fetch its slices. Loop thread only.
struct SlicedText {
  std::weak_ptr<Window::Impl> window;  // whose page was answered
  std::string text;
  std::vector<std::size_t> ends;  // the end of each slice, each on a character boundary
  std::size_t next = 0;           // the slice to hand over next
  guint expiry = 0;               // the GLib source that drops it
};

std::map<std::uint32_t, SlicedText>& sliced_texts() {
  static std::map<std::uint32_t, SlicedText> texts;
  return texts;
}

gboolean drop_sliced_text(gpointer handle) {
  sliced_texts().erase(GPOINTER_TO_UINT(handle));
  return G_SOURCE_REMOVE;
}

void arm_expiry(std::uint32_t handle, SlicedText& sliced) {
  if (sliced.expiry) g_source_remove(sliced.expiry);
  sliced.expiry = g_timeout_add_seconds(kSlicedTextExpirySeconds, drop_sliced_text, GUINT_TO_POINTER(handle));
}

// Where the slices of a valid UTF-8 text end: at most kTextSlice bytes each, never inside a
// character, so that the page's strings of the slices joined are the string of the whole text.
std::vector<std::size_t> slice_ends(const std::string& text) {
  std::vector<std::size_t> ends;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.size(), start + kTextSlice);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    ends.push_back(end);
    start = end;
  }
  return ends;
}

// The reply object of one call and the JavaScript context its answer is made in.
struct PendingReply {
  ReplyRef reply;
  Ref<JSCContext> js;
  std::weak_ptr<Window::Impl> window;  // only to tell windows apart

  ~PendingReply() {
    // WebKit and JavaScriptCore objects may only be released on the loop thread; the last
    // reference can end on a worker that answered the call.
    if (g_main_context_is_owner(nullptr) || (!reply && !js)) return;
    auto* moved = new PendingReply{std::move(reply), std::move(js), window};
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
  // A long text is kept here instead and the answer is [envelope, key, handle, slice count]: the
  // bridge script fetches the slices with the handle and puts the text into the envelope.
  void send(Reply& answer) const {
    if (!answer.text_key) return send_text(answer.envelope);
    Ref<JSCValue> envelope(jsc_value_new_from_json(js.get(), answer.envelope.c_str()));
    Ref<JSCValue> value(envelope && jsc_value_is_object(envelope.get())
                            ? jsc_value_object_get_property(envelope.get(), kReplyValueMember)
                            : nullptr);
    if (!value || !jsc_value_is_object(value.get())) return send_text(answer.fallback);
    if (answer.text.size() > kTextSlice) return send_sliced(envelope.get(), *answer.text_key, std::move(answer.text));
    auto* owned = new std::string(std::move(answer.text));
    Bytes bytes(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                           [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
    Ref<JSCValue> text(jsc_value_new_string_from_bytes(js.get(), bytes.get()));
    bytes.reset();
    jsc_value_object_set_property(value.get(), answer.text_key->c_str(), text.get());
    webkit_script_message_reply_return_value(reply.get(), envelope.get());
  }

  void send_sliced(JSCValue* envelope, const std::string& key, std::string text) const {
    static std::uint32_t last_handle = 0;
    const std::uint32_t handle = ++last_handle == 0 ? ++last_handle : last_handle;
    SlicedText& sliced = sliced_texts()[handle];
    sliced.window = window;
    sliced.ends = slice_ends(text);
    sliced.text = std::move(text);
    arm_expiry(handle, sliced);
    Ref<JSCValue> array(jsc_value_new_array(js.get(), JSC_TYPE_VALUE, envelope, G_TYPE_STRING, key.c_str(),
                                            G_TYPE_UINT, static_cast<guint>(handle), G_TYPE_UINT,
                                            static_cast<guint>(sliced.ends.size()), G_TYPE_NONE));
    webkit_script_message_reply_return_value(reply.get(), array.get());
  }

  // The next slice of the text kept under `handle`; an error when there is none for this window.
  void send_slice(double handle) const {
    auto& texts = sliced_texts();
    auto found = texts.end();
    if (handle >= 1 && handle <= UINT32_MAX) found = texts.find(static_cast<std::uint32_t>(handle));
    if (found == texts.end() || !same_window(found->second.window, window)) {
      webkit_script_message_reply_return_error_message(reply.get(), "the answer's text is gone");
      return;
    }
    SlicedText& sliced = found->second;
    const std::size_t start = sliced.next == 0 ? 0 : sliced.ends[sliced.next - 1];
    const std::size_t end = sliced.ends[sliced.next];
    Bytes bytes(g_bytes_new(sliced.text.data() + start, end - start));
    Ref<JSCValue> text(jsc_value_new_string_from_bytes(js.get(), bytes.get()));
    webkit_script_message_reply_return_value(reply.get(), text.get());
    if (++sliced.next == sliced.ends.size()) {
      g_source_remove(sliced.expiry);
      texts.erase(found);
    } else {
      arm_expiry(found->first, sliced);
    }
  }
};

void handle_script_message(JSCValue* message, WebKitScriptMessageReply* reply,
                           const std::shared_ptr<Window::Impl>& window) {
  auto core = window ? window->core.lock() : nullptr;
  if (!core) {
    webkit_script_message_reply_return_error_message(reply, "the application has ended");
    return;
  }
  auto pending = std::make_shared<PendingReply>();
  pending->reply.reset(webkit_script_message_reply_ref(reply));
  pending->js = add_ref(jsc_value_get_context(message));
  pending->window = window;
  // Only the bridge script sends a number: it asks for the next slice of a long text.
  if (jsc_value_is_number(message)) return pending->send_slice(jsc_value_to_double(message));

  std::string text;
  if (jsc_value_is_string(message)) text = Text(jsc_value_to_string(message)).get();
  receive_call(*core, text, call_source(window), [pending](Reply& answer) { pending->send(answer); });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  guarded([&] { handle_script_message(message, reply, held<Window::Impl>(user_data)); });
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

Status install_bridge(WebKitUserContentManager* content, AppCore& core, const std::shared_ptr<Window::Impl>& window) {
  // WebKitGTK sends two "focus" events for one focus gain; the script keeps the first (see there).
  add_script(content, kSingleFocusScript, nullptr, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  if (!core.ctx->config.with_global_script_interface || !core.ctx->global_scripts) return {};
  for (std::string_view text : *core.ctx->global_scripts) add_script(content, std::string(text).c_str(), nullptr);
  add_script(content, kBridgeScript, kBridgeWorld);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld)) {
    return shell::Error{ErrorKind::Platform, "the command bridge could not be registered"};
  }
  connect_weak(content, "script-message-with-reply-received::brimvale", G_CALLBACK(on_script_message), window);
  return {};
}

}  // namespace shell::gtk
