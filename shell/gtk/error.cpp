// GLib's errors and the shell's: the one place where a GError becomes the shell's Error, and back.
#include "backend.hpp"

namespace shell::gtk {

namespace {

// The GIO error code that stands for each kind, both ways.
struct KindCode {
  ErrorKind kind;
  GIOErrorEnum code;
};
constexpr KindCode kKindCodes[] = {
    {ErrorKind::Invalid, G_IO_ERROR_INVALID_ARGUMENT}, {ErrorKind::Refused, G_IO_ERROR_PERMISSION_DENIED},
    {ErrorKind::Missing, G_IO_ERROR_NOT_FOUND},        {ErrorKind::TimedOut, G_IO_ERROR_TIMED_OUT},
    {ErrorKind::Platform, G_IO_ERROR_FAILED},
};

}  // namespace

shell::Error take_error(GError* raw, std::string_view fallback) {
  const OwnedError error(raw);
  if (!error || error.get()->message == nullptr) return shell::Error{ErrorKind::Platform, std::string(fallback)};
  ErrorKind kind = ErrorKind::Platform;
  if (error.get()->domain == G_IO_ERROR) {
    for (const auto& [k, code] : kKindCodes) {
      if (code == error.get()->code) kind = k;
    }
  }
  return shell::Error{kind, error.get()->message};
}

OwnedError to_gerror(const shell::Error& error) {
  GIOErrorEnum code = G_IO_ERROR_FAILED;
  for (const auto& [kind, c] : kKindCodes) {
    if (kind == error.kind) code = c;
  }
  return OwnedError(g_error_new_literal(G_IO_ERROR, code, error.text.c_str()));
}

}  // namespace shell::gtk
