#include "display_mode/display_mode_api.hpp"

#include "zv/platform/boot_clock.hpp"

namespace zv::host::display {

std::uint64_t DisplayModeApi::unix_now_ms() {
  return platform::unix_now_ms();
}

namespace {
constexpr std::string_view kNoBackend = "нет бэкенда смены режима";
}

std::expected<std::string, DisplayModeError> NoDisplayModeApi::target_device() {
  return std::unexpected(DisplayModeError::no_device(std::string(kNoBackend)));
}
std::expected<CurrentMode, DisplayModeError> NoDisplayModeApi::current_mode(std::string_view) {
  return std::unexpected(DisplayModeError::no_device(std::string(kNoBackend)));
}
std::expected<std::vector<ListedMode>, DisplayModeError> NoDisplayModeApi::list_modes(
    std::string_view) {
  return std::vector<ListedMode>{};
}
std::expected<void, DisplayModeError> NoDisplayModeApi::set_mode(std::string_view,
                                                                 const ModeSpec&) {
  return std::unexpected(DisplayModeError::no_device(std::string(kNoBackend)));
}

}  // namespace zv::host::display
