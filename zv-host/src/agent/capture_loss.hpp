#pragma once
// How the encode loop reports a lost capture to the service.
//
// While a session streams, a loss goes out at once with its plain reason. While the agent is
// idle, the capture side may still be recovering; the loop then looks the loss up in the
// capture-loss registry by the id in its text: a record already there is reported with its
// details ("capture_loss_expected " first when it was only the switch between the sign-in and
// the user's desktop); otherwise the service is told "capture_loss_pending " + reason at once
// and the loop keeps looking for up to 100 ms, logging the details when they arrive.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zv/capture/capture_loss.hpp"
#include "zv/capture/events.hpp"

namespace zv::host::agent {

inline constexpr std::size_t kMaxPendingLosses = 128;
inline constexpr std::uint64_t kPendingLossWaitNs = 100'000'000;

// Where loss records come from: the process-wide capture-loss registry, or a test's.
struct LossRegistry {
  std::function<std::optional<capture::CaptureLoss>(std::uint64_t id)> take;
  std::function<bool(const capture::CaptureLoss&)> expected_switch;
  static LossRegistry process();
};

struct PendingLoss {
  std::string reason;
  std::uint64_t noted_at_ns = 0;
  std::uint64_t loss_id = 0;
  bool check_expected = true;
  bool reported = false;
};

// The losses the loop still waits for. Entries never reported when the list goes away (the
// encode thread ends without a final poll) log a warning each.
class PendingLosses {
 public:
  PendingLosses() { entries_.reserve(kMaxPendingLosses); }
  PendingLosses(const PendingLosses&) = delete;
  PendingLosses& operator=(const PendingLosses&) = delete;
  ~PendingLosses() { discard(); }

  std::size_t size() const { return entries_.size(); }
  std::vector<PendingLoss>& entries() { return entries_; }
  void discard();

 private:
  std::vector<PendingLoss> entries_;
};

// "доступ к захвату потерян: ", "GPU-устройство потеряно: " or "источник захвата
// недоступен: " by kind, then the capture error's text.
std::string loss_reason(const capture::LostEvent& loss);

// Handles one loss and returns the text of the CaptureLost event to send.
std::string handle_capture_loss(const capture::LostEvent& loss, bool streaming,
                                PendingLosses& pending, const LossRegistry& registry,
                                std::uint64_t now_ns);

// Whether the record shows the expected desktop switch, and the reason with its details
// ("recover=unconfirmed" without a record); logs it.
std::pair<bool, std::string> report_loss_detail(const std::string& reason,
                                                const std::optional<capture::CaptureLoss>& record,
                                                bool check_expected, const LossRegistry& registry);

// Looks every pending loss up again: found, older than 100 ms, or `stop_waiting` logs its
// details and removes it.
void poll_pending_losses(PendingLosses& pending, bool stop_waiting, const LossRegistry& registry,
                         std::uint64_t now_ns);

// The display mode as the injection thread reads it in one 64-bit word, marked valid.
std::uint64_t display_mode_word(std::uint32_t width, std::uint32_t height,
                                capture::Rotation rotation) noexcept;

}  // namespace zv::host::agent
