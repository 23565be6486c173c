// Serving the application's own content from the embedded asset store: the request path's
// fall-backs and the content type. Pure logic: no platform types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.hpp"
#include "shell/shell.hpp"

namespace shell {

struct ServedAsset {
  std::vector<std::uint8_t> body;
  std::string mime_type;  // without parameters, e.g. "text/html"
  std::string charset;    // "utf-8" for the text types, empty otherwise
  std::string key;        // the store key that was served, e.g. "/index.html"
};

// Serves a request for the application's own content. `request_path` is the URI's path only (no
// query, no fragment), still percent-encoded. Tries the path, the path + ".html", the path +
// "/index.html" and finally "/index.html"; fails with "asset not found: <relative path>" when none
// exists. Never throws on any input. Any thread.
Result<ServedAsset> serve_asset(const context::EmbeddedAssetStore& store, std::string_view request_path);

// The relative path a request path stands for: one trailing "/" removed, percent-decoded (bytes
// that are not UTF-8 become U+FFFD), "index.html" when empty, otherwise without its leading "/".
std::string relative_asset_path(std::string_view request_path);

// The store key of a relative path: "/" followed by its components joined by "/", where "\" also
// separates components and empty or "." components are dropped.
std::string asset_key(std::string_view relative_path);

// Content type from a file name's extension: text/html, text/css, text/javascript, or
// application/octet-stream.
std::string asset_mime_type(std::string_view file_name);

}  // namespace shell
