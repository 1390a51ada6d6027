#pragma once
// The media framing's error value: what cutting a slice into datagrams can refuse.
#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace zv::transport::media {

class MediaError {
 public:
  enum class Kind : std::uint8_t {
    SliceTooLarge,  // bytes, max
  };

  static MediaError slice_too_large(std::uint64_t bytes, std::uint64_t max);

  Kind kind() const { return kind_; }
  // Numbers in the order of the kind's fields (unused ones 0).
  std::uint64_t field(int index) const { return index >= 0 && index < 2 ? n_[index] : 0; }
  // The one-line display text.
  std::string message() const;
  // "SliceTooLarge { bytes: 4636673, max: 4636672 }".
  std::string debug() const;

  friend bool operator==(const MediaError&, const MediaError&) = default;

 private:
  explicit MediaError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t n_[2] = {0, 0};
};

}  // namespace zv::transport::media

template <>
struct fmt::formatter<zv::transport::media::MediaError> : fmt::formatter<std::string_view> {
  auto format(const zv::transport::media::MediaError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
