#include "agent/stage.hpp"

#include <algorithm>
#include <limits>

namespace zv::host::agent {

SliceList::Report SliceList::report(std::size_t first) const {
  Report r;
  std::uint64_t bytes = 0;
  std::size_t count = 0;
  for (std::size_t i = first; i < slices_.size(); ++i) {
    const codec::CodedSlice& s = slices_[i];
    bytes += s.data.size();
    ++count;
    r.keyframe = r.keyframe || s.keyframe;
    r.produced_ns = std::max(r.produced_ns.value_or(0), s.produced_ns);
  }
  r.bytes = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
  r.slices = static_cast<std::uint8_t>(std::min<std::size_t>(count, 255));
  return r;
}

}  // namespace zv::host::agent
