// The page's files, stored as Brotli streams inside the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace context {

struct AssetEntry {
  std::string_view key;                 // the file's path, beginning with "/"
  std::span<const std::uint8_t> value;  // one complete Brotli stream
};

struct ScriptHash {
  std::uint64_t kind = 0;  // 0 = script
  std::string_view text;   // 'sha256-<base64>'
};

struct PageScriptHashes {
  std::string_view path;
  std::span<const ScriptHash> hashes;
};

class EmbeddedAssetStore {
 public:
  // The file table and the per-page table are exact-match tables over constant data: a key
  // finds the entry whose key is byte for byte the same, and the entries keep their order.
  EmbeddedAssetStore(std::span<const AssetEntry> files, std::span<const ScriptHash> script_hashes,
                     std::span<const PageScriptHashes> per_page);

  // Runs once after the main window exists; does nothing.
  void asset_store_setup() const;
  // The decompressed file for an exact key, or nullopt (unknown key or damaged stream).
  // Decodes afresh on every call. Safe on any thread.
  std::optional<std::vector<std::uint8_t>> asset_store_get(std::string_view key) const;
  // (key, stored bytes) in table order.
  std::span<const AssetEntry> asset_store_entries() const;
  std::vector<ScriptHash> asset_store_script_hashes(std::string_view page_path) const;

 private:
  std::span<const AssetEntry> files_;
  std::span<const ScriptHash> script_hashes_;
  std::span<const PageScriptHashes> per_page_;
};

// The store over the page files packed at build time.
EmbeddedAssetStore embedded_assets();

// The window shell's global script texts packed at build time: core interface, URL-scheme
// addition, browser-opener addition.
std::vector<std::string_view> global_script_texts();

}  // namespace context
