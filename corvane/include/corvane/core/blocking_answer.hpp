#pragma once
// A body's blocking work on the run time's blocking pool, as a value whatever happens there: the
// work's own answer, or `failure_key` when the work ends abnormally (an exception out of it).
//
//   co_return co_await blocking_or_key("err.switch", [cell, role] {
//     return host_role::apply_host_role(cell->state, *cell->platform, role);  // expected<V,
//     UiMessage>
//   });
//
// The work returns a value V or std::expected<V, UiMessage>; the task gives
// std::expected<V, UiMessage>.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "corvane/i18n/message.hpp"
#include "zv/runtime/task.hpp"

namespace corvane {

namespace detail {
template <typename R>
struct WithMessage {
  using type = std::expected<R, i18n::UiMessage>;
};
template <typename T>
struct WithMessage<std::expected<T, i18n::UiMessage>> {
  using type = std::expected<T, i18n::UiMessage>;
};
}  // namespace detail

template <typename F>
using BlockingAnswer = typename detail::WithMessage<std::invoke_result_t<F&>>::type;

template <typename F>
zv::runtime::Task<BlockingAnswer<F>> blocking_or_key(std::string failure_key, F work) {
  try {
    co_return co_await zv::runtime::run_blocking(std::move(work));
  } catch (...) {
  }
  co_return std::unexpected(i18n::UiMessage::key(std::move(failure_key)));
}

}  // namespace corvane
