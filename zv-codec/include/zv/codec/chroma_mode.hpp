/*
 * Numbers the chroma modes and keeps one name table, from which both their text and their
 * diagnostic value are made.
 */
#pragma once
// The chroma format of the encoded stream.
#include <array>
#include <cstdint>
#include <string_view>

#include "zv/proto/diag.hpp"
#include "zv/proto/enum_names.hpp"

namespace zv::codec {

enum class ChromaMode : std::uint8_t { Yuv420 = 0, Yuv444 = 1, Avc444Packed = 2 };

// Same order as the enumerator values 0 to 2; a new mode needs a larger size too.
inline constexpr std::array<std::string_view, 3> kChromaModeNames{"Yuv420", "Yuv444",
                                                                  "Avc444Packed"};
constexpr std::string_view name_of(ChromaMode c) noexcept {
  return proto::enum_name(c, kChromaModeNames);
}
inline proto::diag::Value to_diag(ChromaMode c) {
  return proto::diag::unit(name_of(c));
}

}  // namespace zv::codec
