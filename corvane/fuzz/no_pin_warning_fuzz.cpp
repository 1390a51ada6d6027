// libFuzzer target: the no-PIN check of the elevated helper's settings action over arbitrary
// config.toml texts (the service's file, which a broken edit may have left in any state) with
// a fixed plan that closes the host's roads in. What must hold: nothing crashes, and a text
// that is not valid TOML gives no warning.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/host_admin/no_pin_warning.hpp"
#include "zv/toml/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const corvane::host_admin::CheckedPlan plan{
      {{"nat.port_mapping", false}, {"rendezvous.enabled", false}}, {"rendezvous.server"}};
  const auto warning = corvane::host_admin::no_pin_warning(text, plan);
  if (warning && !zv::toml::parse(text)) std::abort();
  return 0;
}
