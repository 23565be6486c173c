// The default window icon's pixels, compiled in from icons/256x256.png at build time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace context::detail {

inline constexpr std::uint32_t kDefaultIconSize = 256;
inline constexpr std::size_t kDefaultIconBytes = std::size_t{kDefaultIconSize} * kDefaultIconSize * 4;

// RGBA, not premultiplied, rows top to bottom.
extern const std::uint8_t kDefaultIconRgba[kDefaultIconBytes];

}  // namespace context::detail
