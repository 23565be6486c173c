#include "context/assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace context {

namespace {

// The entry whose key is byte for byte the given one. The tables hold a handful of entries, so
// a scan costs less than any hashing would.
template <class T, class KeyOf>
const T* find_exact(std::span<const T> table, std::string_view key, KeyOf key_of) {
  for (const T& entry : table) {
    if (key_of(entry) == key) return &entry;
  }
  return nullptr;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decodes one complete Brotli stream; nullopt when the decoder reports an error or the stored
// bytes end before the stream does.
std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.resize(stream.size() < 64 ? 64 : stream.size());  // starts at the stored size, grows as needed
  std::size_t produced = 0;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stored bytes ran out mid-stream
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace

EmbeddedAssetStore::EmbeddedAssetStore(std::span<const AssetEntry> files, std::span<const ScriptHash> script_hashes,
                                       std::span<const PageScriptHashes> per_page)
    : files_(files), script_hashes_(script_hashes), per_page_(per_page) {}

void EmbeddedAssetStore::asset_store_setup() const {}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetStore::asset_store_get(std::string_view key) const {
  const AssetEntry* entry = find_exact(files_, key, [](const AssetEntry& e) { return e.key; });
  if (!entry) return std::nullopt;
  return decode(entry->value);
}

std::span<const AssetEntry> EmbeddedAssetStore::asset_store_entries() const { return files_; }

std::vector<ScriptHash> EmbeddedAssetStore::asset_store_script_hashes(std::string_view page_path) const {
  std::vector<ScriptHash> out(script_hashes_.begin(), script_hashes_.end());
  if (const PageScriptHashes* page = find_exact(per_page_, page_path, [](const PageScriptHashes& p) { return p.path; }))
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

}  // namespace context
