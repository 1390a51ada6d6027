/*
 * Cuts control frames from the front of a shared buffer and turns each dispatch outcome into a
 * step for the caller. consumed_ marks how far parsing got, and handled bytes are erased in one go
 * when a pass ends normally or stops. After NeedPin the caller must use resume(), not read(): the
 * buffer is not yet compacted, and read() would start again at the AuthResponse already
 * dispatched.
 */
#include "service/control/reader.hpp"

#include "service/control/framing.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kReaderTarget = "zv_host::service::control";

}  // namespace

ControlReader::ControlReader(std::vector<std::uint8_t>& buffer, session::SessionFsm& fsm,
                             ControlDispatcher& dispatcher, ControlSession& session,
                             std::optional<DelayedEvent>& delayed)
    : buffer_(buffer), fsm_(fsm), dispatcher_(dispatcher), session_(session), delayed_(delayed) {}

ReadStep ControlReader::read(MonoNs now_ns) {
  consumed_ = 0;
  return loop(now_ns);
}

// The finished check goes through after() like a dispatched message, so it too can end the session
// before further frames are parsed.
ReadStep ControlReader::resume(session::Duration delay, MonoNs now_ns) {
  if (auto step = after(dispatcher_.finish_pin_check(delay, now_ns))) return std::move(*step);
  return loop(now_ns);
}

void ControlReader::compact() {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
}

std::optional<ReadStep> ControlReader::after(DispatchOutcome outcome) {
  if (std::holds_alternative<dispatch::Pending>(outcome)) return read::NeedPin{};
  if (const auto* h = std::get_if<dispatch::Handled>(&outcome)) {
    if (!h->keep_reading) {
      compact();
      return read::Stop{};
    }
    // The state is checked after each handled message, since any of them may have made the session
    // active. The flag is only ever raised here.
    const auto s = fsm_.state();
    if (s == session::SessionState::HostActive || s == session::SessionState::ClientActive) {
      session_.fsm_active.store(true);
    }
    return std::nullopt;
  }
  if (auto* end = std::get_if<dispatch::MachineEnd>(&outcome)) {
    return ControlOutcome{outcome::OutputFailed{std::move(end->failure)}};
  }
  auto& close = std::get<dispatch::Close>(outcome);
  return ControlOutcome{outcome::Closed{close.code, std::move(close.reason)}};
}

ReadStep ControlReader::loop(MonoNs now_ns) {
  while (consumed_ < buffer_.size()) {
    if (fsm_.state() == session::SessionState::Closed) {
      // Once the state machine is closed, the remaining bytes are discarded unparsed.
      consumed_ = buffer_.size();
      break;
    }
    // The unparsed bytes stay in the buffer and Continue is returned, so the caller has to call
    // read() again once the delayed event is gone, even if no new bytes arrive.
    if (delayed_) {
      ZV_DEBUG(kReaderTarget, "control-стрим: разбор за AuthResponse ждёт вердикта",
               app::log::field("bytes", buffer_.size() - consumed_));
      break;
    }
    const proto::ByteView rest(buffer_.data() + consumed_, buffer_.size() - consumed_);
    FrameCut cut = cut_control_frame(rest);
    if (auto* m = std::get_if<frame::Malformed>(&cut)) {
      ZV_ERROR(kReaderTarget, "control-стрим рассинхронизирован", app::log::text("error", m->text));
      return ControlOutcome{outcome::Closed{kCloseMalformedControl, std::move(m->text)}};
    }
    if (std::holds_alternative<frame::NeedMore>(cut)) break;
    auto& complete = std::get<frame::Complete>(cut);
    // Advanced before dispatching, so that a resume after NeedPin starts at the next frame.
    consumed_ += complete.length;
    if (auto step = after(dispatcher_.dispatch(complete.message, now_ns))) return std::move(*step);
  }
  // With 30 bytes buffered and frames of 12 and 10 handled, the 8 bytes left move to the front for
  // the next read.
  compact();
  return read::Continue{};
}

}  // namespace zv::host::service::control
