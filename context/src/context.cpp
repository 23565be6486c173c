/*
 * Builds the fixed application context the window shell starts from: images that either borrow or
 * own their pixel bytes, a strict semantic-version parser and formatter, and `build_context`,
 * which fills in the configuration, takes over the embedded asset store, points the window icon at
 * compiled-in pixels and assembles the command authority. The authority's catalogue, grant table
 * and plug-in scope come from the permission builders, and its caches are seeded from the grant
 * table after that table is built. The global script texts are attached last.
 */
#include "context/context.hpp"

#include <limits>
#include <utility>

#include "context/version.hpp"
#include "icon_pixels.hpp"

namespace context {

// ---------------------------------------------------------------------------------------------
// Image
// ---------------------------------------------------------------------------------------------

Image Image::borrowed(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h) {
  // The span is stored without copying and `owned` stays empty, so the caller's buffer must
  // outlive this image and every copy of it.
  Image image;
  image.pixels = px;
  image.width = w;
  image.height = h;
  return image;
}

Image Image::from_owned(std::vector<std::uint8_t> px, std::uint32_t w, std::uint32_t h) {
  Image image;
  image.owned = std::move(px);
  image.pixels = image.owned;  // a moved vector keeps its buffer, so this stays valid on return
  image.width = w;
  image.height = h;
  return image;
}

// Copies the bytes into a new owned buffer, so the result no longer depends on the source's
// storage, whether that was borrowed or owned.
Image Image::clone() const { return from_owned(std::vector<std::uint8_t>(pixels.begin(), pixels.end()), width, height); }

// ---------------------------------------------------------------------------------------------
// Semantic versions
// ---------------------------------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An unsigned decimal number without sign, blanks or leading zeros ("0" itself is fine) that
// fits in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // An empty part, as the middle one in "1..3", fails here and so fails the whole parse.
  if (s.empty()) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying, so nothing wraps: with value 1844674407370955161, digit 5 passes
    // because (max - 5) / 10 equals value, giving exactly the 64-bit maximum, while digit 6 fails
    // because (max - 6) / 10 is one less than value.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]. In a pre-release part a purely numeric
// identifier must not have leading zeros; build metadata may.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    // Without a further dot the rest of the string is taken; otherwise the length runs up to the
    // dot, so "rc.1" yields "rc" and then "1".
    const std::string_view ident = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return false;
    bool numeric = true;
    for (char c : ident) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // "0" always passes and "0a" is not numeric, but "01" fails here in a pre-release part while
    // build metadata accepts it.
    if (numeric && numeric_without_leading_zero && ident.size() > 1 && ident[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  std::string_view build;
  // Build metadata is split off first, so a '-' inside it is never read as the start of a
  // pre-release: "1.2.3-rc.1+b-7" gives build "b-7", pre "rc.1" and core "1.2.3". A separator with
  // nothing after it, as in "1.2.3+", fails.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, dot1));
  const auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(text.substr(dot2 + 1));  // a third '.' makes this fail
  if (!major || !minor || !patch) return std::nullopt;

  SemVer v;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // Parts without a separator stay empty, and `to_string` omits empty parts; numbers carry no
  // leading zeros, so formatting any accepted text gives that text back.
  v.pre = std::string(pre);
  v.build = std::string(build);
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The context
// ---------------------------------------------------------------------------------------------

ApplicationContext build_context(EmbeddedAssetStore assets) {
  ApplicationContext ctx;

  // Configuration.
  AppConfiguration& config = ctx.config;
  config.product_name = "Brimvale";
  config.version = std::string(kProjectVersion);
  config.identifier = std::string(kIdentifier);

  WindowConfig main_window;  // every setting not named here keeps the shell's default
  main_window.label = "main";
  main_window.create = true;
  main_window.url = "index.html";
  main_window.title = "Brimvale";
  main_window.width = 420;
  main_window.height = 640;
  main_window.min_width = 320;
  main_window.min_height = 400;
  config.windows.push_back(std::move(main_window));

  config.security = SecurityConfig{};  // no content security policy, no extra headers
  config.with_global_script_interface = true;

  config.build.frontend_dist = "../web";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/256x256.png", "icons/icon.png"};

  nlohmann::json schemes = nlohmann::json::array();
  schemes.push_back(std::string(kUrlScheme));
  nlohmann::json desktop = nlohmann::json::object();
  desktop["schemes"] = std::move(schemes);
  nlohmann::json deep_link = nlohmann::json::object();
  deep_link["desktop"] = std::move(desktop);
  config.services.insert_or_assign("deep-link", std::move(deep_link));

  // From here the context owns the store through this pointer; the caller's value has been moved
  // from.
  ctx.assets = std::make_unique<EmbeddedAssetStore>(std::move(assets));

  PackageIdentity& package = ctx.package;
  package.name = "Brimvale";
  package.version.major = kProjectVersionMajor;
  package.version.minor = kProjectVersionMinor;
  package.version.patch = kProjectVersionPatch;
  package.authors = "";
  package.description = "Brimvale desktop client";
  package.package_name = "brimvale-desktop";

  // Icons: the window icon refers to the compiled-in pixels; the tray icon is made from it later.
  ctx.app_icon = std::nullopt;
  // The span covers 256 × 256 × 4 = 262144 bytes of a static array, so borrowing it without a copy
  // stays valid for the whole run.
  ctx.default_window_icon = Image::borrowed(std::span<const std::uint8_t>(detail::kDefaultIconRgba),
                                            detail::kDefaultIconSize, detail::kDefaultIconSize);
  ctx.tray_icon = std::nullopt;

  // Command authority.
  ctx.authority.catalogue = build_permission_catalogue();
  ctx.authority.grants = build_command_grant_table();
  ctx.authority.plugin_scope = build_plugin_scope();
  // Needs the grant table filled in on the line above: each command that has a scope there gets
  // one empty cache slot, keyed like its scope entry.
  for (const auto& entry : ctx.authority.grants.command_scopes)
    ctx.authority.command_scope_cache.emplace(entry.first, std::monostate{});
  ctx.authority.global_scope_cache.clear();

  // Three views of constant text, so the context keeps no copies of the scripts.
  ctx.global_scripts = global_script_texts();
  return ctx;
}

}  // namespace context
