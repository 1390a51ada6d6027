// libFuzzer target: host.toml as anyone may have written it, through the reading of its PIN
// record and the edit that puts a ready record into it (no Argon2id per run). What must hold:
// reading never crashes; the edit either fails (the document is then unchanged) or gives a text
// that parses again, whose `auth` table holds exactly that record as `pin_hash` and no `pin`, and
// in which the record reads back as set.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/app_host/host_toml.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A record of the PIN "123456", made once with the real costs.
constexpr std::string_view kRecord =
    "zv-pin-v1:m=65536,t=3,p=1:00112233445566778899aabbccddeeff:"
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::app_host::host_toml_text_has_pin_record(text);

  auto doc = zv::toml::parse(text);
  if (!doc) return 0;
  const std::string before = doc->text;
  auto put = corvane::app_host::put_pin_record(*doc, kRecord);
  if (!put) {
    check(put.error().key_or_text() == "host.settings.err.not_table");
    check(doc->text == before);
    return 0;
  }
  auto again = zv::toml::parse(doc->text);
  check(again.has_value());
  const auto* auth = again->root.find("auth");
  check(auth && auth->is_table());
  const auto* hash = auth->as_table().find("pin_hash");
  check(hash && hash->is_string() && hash->as_string() == kRecord);
  check(auth->as_table().find("pin") == nullptr);
  check(corvane::app_host::host_toml_text_has_pin_record(doc->text));
  return 0;
}
