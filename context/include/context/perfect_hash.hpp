// The displacement-based perfect hash behind the embedded tables: one hash of the key, one
// displacement step, one key comparison. Shared by the build-time pack tool (which chooses the
// hash key and the displacements) and by the lookups at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace context::phf {

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

// Seeded FNV-1a over the key's bytes, finished with a 64-bit avalanche mix so that every bit of
// the result depends on every byte and on the seed.
inline std::uint64_t hash(std::string_view key, std::uint64_t hash_key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ hash_key;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= static_cast<std::uint64_t>(key.size());
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The three parts of a hash: the displacement bucket selector and the two slot terms.
struct Parts {
  std::uint64_t g;
  std::uint64_t f1;
  std::uint64_t f2;
};

inline Parts split(std::uint64_t h) {
  return Parts{h >> 42, (h >> 21) & 0x1FFFFF, h & 0x1FFFFF};
}

// Slot of a hash with its bucket's displacement, for a table of `size` entries (size > 0).
// d1 < 2^32 and f1 < 2^21, so the sum cannot overflow 64 bits.
inline std::size_t slot(const Parts& p, const Displacement& d, std::size_t size) {
  return static_cast<std::size_t>((std::uint64_t{d.first} * p.f1 + d.second + p.f2) % size);
}

// The slot `key` maps to, or size when the table has no displacements (an empty table).
inline std::size_t lookup_slot(std::string_view key, std::uint64_t hash_key,
                               std::span<const Displacement> displacements, std::size_t size) {
  if (displacements.empty() || size == 0) return size;
  const Parts p = split(hash(key, hash_key));
  return slot(p, displacements[p.g % displacements.size()], size);
}

struct Layout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
};

// Chooses a hash key and displacements that send keys[i] to slot i, so the entries keep the
// order the caller gives them. Deterministic: the same keys always give the same layout.
// Throws std::runtime_error for duplicate keys or when no layout is found.
inline Layout build(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  if (n == 0) return Layout{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (keys[i] == keys[j]) throw std::runtime_error("duplicate perfect-hash key: " + keys[i]);

  const std::size_t buckets = n;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int attempt = 0; attempt < 1000000; ++attempt) {
    // splitmix64 walk for the candidate hash keys
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    const std::uint64_t hash_key = z ^ (z >> 31);

    std::vector<Parts> parts;
    parts.reserve(n);
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) {
      parts.push_back(split(hash(keys[i], hash_key)));
      members[parts.back().g % buckets].push_back(i);
    }

    Layout layout{hash_key, std::vector<Displacement>(buckets, Displacement{0, 0})};
    bool ok = true;
    for (std::size_t b = 0; b < buckets && ok; ++b) {
      if (members[b].empty()) continue;
      bool found = false;
      for (std::uint32_t d0 = 0; d0 < n && !found; ++d0) {
        for (std::uint32_t d1 = 0; d1 < n && !found; ++d1) {
          bool all = true;
          for (std::size_t i : members[b])
            if (slot(parts[i], Displacement{d0, d1}, n) != i) { all = false; break; }
          if (all) {
            layout.displacements[b] = Displacement{d0, d1};
            found = true;
          }
        }
      }
      ok = found;
    }
    if (ok) return layout;
  }
  throw std::runtime_error("no perfect-hash layout found");
}

}  // namespace context::phf
