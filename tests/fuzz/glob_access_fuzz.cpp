// Glob matching and the access check. The input's lines: a glob pattern and a text, then a
// command name, a window label, a web-view label and a page URL; its first byte picks the origin
// and whether the opener call names a program.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "authority.hpp"
#include "context/assets.hpp"
#include "context/context.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzz::require;

// The text as characters: UTF-8 code points, each byte of an ill-formed sequence a character of
// its own that equals no code point.
std::vector<std::uint32_t> characters(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                                           : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 0;
    std::uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kLeast[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0x110000u + b0);
      ++i;
    }
  }
  return out;
}

// A plain dynamic-programming glob matcher to check the library's against: "*" any run, "?" one
// character, "[set]" / "[!set]" with ranges, "]" first in a set is a member, an unclosed "["
// stands for itself.
bool reference_match(const std::vector<std::uint32_t>& p, const std::vector<std::uint32_t>& t) {
  // One pattern element: the set it accepts (or "any run" for "*"), and where the next begins.
  struct Element {
    enum Kind { Star, Any, Set, Literal } kind;
    std::size_t begin = 0, end = 0;  // Set: the members p[begin, end)
    bool negate = false;
    std::uint32_t c = 0;
  };
  std::vector<Element> elements;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      elements.push_back({Element::Star});
      ++i;
    } else if (p[i] == '?') {
      elements.push_back({Element::Any});
      ++i;
    } else if (p[i] == '[') {
      std::size_t j = i + 1;
      const bool negate = j < p.size() && p[j] == '!';
      if (negate) ++j;
      std::size_t close = j < p.size() ? j + 1 : p.size();  // a "]" right after the opening belongs to the set
      while (close < p.size() && p[close] != ']') ++close;
      if (close >= p.size()) {
        elements.push_back({Element::Literal, 0, 0, false, '['});
        ++i;
      } else {
        elements.push_back({Element::Set, j, close, negate});
        i = close + 1;
      }
    } else {
      elements.push_back({Element::Literal, 0, 0, false, p[i]});
      ++i;
    }
  }
  const auto accepts = [&p](const Element& e, std::uint32_t c) {
    switch (e.kind) {
      case Element::Any:
        return true;
      case Element::Literal:
        return e.c == c;
      case Element::Set: {
        bool in = false;
        for (std::size_t k = e.begin; k < e.end;) {
          if (k + 2 < e.end && p[k + 1] == '-') {
            in = in || (p[k] <= c && c <= p[k + 2]);
            k += 3;
          } else {
            in = in || p[k] == c;
            ++k;
          }
        }
        return in != e.negate;
      }
      case Element::Star:
        break;
    }
    return false;
  };
  // can[j]: the first i elements match the first j characters.
  std::vector<char> can(t.size() + 1, 0), next(t.size() + 1, 0);
  can[0] = 1;
  for (const auto& e : elements) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j <= t.size(); ++j) {
      if (e.kind == Element::Star) {
        next[j] = can[j] || (j > 0 && next[j - 1]);
      } else if (j > 0) {
        next[j] = can[j - 1] && accepts(e, t[j - 1]);
      }
    }
    std::swap(can, next);
  }
  return can[t.size()];
}

bool reference_match(std::string_view pattern, std::string_view text) {
  return reference_match(characters(pattern), characters(text));
}

struct Tables {
  bool any_remote_grant = false;
  shell::CommandAuthorityCheck check;
  explicit Tables(context::CommandAuthority authority)
      : any_remote_grant(std::any_of(authority.grants.allowed.begin(), authority.grants.allowed.end(),
                                     [](const auto& named) {
                                       return std::any_of(named.second.begin(), named.second.end(),
                                                          [](const auto& g) { return !g.context.is_local(); });
                                     })),
        check(std::move(authority)) {}
};

const Tables& tables() {
  static const Tables t(context::build_context(context::embedded_assets()).authority);
  return t;
}

// The opener's rule, written out with the reference matcher.
bool reference_opener(const shell::CommandScope& scope, std::string_view url, bool names_program) {
  if (url.find('\0') != std::string_view::npos) return false;
  const auto holds = [&](const nlohmann::json& entry, bool deny) {
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) return false;
    if (!reference_match(entry["url"].get<std::string>(), url)) return false;
    const auto app = entry.find("app");
    if (app == entry.end() || app->is_null() || *app == false) return !names_program;
    if (*app == true) return true;
    return deny && names_program;
  };
  for (const auto& entry : scope.deny)
    if (holds(entry, true)) return false;
  for (const auto& entry : scope.allow)
    if (holds(entry, false)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const auto lines = fuzz::split(fuzz::as_text(data + 1, size - 1), '\n');
  const auto line = [&lines](std::size_t k) { return k < lines.size() ? lines[k] : std::string(); };

  const std::string pattern = line(0), text = line(1);
  const context::GlobPattern glob(pattern);
  const bool matched = glob.matches(text);
  require(matched == reference_match(pattern, text), "the glob matcher agrees with the reference");
  if (pattern.find_first_of("*?[") == std::string::npos) require(matched == (pattern == text), "a plain pattern is the text itself");
  require(context::GlobPattern("*").matches(text), "* matches every text");

  const Tables& t = tables();
  const shell::Origin origin = (flags & 1) ? shell::Origin::Remote : shell::Origin::Local;
  const std::string name = line(2), window = line(3), webview = line(4), page_url = line(5);
  const auto granted = t.check.check(name, window, webview, origin, page_url);
  if (origin == shell::Origin::Remote && !t.any_remote_grant) require(!granted, "no remote page is granted anything");
  if (granted && name.starts_with("plugin:")) require(!granted->empty(), "a shell command is granted by a grant");

  const bool names_program = flags & 2;
  const shell::CommandScope scope = t.check.scope_for("opener", granted.value_or(std::vector<context::CommandGrant>{}));
  require(shell::opener_url_allowed(scope, text, names_program) == reference_opener(scope, text, names_program),
          "the opener's decision agrees with the reference");
  return 0;
}
