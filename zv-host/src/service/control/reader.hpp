#pragma once
// Reading the viewer's Control stream: the bytes buffered from the stream are cut into
// messages and handed to the dispatcher one at a time, in stream order. Reading holds back
// while a wrong-PIN answer is pending (the next message waits for the verdict) and ends the
// session when the stream is out of step (code 20). An incomplete frame stays at the front of
// the buffer; the control-stream task bounds how long the buffer may grow.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "service/control/dispatcher.hpp"
#include "service/control/session.hpp"

namespace zv::host::service::control {

namespace read {
// Every complete message is handled; reading goes on when more bytes arrive.
struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
// A Bye ended the session.
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
// The dispatcher waits for the PIN check of its AuthResponse; run it and call resume().
struct NeedPin {
  friend bool operator==(const NeedPin&, const NeedPin&) = default;
};
}  // namespace read

using ReadStep = std::variant<read::Continue, read::Stop, read::NeedPin, ControlOutcome>;

class ControlReader {
 public:
  ControlReader(std::vector<std::uint8_t>& buffer, session::SessionFsm& fsm,
                ControlDispatcher& dispatcher, ControlSession& session,
                std::optional<DelayedEvent>& delayed);

  // Parses the buffer from its front.
  ReadStep read(MonoNs now_ns);
  // Goes on after NeedPin with the check's delay.
  ReadStep resume(session::Duration delay, MonoNs now_ns);

 private:
  ReadStep loop(MonoNs now_ns);
  // The step a dispatch outcome leads to; nullopt to go on with the next message.
  std::optional<ReadStep> after(DispatchOutcome outcome);
  void compact();

  std::vector<std::uint8_t>& buffer_;
  session::SessionFsm& fsm_;
  ControlDispatcher& dispatcher_;
  ControlSession& session_;
  std::optional<DelayedEvent>& delayed_;
  std::size_t consumed_ = 0;
};

}  // namespace zv::host::service::control
