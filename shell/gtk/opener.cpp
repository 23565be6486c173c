// The browser opener's platform half: GIO's default handler for a URI, never through a shell.
#include "backend.hpp"

namespace shell {

std::optional<std::string> backend_open_uri(const std::string& uri) {
  // The browser starts with the environment that the program was given.
  gtk::Ref<GAppLaunchContext> context(g_app_launch_context_new());
  gtk::restore_user_environment(context.get());
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &raw)) return std::nullopt;
  gtk::Error error(raw);
  return error ? std::string(error.get()->message) : std::string("the default handler could not be started");
}

}  // namespace shell
