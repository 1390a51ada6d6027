#include "service/session/session_streams.hpp"

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"

namespace zv::host::service {

namespace {

constexpr const char* kSessionStreamsLog = "zv_host::service";
using transport::Channel;
using Clock = std::chrono::steady_clock;

InputFlags read_flags(const SessionStreamsContext& c) {
  return InputFlags{c.authenticated && c.authenticated->load(std::memory_order_acquire),
                    c.active && c.active->load(std::memory_order_acquire)};
}

// One tick to the agent link; false when it was dropped.
runtime::Task<bool> deliver(InputTick tick, const SessionStreamsContext& c) {
  if (!tick.events.empty() && c.floor)
    c.floor->note_activity(ActivitySource::Input, std::max<std::uint64_t>(tick.arrival_ns, 1));
  if (!c.input) {
    ZV_TRACE(kSessionStreamsLog, "тик ввода разобран, инъекции в этой сборке нет",
             app::log::field("events", tick.events.size()));
    co_return true;
  }
  const auto deadline = Clock::now() + tick_room_wait(tick);
  for (;;) {
    const OfferResult r = c.input->offer(tick);
    if (r == OfferResult::Accepted) co_return true;
    if (r == OfferResult::Closed || Clock::now() >= deadline) break;
    // While the link is full the stream is not read: further input waits in the stream.
    co_await runtime::timer(kFullLinkRetry);
  }
  c.input->counters().ticks_dropped.fetch_add(1, std::memory_order_relaxed);
  co_return false;
}

// Logs the violation (with `detail` when it has a name) and closes the connection with 22.
void close_for_violation(SessionStreamsContext& c, std::string_view message,
                         std::string_view reason, std::optional<app::log::Field> detail) {
  if (detail)
    ZV_ERROR(kSessionStreamsLog, message, app::log::text("peer", c.connection.remote_address()),
             *detail);
  else
    ZV_ERROR(kSessionStreamsLog, message, app::log::text("peer", c.connection.remote_address()));
  c.connection.close(kFlowViolation, reason);
}

}  // namespace

std::chrono::milliseconds tick_room_wait(const InputTick& tick) noexcept {
  for (const auto& e : tick.events)
    if (!std::holds_alternative<input::MoveAbs>(e)) return kInputTickWait;
  return kMoveTickWait;
}

runtime::Task<void> read_input_stream(SessionStreamPtr stream, SessionStreamsContext c) {
  InputFramer framer;
  const std::function<InputFlags()> flags = [&c] { return read_flags(c); };
  for (;;) {
    auto chunk = co_await stream->receive();
    if (!chunk) {
      ZV_DEBUG(kSessionStreamsLog, "канал ввода закрыт", app::log::text("error", chunk.error()),
               app::log::field("ticks", framer.ticks()));
      co_return;
    }
    auto r = framer.take_chunk(chunk->span(), mono_now_ns(), flags);
    for (const auto& m : r.mismatches)
      ZV_DEBUG(kSessionStreamsLog, "event_count не совпал с числом разобранных событий",
               app::log::field("declared", m.declared), app::log::field("decoded", m.decoded));
    if (r.verdict.kind == ChunkVerdict::Kind::Violation) {
      close_for_violation(c,
                          "канал ввода нарушил правила приёма — закрываю соединение (0x0016 "
                          "FLOW_VIOLATION)",
                          r.verdict.reason, app::log::text("reason", r.verdict.reason));
      co_return;
    }
    std::uint64_t dropped = 0;
    for (auto& tick : r.ticks)
      if (!co_await deliver(std::move(tick), c)) ++dropped;
    if (r.merged > 15 || dropped > 0)
      ZV_INFO(kSessionStreamsLog, "ввод: накопленный хвост после простоя стрима свёрнут",
              app::log::field("merged", r.merged), app::log::field("dropped", dropped));
    if (r.verdict.kind == ChunkVerdict::Kind::Framing) {
      // The rest of the stream cannot be cut into messages any more: rather than ignore the
      // viewer's input for the rest of the session, the connection is closed.
      close_for_violation(c,
                          "фрейминг канала ввода нарушен — закрываю соединение (0x0016 "
                          "FLOW_VIOLATION)",
                          "input framing error",
                          app::log::text("error", proto::to_string(r.verdict.framing)));
      co_return;
    }
  }
}

void LateStreamOwners::set(std::shared_ptr<SessionStreamOwners> owners) {
  std::lock_guard lock(mu_);
  owners_ = std::move(owners);
}
std::shared_ptr<SessionStreamOwners> LateStreamOwners::current() {
  std::lock_guard lock(mu_);
  return owners_;
}
void LateStreamOwners::clipboard_stream(SessionStreamPtr stream) {
  if (auto o = current()) o->clipboard_stream(std::move(stream));
}
SessionStreamPtr LateStreamOwners::claim_files_stream(SessionStreamPtr stream) {
  if (auto o = current()) return o->claim_files_stream(std::move(stream));
  return stream;
}
void LateStreamOwners::files_stream(SessionStreamPtr stream) {
  if (auto o = current()) o->files_stream(std::move(stream));
}

runtime::Task<void> accept_session_streams(SessionStreamsContext c) {
  for (;;) {
    auto accepted = co_await c.connection.accept_stream();
    if (!accepted) {
      if (accepted.error().connection_ended) {
        ZV_DEBUG(kSessionStreamsLog, "приём стримов остановлен",
                 app::log::text("error", accepted.error().error.message()));
        co_return;
      }
      // One bad stream (its preamble did not read, or it names no channel): the transport
      // has refused it; the viewer's other streams are still to come.
      ZV_WARN(kSessionStreamsLog, "стрим клиента отброшен, приём продолжается",
              app::log::text("error", accepted.error().error.message()));
      continue;
    }
    SessionStreamPtr stream = std::move(*accepted);
    switch (stream->channel()) {
      case Channel::Input: {
        const InputFlags f = read_flags(c);
        if (!f.active && !f.authenticated) {
          close_for_violation(c,
                              "канал ввода открыт до аутентификации — закрываю соединение "
                              "(0x0016 FLOW_VIOLATION)",
                              "input stream before AuthResult", std::nullopt);
          co_return;
        }
        if (!f.active)
          ZV_INFO(kSessionStreamsLog,
                  "канал ввода открыт до подъёма active или после закрытия сессии — тики до "
                  "active отбрасываются");
        ZV_INFO(kSessionStreamsLog, "клиент открыл канал ввода");
        if (!c.scope || !c.scope->spawn(read_input_stream(std::move(stream), c))) co_return;
        break;
      }
      case Channel::Clipboard:
        if (c.owners) c.owners->clipboard_stream(std::move(stream));
        break;
      case Channel::Files:
        if (c.owners) {
          if (auto back = c.owners->claim_files_stream(std::move(stream)))
            c.owners->files_stream(std::move(back));
        }
        break;
      default:
        ZV_WARN(kSessionStreamsLog, "клиент открыл неожидаемый канал",
                app::log::text("other", transport::channel_name(stream->channel())));
        break;
    }
  }
}

}  // namespace zv::host::service
