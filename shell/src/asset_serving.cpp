#include "asset_serving.hpp"

#include <optional>

namespace shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" with two hex digits becomes that byte; any other '%' stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Valid UTF-8 is copied; each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      need = 2;
    } else if (b0 == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      need = 3;
    } else if (b0 == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    bool valid = true;
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) {
        valid = false;
        break;
      }
      const unsigned char b = byte(i + k);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        valid = false;
        break;
      }
      ++taken;
    }
    if (valid) {
      out.append(s.substr(i, taken));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string relative_asset_path(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(request_path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string asset_key(std::string_view relative_path) {
  std::string key;
  key.reserve(relative_path.size() + 1);
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    std::size_t end = relative_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative_path.size();
    const std::string_view component = relative_path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      key += '/';
      key.append(component);
    }
    start = end + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

std::string asset_mime_type(std::string_view file_name) {
  if (ends_with(file_name, ".html")) return "text/html";
  if (ends_with(file_name, ".css")) return "text/css";
  if (ends_with(file_name, ".js")) return "text/javascript";
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const context::EmbeddedAssetStore& store, std::string_view request_path) {
  const std::string relative = relative_asset_path(request_path);
  const std::string candidates[] = {
      asset_key(relative),
      asset_key(relative + ".html"),
      asset_key(relative + "/index.html"),
      asset_key("index.html"),
  };
  for (const std::string& key : candidates) {
    std::optional<std::vector<std::uint8_t>> body = store.asset_store_get(key);
    if (!body) continue;
    ServedAsset asset;
    asset.body = std::move(*body);
    asset.mime_type = asset_mime_type(key);
    asset.charset = asset.mime_type.starts_with("text/") ? "utf-8" : "";
    asset.key = key;
    return asset;
  }
  return Result<ServedAsset>::fail("asset not found: " + relative);
}

}  // namespace shell
