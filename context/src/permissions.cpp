/*
 * Holds the permission data the command authority is built from, and the glob matcher used on
 * labels and URLs. Matching converts pattern and text to code points and walks them with one
 * backtracking point, the last "*". The catalogue gives each module an "allow-"/"deny-" permission
 * pair per command plus a default set; "core" only groups the other modules' default sets. The
 * grant table grants the main window every command those default sets allow, under keys
 * "plugin:<module>|<command>", and the plug-in scope repeats the opener's default URL patterns
 * through the same helper.
 */
#include "context/permissions.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>

#include "text/text.hpp"

namespace context {

// ---------------------------------------------------------------------------------------------
// Glob patterns
// ---------------------------------------------------------------------------------------------

GlobPattern::GlobPattern(std::string source) : source_(std::move(source)) {}

namespace {

// The text as characters: UTF-8 code points, with every byte that is not part of a well-formed
// sequence standing for itself as a character of its own (above U+10FFFF, so it equals nothing
// else). Labels and URLs are UTF-8; anything else still matches deterministically.
std::vector<std::uint32_t> characters(std::string_view s) {
  std::vector<std::uint32_t> out;
  // One element per byte at most, since each code point takes at least one byte and each stray
  // byte gives one element.
  out.reserve(s.size());
  text::for_each_utf8_piece(s, [&](char32_t cp, std::string_view raw, bool valid) {
    if (valid) {
      out.push_back(cp);
      return;
    }
    // A stray byte 0xFF becomes 0x1100FF; being above every code point, it can never act as '*',
    // '?' or '[' in a pattern, and it matches only the same stray byte in the text.
    for (unsigned char b : raw) out.push_back(0x110000u + b);
  });
  return out;
}

// Whether the bracket expression starting at pattern[p] == '[' matches c. Returns false with
// `end` = 0 when the bracket is not closed (the '[' is then an ordinary character); otherwise
// `end` is the index after the closing ']'.
bool bracket_matches(const std::vector<std::uint32_t>& pattern, std::size_t p, std::uint32_t c, std::size_t& end) {
  // Starts just past the '['; a '!' in the very first place turns the set into its complement.
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && pattern[i] == '!') {
    negate = true;
    ++i;
  }
  bool matched = false;
  // Lets a ']' in the first member place be a member rather than the end, so "[]a]" is the set of
  // ']' and 'a', and "[!]]" matches anything but ']'.
  bool first = true;
  while (i < pattern.size()) {
    if (pattern[i] == ']' && !first) {
      end = i + 1;
      return matched != negate;
    }
    first = false;
    const std::uint32_t lo = pattern[i];
    // A range needs a third character that is not the closing bracket, so in "[a-]" both 'a' and
    // '-' are plain members. A range given high to low, as "[z-a]", matches nothing.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      const std::uint32_t hi = pattern[i + 2];
      if (lo <= c && c <= hi) matched = true;
      i += 3;
    } else {
      if (lo == c) matched = true;
      ++i;
    }
  }
  // Reached only when the pattern ends before a closing ']'; `end` = 0 tells the caller to treat
  // the '[' as an ordinary character.
  end = 0;
  return false;
}

}  // namespace

// "*" matches any run of characters (also none, also "/"), "?" exactly one character, "[...]" one
// character of a set of characters and ranges ("[!...]": one character not in it; a "]" right
// after the opening bracket belongs to the set; an unclosed "[" is an ordinary character); every
// other character, the backslash included, matches itself, case-sensitively. The whole text must
// match. Characters are UTF-8 code points, so the result never depends on the process locale.
bool GlobPattern::matches(std::string_view text) const {
  // Both sides are converted again on every call; nothing is cached on the pattern.
  const std::vector<std::uint32_t> pattern = characters(source_);
  const std::vector<std::uint32_t> subject = characters(text);
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string::npos, star_t = 0;  // where to resume after the last "*"
  while (t < subject.size()) {
    if (p < pattern.size()) {
      const std::uint32_t pc = pattern[p];
      // Records where the star sits and where in the text it began, then first tries letting it
      // match nothing.
      if (pc == '*') {
        star_p = p++;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p, ++t;
        continue;
      }
      if (pc == '[') {
        std::size_t end = 0;
        const bool in_set = bracket_matches(pattern, p, subject[t], end);
        // A closed set that does not contain the character falls through to the mismatch step
        // below, just like a literal mismatch.
        if (end != 0) {
          if (in_set) {
            p = end, ++t;
            continue;
          }
        } else if (subject[t] == '[') {
          ++p, ++t;
          continue;
        }
      } else if (pc == subject[t]) {
        ++p, ++t;
        continue;
      }
    }
    // Mismatch: let the last "*" take one more character, or fail.
    if (star_p == std::string::npos) return false;
    // Backtracks to just after the last star, which now absorbs one more character. Pattern "a*c"
    // against "abcd": 'c' first fails on 'b', then matches the 'c', but the pattern ends with 'd'
    // left over, so the star takes "bc", 'c' fails on 'd' and the text runs out.
    p = star_p + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ---------------------------------------------------------------------------------------------
// Permission catalogue
// ---------------------------------------------------------------------------------------------

namespace {

using Names = std::initializer_list<std::string_view>;

// "app_hide" becomes "app-hide"; other characters are kept unchanged.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::string allow_id(std::string_view command) { return "allow-" + hyphenated(command); }

// One module's manifest: an "allow-"/"deny-" pair per command, and a default set of the
// "allow-" permissions of `defaults`, in the order given.
PermissionManifest module_manifest(Names commands, Names defaults) {
  // The default set lists permission identifiers, not commands, and keeps the order of `defaults`;
  // each permission still names its command in the underscore form.
  PermissionManifest m;
  m.default_set = PermissionSetDefinition{"default", "", {}};
  for (std::string_view c : defaults) m.default_set->members.push_back(allow_id(c));
  for (std::string_view c : commands) {
    PermissionDefinition allow;
    allow.identifier = allow_id(c);
    allow.allowed_commands.emplace_back(c);
    PermissionDefinition deny;
    deny.identifier = "deny-" + hyphenated(c);
    deny.denied_commands.emplace_back(c);
    // Keyed by identifier, so a command named twice leaves a single pair rather than duplicates.
    m.permissions.insert_or_assign(allow.identifier, std::move(allow));
    m.permissions.insert_or_assign(deny.identifier, std::move(deny));
  }
  return m;
}

std::vector<nlohmann::json> default_url_scope() {
  std::vector<nlohmann::json> values;
  // Builds a new vector each call; the opener's "allow-default-urls" permission and the opener
  // plug-in scope each get their own copy of these four {"url": pattern} objects.
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    nlohmann::json entry = nlohmann::json::object();
    entry["url"] = pattern;
    values.push_back(std::move(entry));
  }
  return values;
}

}  // namespace

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;

  {
    PermissionManifest core;
    // "core" defines no permissions of its own; its default set refers to the default sets of the
    // other core modules by "core:<module>:default".
    core.default_set = PermissionSetDefinition{
        "default",
        "",
        {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
         "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
         "core:tray:default"}};
    catalogue.insert_or_assign("core", std::move(core));
  }

  // For example "app_hide" gives "allow-app-hide" and "deny-app-hide"; the default set holds the
  // "allow-" identifiers of the eight commands in the second list.
  catalogue.insert_or_assign(
      "core:app",
      module_manifest({"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
                       "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
                       "set_app_theme", "set_dock_visibility", kShellVersionCommand, "supports_multiple_windows",
                       "version"},
                      {"version", "name", kShellVersionCommand, "identifier", "bundle_type", "register_listener",
                       "remove_listener", "supports_multiple_windows"}));

  catalogue.insert_or_assign("core:event", module_manifest({"emit", "emit_to", "listen", "unlisten"},
                                                           {"listen", "unlisten", "emit", "emit_to"}));

  catalogue.insert_or_assign("core:image", module_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                                           {"new", "from_bytes", "from_path", "rgba", "size"}));

  catalogue.insert_or_assign(
      "core:menu",
      module_manifest({"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                       "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                       "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                       "set_checked", "set_enabled", "set_icon", "set_text", "text"},
                      {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                       "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                       "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                       "is_checked", "set_checked", "set_icon"}));

  catalogue.insert_or_assign(
      "core:path",
      module_manifest({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                       "resolve_directory"},
                      {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                       "is_absolute"}));

  catalogue.insert_or_assign("core:resources", module_manifest({"close"}, {"close"}));

  catalogue.insert_or_assign(
      "core:tray",
      module_manifest({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                       "set_title", "set_tooltip", "set_visible"},
                      {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                       "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                       "set_show_menu_on_left_click"}));

  // The default set covers only four of the eighteen webview commands; the other fourteen exist
  // only as allow/deny pairs outside it.
  catalogue.insert_or_assign(
      "core:webview",
      module_manifest({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                       "set_webview_background_color", "set_webview_focus", "set_webview_position",
                       "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
                       "webview_show", "webview_size"},
                      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));

  catalogue.insert_or_assign(
      "core:window",
      module_manifest(
          {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
           "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
           "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
           "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
           "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
           "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
           "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
           "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
           "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
           "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
           "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
           "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
           "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
           "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
          {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
           "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
           "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
           "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
           "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}));

  // Only "get_current" is in the default set; registering and unregistering stay outside it.
  catalogue.insert_or_assign("deep-link", module_manifest({"get_current", "is_registered", "register", "unregister"},
                                                          {"get_current"}));

  {
    PermissionManifest opener =
        module_manifest({"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"});
    // The URL scope the opener accepts by default; it names no command of its own.
    PermissionDefinition urls;
    urls.identifier = "allow-default-urls";
    urls.scope_allow = default_url_scope();
    opener.permissions.insert_or_assign(urls.identifier, std::move(urls));
    // Appended after the two command permissions, so the opener's default set reads
    // "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"; "open_path" is left out
    // of it.
    opener.default_set->members.push_back("allow-default-urls");
    catalogue.insert_or_assign("opener", std::move(opener));
  }

  return catalogue;
}

// ---------------------------------------------------------------------------------------------
// Grant table and plug-in scopes
// ---------------------------------------------------------------------------------------------

CommandGrantTable build_command_grant_table() {
  // What the default sets of "core" and "opener" allow, granted to the window "main" for the
  // application's own content.
  struct Module {
    std::string_view name;
    Names commands;
  };
  // The table is built only from these lists, so a command added to a default set above is granted
  // only once it is also listed here under its module's short name.
  const Module modules[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        kShellVersionCommand, "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };

  CommandGrantTable table;
  for (const Module& m : modules) {
    for (std::string_view command : m.commands) {
      // For example module "opener" and command "open_url" give the key "plugin:opener|open_url".
      std::string key = "plugin:";
      key.append(m.name).append("|").append(command);
      CommandGrant grant;  // local execution context
      // The grant names the window labelled "main" only, the label given to the main window in the
      // application configuration.
      grant.windows.emplace_back("main");
      std::vector<CommandGrant> grants;
      grants.push_back(std::move(grant));
      // Each key maps to a one-element list; a command listed twice would overwrite its first
      // grant rather than add a second.
      table.allowed.insert_or_assign(std::move(key), std::move(grants));
    }
  }
  table.app_permissions = false;
  return table;
}

PluginScope build_plugin_scope() {
  PluginScope scope;
  // Only the opener plug-in has a scope: the default URL patterns as the first list and an empty
  // second list.
  scope.insert_or_assign("opener", ScopeLists{default_url_scope(), {}});
  return scope;
}

}  // namespace context
