// libFuzzer target: app.toml as anyone may have written it. What must hold: the reader never
// crashes; a file it accepts, written by the writer and read again, is the same record, and the
// written text is accepted as a whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/settings/app_settings.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = read_app_settings_text(text);
  if (!settings) return 0;
  const std::string written = app_settings_to_toml(*settings);
  auto again = read_app_settings_text(written);
  check(again.has_value());
  check(*again == *settings);
  check(app_settings_to_toml(*again) == written);
  return 0;
}
