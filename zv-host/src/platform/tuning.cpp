#include "platform/tuning.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "zv/app/log.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/platform/os_error.hpp"

namespace zv::host {
namespace {

constexpr std::string_view kTuningTarget = "zv_host::platform";

std::atomic<bool> g_dpi_set{false};

std::mutex g_data_dir_mu;
std::optional<std::filesystem::path>& process_data_dir() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

}  // namespace

bool set_dpi_awareness() {
  return !g_dpi_set.exchange(true);
}

bool read_power_status(const std::filesystem::path& supplies) {
  auto source = platform::read_power_source(supplies);
  if (!source) {
    ZV_DEBUG(kTuningTarget, "GetSystemPowerStatus: питание считаем сетевым",
             app::log::display("error", platform::os_error_text(source.error())));
    return false;
  }
  return *source == platform::PowerSource::Battery;
}

void raise_thread_priority() {
  if (!platform::raise_thread_priority())
    ZV_DEBUG(kTuningTarget, "приоритет потока не поднят (недостаточно прав?)");
}

TimerResolutionGuard raise_timer_resolution() {
  TimerResolutionGuard g;
  g.active_ = true;
  g.opt_out_ = TimerResolutionGuard::OptOut::Accepted;
  // Linux has no system-wide timer resolution to raise and no timer throttling to opt out
  // of: the kernel's timers are already finer than 1 ms.
  ZV_INFO(kTuningTarget, "разрешение таймера: таймеры ядра точнее 1 мс, повышать нечего");
  return g;
}

std::optional<platform::HiresTimer> open_hires_timer() {
  auto t = platform::HiresTimer::open();
  if (!t) {
    ZV_WARN(kTuningTarget,
            "таймер высокого разрешения недоступен: такт идёт на обычных sleep потока",
            app::log::display("error", platform::os_error_text(t.error())));
    return std::nullopt;
  }
  return std::move(*t);
}

void set_process_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_data_dir_mu);
  if (!process_data_dir()) process_data_dir() = std::move(dir);
}

std::filesystem::path data_dir_env() {
  {
    std::lock_guard lock(g_data_dir_mu);
    if (process_data_dir()) return *process_data_dir();
  }
  if (const char* v = std::getenv("ZV_DATA_DIR"); v != nullptr && *v != '\0') return v;
  if (auto d = identity::user_data_dir()) return *d;
  return std::filesystem::path(".") / "zv-data";
}

std::expected<std::string, std::error_code> read_secret_line(std::string_view prompt) {
  return platform::read_secret_line(prompt);
}

}  // namespace zv::host
