#pragma once
// The short wait for the agent's encoder before a session's Capabilities. The host announces
// long-term references (and the codec the encoder really produces) only from the encoder's
// sequence header; an agent that is still starting its encoder when a viewer connects gets
// up to a second to announce it. Agent notices that arrive meanwhile go to the idle notice
// handler, which keeps the header in the idle slots where the announcement reads it.
//
//   EncoderWait w{connection, notices, idle_context, counters, shutdown,
//                 encoder_wait_duration(settings)};
//   switch (co_await wait_for_agent_encoder(w)) { ... }

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "service/connection/session_connection.hpp"
#include "service/control/stream_core.hpp"
#include "service/session/idle_notices.hpp"
#include "zv/app/config.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

// 1 s when the session may use long-term references (`[video] ltr` not off), 4:4:4 chroma or
// an encoder backend chosen at run time: each needs the encoder's own header. Else none.
std::chrono::milliseconds encoder_wait_duration(const app::ResolvedConfig& settings) noexcept;

inline constexpr std::chrono::milliseconds kEncoderWaitTick{10};

struct EncoderWait {
  SessionConnection connection;
  std::shared_ptr<control::AgentNotices> notices;  // none: no agent, nothing to wait for
  IdleNoticeContext context;
  std::shared_ptr<IdleCounters> counters;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::chrono::milliseconds duration{0};
};

enum class EncoderWaitEnd : std::uint8_t {
  HeaderReady,     // the sequence-header slot is filled (also when it was before the wait)
  NoWait,          // the settings ask for no wait and no header has come
  TimedOut,        // logged: the session goes on without long-term references
  NoticesClosed,   // the agent's notice queue is closed (or there is none): no header can come
  ConnectionLost,  // the viewer's connection closed during the wait
  Stopped,         // the host is stopping
};

// Hands the notices already queued to the idle notice handler first, then waits while the
// slot is empty, at most `duration`.
runtime::Task<EncoderWaitEnd> wait_for_agent_encoder(EncoderWait& wait);

}  // namespace zv::host::service
