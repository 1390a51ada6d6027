// libFuzzer target: the older client-gui.toml as anyone may have written it. What must hold: the
// reader gives a record or none; a record has an address or an ID, and its texts are trimmed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/settings/legacy_form.hpp"
#include "zv/text/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool trimmed(std::string_view s) {
  return zv::text::trim_unicode_space(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = corvane::settings::read_legacy_connect_form(text);
  if (!r) return 0;
  check(!r->address.empty() || !r->id.empty());
  check(trimmed(r->address) && trimmed(r->server) && trimmed(r->id) && trimmed(r->fingerprint));
  return 0;
}
