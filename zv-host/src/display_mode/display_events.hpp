#pragma once
// What the display side of the capturing process tells the service (through the agent's
// event queue): resolution results, display-switch outcomes and new display tables; and the
// clock its cores read.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "display_mode/mode_types.hpp"
#include "zv/capture/clock.hpp"
#include "zv/proto/messages.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::display {

// The answer to a display switch: `request_id` of the command, or 4294967295 for a move made
// on its own; `display_id` the number captured afterwards (0 when none is known).
struct SwitchOutcome {
  std::string detail;
  std::uint32_t request_id = 0;
  std::uint32_t display_id = 0;
  std::uint32_t result = 0;
  bool operator==(const SwitchOutcome&) const = default;
};

enum class SwitchResultCode : std::uint32_t {
  Ok = 0,
  Unsupported = 1,
  Failed = 2,
  Superseded = 3,
  Invalid = 4,
  NotFound = 5,
};
// "ok", "unsupported", "failed", "superseded", "invalid", "not_found", "?" above 5.
std::string_view switch_result_name(std::uint32_t result) noexcept;

using DisplayEvent = std::variant<ResolutionResult, SwitchOutcome, proto::DisplayList>;

// The agent's event queue as the display side uses it: a send never waits; false when the
// receiver has gone.
class DisplayEventSink {
 public:
  virtual ~DisplayEventSink() = default;
  virtual bool send(DisplayEvent event) = 0;
};

// Over a channel (the receiver reads the events in order; a closed channel refuses them).
class ChannelEventSink final : public DisplayEventSink {
 public:
  explicit ChannelEventSink(std::shared_ptr<zv::Channel<DisplayEvent>> ch) : ch_(std::move(ch)) {}
  bool send(DisplayEvent event) override;

 private:
  std::shared_ptr<zv::Channel<DisplayEvent>> ch_;
};

using MonoNs = capture::MonoNs;
inline constexpr MonoNs kMsNs = 1'000'000;
inline constexpr MonoNs kSecNs = 1'000'000'000;

// The monotonic clock the display cores read (the process clock in the product).
using DisplayClock = std::function<MonoNs()>;
DisplayClock process_display_clock();

}  // namespace zv::host::display
