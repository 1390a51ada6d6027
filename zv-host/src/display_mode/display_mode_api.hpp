#pragma once
// How the display-mode worker reads and changes display modes: one interface, so that its
// rules run against the X server's outputs in the product and against scripted displays in
// tests. Every call is made from the display-mode thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display_mode/mode_types.hpp"
#include "zv/capture/display_mode_error.hpp"

namespace zv::host::display {

// NoDevice ("нет устройства: …"): the display or its modes cannot be found; Os ("ОС отказала:
// …"): the system refused.
using DisplayModeError = capture::DisplayModeOsError;

struct CurrentMode {
  ModeSpec mode;
  bool rotated = false;  // turned by 90 or 270 degrees
  bool operator==(const CurrentMode&) const = default;
};

class DisplayModeApi {
 public:
  virtual ~DisplayModeApi() = default;

  // The name of the display whose mode is to change: the one capture follows.
  virtual std::expected<std::string, DisplayModeError> target_device() = 0;
  virtual std::expected<CurrentMode, DisplayModeError> current_mode(std::string_view device) = 0;
  virtual std::expected<std::vector<ListedMode>, DisplayModeError> list_modes(
      std::string_view device) = 0;
  // Tests the mode and applies it (never stored beyond the running session of the display).
  virtual std::expected<void, DisplayModeError> set_mode(std::string_view device,
                                                         const ModeSpec& mode) = 0;

  // The wall clock in Unix milliseconds, for the journal's time of writing.
  virtual std::uint64_t unix_now_ms();
  // The system's boot time in Unix milliseconds, when known.
  virtual std::optional<std::uint64_t> boot_unix_ms() { return std::nullopt; }
  // The identifier of the running boot, when known: a journal written under another one was
  // written before the last boot, whatever the wall clock says.
  virtual std::optional<std::string> boot_id() { return std::nullopt; }
  // A display that shows only one mode unless its source is connected.
  virtual bool is_mac_display() { return false; }
  // The wanted mode before the modes are listed, for displays that can add one on demand.
  virtual void offer_mode(std::uint32_t /*width*/, std::uint32_t /*height*/,
                          std::uint32_t /*refresh_hz*/) {}
  // Called on the display-mode thread's idle ticks.
  virtual void tick() {}
};

// Without a display-mode back end: every device operation fails with NoDevice
// "нет бэкенда смены режима", lists are empty.
class NoDisplayModeApi final : public DisplayModeApi {
 public:
  std::expected<std::string, DisplayModeError> target_device() override;
  std::expected<CurrentMode, DisplayModeError> current_mode(std::string_view) override;
  std::expected<std::vector<ListedMode>, DisplayModeError> list_modes(std::string_view) override;
  std::expected<void, DisplayModeError> set_mode(std::string_view, const ModeSpec&) override;
};

}  // namespace zv::host::display
