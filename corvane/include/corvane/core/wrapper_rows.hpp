#pragma once
// The rows of the commands that have a wrapper of their own: for each command what it takes, in
// the order the call is checked (the calling window, the shared states by their argument names,
// the payload arguments by name and type), and the form of its answer; whether it runs as a task
// is its kind in commands.def. The owner of a command attaches only its function:
//
//   attach_row<CommandId::forget_host>(app.dispatcher,
//       [](settings::AppState& state, std::string key)
//           -> std::expected<std::vector<settings::HostListEntry>, UiMessage> {
//         ...
//       });
//
//   attach_row<CommandId::app_host_disconnect>(app.dispatcher,
//       [](AppHost& host, std::uint64_t session) -> zv::runtime::Task<AppHostView> { ... });
//
// The function's parameters follow its row, one for one: the calling window as `Window` or
// `WebviewWindow` (command_body.hpp), a shared state as a reference (or std::shared_ptr) of its
// registered type, an argument as the row's type. It returns its answer (or, for a command that
// runs as a task, a Task of it; the other form does not compile): a record, std::expected<record,
// UiMessage>, std::expected<void, UiMessage> or void, as its row's answer form allows; answer.hpp
// writes it. Whatever the row cannot take (a state not registered, an argument missing or of the
// wrong JSON type, a window without a web view) is answered with the shell's texts before the
// function runs; nothing is decoded before the task of a task row runs.
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/core/answer.hpp"
#include "corvane/core/command_body.hpp"
#include "corvane/core/command_task.hpp"
#include "corvane/core/ui_state.hpp"
#include "corvane/core/views.hpp"
#include "corvane/i18n/bundle.hpp"
#include "zv/control/reply.hpp"
#include "zv/control/wipe.hpp"

namespace corvane {

// ---- argument decoders of the rows ----

// `mode`: "service" or "app", or (as a tagged value) an object of one of them whose value is
// null: "unknown variant `x`, expected `service` or `app`".
template <>
struct ArgDecoder<zv::control::HostMode> {
  static std::expected<zv::control::HostMode, std::string> decode(const zv::control::Json& v);
};

// The update confirmation the updater offers and the page sends back unchanged, whatever type
// the updater gives it: {version, client, host} (other members ignored), or the array
// [version, client, host].
template <typename T>
concept ConfirmRecord = std::is_aggregate_v<T> && requires(T c) {
  requires std::same_as<decltype(c.version), std::string>;
  requires std::same_as<decltype(c.client), bool>;
  requires std::same_as<decltype(c.host), bool>;
};

struct ConfirmFields {
  std::string version;
  bool client = false;
  bool host = false;
};
// "missing field `host`", "invalid length 2, expected struct Confirm with 3 elements",
// "invalid type: string \"x\", expected struct Confirm", or a member's invalid type.
std::expected<ConfirmFields, std::string> decode_confirm(const zv::control::Json& v);

template <ConfirmRecord T>
struct ArgDecoder<T> {
  static std::expected<T, std::string> decode(const zv::control::Json& v) {
    auto fields = decode_confirm(v);
    if (!fields) return std::unexpected(std::move(fields.error()));
    T out{};
    out.version = std::move(fields->version);
    out.client = fields->client;
    out.host = fields->host;
    return out;
  }
};

// ---- answer records of the rows ----

// share_copy: whether the text was a PIN text, and after how many seconds it leaves the
// clipboard (60, or 0).
struct ShareResult {
  bool is_protected = false;
  std::uint32_t clear_after_s = 0;
  bool operator==(const ShareResult&) const = default;
};
template <>
struct AnswerJson<ShareResult> {
  static void write(JsonWriter& w, const ShareResult& r) {
    w.begin_object();
    w.key("protected").boolean(r.is_protected);
    w.key("clear_after_s").number(r.clear_after_s);
    w.end_object();
  }
};

// panel_ready: what the panel page starts with. `session` is the viewer session's status
// record, written by its owner's AnswerJson.
template <typename SessionStatusT>
struct PanelStart {
  SessionStatusT session;
  Theme theme = Theme::a;
  i18n::I18nBundle i18n;              // the panel's bundle
  bool enabled = false;               // app.overlay_panel
  bool autohide = false;              // app.overlay_autohide
  std::uint32_t delay = 0;            // app.overlay_hide_delay_ms
  std::vector<std::string> pending;   // the panel requests queued before the page was ready
  std::optional<std::string> update;  // the offered update's version
};
template <Answerable S>
struct AnswerJson<PanelStart<S>> {
  static void write(JsonWriter& w, const PanelStart<S>& p) {
    w.begin_object();
    w.key("session");
    AnswerJson<S>::write(w, p.session);
    w.key("theme").string(theme_letter(p.theme));
    w.key("i18n").raw(i18n::serialize_i18n_bundle(p.i18n));
    w.key("enabled").boolean(p.enabled);
    w.key("autohide").boolean(p.autohide);
    w.key("delay").number(p.delay);
    w.key("pending").strings(p.pending);
    w.key("update");
    if (p.update)
      w.string(*p.update);
    else
      w.null();
    w.end_object();
  }
};

// ---- the row forms ----

namespace row {

struct CallingWindow {};  // the calling window: Window
struct WebviewCaller {};  // the calling window, which must show a web view: WebviewWindow
template <ParamName Name>
struct StateOf {};  // a shared state, of the type the function's parameter names
template <ParamName Name, typename T>
struct ArgOf {};     // a payload argument of type T
struct BodyType {};  // as T of ArgOf: the type the function's parameter names

using zv::control::HostMode;
using zv::control::Json;
using zv::control::WipedString;

// Answer forms.
struct Null {};  // nothing: null
struct Text {};  // a text: a JSON string
template <typename T>
struct Record {};  // exactly this record
struct Owner {};   // the record of the owner who attaches the body (its AnswerJson)

}  // namespace row

template <CommandId Id>
struct Row;

// ---- the rows ----
template <>
struct Row<CommandId::save_client_settings> {
  using Params = std::tuple<row::StateOf<"state">, row::ArgOf<"patch", row::Json>>;
  using Answer = row::Owner;  // the client settings as a map
};
template <>
struct Row<CommandId::get_client_settings> {
  using Params = std::tuple<row::StateOf<"state">>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::openh264_license> {
  // It waits up to 2 s for the opener's verdict.
  using Params = std::tuple<>;
  using Answer = row::Null;
};
template <>
struct Row<CommandId::update_status> {
  using Params = std::tuple<row::StateOf<"updates">>;
  using Answer = row::Owner;  // UpdateView
};
template <>
struct Row<CommandId::update_check_now> {
  using Params = std::tuple<row::StateOf<"updates">>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::update_set_check> {
  using Params = std::tuple<row::StateOf<"state">, row::StateOf<"updates">, row::ArgOf<"on", bool>>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::update_prepare> {
  using Params = std::tuple<row::CallingWindow, row::StateOf<"updates">>;
  using Answer = row::Owner;  // Confirm
};
template <>
struct Row<CommandId::update_install> {
  using Params =
      std::tuple<row::CallingWindow, row::StateOf<"updates">, row::ArgOf<"confirm", row::BodyType>>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::update_cancel> {
  using Params = std::tuple<row::StateOf<"updates">>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::panel_ready> {
  using Params = std::tuple<row::CallingWindow, row::StateOf<"session">, row::StateOf<"state">,
                            row::StateOf<"runtime">>;
  using Answer = row::Owner;  // PanelStart<SessionStatus>
};
template <>
struct Row<CommandId::panel_visible> {
  using Params = std::tuple<row::CallingWindow, row::ArgOf<"visible", bool>>;
  using Answer = row::Null;
};
template <>
struct Row<CommandId::panel_extent> {
  using Params = std::tuple<row::CallingWindow, row::ArgOf<"height", double>>;
  using Answer = row::Null;
};
template <>
struct Row<CommandId::set_theme> {
  using Params =
      std::tuple<row::CallingWindow, row::StateOf<"state">, row::ArgOf<"theme", std::string>>;
  using Answer = row::Text;  // the theme letter
};
template <>
struct Row<CommandId::host_status> {
  using Params = std::tuple<row::StateOf<"client">>;
  using Answer = row::Owner;  // View
};
template <>
struct Row<CommandId::trust_fingerprint> {
  // An accepted key starts the viewer (its log, its start, its first lines): not on the
  // windows' thread.
  using Params = std::tuple<row::CallingWindow, row::StateOf<"state">, row::StateOf<"session">,
                            row::ArgOf<"fingerprint", std::string>, row::ArgOf<"accept", bool>>;
  using Answer = row::Owner;  // SessionStatus
};
template <>
struct Row<CommandId::list_hosts> {
  using Params = std::tuple<row::StateOf<"state">>;
  using Answer = row::Record<std::vector<settings::HostListEntry>>;
};
template <>
struct Row<CommandId::forget_host> {
  using Params = std::tuple<row::StateOf<"state">, row::ArgOf<"key", std::string>>;
  using Answer = row::Record<std::vector<settings::HostListEntry>>;
};
// The key recorded for one host, out of the journal after the user compared it (`fingerprint`:
// the recorded key the confirmation named).
template <>
struct Row<CommandId::forget_host_key> {
  using Params = std::tuple<row::StateOf<"state">, row::ArgOf<"key", std::string>,
                            row::ArgOf<"fingerprint", std::string>>;
  using Answer = row::Record<std::vector<settings::HostListEntry>>;
};
template <>
struct Row<CommandId::share_copy> {
  using Params = std::tuple<row::ArgOf<"text", std::string>>;
  using Answer = row::Record<ShareResult>;
};
template <>
struct Row<CommandId::clipboard_text> {
  using Params = std::tuple<>;
  using Answer = row::Text;
};
template <>
struct Row<CommandId::host_role_status> {
  // Before the poll has read the service manager once, the read is made here: not on the
  // windows' thread.
  using Params = std::tuple<row::CallingWindow, row::StateOf<"role">>;
  using Answer = row::Owner;  // HostRoleView
};
template <>
struct Row<CommandId::app_host_status> {
  using Params = std::tuple<row::StateOf<"host">>;
  using Answer = row::Owner;  // AppHostView
};
// The two inline rows of the autostart switch.
template <>
struct Row<CommandId::autostart_set> {
  using Params = std::tuple<row::ArgOf<"on", bool>>;
  using Answer = row::Owner;  // AutostartView
};
template <>
struct Row<CommandId::autostart_status> {
  using Params = std::tuple<>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::open_logs> {
  // It waits up to 2 s for the opener's verdict.
  using Params = std::tuple<>;
  using Answer = row::Text;  // the folder's path
};

template <>
struct Row<CommandId::openh264_status> {
  using Params = std::tuple<row::CallingWindow>;
  using Answer = row::Record<update::CodecView>;
};
template <>
struct Row<CommandId::openh264_install> {
  using Params = std::tuple<row::WebviewCaller, row::StateOf<"flight">>;
  using Answer = row::Record<update::CodecView>;
};
template <>
struct Row<CommandId::openh264_remove> {
  using Params = std::tuple<row::WebviewCaller, row::StateOf<"flight">>;
  using Answer = row::Record<update::CodecView>;
};
template <>
struct Row<CommandId::disconnect_client> {
  using Params = std::tuple<row::StateOf<"client">, row::ArgOf<"session", std::uint64_t>>;
  using Answer = row::Owner;  // View
};
template <>
struct Row<CommandId::mac_host_set_pin> {
  using Params = std::tuple<row::ArgOf<"pin", row::WipedString>>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::mac_host_agent> {
  using Params = std::tuple<row::ArgOf<"on", bool>>;
  using Answer = row::Null;
};
template <>
struct Row<CommandId::host_admin> {
  using Params = std::tuple<row::WebviewCaller, row::StateOf<"flight">, row::StateOf<"appHost">,
                            row::ArgOf<"action", std::string>>;
  using Answer = row::Owner;  // {action, cancelled, exit_code}
};
template <>
struct Row<CommandId::host_settings> {
  using Params = std::tuple<row::StateOf<"client">, row::StateOf<"pending">,
                            row::ArgOf<"mode", row::HostMode>>;
  using Answer = row::Record<settings::HostSettingsView>;
};
template <>
struct Row<CommandId::host_settings_apply> {
  using Params = std::tuple<row::WebviewCaller, row::StateOf<"client">, row::StateOf<"pending">,
                            row::StateOf<"flight">, row::StateOf<"appHost">,
                            row::ArgOf<"mode", row::HostMode>, row::ArgOf<"form", row::Json>>;
  using Answer = row::Record<settings::HostSettingsView>;
};
template <>
struct Row<CommandId::host_role_set> {
  using Params =
      std::tuple<row::CallingWindow, row::StateOf<"role">, row::ArgOf<"target", std::string>>;
  using Answer = row::Owner;  // HostRoleView
};
template <>
struct Row<CommandId::app_host_start> {
  using Params = std::tuple<row::StateOf<"host">>;
  using Answer = row::Owner;  // AppHostView
};
template <>
struct Row<CommandId::app_host_stop> {
  using Params = std::tuple<row::StateOf<"host">>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::app_host_set_pin> {
  using Params = std::tuple<row::StateOf<"host">, row::ArgOf<"pin", row::WipedString>>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::app_host_refresh> {
  using Params = std::tuple<row::StateOf<"host">>;
  using Answer = row::Owner;
};
template <>
struct Row<CommandId::app_host_disconnect> {
  using Params = std::tuple<row::StateOf<"host">, row::ArgOf<"session", std::uint64_t>>;
  using Answer = row::Owner;
};

// ---- attaching a body to its row ----

namespace detail {

template <typename T>
struct StateTarget {
  using type = std::remove_cvref_t<T>;
  static type& pass(const std::shared_ptr<type>& p) { return *p; }
};
template <typename T>
struct StateTarget<std::shared_ptr<T>> {
  using type = T;
  static std::shared_ptr<T> pass(const std::shared_ptr<T>& p) { return p; }
};

// How one row parameter becomes the wrapper's parameter and the function's argument.
template <typename Marker, typename BodyParam>
struct RowParam;

template <typename B>
struct RowParam<row::CallingWindow, B> {
  using type = Window;
  static Window pass(Window& w) { return std::move(w); }
};
template <typename B>
struct RowParam<row::WebviewCaller, B> {
  using type = WebviewWindow;
  static WebviewWindow pass(WebviewWindow& w) { return std::move(w); }
};
template <ParamName Name, typename B>
struct RowParam<row::StateOf<Name>, B> {
  using Target = StateTarget<std::remove_cvref_t<B>>;
  using type = State<Name, typename Target::type>;
  static decltype(auto) pass(type& s) { return Target::pass(s.state); }
};
template <ParamName Name, typename T, typename B>
struct RowParam<row::ArgOf<Name, T>, B> {
  using Value = std::conditional_t<std::is_same_v<T, row::BodyType>, std::remove_cvref_t<B>, T>;
  using type = Arg<Name, Value>;
  static Value pass(type& a) { return std::move(a.value); }
};

template <typename T>
struct TaskValue {
  static constexpr bool is_task = false;
};
template <typename T>
struct TaskValue<zv::runtime::Task<T>> {
  static constexpr bool is_task = true;
  using type = T;
};

template <typename R>
struct AnswerValue {
  using type = R;
};
template <typename T>
struct AnswerValue<std::expected<T, i18n::UiMessage>> {
  using type = T;
};

template <typename Form, typename V>
constexpr bool fits_answer() {
  if constexpr (std::is_same_v<Form, row::Null>) {
    return std::is_void_v<V>;
  } else if constexpr (std::is_same_v<Form, row::Text>) {
    return std::is_same_v<V, std::string>;
  } else if constexpr (std::is_same_v<Form, row::Owner>) {
    return !std::is_void_v<V> && Answerable<V>;
  } else {
    return std::is_same_v<Form, row::Record<V>>;
  }
}

template <typename R>
CommandResult answer_of(R&& result) {
  return answer_result(std::forward<R>(result));
}

template <typename F, typename Maps>
struct SyncRowCall;
template <typename F, typename... Maps>
struct SyncRowCall<F, std::tuple<Maps...>> {
  F body;
  CommandResult operator()(typename Maps::type... params) {
    using R = decltype(body(Maps::pass(params)...));
    if constexpr (std::is_void_v<R>) {
      body(Maps::pass(params)...);
      return answer_null();
    } else {
      return answer_of(body(Maps::pass(params)...));
    }
  }
};

template <typename F, typename Maps>
struct TaskRowCall;
template <typename F, typename... Maps>
struct TaskRowCall<F, std::tuple<Maps...>> {
  F body;
  zv::runtime::Task<CommandResult> operator()(typename Maps::type... params) {
    using R = typename TaskValue<decltype(body(Maps::pass(params)...))>::type;
    if constexpr (std::is_void_v<R>) {
      co_await body(Maps::pass(params)...);
      co_return answer_null();
    } else {
      co_return answer_of(co_await body(Maps::pass(params)...));
    }
  }
};

template <typename RowParams, typename BodyParams, typename Index>
struct ZipParams;
template <typename RowParams, typename BodyParams, std::size_t... I>
struct ZipParams<RowParams, BodyParams, std::index_sequence<I...>> {
  using type = std::tuple<
      RowParam<std::tuple_element_t<I, RowParams>, std::tuple_element_t<I, BodyParams>>...>;
};

}  // namespace detail

// Whether `F` fits the row of command `Id`: one parameter per row parameter, a Task for a command
// that runs as a task (its kind in commands.def) and a plain value otherwise, and an answer of the
// row's form.
template <CommandId Id, typename F>
constexpr bool row_fits() {
  using Fn = detail::Signature<std::decay_t<F>>;
  if constexpr (std::tuple_size_v<typename Fn::Params> !=
                std::tuple_size_v<typename Row<Id>::Params>) {
    return false;
  } else if constexpr (detail::TaskValue<typename Fn::Result>::is_task != kRunsAsTask<Id>) {
    return false;
  } else if constexpr (kRunsAsTask<Id>) {
    using Value =
        typename detail::AnswerValue<typename detail::TaskValue<typename Fn::Result>::type>::type;
    return detail::fits_answer<typename Row<Id>::Answer, Value>();
  } else {
    using Value = typename detail::AnswerValue<typename Fn::Result>::type;
    return detail::fits_answer<typename Row<Id>::Answer, Value>();
  }
}
template <CommandId Id, typename F>
concept FitsRow = row_fits<Id, F>();

// The body of command `Id` from `function`, by the command's row: a TaskBody for a command that
// runs as a task, a SyncBody otherwise.
template <CommandId Id, typename F>
auto row_body(F function) {
  using R = Row<Id>;
  using Fn = detail::Signature<std::decay_t<F>>;
  constexpr std::size_t n = std::tuple_size_v<typename R::Params>;
  static_assert(std::tuple_size_v<typename Fn::Params> == n,
                "the function takes one parameter per row parameter, in the row's order");
  static_assert(detail::TaskValue<typename Fn::Result>::is_task == kRunsAsTask<Id>,
                "the function returns a Task exactly when its command runs as a task");
  static_assert(row_fits<Id, F>(), "the function's answer does not fit its row's answer form");
  using Maps = typename detail::ZipParams<typename R::Params, typename Fn::Params,
                                          std::make_index_sequence<n>>::type;
  if constexpr (kRunsAsTask<Id>) {
    return task_body(detail::TaskRowCall<std::decay_t<F>, Maps>{std::move(function)});
  } else {
    return sync_body(detail::SyncRowCall<std::decay_t<F>, Maps>{std::move(function)});
  }
}

// Attaches `function` to command `Id` by its row.
template <CommandId Id, typename F>
void attach_row(Dispatcher& dispatcher, F function) {
  dispatcher.attach<Id>(row_body<Id>(std::move(function)));
}

}  // namespace corvane
