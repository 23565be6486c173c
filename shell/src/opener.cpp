/*
 * Answers the opener service's one command, open_url. It checks the arguments, then asks the scope
 * whether the URL may be opened, then hands the URL to the platform's default handler. False goes
 * back only for another command name; on every other path the call is answered here.
 */
#include "shell/services.hpp"

#include "authority.hpp"
#include "refusals.hpp"

namespace shell {

bool OpenerService::invoke(const AppHandle& app, const std::string& command, Invoke& call, const CommandScope& scope) {
  if (command != "open_url") return false;
  const json& args = call.args;
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
    call.responder.reject(opener_url_argument_text());
    return true;
  }
  const std::string url = args["url"].get<std::string>();
  // A "with" that is present and not null only changes the scope test; the value itself is not
  // used here.
  const bool names_program = args.contains("with") && !args["with"].is_null();
  if (!opener_url_allowed(scope, url, names_program)) {
    call.responder.reject(opener_refusal_text(url));
    return true;
  }
  // A platform failure reaches the page as the error's own text.
  if (Status opened = app.open_with_default_handler(url); !opened.ok()) {
    call.responder.reject(opened.error().text);
    return true;
  }
  call.responder.resolve(nullptr);
  return true;
}

}  // namespace shell
