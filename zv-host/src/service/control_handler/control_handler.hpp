#pragma once
// The control channel's request handler: what a control connection does with each request
// after its Hello exchange. One entry point:
//
//   ControlHandler handler(hub);
//   handler.attach_store(store);              // once the service has its configuration store
//   ControlCaller caller{level, sid, caller_session};
//   ControlConnectionState conn;              // one per connection, kept between requests
//   RequestOutcome out = co_await handler.handle_control_request(std::move(input), caller, conn);
//   if (out.reply) send(*out.reply);          // through the connection's level filter
//   if (out.close) close();
//
// `input` is the decoded request, or the refusal decoding produced. The connection awaits
// each outcome before it reads the next request, so a connection never has two requests in
// progress; many connections may call the handler at once. The call may wait on the
// configuration write lock, on the blocking pool (file work, PIN hashing) and on timers; it
// runs on the caller's strand. After a `Subscribe`, `conn.subscription` holds the
// connection's receiver of the hub's events, which the connection forwards between replies.
//
// The handler checks the caller's level again, that a t1 caller still sits at the screen the
// host serves, and the rate limits of PIN and configuration changes; it logs every refusal
// and every completed action.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config_write/control_config.hpp"
#include "service/control_pipe/control_dispatch.hpp"
#include "service/hub/control_hub.hpp"
#include "service/hub/rate_window.hpp"
#include "zv/control/access_level.hpp"
#include "zv/control/hello.hpp"
#include "zv/control/reply.hpp"
#include "zv/control/request.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

// Serialises every configuration and PIN change of the control channel (the hashing
// included). Waiters take it in the order they came.
class ConfigWriteLock {
 public:
  class Guard {
   public:
    explicit Guard(runtime::Channel<bool>* slot) : slot_(slot) {}
    Guard(Guard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (slot_) (void)slot_->try_recv();
    }

   private:
    runtime::Channel<bool>* slot_;
  };
  runtime::Task<Guard> lock();

 private:
  runtime::Channel<bool> slot_{1};
};

// The service's configuration store as the control channel uses it: the file and its
// layers, the write lock, the two limiters of changes, and the PIN hashing costs.
struct ControlStore {
  // `mono_ns` is the limiters' clock (the process's monotonic clock by default).
  explicit ControlStore(ConfigStore config, std::function<std::uint64_t()> mono_ns = {})
      : config(std::move(config)), pin_change_limiter(mono_ns), t1_change_limiter(mono_ns) {}

  ConfigStore config;
  identity::PinParams pin_params{};  // m = 65536 KiB, t = 3, p = 1
  RateWindow pin_change_limiter;     // 5 per 60 s, whoever asks
  RateWindow t1_change_limiter;      // 2 per 1 s, t1 callers' SetConfig
  ConfigWriteLock write_lock;
  // Reads back the PIN record of the configuration just written; tests put a failing one.
  std::function<std::expected<identity::PinRecord, identity::AuthError>(std::string_view)>
      read_back_pin_record = [](std::string_view text) { return identity::parse_pin_record(text); };
};

// Who sent the request: its level, the SID text of its token and its Windows session.
struct ControlCaller {
  zv::control::AccessLevel level = zv::control::AccessLevel::T0;
  std::string sid;
  std::uint32_t caller_session = 0;
  std::optional<std::uint32_t> console_session;  // for the Hello check's echo
};

// What the handler keeps in the connection between requests.
struct ControlConnectionState {
  std::uint8_t hello = zv::control::kHelloAccepted;
  std::shared_ptr<EventSubscription> subscription;  // empty until the first Subscribe
};

// A decoded request, or the refusal that decoding produced.
using ControlInput = std::variant<zv::control::Request, zv::control::ErrorRecord>;

// The outcome is the control pipe's own (`RequestOutcome`, control_dispatch.hpp): `close` =
// false: send the reply (if any) and read the next request; true: send the reply (if any)
// and close.

class ControlHandler {
 public:
  // How long DisconnectClient waits for the session to end before it forces it closed.
  static constexpr std::chrono::seconds kDisconnectWait{2};

  explicit ControlHandler(std::shared_ptr<ControlHub> hub) : hub_(std::move(hub)) {}

  // The store of the service's configuration; false (and nothing changed) when one is
  // attached already. Until then GetConfig, SetPin and SetConfig answer "internal".
  bool attach_store(std::shared_ptr<ControlStore> store) { return store_.set(std::move(store)); }

  runtime::Task<RequestOutcome> handle_control_request(ControlInput input,
                                                       const ControlCaller& caller,
                                                       ControlConnectionState& conn);

 private:
  std::shared_ptr<ControlHub> hub_;
  SetOnce<std::shared_ptr<ControlStore>> store_;
};

}  // namespace zv::host::service
