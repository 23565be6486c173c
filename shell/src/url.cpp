// WHATWG URL Standard: the basic URL parser without a base URL and without state override,
// the URL serialiser and the application/x-www-form-urlencoded parser (the host parser is in
// url_host.cpp). Step comments refer to the Standard's states.
#include "shell/url.hpp"

#include <array>
#include <cstdint>

#include "url_parts.hpp"

namespace shell::url {

namespace {

// ---- paths

bool is_windows_drive_letter(std::u32string_view s) {
  // Exactly two code points, an ASCII letter then ':' or '|': "C|" qualifies, but "C:/" does not
  // because the size must be exactly 2.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Works on the UTF-8 segments already stored in path_ and accepts only ':', so shorten_path can
// test a stored first segment after "C|" was rewritten to "C:".
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Only the code points of `a` are lowered, so `b` must be lower-case ASCII: ieq(U"%2E", "%2e")
// holds, but an upper-case `b` never matches.
bool ieq(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != static_cast<char32_t>(b[i])) return false;
  }
  return true;
}

// Percent-encoded dots count too, so ".%2E" and "%2e%2E" are both double dots.
bool is_single_dot(std::u32string_view s) { return ieq(s, ".") || ieq(s, "%2e"); }
bool is_double_dot(std::u32string_view s) {
  return ieq(s, "..") || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Returns nullopt for "file" and every non-special scheme, so the Port state keeps any explicit
// port they carry.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// An opaque path is returned as its single stored string. Otherwise each segment gets a leading
// slash: segments {"a", ""} give "/a/", and an empty list gives "".
std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_.front();
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// Rebuilds href_ from the parsed fields, so it must run after they are final. Userinfo is written
// only when the username or password is non-empty, and ':' only with a password.
void Url::serialise() {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_.front().empty()) out += "/.";
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

class Parser {
 public:
  static std::optional<Url> run(std::string_view raw);
};

std::optional<Url> Parser::run(std::string_view raw) {
  std::u32string all = to_code_points(raw);
  // Strip leading and trailing C0 control or space; remove every ASCII tab or newline.
  std::size_t begin = 0, end = all.size();
  while (begin < end && all[begin] <= 0x20) ++begin;
  while (end > begin && all[end - 1] <= 0x20) --end;
  std::u32string in;
  in.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = all[i];
    if (c != 0x09 && c != 0x0A && c != 0x0D) in += c;
  }

  enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes,
    PathOrAuthority, Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path,
    OpaquePath, Query, Fragment
  };

  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  // Reads kEof outside [0, n), so states may look ahead past the end or step p back to -1 without
  // bounds checks.
  auto at = [&](std::ptrdiff_t i) -> char32_t { return (i >= 0 && i < n) ? in[static_cast<std::size_t>(i)] : kEof; };

  auto shorten_path = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  };

  // States reprocess the current code point in the next state by decrementing p before the loop's
  // ++p. The loop ends only when kEof is read with p at or beyond n, so a state that steps back on
  // kEof gets one more pass in its successor.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::Scheme;
        } else {
          return std::nullopt;  // no scheme state without a base URL: failure
        }
        break;

      // A non-special scheme followed by '/' consumes that slash and goes to PathOrAuthority.
      // Otherwise it gets an opaque path that starts as one empty segment and is filled by the
      // OpaquePath state.
      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          url.scheme_ = to_utf8(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          return std::nullopt;  // relative reference: no base URL
        }
        break;

      // Missing slashes are tolerated: for "http:example.com" p steps back and parsing continues
      // as if "//" were present. The next state then skips any run of '/' or '\\'.
      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        // Each '@' flushes the buffer into the username, or into the password once the first ':'
        // has been seen. For a second '@', "%40" is put before the new buffer to stand for the
        // earlier '@'.
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password_ : url.username_, cp, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;

      case State::Host:
        // Only a ':' outside brackets ends the host, so the colons of "[::1]:8080" stay in the
        // buffer. A special scheme rejects an empty host; a non-special one passes it to
        // parse_host as opaque.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host_ = std::move(host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host_ = std::move(host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return std::nullopt;
            }
            const auto def = default_port(url.scheme_);
            if (def && *def == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other code point fails the parse, e.g. "h:8a".
          return std::nullopt;
        }
        break;

      case State::File:
        // Every file URL gets a host, possibly empty, so it always serialises with "//".
        url.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer stays: it becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host = std::string();
            url.host_ = std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::PathStart:
        // A special scheme consumes one leading '/' or '\\'. A non-special URL that ends here
        // keeps an empty path list.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        // Closing a segment: ".." pops the last segment and, if nothing follows the segment, adds
        // an empty one, so "/a/b/.." yields "/a/". A lone "." adds an empty segment only at the
        // end. A first drive letter in a file URL is normalised from "C|" to "C:".
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(to_utf8(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          // Encoded bytes are widened one per element so the dot checks can compare "%2e" forms.
          std::string encoded;
          percent_encode(encoded, c, in_path_set);
          for (unsigned char b : encoded) buffer += static_cast<char32_t>(b);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space is kept literally unless the next code point is '?' or '#', where "%20" is
          // written instead.
          const char32_t next = at(p + 1);
          url.path_[0] += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(url.path_[0], c, in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          // Special schemes use a different encode set for the query than non-special ones.
          percent_encode(*url.query_, c, special ? in_special_query_set : in_query_set);
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode(*url.fragment_, c, in_fragment_set);
        break;
    }
    // Stops only after kEof was handled at or past the end.
    if (c == kEof && p >= n) break;
  }
  url.serialise();
  return url;
}

std::optional<Url> Url::parse(std::string_view input) { return Parser::run(input); }

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // Using <= lets the last piece be read. After it, start = size + 1 ends the loop. Empty pieces
  // are skipped, so "a&&b" gives two pairs.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    // A piece without '=' gets an empty value: "a" gives ("a", "").
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // '+' becomes a space before percent-decoding, so an encoded "%2B" still decodes to '+'.
    for (char& ch : name) if (ch == '+') ch = ' ';
    for (char& ch : value) if (ch == '+') ch = ' ';
    out.emplace_back(text::utf8_decode_lossy(text::percent_decode(name)),
                     text::utf8_decode_lossy(text::percent_decode(value)));
  }
  return out;
}

}  // namespace shell::url
