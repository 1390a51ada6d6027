#include "zv/platform/process_tuning.hpp"

#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>

#include "zv/platform/os_error.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/text/utf8.hpp"

namespace zv::platform {
namespace {

std::string read_word(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string w;
  in >> w;
  return w;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(last_os_error());
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads byte by byte (nothing past the line is taken from the input) until a line feed
// has been read, `room` bytes have been read or the input ends.
template <typename Put>
std::expected<std::size_t, std::error_code> read_line_bytes(int fd, std::size_t room, Put put) {
  std::size_t got = 0;
  char c = 0;
  while (got < room) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    if (n == 0) break;
    put(c);
    ++got;
    if (c == '\n') break;
  }
  c = 0;
  return got;
}

void wipe(std::string& s) noexcept {
  ::explicit_bzero(s.data(), s.capacity());
  s.clear();
}

// The line may be a secret: growing never leaves an unwiped copy behind, and a failed read
// wipes what it had.
std::expected<std::string, std::error_code> read_line(int fd) {
  std::string line;
  line.reserve(256);
  auto r = read_line_bytes(fd, SIZE_MAX, [&](char c) {
    if (line.size() == line.capacity()) {
      std::string grown;
      grown.reserve(line.capacity() * 2);
      grown.append(line);
      wipe(line);
      line.swap(grown);
    }
    line += c;
  });
  if (!r) {
    wipe(line);
    return std::unexpected(r.error());
  }
  return line;
}

}  // namespace

// Thread names and priorities are the run time's; these are the platform's names for them.
std::expected<void, std::error_code> raise_thread_priority() {
  if (auto ec = runtime::set_thread_priority(runtime::ThreadPriority::highest))
    return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> make_thread_time_critical() {
  if (auto ec = runtime::set_thread_priority(runtime::ThreadPriority::time_critical))
    return std::unexpected(ec);
  return {};
}

std::string kernel_thread_name(std::string_view name) {
  return runtime::kernel_thread_name(name);
}

void set_thread_name(std::string_view name) {
  runtime::name_current_thread(name);
}

std::string current_thread_name() {
  return runtime::current_thread_name();
}

std::expected<PowerSource, std::error_code> read_power_source(
    const std::filesystem::path& supplies) {
  std::error_code ec;
  std::filesystem::directory_iterator it(supplies, ec);
  if (ec) return std::unexpected(ec);
  bool any_mains = false;
  bool mains_online = false;
  for (const auto& e : it) {
    if (read_word(e.path() / "type") != "Mains") continue;
    any_mains = true;
    if (read_word(e.path() / "online") == "1") mains_online = true;
  }
  if (!any_mains) return PowerSource::Unknown;
  return mains_online ? PowerSource::Mains : PowerSource::Battery;
}

std::expected<HiresTimer, std::error_code> HiresTimer::open() {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return HiresTimer(fd);
}

HiresTimer::HiresTimer(HiresTimer&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

HiresTimer::~HiresTimer() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> HiresTimer::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  if (deadline <= std::chrono::steady_clock::now()) return {};
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr) != 0)
    return std::unexpected(last_os_error());
  std::uint64_t expirations = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, &expirations, sizeof expirations);
    if (n == sizeof expirations) return {};
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(last_os_error());
  }
}

bool is_terminal(int fd) noexcept {
  return ::isatty(fd) == 1;
}

std::expected<std::string, std::error_code> read_secret_line(std::string_view prompt, int in_fd,
                                                             int out_fd) {
  if (auto w = write_all(out_fd, prompt); !w) return std::unexpected(w.error());
  termios saved{};
  const bool terminal = ::isatty(in_fd) == 1 && ::tcgetattr(in_fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(in_fd, TCSANOW, &quiet);
  }
  auto line = read_line(in_fd);
  if (terminal) {
    ::tcsetattr(in_fd, TCSANOW, &saved);
    // The user's Enter was not echoed.
    [[maybe_unused]] auto w = write_all(out_fd, "\n");
  }
  if (!line) return line;
  if (!zv::text::is_valid_utf8(*line)) {
    wipe(*line);
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return line;
}

std::expected<std::size_t, std::error_code> read_line_into(int fd, std::span<char> buf) {
  std::size_t at = 0;
  return read_line_bytes(fd, buf.size(), [&](char c) { buf[at++] = c; });
}

}  // namespace zv::platform
