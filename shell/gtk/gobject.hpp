// Owning holders for GLib, GObject and WebKit references and for boxed values: one reference (or
// value) each, released when the holder goes. The backend never calls an unref or free function by
// hand.
#pragma once

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace shell::gtk {

template <class T, void (*Release)(T*)>
class Owned {
 public:
  Owned() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  explicit Owned(T* take) : p_(take) {}
  Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(T* take = nullptr) {
    if (p_) Release(p_);
    p_ = take;
  }

 private:
  T* p_ = nullptr;
};

namespace release {
template <class T>
void object(T* p) {
  g_object_unref(p);
}
inline void bytes(GBytes* p) { g_bytes_unref(p); }
inline void error(GError* p) { g_error_free(p); }
inline void reply(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
inline void user_script(WebKitUserScript* p) { webkit_user_script_unref(p); }
inline void text(char* p) { g_free(p); }
inline void memory_pressure_settings(WebKitMemoryPressureSettings* p) { webkit_memory_pressure_settings_free(p); }
inline void enum_class(GEnumClass* p) { g_type_class_unref(p); }
}  // namespace release

// A GObject reference (GdkPixbuf, WebKitWebContext, JSCValue, GDBusConnection ...).
template <class T>
using Ref = Owned<T, release::object<T>>;
// Adds a reference to an object someone else owns.
template <class T>
Ref<T> add_ref(T* p) {
  return Ref<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

using Bytes = Owned<GBytes, release::bytes>;
using OwnedError = Owned<GError, release::error>;  // made and read only by error.cpp
using ReplyRef = Owned<WebKitScriptMessageReply, release::reply>;
using UserScript = Owned<WebKitUserScript, release::user_script>;
using Text = Owned<char, release::text>;
// A boxed value that its users copy (a web context takes a copy of these settings).
using MemoryPressureSettings = Owned<WebKitMemoryPressureSettings, release::memory_pressure_settings>;
// A reference to an enumeration's class, which its values' names live in.
using EnumClass = Owned<GEnumClass, release::enum_class>;

}  // namespace shell::gtk
