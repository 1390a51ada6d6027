#include "sig/sodium.hpp"

#include <sodium.h>

namespace zv::update::detail {

void ensure_sodium() {
  // sodium_init fails only when the system random source cannot be opened; the hashes and
  // the signature check need none, so a failure is not fatal here.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  ensure_sodium();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace zv::update::detail
