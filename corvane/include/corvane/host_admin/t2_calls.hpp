#pragma once
// The elevated helper's calls to the running service: each opens a connection of its own, says
// Hello (id 1), demands level t2 (below it nothing more is sent), makes one request and closes
// the connection, on every path.
//
//   auto config = co_await t2_get_config(opener, clock);          // GetConfig id 2
//   auto restart = co_await t2_set_config(opener, clock, rev, set, unset);  // SetConfig id 3
//   auto done = co_await t2_set_pin(opener, clock, std::move(set_pin));    // SetPin id 2
//
// Failures are single lines: the pipe's and the calls' messages rendered in Russian, this
// module's keys in the dialog language, and an Error with code conflict as the plain text
// "conflict", which the actions recognise.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/control/pipe.hpp"
#include "zv/control/access_level.hpp"
#include "zv/control/reply.hpp"
#include "zv/control/request.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"
#include "zv/runtime/task_clock.hpp"

namespace corvane::host_admin {

inline constexpr std::string_view kConflictText = "conflict";

struct ServiceConfigValues {
  std::string revision;
  std::map<std::string, nlohmann::json> values;
};

// "T0", "T1", "T2".
std::string fmt_access_level(zv::control::AccessLevel level);
// The text of a reply other than the one expected.
std::string reply_error_text(const zv::control::Reply& reply);

zv::runtime::Task<std::expected<ServiceConfigValues, std::string>> t2_get_config(
    control::ControlOpener& opener, zv::runtime::TaskClock& clock);
zv::runtime::Task<std::expected<std::vector<std::string>, std::string>> t2_set_config(
    control::ControlOpener& opener, zv::runtime::TaskClock& clock, std::string base_revision,
    std::map<std::string, nlohmann::json> set, std::vector<std::string> unset);
zv::runtime::Task<std::expected<void, std::string>> t2_set_pin(control::ControlOpener& opener,
                                                               zv::runtime::TaskClock& clock,
                                                               zv::control::SetPin request);

// Drives `task` to its end on a run time of its own with one worker, from the calling thread
// (never from a run time's worker); the run time's failure to start is "<name>: <text>".
template <typename T>
std::expected<T, std::string> run_on_private_runtime(
    zv::runtime::Task<std::expected<T, std::string>> task) {
  auto rt = zv::runtime::Runtime::start({.name = "corvane-admin-rt", .workers = 1, .blocking = 1});
  if (!rt) return std::unexpected("corvane-admin-rt: " + rt.error().message());
  return zv::runtime::block_on(*rt, std::move(task));
}

}  // namespace corvane::host_admin
