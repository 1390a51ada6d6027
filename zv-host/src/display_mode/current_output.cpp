#include "display_mode/current_output.hpp"

namespace zv::host::display {

std::atomic<std::uint32_t>& current_output_cell() {
  static std::atomic<std::uint32_t> cell{kNoOutput};
  return cell;
}

}  // namespace zv::host::display
