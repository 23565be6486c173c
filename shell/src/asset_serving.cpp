/*
 * Maps a page's content request onto keys of the embedded asset store. relative_asset_path
 * normalizes the raw path and asset_key turns it into a key. serve_asset tries up to four keys in
 * order and serves the first that exists, with the content type from that key's extension.
 */
#include "asset_serving.hpp"

#include <optional>

#include "text/text.hpp"

namespace shell {

namespace {

// The size check comes first, so substr never starts past the end.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string relative_asset_path(std::string_view request_path) {
  // The slash is removed before decoding, so an encoded trailing "%2F" stays. Example:
  // "/docs/%41/" gives "docs/A".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string decoded = text::utf8_decode_lossy(text::percent_decode(request_path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string asset_key(std::string_view relative_path) {
  std::string key;
  key.reserve(relative_path.size() + 1);
  std::size_t start = 0;
  // The "<=" reads the final component after the last separator. Example: "a\\./b" gives "/a/b".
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
  // Example: "about" tries "/about", "/about.html", "/about/index.html", "/index.html". Because
  // the type comes from the served key, a hit on "/about.html" is served as text/html.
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
  return Error{ErrorKind::Missing, "asset not found: " + relative};
}

}  // namespace shell
