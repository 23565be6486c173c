// The locale-independent glob matcher of the grant tables and the opener's scope
// (context::GlobPattern, context/src/permissions.cpp).
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "context/permissions.hpp"

namespace {

TEST(GlobPattern, Semantics) {
  // GTK sets the process locale from the environment; the result must not depend on it.
  for (const char* process_locale : {"C", "C.UTF-8"}) {
  SCOPED_TRACE(process_locale);
  std::setlocale(LC_ALL, process_locale);
  const struct {
    std::string pattern;
    std::string text;
    bool match;
  } rows[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "MAIN", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "anything/at/all", true},
      {"https://*", "https://example.com/a/b?c=d", true},  // "*" crosses "/"
      {"https://*", "https://", true},
      {"https://*", "http://example.com", false},
      {"https://*", "HTTPS://example.com", false},
      {"https://*", " https://example.com", false},
      {"*.example.com", "a/b.example.com", true},
      {"*.example.com", ".hidden.example.com", true},  // a leading "." is not special
      {"win-?", "win-1", true},
      {"win-?", "win-", false},
      {"win-?", "win-12", false},
      {"win-?", "win-/", true},
      {"?", "\xC3\xA9", true},  // one character, not one byte, whatever the process locale
      {"??", "\xC3\xA9", false},
      {"?", "\xF0\x9F\x98\x80", true},
      {"[\xC3\xA0-\xC3\xBF]x", "\xC3\xA9x", true},
      {"[\xC3\xA9]", "\xC3\xA9", true},
      {"?", "\xE3\x81\x82", true},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "Cx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[!a-c]x", "x", false},
      {"a\\b", "a\\b", true},  // backslash is an ordinary character
      {"a\\*", "a\\zzz", true},
      {"a\\*", "a*", false},
      {"main", std::string("main\0", 5), false},
      {std::string("main\0", 5), "main", false},  // a NUL does not end the pattern
      {"*", std::string("a\0b", 3), true},
      {"a?b", std::string("a\0b", 3), true},
      {"[", "[", true},  // an unclosed bracket is an ordinary character
      {"[ab", "[ab", true},
      {"[ab", "a", false},
      {"[]a]", "]", true},  // "]" right after "[" belongs to the set
      {"[!]a]", "b", true},
      {"[!]a]", "]", false},
      {"[a-]", "-", true},
      {"[c-a]", "b", false},
      {"[^a]", "^", true},  // only "!" inverts a set
      {"*a*b*c", "xxaxxbxxc", true},
      {"*a*b*c", "xxaxxbxxcx", false},
      {"**", "", true},
      {"a*", "b", false},
      {"\xFF", "\xFF", true},  // bytes that are not UTF-8 still match themselves
      {"?", "\xFF", true},
      {"?", "\xFF\xFE", false},
      {"\xC3\xA9", "\xC3", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern + " vs \"" + r.text + "\"");
    const context::GlobPattern p(r.pattern);
    EXPECT_EQ(p.source(), r.pattern);
    EXPECT_EQ(p.matches(r.text), r.match);
  }
  }
  std::setlocale(LC_ALL, "C");
}

// ---------------------------------------------------------------------------------------------
// The opener's URL decision
// ---------------------------------------------------------------------------------------------

}  // namespace
