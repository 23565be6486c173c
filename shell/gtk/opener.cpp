// The browser opener's platform half: GIO's default handler for a URI, never through a shell.
#include "backend.hpp"

namespace shell {

Status backend_open_uri(const std::string& uri) {
  // The browser starts with the environment that the program was given.
  gtk::Ref<GAppLaunchContext> context(g_app_launch_context_new());
  gtk::restore_user_environment(context.get());
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &error)) return {};
  return gtk::take_error(error, "the default handler could not be started");
}

}  // namespace shell
