// libFuzzer target: the settings plan as the elevated helper reads it from a file the user can
// write, through the UTF-8 check, the parser and the plan check. What must hold: nothing crashes;
// a plan that passes holds 1 to 32 keys, none of them access-opening, every one settable, with
// values the control channel accepts and no key in both lists; a text that is not UTF-8 is never
// taken as a plan by the helper.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/host_admin/plan.hpp"
#include "zv/control/config_keys.hpp"
#include "zv/text/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bad = zv::text::find_utf8_error(text);
  check(bad.has_value() != zv::text::is_valid_utf8(text));
  if (bad) {
    check(bad->valid_up_to < size);
    check(zv::text::is_valid_utf8(text.substr(0, bad->valid_up_to)));
    if (bad->error_len) check(*bad->error_len >= 1 && *bad->error_len <= 3);
    return 0;
  }
  const auto plan = corvane::host_admin::parse_plan(text);
  if (!plan) return 0;
  const std::size_t total = plan->set.size() + plan->unset.size();
  check(total >= 1 && total <= corvane::host_admin::kPlanMaxKeys);
  for (const auto& [key, value] : plan->set) {
    check(!zv::control::is_access_opening_key(key));
    check(zv::control::is_settable_config_key(key));
    check(!zv::control::validate_config_value(key, value));
    for (const auto& u : plan->unset) check(u != key);
  }
  for (const auto& key : plan->unset) {
    check(!zv::control::is_access_opening_key(key));
    check(zv::control::is_settable_config_key(key));
  }
  return 0;
}
