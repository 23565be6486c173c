// The program's constant description of itself, handed to the window shell at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/assets.hpp"
#include "context/permissions.hpp"

namespace context {

// RGBA pixels, 4 bytes a pixel, not premultiplied, rows top to bottom.
struct Image {
  std::span<const std::uint8_t> pixels;  // refers to constant data, or to `owned`
  std::vector<std::uint8_t> owned;       // empty when `pixels` refers to constant data
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static Image borrowed(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h);
  static Image from_owned(std::vector<std::uint8_t> px, std::uint32_t w, std::uint32_t h);
  Image clone() const;  // always owned
};

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "Brimvale shell";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool incognito = false;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  std::map<std::string, std::string> headers;
  bool freeze_prototype = false;
};

struct BuildConfig {
  std::string frontend_dist;  // build-time only
};

struct BundleConfig {
  std::vector<std::string> icons;  // packaging only
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool with_global_script_interface = false;
  BuildConfig build;
  BundleConfig bundle;
  // Service name -> its JSON configuration.
  std::map<std::string, nlohmann::json> services;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build-metadata part

  // major.minor.patch[-pre][+build] and nothing after; nullopt when the text does not parse.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string_view description;
  std::string_view package_name;
};

struct ApplicationContext {
  AppConfiguration config;
  PackageIdentity package;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<Image> default_window_icon;
  std::optional<Image> tray_icon;
  CommandAuthority authority;
  std::unique_ptr<EmbeddedAssetStore> assets;
  std::optional<std::vector<std::string_view>> global_scripts;
};

// The URL scheme of the sign-in callback; the URL-scheme service's one desktop scheme.
inline constexpr std::string_view kUrlScheme = "cloudkit-icloud.com.vesk.brimvale";
inline constexpr std::string_view kIdentifier = "com.vesk.brimvale.desktop";

// Builds the context from the embedded-asset value. The version, as text and as numbers, is the
// project's (context/version.hpp), compiled in.
ApplicationContext build_context(EmbeddedAssetStore assets);

}  // namespace context
