/*
 * Creates the packetizer's error and renders it as a readable message or a debug form, with the
 * meaning of the numbers in n_ fixed by the kind.
 */
#include "zv/transport/media/error.hpp"

namespace zv::transport::media {

MediaError MediaError::slice_too_large(std::uint64_t bytes, std::uint64_t max) {
  MediaError e(Kind::SliceTooLarge);
  // Both text methods rely on this order: actual size first, then the limit.
  e.n_[0] = bytes;
  e.n_[1] = max;
  return e;
}

std::string MediaError::message() const {
  switch (kind_) {
    case Kind::SliceTooLarge:
      return fmt::format("слайс {} байт не режется в предел фрагментов (максимум {} байт)", n_[0],
                         n_[1]);
  }
  return {};
}

std::string MediaError::debug() const {
  switch (kind_) {
    case Kind::SliceTooLarge:
      return fmt::format("SliceTooLarge {{ bytes: {}, max: {} }}", n_[0], n_[1]);
  }
  return {};
}

}  // namespace zv::transport::media
