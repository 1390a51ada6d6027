#include "service/control_handler/control_handler.hpp"

#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "config_write/set_config.hpp"
#include "zv/app/log.hpp"
#include "zv/control/errors.hpp"
#include "zv/platform/file_lock.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
using zv::control::AccessLevel;
using zv::control::ControlErrorCode;
using zv::control::ErrorRecord;
using zv::control::Reply;
using zv::control::Request;
using json = nlohmann::json;
namespace lg = app::log;

constexpr const char* kLog = "zv_host::service::control_pipe";
constexpr const char* kConfigLog = "zv_host::service::control_config";

constexpr std::size_t kPinChangesPerWindow = 5;
constexpr auto kPinChangeWindow = 60s;
constexpr std::size_t kT1ChangesPerWindow = 2;
constexpr auto kT1ChangeWindow = 1s;

std::string_view level_word(AccessLevel level) {
  return zv::control::name_of(level);
}

// "[a, b]" for a log field.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

RequestOutcome answer(Reply reply) {
  return {false, std::move(reply)};
}
RequestOutcome refuse(std::uint32_t id, ControlErrorCode code, std::string_view message) {
  return answer(zv::control::control_error(id, code, message));
}
RequestOutcome internal_error(std::uint32_t id) {
  return refuse(id, ControlErrorCode::Internal, "внутренняя ошибка");
}
RequestOutcome refusal_of(std::uint32_t id, const ControlError& e) {
  ErrorRecord r = zv::control::control_error(id, e.code, e.message);
  if (!e.fields.empty()) r.fields = e.fields;
  return answer(std::move(r));
}

// The level a request needs at `level`: t0 for reading, t1 for DisconnectClient, t2 for the
// PIN and the configuration, except a t1 caller's change of `video.fps` alone.
bool level_admits(const Request& r, AccessLevel level) {
  return std::visit(
      [&]<typename R>(const R&) {
        if constexpr (std::is_same_v<R, zv::control::DisconnectClient>)
          return level >= AccessLevel::T1;
        if constexpr (std::is_same_v<R, zv::control::SetPin>) return level >= AccessLevel::T2;
        if constexpr (std::is_same_v<R, zv::control::SetConfig>)
          return level >= AccessLevel::T2 ||
                 (level == AccessLevel::T1 && zv::control::touches_only_fps(r));
        return true;
      },
      r);
}

// `fn` on the blocking pool; none when it threw, which the handler answers as "internal".
template <typename F>
runtime::Task<std::optional<std::invoke_result_t<F&>>> guarded_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  // Named, not a temporary of the co_await expression: the task owns it until it resumes.
  auto body = [fn = std::move(fn)]() mutable -> std::optional<R> {
    try {
      return fn();
    } catch (...) {
      return std::nullopt;
    }
  };
  co_return co_await runtime::run_blocking(std::move(body));
}

// `set` as compact JSON text for the log; empty when a value cannot be rendered.
std::string set_text(const std::map<std::string, json>& set) {
  try {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : set) {
      if (!first) out += ",";
      first = false;
      out += json(key).dump() + ":" + value.dump();
    }
    return out + "}";
  } catch (...) {
    return {};
  }
}

json set_object(const std::map<std::string, json>& set) {
  json out = json::object();
  for (const auto& [key, value] : set) out[key] = value;
  return out;
}

// What SetPin's write step came to.
struct PinWriteOutcome {
  std::optional<ControlError> error;  // the store refused the write
  bool read_back_failed = false;      // written, but its record did not parse: taken back
  std::string revision;
};

}  // namespace

runtime::Task<ConfigWriteLock::Guard> ConfigWriteLock::lock() {
  const auto sent = co_await slot_.async_send(true);
  // Only a cancelled wait fails here: the task ends at this point.
  if (!sent) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return Guard(&slot_);
}

runtime::Task<RequestOutcome> ControlHandler::handle_control_request(ControlInput input,
                                                                     const ControlCaller& caller,
                                                                     ControlConnectionState& conn) {
  const std::string_view sid = caller.sid;
  const AccessLevel level = caller.level;

  // A refusal of decoding goes back as it is.
  if (auto* refused = std::get_if<ErrorRecord>(&input)) {
    if (refused->code == ControlErrorCode::Denied)
      ZV_WARN(kLog, "канал службы: denied",
              lg::text("request", refused->request_name.value_or("?")),
              lg::text("level", level_word(level)), lg::text("sid", sid));
    else
      ZV_WARN(kLog, "канал службы: запрос отвергнут",
              lg::text("code", zv::control::wire_name(refused->code)), lg::text("sid", sid));
    co_return answer(std::move(*refused));
  }
  Request& request = std::get<Request>(input);
  const std::uint32_t id = zv::control::request_id(request);
  const std::string_view name = zv::control::request_name(request);

  if (std::holds_alternative<zv::control::Hello>(request)) {
    // Its answer is dropped: the connection ends here.
    (void)zv::control::handle_hello(conn.hello, request,
                                    {level, caller.caller_session, caller.console_session});
    ZV_WARN(kLog, "канал службы: повторный Hello — закрываю", lg::text("sid", sid));
    co_return RequestOutcome{true, std::nullopt};
  }

  if (!level_admits(request, level)) {
    ZV_WARN(kLog, "канал службы: denied", lg::text("request", name),
            lg::text("level", level_word(level)), lg::text("sid", sid));
    co_return refuse(id, ControlErrorCode::Denied, zv::control::kDeniedText);
  }

  // A t1 caller acts on the screen only while it still sits at it.
  const auto still_at_screen = [&] {
    if (level >= AccessLevel::T2) return true;
    const auto served = hub_->served_session();
    if (served && *served == caller.caller_session) return true;
    ZV_WARN(kLog, "канал службы: denied — сессия больше не у экрана", lg::text("request", name),
            lg::text("sid", sid), lg::field("caller_session", caller.caller_session));
    return false;
  };
  const auto store_missing = [&] {
    ZV_ERROR(kLog, "канал службы: хранилище конфига не подключено", lg::text("request", name));
    return refuse(id, ControlErrorCode::Internal, "конфиг службы недоступен");
  };
  const std::shared_ptr<ControlStore> store = store_.get().value_or(nullptr);

  if (std::holds_alternative<zv::control::GetStatus>(request))
    co_return answer(zv::control::Status{id, hub_->build_status_report()});

  if (std::holds_alternative<zv::control::Subscribe>(request)) {
    if (!conn.subscription) conn.subscription = hub_->subscribe_events();
    co_return answer(zv::control::Subscribed{id});
  }

  if (std::holds_alternative<zv::control::GetConfig>(request)) {
    if (!store) co_return store_missing();
    auto read = [store] { return get_config(store->config); };
    auto report = co_await guarded_blocking(std::move(read));
    if (!report) co_return internal_error(id);
    if (!*report) co_return refusal_of(id, report->error());
    zv::control::Config config{id,
                               std::move((*report)->revision),
                               {},
                               std::move((*report)->overridden),
                               std::move((*report)->live_keys),
                               (*report)->pin_set};
    for (const auto& [key, value] : (*report)->values.items()) config.values[key] = value;
    co_return answer(std::move(config));
  }

  if (auto* disconnect = std::get_if<zv::control::DisconnectClient>(&request)) {
    const std::uint64_t session = disconnect->session;
    if (!still_at_screen())
      co_return refuse(id, ControlErrorCode::Denied, zv::control::kDeniedText);
    auto completion = hub_->request_session_disconnect(session);
    if (!completion) {
      ZV_INFO(kLog, "канал службы: действие T1", lg::text("request", name), lg::text("sid", sid),
              lg::field("session", session), lg::text("outcome", "not_found"));
      co_return refuse(id, ControlErrorCode::NotFound, "сессия не найдена");
    }
    // The entry's removal closes the completion; the session ends itself when asked.
    const auto ended =
        co_await runtime::wait_at_most(kDisconnectWait, (*completion)->async_receive());
    std::string_view outcome = "closed";
    if (!ended) {
      hub_->force_close_session(session);
      outcome = "forced";
    }
    ZV_INFO(kLog, "канал службы: действие T1 — клиент отключён", lg::text("request", name),
            lg::text("sid", sid), lg::field("caller_session", caller.caller_session),
            lg::field("session", session), lg::text("outcome", outcome));
    co_return answer(zv::control::Disconnected{id, session});
  }

  if (auto* set_pin = std::get_if<zv::control::SetPin>(&request)) {
    zv::control::SecretText pin = std::move(set_pin->pin);
    if (!store) co_return store_missing();
    if (!identity::check_new_pin(pin.view()))
      co_return refuse(id, ControlErrorCode::Invalid, zv::control::kInvalidText);
    if (!rate_window_admit(store->pin_change_limiter, kPinChangesPerWindow, kPinChangeWindow)) {
      ZV_WARN(kConfigLog, "канал службы: SetPin — лимит 5 за 60 с", lg::text("sid", sid),
              lg::field("limit", kPinChangesPerWindow));
      co_return refuse(id, ControlErrorCode::RateLimited, "слишком много смен PIN");
    }
    auto guard = co_await store->write_lock.lock();
    auto hash = [pin = std::move(pin), params = store->pin_params]() mutable {
      return hash_pin_for_control(std::move(pin), params);
    };
    auto hashed = co_await guarded_blocking(std::move(hash));
    if (!hashed || !*hashed) {
      ZV_ERROR(kConfigLog, "канал службы: SetPin — PIN не хэшируется");
      co_return internal_error(id);
    }
    identity::PinRecord record = std::move(**hashed);
    auto write = [store, text = identity::format_pin_record(record)]() mutable -> PinWriteOutcome {
      // The file's lock spans the write and, when the record does not read back, its undo.
      auto lock = platform::FileLock::acquire(config_lock_path(store->config.path));
      if (!lock) return {ControlError{ControlErrorCode::Io, "конфиг не записан", {}}, false, {}};
      auto w = write_pin_record(store->config, std::move(text), true);
      if (!w) return {w.error(), false, {}};
      if (!store->read_back_pin_record(w->config.auth.pin_hash)) {
        (void)undo_pin_record_write(store->config, w->existed);
        return {std::nullopt, true, {}};
      }
      return {std::nullopt, false, w->revision};
    };
    auto written = co_await guarded_blocking(std::move(write));
    if (!written) co_return internal_error(id);
    if (written->error) {
      ZV_WARN(kConfigLog, "канал службы: действие T2 SetPin не выполнено", lg::text("sid", sid),
              lg::text("code", zv::control::wire_name(written->error->code)));
      co_return refusal_of(id, *written->error);
    }
    if (written->read_back_failed) {
      // The old file is back and the old PIN still opens sessions: nothing changed.
      ZV_ERROR(kConfigLog, "канал службы: SetPin — действующая запись PIN не разбирается");
      co_return internal_error(id);
    }
    // Sessions from now on check the record just made.
    hub_->reset_auth_state(std::move(record));
    ZV_INFO(kConfigLog, "PIN изменён через управляющий канал", lg::text("sid", sid),
            lg::text("revision", written->revision));
    hub_->broadcast_event(zv::control::ConfigChanged{written->revision, {"auth.pin_hash"}, true});
    co_return answer(zv::control::PinSet{id});
  }

  auto& set_config = std::get<zv::control::SetConfig>(request);
  if (!still_at_screen()) co_return refuse(id, ControlErrorCode::Denied, zv::control::kDeniedText);
  if (!store) co_return store_missing();
  json set = set_object(set_config.set);
  if (auto v = validate_config_patch(set, set_config.unset); !v)
    co_return refusal_of(id, v.error());
  const auto keys = config_patch_keys(set, set_config.unset);
  const bool t1 = level < AccessLevel::T2;
  if (t1 && !rate_window_admit(store->t1_change_limiter, kT1ChangesPerWindow, kT1ChangeWindow)) {
    ZV_WARN(kConfigLog, "канал службы: SetConfig — лимит T1 2 за 1 с", lg::text("sid", sid),
            lg::text("level", level_word(level)), lg::field("limit", kT1ChangesPerWindow));
    co_return refuse(id, ControlErrorCode::RateLimited, "слишком частая смена настроек");
  }
  const std::string rendered = set_text(set_config.set);
  auto guard = co_await store->write_lock.lock();
  auto apply =
      [store, patch = ConfigPatch{set_config.base_revision, std::move(set), set_config.unset, t1}] {
        return apply_config_patch(store->config, patch);
      };
  auto applied = co_await guarded_blocking(std::move(apply));
  if (!applied) co_return internal_error(id);
  if (!*applied) {
    ZV_WARN(kConfigLog, "канал службы: действие SetConfig отклонено", lg::text("sid", sid),
            lg::text("level", level_word(level)),
            lg::text("code", zv::control::wire_name(applied->error().code)),
            lg::text("keys", list_text(keys)));
    co_return refusal_of(id, applied->error());
  }
  ConfigPatchResult& result = **applied;
  std::vector<std::string> applied_live, restart_required;
  for (auto& key : result.changed)
    (store->config.live_reload && key == "video.fps" ? applied_live : restart_required)
        .push_back(std::move(key));
  ZV_INFO(kConfigLog, "канал службы: действие SetConfig — конфиг записан", lg::text("sid", sid),
          lg::text("level", level_word(level)), lg::text("keys", list_text(keys)),
          lg::text("set", rendered), lg::text("revision_before", result.revision_before),
          lg::text("revision", result.revision), lg::text("applied_live", list_text(applied_live)),
          lg::text("restart_required", list_text(restart_required)),
          lg::text("overridden", list_text(result.overridden)));
  if (result.revision != result.revision_before)
    hub_->broadcast_event(zv::control::ConfigChanged{result.revision, keys, result.pin_set});
  if (!restart_required.empty())
    if (auto hook = hub_->restart_hook.get(); hook && *hook) (*hook)(restart_required);
  co_return answer(zv::control::ConfigApplied{id, std::move(result.revision),
                                              std::move(applied_live), std::move(restart_required),
                                              std::move(result.overridden)});
}

}  // namespace zv::host::service
