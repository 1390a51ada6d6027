#pragma once
// Process tuning of the host for low-latency capture and pacing. Every operation logs its
// failure once and falls back safely; none stops its caller except the console read.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zv/platform/process_tuning.hpp"

namespace zv::host {

// Per-monitor DPI awareness has no counterpart here: the first call succeeds, later calls
// report that the awareness was already set.
bool set_dpi_awareness();

// True when the machine runs on battery; mains when that cannot be told.
bool read_power_status(const std::filesystem::path& supplies = "/sys/class/power_supply");

// The calling thread at the highest normal priority; logs and goes on when refused.
void raise_thread_priority();

// Held for the life of a mode; the 1 ms timer resolution needs no call on this platform, so
// the guard is always active and the throttling opt-out always accepted.
class TimerResolutionGuard {
 public:
  enum class OptOut { NotAttempted, Accepted, Refused };
  bool active() const { return active_; }
  OptOut opt_out() const { return opt_out_; }

 private:
  friend TimerResolutionGuard raise_timer_resolution();
  bool active_ = false;
  OptOut opt_out_ = OptOut::NotAttempted;
};
TimerResolutionGuard raise_timer_resolution();

// A high-resolution timer, or none (the caller then sleeps) with a warning logged.
std::optional<platform::HiresTimer> open_hires_timer();

// The process data directory: the one set for the process, else ZV_DATA_DIR when not empty,
// else the per-user data folder, else "./zv-data".
std::filesystem::path data_dir_env();
// Set once, before any reader runs (the agent mode).
void set_process_data_dir(std::filesystem::path dir);

std::expected<std::string, std::error_code> read_secret_line(std::string_view prompt);

}  // namespace zv::host
