// The permission catalogue, the command grant table and the plug-in scopes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "context/permissions.hpp"

namespace {

using context::PermissionCatalogue;

// Built once, on the first call, by a function-local static, and shared by every test below.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue c = context::build_permission_catalogue();
  return c;
}

// Built once and shared the same way as catalogue().
const context::CommandGrantTable& grants() {
  static const context::CommandGrantTable t = context::build_command_grant_table();
  return t;
}

// True when s begins with p; compare clamps to s's length, so an s shorter than p gives false.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The command an identifier names: drop the prefix and turn every "-" into "_".
std::string command_of(const std::string& id) {
  // Takes "allow-" as 6 bytes, anything else as "deny-" of 5; e.g. "allow-set-icon" gives
  // "set_icon", "deny-get" gives "get".
  std::string c = id.substr(starts_with(id, "allow-") ? 6 : 5);
  std::replace(c.begin(), c.end(), '-', '_');
  return c;
}

TEST(PermissionCatalogue, ModulesInKeyOrderWithTheirCounts) {
  struct Row {
    const char* key;
    std::size_t commands, permissions, defaults;
  };
  // Permissions are twice the commands except opener, where 7 = 2 × 3 + 1 for allow-default-urls,
  // which names no command; "core" owns nothing and only lists 9 defaults.
  const Row rows[] = {
      {"core", 0, 0, 9},         {"core:app", 15, 30, 8},      {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},  {"core:menu", 22, 44, 22},    {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},  {"core:webview", 18, 36, 4},
      {"core:window", 78, 156, 28}, {"deep-link", 4, 8, 1},    {"opener", 3, 7, 3},
  };
  // Asserting the count first keeps the walk below from passing the end of the catalogue.
  ASSERT_EQ(catalogue().size(), std::size(rows));
  auto it = catalogue().begin();
  std::size_t total_commands = 0, total_permissions = 0, total_defaults = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // The catalogue's iterator advances with the rows, so this also fixes key order: "core"
    // precedes "core:app" as its prefix, and "deep-link" and "opener" follow every "core" key.
    ASSERT_EQ(it->first, row.key);
    const auto& m = it->second;
    std::set<std::string> commands;
    // Commands gathered from both lists into a set, so an allow/deny pair naming one command
    // counts once.
    for (const auto& [id, def] : m.permissions)
      for (const auto* list : {&def.allowed_commands, &def.denied_commands})
        commands.insert(list->begin(), list->end());
    EXPECT_EQ(commands.size(), row.commands);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->members.size(), row.defaults);
    // Every module's default set is named "default" with an empty description.
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.scope_schema.has_value());
    total_commands += commands.size();
    total_permissions += m.permissions.size();
    total_defaults += m.default_set->members.size();
    ++it;
  }
  // 341 = 2 × 170 + 1, the extra being opener's scope-only permission.
  EXPECT_EQ(total_commands, 170u);
  EXPECT_EQ(total_permissions, 341u);
  EXPECT_EQ(total_defaults, 105u);
}

TEST(PermissionCatalogue, NamingRuleHoldsForEveryPermission) {
  std::size_t checked = 0;
  for (const auto& [module, m] : catalogue()) {
    for (const auto& [id, def] : m.permissions) {
      SCOPED_TRACE(module + " " + id);
      ++checked;
      EXPECT_EQ(def.identifier, id);
      EXPECT_FALSE(def.description.has_value());
      EXPECT_FALSE(def.platforms.has_value());
      EXPECT_EQ(def.version, 0u);
      EXPECT_FALSE(def.scope_deny.has_value());
      // The single permission with a scope and no commands.
      if (module == "opener" && id == "allow-default-urls") {
        EXPECT_TRUE(def.allowed_commands.empty());
        EXPECT_TRUE(def.denied_commands.empty());
        EXPECT_TRUE(def.scope_allow.has_value());
        continue;
      }
      // scope_allow must be absent, not present and empty.
      EXPECT_FALSE(def.scope_allow.has_value()) << "absent, not empty";
      const std::string command = command_of(id);
      // The command may hold only lowercase letters and underscores, so the identifier after its
      // prefix is lowercase letters and hyphens.
      EXPECT_EQ(command.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
      const bool allow = starts_with(id, "allow-");
      // An identifier with neither prefix ends the whole test here, since ASSERT returns from the
      // test body.
      ASSERT_TRUE(allow || starts_with(id, "deny-"));
      const auto& named = allow ? def.allowed_commands : def.denied_commands;
      const auto& other = allow ? def.denied_commands : def.allowed_commands;
      EXPECT_EQ(named, std::vector<std::string>{command});
      EXPECT_TRUE(other.empty());
      // Its twin exists and names the same command.
      const std::string twin = (allow ? "deny-" : "allow-") + id.substr(allow ? 6 : 5);
      // The twin swaps the prefix, e.g. "allow-close" gives "deny-close".
      ASSERT_EQ(m.permissions.count(twin), 1u) << twin;
      const auto& t = m.permissions.at(twin);
      // The twin names the same command on the opposite list.
      EXPECT_EQ(allow ? t.denied_commands : t.allowed_commands, std::vector<std::string>{command});
    }
  }
  // Confirms each of the 341 permissions was visited.
  EXPECT_EQ(checked, 341u);
}

TEST(PermissionCatalogue, WindowModuleIteratesAllowBeforeDeny) {
  const auto& perms = catalogue().at("core:window").permissions;
  ASSERT_EQ(perms.size(), 156u);
  // Keys iterate in byte order and 'a' sorts before 'd', so every allow- identifier precedes every
  // deny- one.
  EXPECT_EQ(perms.begin()->first, "allow-activity-name");
  EXPECT_EQ(perms.rbegin()->first, "deny-unminimize");
  bool seen_deny = false;
  for (const auto& [id, def] : perms) {
    if (starts_with(id, "deny-")) seen_deny = true;
    else EXPECT_FALSE(seen_deny) << id << " after a deny- identifier";
  }
}

TEST(PermissionCatalogue, CoreHoldsOnlyReferencesToOtherModulesDefaultSets) {
  const auto& core = catalogue().at("core");
  EXPECT_TRUE(core.permissions.empty());
  const std::vector<std::string> expected = {
      "core:path:default", "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default"};
  // Compared as a vector, so stored order counts, not just membership.
  EXPECT_EQ(core.default_set->members, expected);
  for (const auto& member : core.default_set->members) {
    // Splitting at the last colon turns "core:path:default" into module "core:path" and identifier
    // "default".
    const auto colon = member.rfind(':');
    const std::string module = member.substr(0, colon);
    ASSERT_EQ(catalogue().count(module), 1u) << member;
    ASSERT_TRUE(catalogue().at(module).default_set.has_value());
    EXPECT_EQ(catalogue().at(module).default_set->identifier, member.substr(colon + 1));
  }
}

TEST(PermissionCatalogue, DefaultSetsInStoredOrder) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"core:app",
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image", {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
        "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"allow-close"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"deep-link", {"allow-get-current"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
  };
  // Vector equality checks both the members and their stored order.
  for (const auto& [module, members] : expected) EXPECT_EQ(catalogue().at(module).default_set->members, members) << module;

  const auto& menu = catalogue().at("core:menu").default_set->members;
  EXPECT_EQ(menu.front(), "allow-new");
  EXPECT_EQ(menu.back(), "allow-set-icon");
  const auto& tray = catalogue().at("core:tray").default_set->members;
  EXPECT_EQ(tray.front(), "allow-new");
  EXPECT_EQ(tray.back(), "allow-set-show-menu-on-left-click");
  const auto& window = catalogue().at("core:window").default_set->members;
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  // allow-minimize is absent from the window defaults, matching the ungranted
  // "plugin:window|minimize" key checked later.
  EXPECT_EQ(std::count(window.begin(), window.end(), "allow-minimize"), 0);

  // Every member of a module's own default set exists in that module, without repeats.
  for (const auto& [module, m] : catalogue()) {
    // "core" is skipped because its members reference other modules' default sets rather than its
    // own permissions.
    if (module == "core") continue;
    std::set<std::string> seen;
    for (const auto& member : m.default_set->members) {
      EXPECT_EQ(m.permissions.count(member), 1u) << module << " " << member;
      // set::insert returns false in .second for a member already seen.
      EXPECT_TRUE(seen.insert(member).second) << module << " repeats " << member;
    }
  }
}

TEST(PermissionCatalogue, AppModuleHoldsTheShellVersionQuery) {
  const auto& app = catalogue().at("core:app").permissions;
  const std::string id = "allow-shell-version";
  ASSERT_EQ(std::string(context::kShellVersionCommand), "shell_version");
  ASSERT_EQ(app.count(id), 1u);
  EXPECT_EQ(app.at(id).allowed_commands, std::vector<std::string>{"shell_version"});
  EXPECT_EQ(app.count("deny-shell-version"), 1u);
}

TEST(PermissionCatalogue, OpenerDefaultUrls) {
  const auto& opener = catalogue().at("opener").permissions;
  ASSERT_EQ(opener.size(), 7u);
  // No deny twin, which makes opener's permission count odd.
  EXPECT_EQ(opener.count("deny-default-urls"), 0u);
  const auto& urls = opener.at("allow-default-urls");
  ASSERT_TRUE(urls.scope_allow.has_value());
  EXPECT_FALSE(urls.scope_deny.has_value()) << "absent, not an empty list";
  // nlohmann's brace initialisation turns each {{"url", pattern}} into an object with one key.
  const std::vector<nlohmann::json> expected = {
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(*urls.scope_allow, expected);
  for (const auto& v : *urls.scope_allow) {
    EXPECT_TRUE(v.is_object());
    EXPECT_EQ(v.size(), 1u);
  }
}

TEST(PermissionCatalogue, LongestAndShortestIdentifiers) {
  // Ties are broken by byte order: the longest is the greatest of the longest, the shortest the
  // least of the shortest.
  std::set<std::string> ids;
  // A set holds each identifier once even when several modules share it, e.g. "allow-new", and
  // iterates in byte order.
  for (const auto& [module, m] : catalogue())
    for (const auto& [id, def] : m.permissions) ids.insert(id);
  // min_len starts at SIZE_MAX so the first identifier always lowers it.
  std::size_t max_len = 0, min_len = SIZE_MAX;
  for (const auto& id : ids) {
    max_len = std::max(max_len, id.size());
    min_len = std::min(min_len, id.size());
  }
  std::vector<std::string> longest, shortest;
  // ids is sorted, so both vectors come out sorted: back() is the greatest of the longest, front()
  // the least of the shortest.
  for (const auto& id : ids) {
    if (id.size() == max_len) longest.push_back(id);
    if (id.size() == min_len) shortest.push_back(id);
  }
  // 35 = 6 for "allow-" + 29 for "set-visible-on-all-workspaces"; 8 = 5 for "deny-" + 3 for "get".
  EXPECT_EQ(max_len, 35u);
  EXPECT_EQ(min_len, 8u);
  EXPECT_EQ(longest, (std::vector<std::string>{"allow-set-as-windows-menu-for-nsapp", "allow-set-visible-on-all-workspaces"}));
  EXPECT_EQ(shortest, (std::vector<std::string>{"deny-get", "deny-new"}));
  EXPECT_EQ(longest.back(), "allow-set-visible-on-all-workspaces");
  EXPECT_EQ(shortest.front(), "deny-get");
  EXPECT_EQ(command_of(longest.back()), "set_visible_on_all_workspaces");
  EXPECT_EQ(command_of(shortest.front()), "get");
  EXPECT_EQ(catalogue().at("core:window").permissions.count("allow-set-visible-on-all-workspaces"), 1u);
  EXPECT_EQ(catalogue().at("core:menu").permissions.count("deny-get"), 1u);
}

TEST(PermissionCatalogue, LikeNamedPermissionsInSeveralModules) {
  const struct {
    const char* id;
    const char* command;
    std::vector<std::string> modules;
  } rows[] = {
      {"allow-new", "new", {"core:image", "core:menu", "core:tray"}},
      {"allow-set-icon", "set_icon", {"core:menu", "core:tray", "core:window"}},
      {"allow-close", "close", {"core:resources", "core:window"}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> found;
    // found fills in catalogue key order, which the expected module lists follow.
    for (const auto& [module, m] : catalogue())
      if (const auto it = m.permissions.find(row.id); it != m.permissions.end()) {
        found.push_back(module);
        EXPECT_EQ(it->second.allowed_commands, std::vector<std::string>{row.command}) << module;
      }
    EXPECT_EQ(found, row.modules) << row.id;
  }
}

// ---------------------------------------------------------------------------------------------
// Grant table and plug-in scopes
// ---------------------------------------------------------------------------------------------

TEST(PermissionGrantTable, NinetyFourKeysInOrderEachWithOneLocalMainGrant) {
  const auto& t = grants();
  ASSERT_EQ(t.allowed.size(), 94u);
  EXPECT_EQ(t.allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(t.allowed.rbegin()->first, "plugin:window|title");
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_FALSE(t.app_permissions);

  std::map<std::string, std::size_t> per_module;
  for (const auto& [key, list] : t.allowed) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(starts_with(key, "plugin:"));
    EXPECT_EQ(std::count(key.begin(), key.end(), '|'), 1);
    // Takes the text between "plugin:" (7 bytes) and '|', e.g. "plugin:window|title" gives
    // "window".
    per_module[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(list.size(), 1u);
    const auto& g = list[0];
    EXPECT_TRUE(g.context.is_local());
    ASSERT_EQ(g.windows.size(), 1u);
    EXPECT_EQ(g.windows[0].source(), "main");
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_FALSE(g.scope.has_value());
  }
  // Each matches its module's default set size, except opener's 2 of 3, whose allow-default-urls
  // adds no command; 8+4+5+22+2+8+1+12+4+28 = 94, and deep-link has no key.
  const std::map<std::string, std::size_t> expected = {{"app", 8},  {"event", 4},     {"image", 5}, {"menu", 22},
                                                       {"opener", 2}, {"path", 8},    {"resources", 1},
                                                       {"tray", 12}, {"webview", 4},  {"window", 28}};
  EXPECT_EQ(per_module, expected);
}

TEST(PermissionGrantTable, GrantedAndUngrantedKeys) {
  const auto& allowed = grants().allowed;
  for (const char* key : {"plugin:app|version", "plugin:app|shell_version", "plugin:image|new", "plugin:menu|new",
                          "plugin:tray|new", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                          "plugin:window|internal_toggle_maximize", "plugin:webview|internal_toggle_devtools"})
    EXPECT_EQ(allowed.count(key), 1u) << key;
  // "plugin:deep-link|get_current" stays out because only core's and opener's default sets are
  // granted, and "plugin:core:app|version" because keys drop the "core:" prefix.
  for (const char* key : {"plugin:deep-link|get_current", "plugin:window|minimize", "plugin:window|set_focus",
                          "plugin:window|set_overlay_icon", "plugin:window|set_badge_count", "plugin:window|close",
                          "plugin:app|default_window_icon", "plugin:opener|open_path", "ck_request",
                          "plugin:core:app|version"})
    EXPECT_EQ(allowed.count(key), 0u) << key;
}

// Expanding the default sets of "core" and "opener" reaches exactly the granted commands.
TEST(PermissionGrantTable, DefaultSetsOfCoreAndOpenerGiveExactlyTheGrantedKeys) {
  std::vector<std::string> reached;
  const auto collect = [&](const std::string& module) {
    const auto& m = catalogue().at(module);
    // "core:app" becomes "app"; "opener" has no "core:" prefix and stays as is.
    const std::string short_name = starts_with(module, "core:") ? module.substr(5) : module;
    for (const auto& member : m.default_set->members) {
      const auto& def = m.permissions.at(member);
      // Only allowed_commands are collected, so allow-default-urls adds nothing and opener
      // contributes 2 keys.
      for (const auto& c : def.allowed_commands) reached.push_back("plugin:" + short_name + "|" + c);
    }
  };
  // "core:window:default" gives "core:window", relying on each reference naming that module's
  // default set, as an earlier test checks.
  for (const auto& ref : catalogue().at("core").default_set->members) collect(ref.substr(0, ref.rfind(':')));
  collect("opener");

  // Sorting lets adjacent_find spot repeats and puts reached in byte order for the comparison with
  // the table's key order.
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(std::adjacent_find(reached.begin(), reached.end()), reached.end()) << "no command reached twice";
  std::vector<std::string> keys;
  for (const auto& [k, v] : grants().allowed) keys.push_back(k);
  EXPECT_EQ(reached, keys);
  EXPECT_EQ(reached.size(), 94u);
  // Only open_url and reveal_item_in_dir come from opener.
  EXPECT_EQ(std::count_if(reached.begin(), reached.end(), [](const std::string& k) { return starts_with(k, "plugin:opener|"); }), 2);
}

TEST(PermissionGrantTable, PluginScopeCarriesTheOpenerDefaultUrls) {
  const auto scope = context::build_plugin_scope();
  ASSERT_EQ(scope.size(), 1u);
  ASSERT_EQ(scope.count("opener"), 1u);
  const auto& lists = scope.at("opener");
  // The plug-in scope's allow list equals the catalogue entry's scope_allow.
  EXPECT_EQ(lists.allow, *catalogue().at("opener").permissions.at("allow-default-urls").scope_allow);
  EXPECT_EQ(lists.allow.size(), 4u);
  // dump() with no indent gives compact JSON without spaces.
  EXPECT_EQ(lists.allow[0].dump(), R"({"url":"mailto:*"})");
  EXPECT_EQ(lists.allow[3].dump(), R"({"url":"https://*"})");
  // Empty because allow-default-urls has no scope_deny.
  EXPECT_TRUE(lists.deny.empty());
}

}  // namespace
