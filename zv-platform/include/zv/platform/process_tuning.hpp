#pragma once
// Process and thread tuning for low-latency work: thread priorities, thread names, the power
// source, high-resolution timers and reading a line without echo.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::platform {

// Raises the calling thread to the highest normal priority (ten nice steps above the process).
std::expected<void, std::error_code> raise_thread_priority();
// Puts the calling thread into the real-time round (first-in-first-out, lowest real-time
// priority), for the one thread that must never wait behind normal work.
std::expected<void, std::error_code> make_thread_time_critical();

// Names the calling thread. The kernel keeps at most 15 bytes (cut at a character
// boundary); the full name stays in the program's own registry.
void set_thread_name(std::string_view name);
// The full name given to the calling thread; empty when it has none.
std::string current_thread_name();
// The kernel's form of a name: at most 15 bytes, never splitting a UTF-8 character.
std::string kernel_thread_name(std::string_view name);

// Where the machine takes its power from, read from the power-supply class of sysfs.
enum class PowerSource : std::uint8_t { Mains, Battery, Unknown };
std::expected<PowerSource, std::error_code> read_power_source(
    const std::filesystem::path& supplies = "/sys/class/power_supply");

// A timer on the monotonic clock that sleeps until absolute deadlines.
class HiresTimer {
 public:
  static std::expected<HiresTimer, std::error_code> open();
  HiresTimer(HiresTimer&& other) noexcept;
  HiresTimer& operator=(HiresTimer&&) = delete;
  ~HiresTimer();

  // Sleeps until the monotonic clock reaches `deadline` (returns at once when it has passed).
  std::expected<void, std::error_code> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  explicit HiresTimer(int fd) : fd_(fd) {}
  int fd_;
};

// Whether the descriptor is a terminal (someone could answer a prompt on it).
bool is_terminal(int fd) noexcept;

// Writes the prompt, then reads one line with echo off when input is a terminal (restoring
// it and ending the line on the output afterwards); plain read otherwise. The line comes back
// with its line end. Invalid UTF-8 is an invalid-data error.
std::expected<std::string, std::error_code> read_secret_line(std::string_view prompt, int in_fd = 0,
                                                             int out_fd = 1);

// Reads from `fd` into `buf` until a line feed has been read, `buf` is full or the input
// ends, repeating interrupted reads; nothing past the line feed is consumed. Returns the
// number of bytes read (0 at the end of the input).
std::expected<std::size_t, std::error_code> read_line_into(int fd, std::span<char> buf);

}  // namespace zv::platform
