#pragma once
// The agent process's side of small pieces of the service link: cutting the payload of an
// `Input` message into input ticks for the injector, the `EncoderUnavailable` notice of a
// media pipeline that could not start, and the exit guard that ends an agent which did not
// stop by itself after it was told to.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <variant>

#include "ipc/msg.hpp"
#include "zv/proto/hotpath/messages.hpp"

namespace zv::host::ipc {

// ---- input ticks ----
//
// A tick is the injector's batch (`events`, `arrival_ns`, `t_client_us`); `decode` turns one
// hot-path message into nothing, an event or the end of a tick (a variant in that order),
// as the injector's input-record conversion does.

// A full injector channel is waited for at most this long, and only by a tick that holds an
// event other than an absolute pointer move; other ticks are dropped at once.
inline constexpr std::chrono::milliseconds kTickRoomWait{100};

template <class Batch, class IsAbsoluteMove>
bool tick_may_wait_for_room(const Batch& tick, IsAbsoluteMove&& is_absolute_move) {
  for (const auto& e : tick.events)
    if (!is_absolute_move(e)) return true;
  return false;
}

// Cuts the hot-path bytes of one `Input` message into ticks and hands each complete one to
// `deliver` as soon as its `InputTickEnd` is read; every tick carries the message's stamp
// (already in the agent's clock). Events after the last tick end are dropped: a tick
// reaches the injector only when its end came in the same message. A message that does not
// parse stops the walk (the events collected for the current tick are dropped, the rest of
// the payload is not looked at) and is returned.
template <class Batch, class Decode, class Deliver>
std::optional<proto::HotpathError> for_each_input_tick(std::uint64_t stamp_ns,
                                                       std::span<const std::uint8_t> bytes,
                                                       Decode&& decode, Deliver&& deliver) {
  Batch tick;
  tick.events.reserve(8);
  while (!bytes.empty()) {
    auto parsed = proto::parse_hotpath_message(bytes);
    if (!parsed) return parsed.error();
    bytes = bytes.subspan(std::min(parsed->length, bytes.size()));
    auto d = decode(parsed->message);
    if (auto* e = std::get_if<1>(&d)) {
      tick.events.push_back(std::move(*e));
    } else if (const auto* end = std::get_if<2>(&d)) {
      tick.arrival_ns = stamp_ns;
      tick.t_client_us = end->t_client_us;
      deliver(std::move(tick));
      tick = Batch{};
      tick.events.reserve(8);
    }
  }
  return std::nullopt;
}

// The injector's side of `for_each_input_tick` for an `Input` message: logs a payload that
// does not parse ("тик ввода из пайпа не разбирается", field `error`) and goes on.
void log_unparsed_input(const proto::HotpathError& error);

// ---- encoder-unavailable notice ----

// The event for a media pipeline whose encoder back ends did not come up: the detail cut to
// 200 bytes at a character boundary.
agent_event::EncoderUnavailable encoder_unavailable_notice(bool permanent, std::string_view detail);

// ---- exit guard ----

inline constexpr std::chrono::seconds kExitGuardGrace{6};
inline constexpr std::chrono::milliseconds kExitGuardLogPause{200};
inline constexpr int kExitGuardExitCode = 3;

struct ExitGuardContext {
  // Requested when the agent begins to stop.
  std::stop_token agent_stop;
  std::chrono::milliseconds grace = kExitGuardGrace;
  // Ends the process; the real guard uses std::_Exit.
  void (*terminate)(int code) = nullptr;
};

// Body of the thread "zv-agent-exit-guard": waits until the agent begins to stop, then for
// the grace period; if the process is still alive, logs an error, lets the log be written
// for 200 ms and ends the process with exit code 3. Returns at once when its own thread is
// asked to stop (the process is ending by itself).
void run_agent_exit_guard(std::stop_token thread_stop, const ExitGuardContext& ctx);

}  // namespace zv::host::ipc
