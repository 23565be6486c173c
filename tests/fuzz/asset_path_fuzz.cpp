// Request paths for the application's own content, served from the real embedded store.
#include <set>
#include <string>

#include "asset_serving.hpp"
#include "context/assets.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzz::require;

struct Store {
  context::EmbeddedAssetStore store = context::embedded_assets();
  std::set<std::string, std::less<>> keys;
  Store() {
    for (const auto& entry : store.asset_store_entries()) keys.emplace(entry.key);
    require(keys.count("/index.html") == 1, "the page has its index");
  }
};

const Store& page() {
  static const Store s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Store& s = page();
  const std::string_view path = fuzz::as_text(data, size);

  // The table lookup itself: a stored file for a key, nothing for any other text.
  require(s.store.asset_store_get(path).has_value() == (s.keys.count(path) == 1), "a lookup finds exactly the keys");

  const std::string relative = shell::relative_asset_path(path);
  require(fuzz::valid_utf8(relative), "the relative path is well-formed UTF-8");
  const std::string key = shell::asset_key(relative);
  require(key.starts_with("/"), "a key begins with /");
  require(key == "/" || (!key.ends_with("/") && key.find("//") == std::string::npos &&
                          key.find("/./") == std::string::npos && !key.ends_with("/.")),
          "a key has no empty or \".\" component");
  require(shell::asset_key(key.substr(1)) == key, "a key is its own key");

  // The index is the last fall-back, so every request is served, and from the store.
  const auto served = shell::serve_asset(s.store, path);
  require(served.ok(), "every request is served");
  const auto& asset = served.value();
  require(s.keys.count(asset.key) == 1, "what is served is a stored file");
  require(s.store.asset_store_get(asset.key) == asset.body, "the body is the stored file");
  require(asset.mime_type == shell::asset_mime_type(asset.key), "the type follows the served file");
  require(asset.charset == (asset.mime_type.starts_with("text/") ? "utf-8" : ""), "text is served as UTF-8");
  if (s.keys.count(key) == 1) require(asset.key == key, "a stored file is served as itself");
  return 0;
}
