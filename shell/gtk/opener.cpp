// The browser opener's platform half: GIO's default handler for a URI, never through a shell.
#include <gio/gio.h>

#include "app_core.hpp"
#include "gobject.hpp"

namespace shell {

std::optional<std::string> backend_open_uri(const std::string& uri) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return std::nullopt;
  gtk::Error error(raw);
  return error ? std::string(error.get()->message) : std::string("the default handler could not be started");
}

}  // namespace shell
