#pragma once
// The plan of a settings change that the application hands to its elevated helper: the
// configuration keys to set and the keys to remove, as one JSON file in the folder both share
// (admin_temp.hpp). The helper trusts nothing in it: it reads the file through
// read_checked_file and checks the plan again against the control channel's key list and
// value rules, refusing every key that changes access.
//
//   ConfigPlan plan;
//   plan.set["video.fps"] = 60;
//   write_host_plan(plan);        // {"version":1,"set":{"video.fps":60},"unset":[]}
//   auto checked = parse_plan(*read_plan_text(plan_file_path()));
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/i18n/lang.hpp"

namespace corvane::host_admin {

// The most keys a plan may hold, in `set` and `unset` together.
inline constexpr std::size_t kPlanMaxKeys = 32;
// The plan file's name in the shared folder, and the most bytes the helper reads of it.
inline constexpr std::string_view kPlanFileName = "corvane-host-plan.json";
inline constexpr std::size_t kPlanMaxBytes = 65536;

struct ConfigPlan {
  std::uint32_t version = 1;
  // Key → new value, in byte order of the keys.
  std::map<std::string, nlohmann::json> set;
  // Keys whose defaults apply again, in the caller's order.
  std::vector<std::string> unset;
  bool operator==(const ConfigPlan&) const = default;
};

// A plan that passed validate_plan (its version is not carried on).
struct CheckedPlan {
  std::map<std::string, nlohmann::json> set;
  std::vector<std::string> unset;
  bool operator==(const CheckedPlan&) const = default;
};

struct PlanError {
  enum class Kind : std::uint8_t {
    BadVersion,     // `number`: the version found
    Empty,          // also every text that is not a plan
    TooMany,        // `number`: the keys of set and unset together
    AccessOpening,  // `key`
    NotWritable,    // `key`: not on the control channel's settable list
    InvalidValue,   // `key`: its value is refused by the key's rule
    KeyConflict,    // `key`: both in set and in unset
  };
  Kind kind = Kind::Empty;
  std::uint64_t number = 0;
  std::string key;
  bool operator==(const PlanError&) const = default;
};

// The first failure wins: the version, an empty plan, too many keys, then each set key in
// byte order (access, settable, in unset too, value), then each unset key in order (access,
// settable; repeats are allowed).
std::expected<CheckedPlan, PlanError> validate_plan(const ConfigPlan& plan);

// The plan text: an object with "version", "set" and "unset" in any order (missing ones take
// their defaults, unknown ones are skipped, a member repeated anywhere is refused) or an array
// of up to three elements in that order; only white space around it. Every text that is not
// such a plan is `Empty`; a plan that is gets validate_plan.
std::expected<CheckedPlan, PlanError> parse_plan(std::string_view text);

// The compact text of a plan: {"version":1,"set":{…in key order},"unset":[…]}.
std::string serialize_plan(const ConfigPlan& plan);

// Checks the plan and writes it to plan_file_path() (its folder made first), created or
// truncated, without a trailing line feed. A refused plan is its error's text in the dialog
// language and nothing is written; a failed write is "<path>: <system error>".
std::expected<void, std::string> write_host_plan(const ConfigPlan& plan);
// The same into `path`, whose folder exists.
std::expected<void, std::string> write_host_plan_to(const ConfigPlan& plan,
                                                    const std::filesystem::path& path);

// The plan file's text, read through read_checked_file (65536 bytes at most, labelled with
// admin.what.plan); bytes that are not UTF-8 give admin.win.plan_read with the decoder's
// wording. Texts in the dialog language.
std::expected<std::string, std::string> read_plan_text(const std::filesystem::path& path);

// The error's message in `lang`.
std::string admin_plan_error_key(const PlanError& error, i18n::Lang lang);
// The same in the dialog language.
std::string admin_error_text(const PlanError& error);

}  // namespace corvane::host_admin
