#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "zv/app/log.hpp"
#include "zv/session/epoch.hpp"

namespace zv::session {
namespace {

constexpr std::string_view kTarget = "zv_session::epoch_back";

// One code point decoded from valid UTF-8 at `pos`; nothing at a malformed sequence.
struct CodePoint {
  char32_t value;
  std::size_t len;
};

std::optional<CodePoint> decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) return CodePoint{b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return CodePoint{cp, len};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto cp = decode_at(s, pos);
    if (!cp) return false;
    pos += cp->len;
  }
  return true;
}

// White_Space code points of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` without leading and trailing white space; `s` is valid UTF-8.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto cp = decode_at(s, begin);
    if (!is_unicode_space(cp->value)) break;
    begin += cp->len;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    auto cp = decode_at(s, pos);
    pos += cp->len;
    if (!is_unicode_space(cp->value)) end = pos;
  }
  return s.substr(begin, end - begin);
}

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
  if (!raw || !valid_utf8(*raw)) return 0;
  const auto value = parse_decimal(trim(*raw));
  if (!value || *value < 1 || *value > kEpochBackMaxS) {
    ZV_WARN(kTarget, fmt::format("ТЕСТ: ZV_TEST_EPOCH_BACK_S игнорируется (ожидается целое 1..={})", kEpochBackMaxS),
            app::log::text("value", *raw));
    return 0;
  }
  ZV_WARN(kTarget,
          fmt::format("ТЕСТ: epoch сессии сдвигается назад на {} с (ZV_TEST_EPOCH_BACK_S); граница 2³² мкс — в журнале "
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
  const std::uint64_t boundary_after_s = (applied < kRelativeWrapNs ? kRelativeWrapNs - applied : 0) / 1'000'000'000;
  ZV_WARN(kTarget, fmt::format("ТЕСТ: граница 2³² мкс — через ~{} с этой сессии (ZV_TEST_EPOCH_BACK_S)", boundary_after_s),
          app::log::field("boundary_after_s", boundary_after_s));
  return shifted;
}

std::uint64_t apply_epoch_back(std::uint64_t epoch_ns) { return apply_epoch_back(epoch_ns, epoch_back_from_env()); }

}  // namespace zv::session
