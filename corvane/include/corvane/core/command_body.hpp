#pragma once
// Command bodies with typed parameters. A body is a lambda whose parameters say what it takes,
// in the order the call is checked: the calling window first, then the shared states, then the
// payload arguments by their exact names. The first one that cannot be had answers the call with
// the shell's text and the body does not run:
//
//   Window                       the calling window (never fails)
//   WebviewWindow                the calling window, which must show a web view
//   State<"state", AppState>     a shared state by type; unregistered: "state not managed for
//                                field `state` on command `get_state`. You must call
//                                `.manage()` before using this command"
//   Arg<"on", bool>              a required argument; absent: "command set_show_advanced missing
//                                required key on"; wrong type: "invalid args `on` for command
//                                `set_show_advanced`: invalid type: string \"x\", expected a
//                                boolean"
//   OptArg<"lag", std::uint64_t> optional: absent and null both give nullopt
//
// Argument types: bool, std::string, zv::control::WipedString (texts that may hold a PIN),
// std::uint64_t (non-negative JSON integers), double (any JSON number), zv::control::Json (an
// object, kept as it is), and any type with an `ArgDecoder<T>` specialisation:
//
//   template <> struct corvane::ArgDecoder<Confirm> {
//     static std::expected<Confirm, std::string> decode(const zv::control::Json& v);  // reason
//   };
//
// The body returns a CommandResult: answer_null(), answer_bool(b), answer_text(s),
// answer_json(text), or a rejection, reject_message(m) (a UiMessage in the form the pages
// translate), reject_text(s) or reject_json(text). Task bodies (command_task.hpp) take the same
// parameters and return Task<CommandResult>.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/core/dispatcher.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/text/json.hpp"

namespace corvane {

// ---- answers ----
struct Answer {
  std::string json;
};
struct Rejection {
  std::string json;
};
using CommandResult = std::expected<Answer, Rejection>;

inline Answer answer_null() {
  return {"null"};
}
inline Answer answer_bool(bool value) {
  return {value ? "true" : "false"};
}
inline Answer answer_text(std::string_view text) {
  return {zv::text::json_quote(text)};
}
inline Answer answer_json(std::string json) {
  return {std::move(json)};
}
inline std::unexpected<Rejection> reject_text(std::string_view text) {
  return std::unexpected(Rejection{zv::text::json_quote(text)});
}
inline std::unexpected<Rejection> reject_json(std::string json) {
  return std::unexpected(Rejection{std::move(json)});
}
// The message in the form the pages translate; a message that has no JSON form (a text that is
// not UTF-8) rejects with the conversion's failure as a text instead.
std::unexpected<Rejection> reject_message(const i18n::UiMessage& message);

void deliver_result(Invocation& inv, CommandResult result);

// ---- parameter forms ----
template <std::size_t N>
struct ParamName {
  char chars[N]{};
  constexpr ParamName(const char (&text)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

struct Window {
  std::shared_ptr<AppWindow> window;
  AppWindow* operator->() const { return window.get(); }
};
struct WebviewWindow {
  std::shared_ptr<AppWindow> window;
  AppWindow* operator->() const { return window.get(); }
};
template <ParamName Name, typename T>
struct State {
  static constexpr std::string_view name = Name.view();
  std::shared_ptr<T> state;
  T* operator->() const { return state.get(); }
  T& operator*() const { return *state; }
};
template <ParamName Name, typename T>
struct Arg {
  static constexpr std::string_view name = Name.view();
  T value;
};
template <ParamName Name, typename T>
struct OptArg {
  static constexpr std::string_view name = Name.view();
  std::optional<T> value;
};

// ---- argument decoding ----
template <typename T>
struct ArgDecoder;

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence",
// "map": how a decoder's reason names the value it got; "invalid type: <got>, expected <what>".
using zv::control::describe_json_value;
using zv::control::invalid_type;

template <>
struct ArgDecoder<bool> {
  static std::expected<bool, std::string> decode(const zv::control::Json& v);
};
template <>
struct ArgDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const zv::control::Json& v);
};
template <>
struct ArgDecoder<zv::control::WipedString> {
  static std::expected<zv::control::WipedString, std::string> decode(const zv::control::Json& v);
};
template <>
struct ArgDecoder<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> decode(const zv::control::Json& v);
};
template <>
struct ArgDecoder<double> {
  static std::expected<double, std::string> decode(const zv::control::Json& v);
};
template <>
struct ArgDecoder<zv::control::Json> {
  static std::expected<zv::control::Json, std::string> decode(const zv::control::Json& v);
};

// A decoder that refuses a member given twice has a second form, which gets the names the
// page's text gave twice directly inside the argument (the parsed value keeps only the last):
//
//   static std::expected<T, std::string> decode(const zv::control::Json& v,
//                                                std::span<const std::string> repeated);
template <typename T>
concept DecodesRepeats = requires(const zv::control::Json& v, std::span<const std::string> r) {
  {ArgDecoder<T>::decode(v, r)};
};
// The names given twice directly inside the argument `arg` of the call.
std::vector<std::string> repeated_fields(const Invocation& inv, std::string_view arg);

template <typename T>
auto decode_arg(const Invocation& inv, std::string_view arg, const zv::control::Json& v) {
  if constexpr (DecodesRepeats<T>) {
    const auto repeated = repeated_fields(inv, arg);
    return ArgDecoder<T>::decode(v, std::span<const std::string>(repeated));
  } else {
    return ArgDecoder<T>::decode(v);
  }
}

// The shell's three texts.
std::string missing_key_text(std::string_view command, std::string_view arg);
std::string invalid_args_text(std::string_view command, std::string_view arg,
                              std::string_view reason);
std::string state_not_managed_text(std::string_view command, std::string_view arg);
// The text of a calling window that shows no web view.
std::string not_a_webview_text(std::string_view command);

namespace detail {

// Takes one parameter out of the call; a failure is the rejection's text.
template <typename P>
struct Take;

template <>
struct Take<Window> {
  static std::expected<Window, std::string> take(Invocation& inv, DispatchContext&) {
    return Window{inv.window()};
  }
};
template <>
struct Take<WebviewWindow> {
  static std::expected<WebviewWindow, std::string> take(Invocation& inv, DispatchContext&) {
    if (!inv.window() || !inv.window()->shows_webview())
      return std::unexpected(not_a_webview_text(inv.name()));
    return WebviewWindow{inv.window()};
  }
};
template <ParamName Name, typename T>
struct Take<State<Name, T>> {
  static std::expected<State<Name, T>, std::string> take(Invocation& inv, DispatchContext& ctx) {
    auto state = ctx.states.find<T>();
    if (!state) return std::unexpected(state_not_managed_text(inv.name(), Name.view()));
    return State<Name, T>{std::move(state)};
  }
};
template <ParamName Name, typename T>
struct Take<Arg<Name, T>> {
  static std::expected<Arg<Name, T>, std::string> take(Invocation& inv, DispatchContext&) {
    const auto& payload = inv.payload();
    const auto it = payload.find(Name.view());
    if (it == payload.end()) return std::unexpected(missing_key_text(inv.name(), Name.view()));
    auto decoded = decode_arg<T>(inv, Name.view(), *it);
    if (!decoded)
      return std::unexpected(invalid_args_text(inv.name(), Name.view(), decoded.error()));
    return Arg<Name, T>{std::move(*decoded)};
  }
};
template <ParamName Name, typename T>
struct Take<OptArg<Name, T>> {
  static std::expected<OptArg<Name, T>, std::string> take(Invocation& inv, DispatchContext&) {
    const auto& payload = inv.payload();
    const auto it = payload.find(Name.view());
    if (it == payload.end() || it->is_null()) return OptArg<Name, T>{std::nullopt};
    auto decoded = decode_arg<T>(inv, Name.view(), *it);
    if (!decoded)
      return std::unexpected(invalid_args_text(inv.name(), Name.view(), decoded.error()));
    return OptArg<Name, T>{std::move(*decoded)};
  }
};

// The one reader of a body's signature (a lambda, a function object or a function pointer):
// its result and its parameters as declared (references kept: a row's function takes states by
// reference) and as values (what the call's parameters are taken as).
template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename R, typename... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
  using Values = std::tuple<std::decay_t<P>...>;
};
template <typename C, typename R, typename... P>
struct Signature<R (C::*)(P...) const> : Signature<R (*)(P...)> {};
template <typename C, typename R, typename... P>
struct Signature<R (C::*)(P...)> : Signature<R (*)(P...)> {};

// Takes every parameter in order; on the first failure the call is rejected and nothing is
// returned.
template <typename Tuple, std::size_t... I>
std::optional<Tuple> take_all(Invocation& inv, DispatchContext& ctx, std::index_sequence<I...>) {
  std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> slots;
  std::string failure;
  const bool ok = ([&] {
    auto got = Take<std::tuple_element_t<I, Tuple>>::take(inv, ctx);
    if (!got) {
      failure = std::move(got.error());
      return false;
    }
    std::get<I>(slots).emplace(std::move(*got));
    return true;
  }() && ...);
  if (!ok) {
    inv.reject_text(failure);
    return std::nullopt;
  }
  return Tuple{std::move(*std::get<I>(slots))...};
}

template <typename Tuple>
std::optional<Tuple> take_params(Invocation& inv, DispatchContext& ctx) {
  return take_all<Tuple>(inv, ctx, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace detail

// A body that answers inside the dispatcher call (inline commands and wrappers).
template <typename F>
SyncBody sync_body(F body) {
  using Sig = detail::Signature<F>;
  static_assert(std::is_same_v<typename Sig::Result, CommandResult>,
                "a sync body returns CommandResult");
  return SyncBody{[body = std::move(body)](Invocation&& call, DispatchContext& ctx) mutable {
    Invocation inv = std::move(call);
    auto params = detail::take_params<typename Sig::Values>(inv, ctx);
    if (!params) return;
    deliver_result(inv, std::apply(body, std::move(*params)));
  }};
}

}  // namespace corvane
