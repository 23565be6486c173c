// The shell's access check of command calls, glob label patterns and the opener's URL decision.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "authority.hpp"
#include "context/context.hpp"
#include "refusals.hpp"

namespace {

using shell::CommandAuthorityCheck;
using shell::Origin;

// Assembles the check inputs from the program's own catalogue, grant table and plug-in scope
// builders. The tests below therefore pin what the program actually grants.
context::CommandAuthority program_authority() {
  context::CommandAuthority a;
  a.catalogue = context::build_permission_catalogue();
  a.grants = context::build_command_grant_table();
  a.plugin_scope = context::build_plugin_scope();
  return a;
}

// The address of local content. Each call with a local origin uses it as the URL.
constexpr const char* kLocalUrl = "brimvale://localhost/index.html";

struct Call {
  std::string name;
  std::string window = "main";
  std::string webview = "main";
  Origin origin = Origin::Local;
  std::string url = kLocalUrl;
  // No default, so every row has to state its expected outcome.
  bool allowed;
};

TEST(AuthorityCheck, ProgramGrantsTable) {
  const CommandAuthorityCheck check(program_authority());
  // 20 bytes: the granted name followed by a NUL and an "x". A comparison that stopped at the NUL
  // would wrongly grant it, so the row expects a refusal.
  const std::string nul_name("plugin:app|version\0x", 20);
  const Call calls[] = {
      // Granted shell commands from the window "main".
      {"plugin:app|version", "main", "main", Origin::Local, kLocalUrl, true},
      {"plugin:app|shell_version", "main", "main", Origin::Local, kLocalUrl, true},
      {"plugin:app|bundle_type", "main", "main", Origin::Local, kLocalUrl, true},
      {"plugin:window|title", "main", "main", Origin::Local, kLocalUrl, true},
      {"plugin:window|internal_toggle_maximize", "main", "main", Origin::Local, kLocalUrl, true},
      {"plugin:webview|internal_toggle_devtools", "main", "main", Origin::Local, kLocalUrl, true},
      {"plugin:opener|open_url", "main", "main", Origin::Local, kLocalUrl, true},
      {"plugin:event|listen", "main", "other-webview", Origin::Local, kLocalUrl, true},  // window pattern matches
      // The window label must be exactly "main".
      {"plugin:app|version", "Main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:app|version", "main ", "main", Origin::Local, kLocalUrl, false},
      {"plugin:app|version", " main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:app|version", "mainx", "main", Origin::Local, kLocalUrl, false},
      {"plugin:app|version", "", "main", Origin::Local, kLocalUrl, false},
      {"plugin:app|version", "other", "main", Origin::Local, kLocalUrl, false},  // no web-view patterns
      {"plugin:app|version", std::string("main\0", 5), "main", Origin::Local, kLocalUrl, false},
      // Not granted, although the catalogue knows them.
      {"plugin:deep-link|get_current", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:window|set_overlay_icon", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:window|set_badge_count", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:window|minimize", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:window|close", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:app|default_window_icon", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:opener|open_path", "main", "main", Origin::Local, kLocalUrl, false},
      // Unknown plug-in or command: refused by the check, not reported as missing.
      {"plugin:nonexistent|anything", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:app|nonexistent", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:", "main", "main", Origin::Local, kLocalUrl, false},
      // Keys match exactly.
      {"plugin:app|Version", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:APP|version", "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:app|version ", "main", "main", Origin::Local, kLocalUrl, false},
      // Without the exact "plugin:" prefix a name is an application name: it passes unchecked
      // for local content (and the handler then answers "not found"), and is refused remotely.
      {"Plugin:app|version", "main", "main", Origin::Local, kLocalUrl, true},
      {" plugin:app|version", "main", "main", Origin::Local, kLocalUrl, true},
      {"Plugin:app|version", "main", "main", Origin::Remote, "https://example.com/", false},
      {"plugin:app|version\n", "main", "main", Origin::Local, kLocalUrl, false},
      {nul_name, "main", "main", Origin::Local, kLocalUrl, false},
      {"plugin:app|*", "main", "main", Origin::Local, kLocalUrl, false},
      // Application commands: never checked for local content, always refused for remote content.
      {"ck_request", "main", "main", Origin::Local, kLocalUrl, true},
      {"sign_in", "main", "main", Origin::Local, kLocalUrl, true},
      {"quit_app", "other", "other", Origin::Local, kLocalUrl, true},
      {"no_such_command", "main", "main", Origin::Local, kLocalUrl, true},  // answered "not found" later
      {"", "main", "main", Origin::Local, kLocalUrl, true},
      {"ck_request", "main", "main", Origin::Remote, "https://example.com/", false},
      {"set_badge", "main", "main", Origin::Remote, "https://example.com/", false},
      // Shell commands from remote content: no grant is for remote content.
      {"plugin:app|version", "main", "main", Origin::Remote, "https://example.com/", false},
      {"plugin:opener|open_url", "main", "main", Origin::Remote, "https://evil.example/", false},
      {"plugin:app|version", "main", "main", Origin::Remote, kLocalUrl, false},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE("\"" + c.name + "\" window \"" + c.window + "\" webview \"" + c.webview + "\" " +
                 (c.origin == Origin::Local ? "local" : "remote " + c.url));
    // The result is the list of grants that applied, or empty-optional when the call is refused.
    const auto result = check.check(c.name, c.window, c.webview, c.origin, c.url);
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!result) continue;
    // Only names beginning exactly with "plugin:" are looked up. The one program grant is for
    // window pattern "main", and source() gives the pattern text back as written.
    if (c.name.rfind("plugin:", 0) == 0) {
      // A shell command goes on with the one grant that applied.
      ASSERT_EQ(result->size(), 1u);
      EXPECT_EQ((*result)[0].windows.at(0).source(), "main");
    } else {
      // Application names from local content pass without any grant list, so later code has no
      // scope to apply.
      EXPECT_TRUE(result->empty()) << "nothing applies to an unchecked application command";
    }
  }
}

TEST(AuthorityCheck, RefusalText) {
  // The name is placed verbatim between fixed words, so a trailing space shows up as a double
  // space.
  EXPECT_EQ(shell::acl_refusal_text("plugin:app|version"), "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(shell::acl_refusal_text("ck_request"), "Command ck_request not allowed by ACL");
  EXPECT_EQ(shell::acl_refusal_text("plugin:app|version "), "Command plugin:app|version  not allowed by ACL");
}

// Builds one grant. The window and web-view label patterns are kept in order, a given remote URL
// pattern limits the grant to remote content, and `scope`, when set, is a key into command_scopes.
context::CommandGrant grant(std::vector<std::string> windows, std::vector<std::string> webviews,
                            std::optional<std::string> remote = std::nullopt,
                            std::optional<std::uint64_t> scope = std::nullopt) {
  context::CommandGrant g;
  if (remote) g.context.remote_url.emplace(*remote);
  for (auto& w : windows) g.windows.emplace_back(w);
  for (auto& w : webviews) g.webviews.emplace_back(w);
  g.scope = scope;
  return g;
}

// Tables other than the program's: a denied map, web-view patterns, remote grants, several
// grants for one key, command scopes and declared application permissions.
TEST(AuthorityCheck, GeneralLookupRules) {
  context::CommandAuthority a;
  // The same key is in both maps. The first row expects a refusal, so a denial overrides a
  // matching grant.
  a.grants.allowed["plugin:m|both"] = {grant({"main"}, {})};
  a.grants.denied["plugin:m|both"] = {grant({"main"}, {})};
  // A grant with only web-view patterns matches on the web-view label. The window label is not
  // considered, as the next two rows show.
  a.grants.allowed["plugin:m|webview"] = {grant({}, {"view-*"})};
  // The "*" must take up the part before ".example.com/". A bare example.com and a host that
  // merely continues past ".example.com" both fail.
  a.grants.allowed["plugin:m|remote"] = {grant({"main"}, {}, "https://*.example.com/*")};
  // For "several", window "a" matches the first and third grants, "b" the second and third, and
  // "c" only the "*" grant. That gives the counts 2, 2 and 1 below.
  a.grants.allowed["plugin:m|several"] = {grant({"a"}, {}, std::nullopt, 1), grant({"b"}, {}), grant({"*"}, {}, std::nullopt, 2)};
  a.grants.allowed["my_command"] = {grant({"main"}, {}, "https://app.example.com/*")};
  // Each ScopeLists is an allow list and then a deny list of JSON entries.
  a.grants.command_scopes[1] = context::ScopeLists{{{{"url", "one"}}}, {}};
  a.grants.command_scopes[2] = context::ScopeLists{{{{"url", "two"}}}, {{{"url", "no"}}}};
  a.plugin_scope["m"] = context::ScopeLists{{{{"url", "plugin"}}}, {}};
  const CommandAuthorityCheck check(std::move(a));

  const struct {
    std::string name, window, webview;
    Origin origin;
    std::string url;
    std::optional<std::size_t> grants;  // nullopt: refused
  } rows[] = {
      {"plugin:m|both", "main", "main", Origin::Local, kLocalUrl, std::nullopt},  // denied wins
      {"plugin:m|webview", "anything", "view-1", Origin::Local, kLocalUrl, 1},
      {"plugin:m|webview", "view-1", "main", Origin::Local, kLocalUrl, std::nullopt},
      {"plugin:m|remote", "main", "main", Origin::Remote, "https://a.example.com/page", 1},
      {"plugin:m|remote", "main", "main", Origin::Remote, "https://example.com/page", std::nullopt},
      {"plugin:m|remote", "main", "main", Origin::Remote, "https://a.example.com.evil/x", std::nullopt},
      {"plugin:m|remote", "main", "main", Origin::Local, kLocalUrl, std::nullopt},  // remote grant, local call
      {"plugin:m|several", "a", "x", Origin::Local, kLocalUrl, 2},
      {"plugin:m|several", "b", "x", Origin::Local, kLocalUrl, 2},
      {"plugin:m|several", "c", "x", Origin::Local, kLocalUrl, 1},
      // An application command with a remote grant: enforced for remote content only.
      {"my_command", "main", "main", Origin::Remote, "https://app.example.com/index", 1},
      {"my_command", "main", "main", Origin::Remote, "https://other.example.com/", std::nullopt},
      {"my_command", "main", "main", Origin::Local, kLocalUrl, 0},
      {"other_command", "main", "main", Origin::Local, kLocalUrl, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " " + r.window + "/" + r.webview + " " + r.url);
    const auto result = check.check(r.name, r.window, r.webview, r.origin, r.url);
    // Refusal and the number of grants that applied are checked together, so a grant list with the
    // wrong size fails even when the call is allowed.
    ASSERT_EQ(result.has_value(), r.grants.has_value());
    if (result) {
      EXPECT_EQ(result->size(), *r.grants);
    }
  }

  // Grants are kept in list order, and their command scopes follow the plug-in's own.
  const auto kept = check.check("plugin:m|several", "a", "x", Origin::Local, kLocalUrl);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0].windows[0].source(), "a");
  EXPECT_EQ((*kept)[1].windows[0].source(), "*");
  // The plug-in's own entries come first, then each kept grant's command scope in grant order:
  // plugin, one, two. The deny list gathers the denials from those same scopes.
  const auto scope = check.scope_for("m", *kept);
  ASSERT_EQ(scope.allow.size(), 3u);
  EXPECT_EQ(scope.allow[0]["url"], "plugin");
  EXPECT_EQ(scope.allow[1]["url"], "one");
  EXPECT_EQ(scope.allow[2]["url"], "two");
  ASSERT_EQ(scope.deny.size(), 1u);
  EXPECT_EQ(scope.deny[0]["url"], "no");
  // An unknown plug-in with no grants gives empty lists rather than an error.
  EXPECT_TRUE(check.scope_for("unknown", {}).allow.empty());
}

TEST(AuthorityCheck, DeclaredApplicationPermissionsAreEnforcedLocally) {
  context::CommandAuthority a;
  // With app_permissions set, application commands are checked for local content too. A command
  // with no grant, here sign_in, is refused.
  a.grants.app_permissions = true;
  a.grants.allowed["ck_request"] = {grant({"main"}, {})};
  const CommandAuthorityCheck check(std::move(a));
  EXPECT_TRUE(check.check("ck_request", "main", "main", Origin::Local, kLocalUrl).has_value());
  EXPECT_FALSE(check.check("ck_request", "other", "other", Origin::Local, kLocalUrl).has_value());
  EXPECT_FALSE(check.check("sign_in", "main", "main", Origin::Local, kLocalUrl).has_value());
}

TEST(AuthorityCheck, ScopeForTheOpenerIsItsDefaultUrls) {
  const CommandAuthorityCheck check(program_authority());
  // The opener's scope comes from the plug-in scope alone, the four default URL patterns in this
  // order. Other plug-ins, such as "app", have no scope.
  const auto grants = check.check("plugin:opener|open_url", "main", "main", Origin::Local, kLocalUrl);
  ASSERT_TRUE(grants);
  const auto scope = check.scope_for("opener", *grants);
  const std::vector<shell::json> expected = {
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(scope.allow, expected);
  EXPECT_TRUE(scope.deny.empty());
  EXPECT_TRUE(check.scope_for("app", *grants).allow.empty());
}

TEST(AuthorityCheck, ConcurrentChecksAgree) {
  const CommandAuthorityCheck check(program_authority());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads share one check object. The parity of i + t alternates an allowed and a refused
  // command, and each iteration also reads the opener scope. Any disagreement is counted rather
  // than asserted on a worker thread.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&check, &wrong, t] {
      for (int i = 0; i < 500; ++i) {
        const bool even = (i + t) % 2 == 0;
        const auto r = check.check(even ? "plugin:app|version" : "plugin:window|minimize", "main", "main",
                                   Origin::Local, kLocalUrl);
        if (r.has_value() != even) ++wrong;
        // With no grants passed, the opener still has its four default entries, since those come
        // from the plug-in scope.
        if (check.scope_for("opener", {}).allow.size() != 4) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Glob patterns
// ---------------------------------------------------------------------------------------------

TEST(AuthorityOpener, DefaultScopeDecisions) {
  const CommandAuthorityCheck check(program_authority());
  // The scope is taken with no grants, which leaves the opener's default patterns alone.
  const auto scope = check.scope_for("opener", {});
  const struct {
    std::string url;
    bool names_program;
    bool allowed;
  } rows[] = {
      {"https://www.icloud.com/path/to/page?query=1&x=y#frag", false, true},
      {"https://example.com", false, true},
      {"http://example.com/", false, true},
      {"mailto:someone@example.com", false, true},
      {"mailto:", false, true},
      {"tel:+81-3-1234-5678", false, true},
      {"file:///etc/passwd", false, false},
      {"ftp://example.com/file", false, false},
      {"HTTPS://EXAMPLE.COM/", false, false},
      {"Mailto:someone@example.com", false, false},
      {"javascript:alert(1)", false, false},
      {" https://example.com", false, false},
      {"https:example.com", false, false},
      {"", false, false},
      {std::string("https://example.com/\0", 21), false, false},
      {"https://example.com/", true, false},
      {"mailto:someone@example.com", true, false},
      {"tel:123", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url + (r.names_program ? " with a program" : ""));
    EXPECT_EQ(shell::opener_url_allowed(scope, r.url, r.names_program), r.allowed);
  }
  // The URL is placed verbatim after the fixed refusal words.
  EXPECT_EQ(shell::opener_refusal_text("file:///x"), "Not allowed to open url file:///x");
}

TEST(AuthorityOpener, DenyEntriesComeFirstAndProgramConditions) {
  shell::CommandScope scope;
  // The deny entry for named.example applies only when the open call names a program. Allow
  // entries are read by their "app" value: true allows with or without a program, and false only
  // without one.
  scope.deny = {{{"url", "https://blocked.example/*"}}, {{"url", "https://named.example/*"}, {"app", "firefox"}}};
  // The last three entries are ignored when matching: one is not an object, one has a url that is
  // not a string, and one has no url key. None of them lets "5" through.
  scope.allow = {{{"url", "https://*"}},
                 {{"url", "myapp:*"}, {"app", true}},
                 {{"url", "other:*"}, {"app", false}},
                 {{"url", "prog:*"}, {"app", "someprogram"}},
                 "not an object",
                 {{"url", 5}},
                 {{"no-url", "https://*"}}};
  const struct {
    std::string url;
    bool names_program;
    bool allowed;
  } rows[] = {
      {"https://blocked.example/page", false, false},
      {"https://ok.example/page", false, true},
      {"https://named.example/page", false, true},  // the deny entry is for a named program only
      {"https://named.example/page", true, false},
      {"myapp:x", true, true},
      {"myapp:x", false, true},
      {"other:x", false, true},
      {"other:x", true, false},
      {"prog:x", true, false},
      {"prog:x", false, false},
      {"5", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url + (r.names_program ? " with a program" : ""));
    EXPECT_EQ(shell::opener_url_allowed(scope, r.url, r.names_program), r.allowed);
  }
}

}  // namespace
