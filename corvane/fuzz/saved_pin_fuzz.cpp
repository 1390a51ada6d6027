// libFuzzer target: a saved PIN's text as anyone may have edited it in app.toml. The input is the
// text, read back under the host key "id:42". What must hold: the reader gives six ASCII digits or
// nothing, and never crashes or leaks; a text it writes itself opens again to its PIN.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/settings/favorites.hpp"
#include "run_folder.hpp"
#include "zv/platform/user_secret.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& key_file() {
  static const corvane::fuzzing::RunFolder run("saved-pin-fuzz");
  static const std::filesystem::path file = run.path() / "corvane" / "pin.key";
  return file;
}

// The protected text of "123456" under the fuzz key, to read back and to mutate from.
const std::string& known_text() {
  static const std::string text = [] {
    const std::string entropy = corvane::settings::pin_entropy("id:42");
    auto blob = zv::platform::protect_user_secret(
        key_file(), {reinterpret_cast<const std::uint8_t*>("123456"), 6},
        {reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size()});
    if (!blob) std::abort();
    std::string out = "dpapi:";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint8_t b : *blob) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::settings::unprotect_pin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto pin = unprotect_pin(key_file(), "id:42", text)) {
    const auto digits = zv::control::view_of(*pin);
    check(digits.size() == 6 && digits.find_first_not_of("0123456789") == std::string_view::npos);
  }
  const auto own = unprotect_pin(key_file(), "id:42", known_text());
  check(own && zv::control::view_of(*own) == "123456");
  check(!unprotect_pin(key_file(), "id:43", known_text()));
  return 0;
}
