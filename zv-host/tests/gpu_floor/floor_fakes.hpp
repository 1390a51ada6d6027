#pragma once
// Test doubles of the floor: a clock backend with scripted answers that records its calls,
// a settable clock, and a capture of the floor's log lines.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/gpu_floor/floor_state.hpp"
#include "service/nvml/clock_backend.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service::testing {

inline constexpr MonoNs kMs = 1'000'000;
inline constexpr MonoNs kSec = 1'000'000'000;

struct LogCapture {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d = app::log::make_dispatcher(
      *app::log::Filter::parse("zv_host::service::gpu_floor=debug,zv_host::service::nvml=debug"),
      [this](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};

  // The lines that contain `text`.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::size_t count(std::string_view text) const { return with(text).size(); }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

inline NvmlFailure transient(std::string detail = "NVML_ERROR_UNKNOWN (999): x") {
  return NvmlFailure{std::move(detail), "nvml_error", FailureKind::Transient};
}
inline NvmlFailure permanent(std::string_view reason = "not_supported") {
  return NvmlFailure{"NVML_ERROR_NOT_SUPPORTED (3): Not Supported", reason, FailureKind::Permanent};
}

// The calls a backend received, kept apart so that it outlives the backend (a worker owns and
// drops its backend). Thread-safe, so a worker thread can record while the test waits.
class CallLog {
 public:
  void record(std::string c) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard l(m_);
    return count_locked(prefix);
  }
  void clear() {
    std::lock_guard l(m_);
    calls_.clear();
  }
  // Waits (at most `limit`) until `count(prefix) >= n`.
  bool wait_for(std::string_view prefix, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return count_locked(prefix) >= n; });
  }

 private:
  std::size_t count_locked(std::string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Answers each operation from its queue (a success when the queue is empty) and records the
// calls as text ("open 0 0", "lock 1500 2100", "reset", "close", "reset_bus 0000:01:00.0").
class ScriptedBackend final : public ClockBackend {
 public:
  using Result = std::expected<void, NvmlFailure>;

  explicit ScriptedBackend(MonoNs* clock = nullptr) : clock_(clock) {}

  DeviceInfo device{nullptr, "NVIDIA Fake RTX", "0000:01:00.0", "555.42", 1500,
                    2100,    "app_default"};
  std::deque<std::expected<DeviceInfo, NvmlFailure>> opens;
  std::deque<Result> locks, resets, bus_resets;
  MonoNs lock_call_ns = 0;   // the clock advances by this much inside a lock
  MonoNs reset_call_ns = 0;  // … and inside a reset
  bool throw_on_lock = false;
  std::chrono::milliseconds lock_block{0};  // a lock that takes this long (real time)
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();

  std::expected<DeviceInfo, NvmlFailure> open_device(std::uint32_t min_mhz,
                                                     std::uint32_t max_mhz) override {
    log->record("open " + std::to_string(min_mhz) + " " + std::to_string(max_mhz));
    if (opens.empty()) return device;
    auto r = opens.front();
    opens.pop_front();
    return r;
  }
  Result lock_clocks(std::uint32_t min_mhz, std::uint32_t max_mhz) override {
    log->record("lock " + std::to_string(min_mhz) + " " + std::to_string(max_mhz));
    if (throw_on_lock) throw std::runtime_error("scripted");
    if (lock_block.count() > 0) std::this_thread::sleep_for(lock_block);
    if (clock_) *clock_ += lock_call_ns;
    return pop(locks);
  }
  Result reset_clocks() override {
    log->record("reset");
    if (clock_) *clock_ += reset_call_ns;
    return pop(resets);
  }
  void close_device() override { log->record("close"); }
  Result reset_clocks_by_bus_id(std::string_view bus_id) override {
    log->record("reset_bus " + std::string(bus_id));
    if (clock_) *clock_ += reset_call_ns;
    return pop(bus_resets);
  }

  std::vector<std::string> calls() const { return log->calls(); }
  std::size_t count(std::string_view prefix) const { return log->count(prefix); }
  void clear_calls() { log->clear(); }

 private:
  static Result pop(std::deque<Result>& q) {
    if (q.empty()) return {};
    auto r = q.front();
    q.pop_front();
    return r;
  }

  MonoNs* clock_;
};

}  // namespace zv::host::service::testing
