#include "zv/platform/boot_clock.hpp"

#include <time.h>

#include "zv/platform/whole_file.hpp"

namespace zv::platform {
namespace {

std::optional<std::uint64_t> clock_ms(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace

std::uint64_t unix_now_ms() {
  return clock_ms(CLOCK_REALTIME).value_or(0);
}

std::optional<std::uint64_t> boot_unix_ms() {
  const auto since_boot = clock_ms(CLOCK_BOOTTIME);
  if (!since_boot) return std::nullopt;
  const std::uint64_t now = unix_now_ms();
  if (now < *since_boot) return std::nullopt;
  return now - *since_boot;
}

bool is_boot_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> boot_id() {
  auto text = read_whole_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (!is_boot_id(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace zv::platform
