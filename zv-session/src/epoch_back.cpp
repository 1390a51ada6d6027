#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "zv/app/log.hpp"
#include "zv/session/epoch.hpp"
#include "zv/text/utf8.hpp"

namespace zv::session {
namespace {

constexpr std::string_view kTarget = "zv_session::epoch_back";

// An optional "+" and one or more decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::uint64_t epoch_back_from_text(std::optional<std::string_view> raw) {
  if (!raw || !zv::text::is_valid_utf8(*raw)) return 0;
  const auto value = parse_decimal(zv::text::trim_unicode_space(*raw));
  if (!value || *value < 1 || *value > kEpochBackMaxS) {
    ZV_WARN(kTarget,
            fmt::format("ТЕСТ: ZV_TEST_EPOCH_BACK_S игнорируется (ожидается целое 1..={})",
                        kEpochBackMaxS),
            app::log::text("value", *raw));
    return 0;
  }
  ZV_WARN(kTarget,
          fmt::format("ТЕСТ: epoch сессии сдвигается назад на {} с (ZV_TEST_EPOCH_BACK_S); граница "
                      "2³² мкс — в журнале "
                      "каждой сессии",
                      *value),
          app::log::field("back_s", *value));
  return *value * 1'000'000'000;
}

std::uint64_t epoch_back_from_env() {
  static std::once_flag once;
  static std::uint64_t shift = 0;
  std::call_once(once, [] {
    const std::string name{kEpochBackVariable};
    const char* raw = std::getenv(name.c_str());
    shift = epoch_back_from_text(raw ? std::optional<std::string_view>{raw} : std::nullopt);
  });
  return shift;
}

std::uint64_t apply_epoch_back(std::uint64_t epoch_ns, std::uint64_t shift_ns) {
  if (shift_ns == 0) return epoch_ns;
  const std::uint64_t back = epoch_ns > shift_ns ? epoch_ns - shift_ns : 0;
  const std::uint64_t shifted = back > 1 ? back : 1;
  // An epoch of 0 itself cannot move: nothing is applied then.
  const std::uint64_t applied = epoch_ns > shifted ? epoch_ns - shifted : 0;
  const std::uint64_t boundary_after_s =
      (applied < kRelativeWrapNs ? kRelativeWrapNs - applied : 0) / 1'000'000'000;
  ZV_WARN(kTarget,
          fmt::format("ТЕСТ: граница 2³² мкс — через ~{} с этой сессии (ZV_TEST_EPOCH_BACK_S)",
                      boundary_after_s),
          app::log::field("boundary_after_s", boundary_after_s));
  return shifted;
}

std::uint64_t apply_epoch_back(std::uint64_t epoch_ns) {
  return apply_epoch_back(epoch_ns, epoch_back_from_env());
}

}  // namespace zv::session
