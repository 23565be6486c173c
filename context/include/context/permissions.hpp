// Permission catalogue, command grant table and plug-in scopes: which of the window shell's own
// commands the page may call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace context {

struct PermissionDefinition {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;
  std::uint64_t version = 0;  // 0: absent
};

struct PermissionSetDefinition {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSetDefinition> default_set;
  std::map<std::string, PermissionDefinition> permissions;
  std::map<std::string, PermissionSetDefinition> permission_sets;
  std::optional<nlohmann::json> scope_schema;
};

using PermissionCatalogue = std::map<std::string, PermissionManifest>;

// Glob over UTF-8 characters, independent of the process locale: "*" any run (crosses "/"),
// "?" one character, "[...]" / "[!...]" sets with ranges; no escape character; case-sensitive;
// the whole text must match.
class GlobPattern {
 public:
  explicit GlobPattern(std::string source);
  const std::string& source() const { return source_; }
  bool matches(std::string_view text) const;

 private:
  std::string source_;
};

struct ExecutionContext {
  // nullopt: local (the application's own content); otherwise remote pages matching the URL.
  std::optional<GlobPattern> remote_url;
  bool is_local() const { return !remote_url.has_value(); }
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope;
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct CommandGrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  bool app_permissions = false;
};

using PluginScope = std::map<std::string, ScopeLists>;

struct CommandAuthority {
  PermissionCatalogue catalogue;
  CommandGrantTable grants;
  PluginScope plugin_scope;
  std::map<std::uint64_t, std::monostate> command_scope_cache;
  std::map<std::string, std::monostate> global_scope_cache;
};

// The window shell's own version query, a "core:app" command whose name our shell fixes.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

PermissionCatalogue build_permission_catalogue();
CommandGrantTable build_command_grant_table();
PluginScope build_plugin_scope();

}  // namespace context
