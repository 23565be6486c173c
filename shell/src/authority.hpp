// The window shell's access check of the page's command calls against the grant tables, and the
// browser opener's URL decision. Pure logic: no platform types.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.hpp"
#include "shell/shell.hpp"

namespace shell {

class CommandAuthorityCheck {
 public:
  explicit CommandAuthorityCheck(context::CommandAuthority authority);

  // Decides one command call, with `name` exactly as the page sent it. nullopt: refused (answer
  // acl_refusal_text(name) and run nothing). Otherwise the call goes on with the grants that
  // applied, which is empty for an application command that was not checked.
  // `page_url` is read only for remote calls. Any thread.
  std::optional<std::vector<context::CommandGrant>> check(std::string_view name, std::string_view window_label,
                                                          std::string_view webview_label, Origin origin,
                                                          std::string_view page_url) const;

  // The scope values a service's command gets: its module's plug-in scope, then the command
  // scopes of the grants that applied. Any thread.
  CommandScope scope_for(std::string_view module, const std::vector<context::CommandGrant>& grants) const;

 private:
  // Under the lock: the grants of `name` that match the call, or nullopt when none does (or it
  // is denied); also reads the application-permissions flag.
  std::optional<std::vector<context::CommandGrant>> lookup(std::string_view name, std::string_view window_label,
                                                           std::string_view webview_label, Origin origin,
                                                           std::string_view page_url, bool& app_permissions) const;

  mutable std::mutex mutex_;
  context::CommandAuthority authority_;
};

// The browser opener's decision for a URL: deny entries first, then the first allow entry that
// matches. An entry's "url" is a glob over the whole URL text; an entry without "app" (or with
// "app": false) holds only when no program is named, "app": true holds either way, and an entry
// naming a specific program never holds for an allow, and holds for a deny whenever some program
// is named (this check does not know the program's name). A URL holding a NUL is refused.
bool opener_url_allowed(const CommandScope& scope, std::string_view url, bool names_program);

}  // namespace shell
