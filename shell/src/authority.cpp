/*
 * Decides whether a page's command call may run and which grants and scope values go with it.
 * check asks lookup, under the mutex, for the named command's grants that match the caller. It
 * then decides whether finding none refuses the call or lets an application command through with
 * no grants. scope_for gathers allow and deny lists from the module's plug-in scope and from the
 * command scopes the applied grants name. opener_url_allowed judges one URL against such a scope.
 */
#include "authority.hpp"

#include <utility>

namespace shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// An empty pattern list matches nothing.
bool any_matches(const std::vector<context::GlobPattern>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (p.matches(text)) return true;
  return false;
}

bool grant_applies(const context::CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                   Origin origin, std::string_view page_url) {
  // A local grant applies only to Local origin. A remote grant applies only to Remote origin whose
  // page URL matches its pattern. A grant with neither web-view nor window patterns applies to no
  // caller.
  if (grant.context.is_local()) {
    if (origin != Origin::Local) return false;
  } else {
    if (origin != Origin::Remote || !grant.context.remote_url->matches(page_url)) return false;
  }
  // Web-view patterns first; one match of either kind suffices.
  return any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label);
}

}  // namespace

CommandAuthorityCheck::CommandAuthorityCheck(context::CommandAuthority authority) : authority_(std::move(authority)) {}

std::optional<std::vector<context::CommandGrant>> CommandAuthorityCheck::lookup(std::string_view name,
                                                                               std::string_view window_label,
                                                                               std::string_view webview_label,
                                                                               Origin origin,
                                                                               std::string_view page_url,
                                                                               bool& app_permissions) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& grants = authority_.grants;
  // The flag is written even when the lookup then refuses, because check decides enforcement from
  // it either way.
  app_permissions = grants.app_permissions;
  const std::string key(name);
  // A denied entry wins over an allowed entry of the same name, compared exactly as the page sent
  // it.
  if (grants.denied.count(key)) return std::nullopt;
  const auto it = grants.allowed.find(key);
  if (it == grants.allowed.end()) return std::nullopt;
  std::vector<context::CommandGrant> kept;
  for (const auto& grant : it->second)
    if (grant_applies(grant, window_label, webview_label, origin, page_url)) kept.push_back(grant);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::vector<context::CommandGrant>> CommandAuthorityCheck::check(std::string_view name,
                                                                              std::string_view window_label,
                                                                              std::string_view webview_label,
                                                                              Origin origin,
                                                                              std::string_view page_url) const {
  bool app_permissions = false;
  auto result = lookup(name, window_label, webview_label, origin, page_url, app_permissions);
  // Shell commands are always enforced. The application's own commands only for remote content,
  // or when permissions are declared for them.
  const bool enforced = name.starts_with(kPluginPrefix) || origin == Origin::Remote || app_permissions;
  // Example: "greet" from Local with no grant and no application permissions gives an empty list,
  // so it runs unchecked. The same call from Remote, or "plugin:x", is refused.
  if (result) return result;
  if (enforced) return std::nullopt;
  return std::vector<context::CommandGrant>{};
}

CommandScope CommandAuthorityCheck::scope_for(std::string_view module,
                                              const std::vector<context::CommandGrant>& grants) const {
  std::lock_guard<std::mutex> lock(mutex_);
  CommandScope scope;
  const auto append = [&scope](const context::ScopeLists& lists) {
    scope.allow.insert(scope.allow.end(), lists.allow.begin(), lists.allow.end());
    scope.deny.insert(scope.deny.end(), lists.deny.begin(), lists.deny.end());
  };
  // The module's plug-in scope comes first, then each applied grant's scope in grant order, with
  // duplicates kept. A grant with no scope name or an unknown one adds nothing.
  if (const auto it = authority_.plugin_scope.find(std::string(module)); it != authority_.plugin_scope.end())
    append(it->second);
  for (const auto& grant : grants) {
    if (!grant.scope) continue;
    if (const auto it = authority_.grants.command_scopes.find(*grant.scope);
        it != authority_.grants.command_scopes.end())
      append(it->second);
  }
  return scope;
}

namespace {

enum class Role { Allow, Deny };

// Whether one scope entry holds for the call.
bool entry_holds(const json& entry, std::string_view url, bool names_program, Role role) {
  if (!entry.is_object()) return false;
  const auto u = entry.find("url");
  if (u == entry.end() || !u->is_string()) return false;
  if (!context::GlobPattern(u->get<std::string>()).matches(url)) return false;
  const auto app = entry.find("app");
  if (app == entry.end() || app->is_null() || (app->is_boolean() && !app->get<bool>())) return !names_program;
  if (app->is_boolean()) return true;  // "app": true
  // A specific program: only the caller could compare names; stay on the safe side.
  // A call naming no program is certainly not that program.
  return role == Role::Deny && names_program;
}

}  // namespace

bool opener_url_allowed(const CommandScope& scope, std::string_view url, bool names_program) {
  // No real URL holds a NUL, and the system launcher would cut the text there.
  if (url.find('\0') != std::string_view::npos) return false;
  // A matching deny wins over any allow. With no matching allow the URL is refused, so an empty
  // scope refuses everything.
  for (const auto& entry : scope.deny)
    if (entry_holds(entry, url, names_program, Role::Deny)) return false;
  for (const auto& entry : scope.allow)
    if (entry_holds(entry, url, names_program, Role::Allow)) return true;
  return false;
}

}  // namespace shell
