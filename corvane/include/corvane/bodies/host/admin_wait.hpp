#pragma once
// Waiting for the elevated helper without blocking the windows: the main window's X window
// (its owner, when there is one), the language in force and the caller's request go to a task
// on the blocking pool, which starts the helper and waits for it. Its result comes back
// unchanged; a worker that throws, or a wait that is cancelled, gives err.admin_wait and
// nothing else.
//
//   auto run = co_await wait_admin_helper(app, request,
//       [](std::optional<std::uint64_t> owner, i18n::Lang lang, const AdminRequest& r) {
//         return relaunch_elevated(owner, lang, r);   // blocks until the helper ends
//       });
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "corvane/core/application.hpp"
#include "corvane/i18n/lang.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

template <typename Request, typename Run>
using AdminWaitResult =
    std::invoke_result_t<Run&, std::optional<std::uint64_t>, i18n::Lang, const Request&>;

// On a task of the run time.
template <typename Request, typename Run>
zv::runtime::Task<std::expected<AdminWaitResult<Request, Run>, i18n::UiMessage>> wait_admin_helper(
    std::optional<std::uint64_t> owner_window, i18n::Lang lang, Request request, Run run) {
  using R = AdminWaitResult<Request, Run>;
  std::optional<R> result;
  try {
    result.emplace(co_await zv::runtime::run_blocking(
        [&]() -> R { return run(owner_window, lang, std::as_const(request)); }));
  } catch (...) {
  }
  if (!result) co_return std::unexpected(i18n::UiMessage::key("err.admin_wait"));
  co_return std::move(*result);
}

// The same with the application's main window and language in force.
template <typename Request, typename Run>
zv::runtime::Task<std::expected<AdminWaitResult<Request, Run>, i18n::UiMessage>> wait_admin_helper(
    Application& app, Request request, Run run) {
  const std::optional<std::uint64_t> owner = app.shell ? app.shell->main_window_id() : std::nullopt;
  const i18n::Lang lang = app.language_in_force ? app.language_in_force() : i18n::Lang::ru;
  co_return co_await wait_admin_helper(owner, lang, std::move(request), std::move(run));
}

}  // namespace corvane
