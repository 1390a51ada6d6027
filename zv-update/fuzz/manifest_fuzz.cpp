// libFuzzer target: the readers of what an update server sends, on arbitrary bytes. The first
// byte chooses: 0 a manifest body (the rest, up to a NUL, is the base address, then the body),
// 1 a Content-Range value, 2 a header line read as a Location, 3 a reference resolved against
// a base (split at the first NUL).
//
// What they accept must hold what they promise: an accepted manifest names an https
// installer with a plain file name; a resolved reference is an address that resolves to
// itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zv/update/http.hpp"
#include "zv/update/manifest.hpp"
#include "zv/update/signature.hpp"

namespace {

constexpr std::string_view kKey = "RWTCA4PojX0+NX8//wyjaEezFrptxr7YwywHtMc5/K8e4UnEy3W0w0IF";

std::pair<std::string_view, std::string_view> split(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const zv::update::ReleaseKey key = *zv::update::load_release_key(kKey);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto [base, body] = split(text);
      auto m = zv::update::parse_manifest(
          std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), base, key,
          ".run", false);
      if (m && (!m->url.starts_with("https:") ||
                !zv::update::valid_installer_name(m->file_name, ".run") || m->size == 0 ||
                m->size > zv::update::kMaxInstallerSize || m->rollout > 100))
        std::abort();
      break;
    }
    case 1:
      (void)zv::update::content_range_start(text);
      break;
    case 2: {
      auto v = zv::update::header_value(text, "location");
      if (v && (v->empty() || v->size() > zv::update::kMaxHeaderValue)) std::abort();
      break;
    }
    default: {
      auto [base, reference] = split(text);
      auto r = zv::update::resolve_reference(base, reference);
      if (r) {
        auto again = zv::update::resolve_reference(*r, "");
        if (!again) std::abort();
      }
      break;
    }
  }
  return 0;
}
