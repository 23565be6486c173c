// A URL parser after the WHATWG URL Standard (absolute URLs only, no base URL), and the
// Standard's application/x-www-form-urlencoded parser. Pure functions; safe from any thread.
//
// Subset: everything of the basic URL parser that an absolute URL without a base needs
// (special and non-special schemes, credentials, hosts, ports, paths with dot segments and
// Windows drive letters, opaque paths, query, fragment). A domain of a special URL goes through
// the Standard's domain to ASCII (UTS #46 by ICU, non-transitional, hyphens and DNS lengths not
// checked, the bidi and joiner rules checked): "http://Bücher.de/" is "http://xn--bcher-kva.de/".
// Code points that Unicode assigned after the version of the ICU in use are refused in domains.
// Opaque hosts (non-special schemes) may hold any code point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::url {

class Url {
 public:
  // Parses `input` (UTF-8; invalid sequences count as U+FFFD) as an absolute URL.
  // nullopt for a relative URL, an empty text or any other parse failure.
  static std::optional<Url> parse(std::string_view input);

  // The URL serialiser's output (with fragment).
  const std::string& href() const { return href_; }
  // Lower case, without the ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host (IPv6 in brackets); nullopt when the URL has no host; "" for an empty host.
  const std::optional<std::string>& host() const { return host_; }
  // nullopt when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: the opaque path as is, else "/" before each segment.
  std::string path() const;
  const std::vector<std::string>& path_segments() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Without "?" / "#"; nullopt when there is none (an empty query is "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;

 private:
  friend class Parser;
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;  // one element holding the whole path when opaque
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

inline std::optional<Url> parse(std::string_view input) { return Url::parse(input); }

// True for http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);
// 80, 443, 80, 443, 21 for http, https, ws, wss, ftp; nullopt otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded parsing: split at "&", skip empty pieces, split each at its
// first "=" (no "=": all name, empty value), "+" → space, percent-decode, UTF-8 with U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query);

}  // namespace shell::url
