// Delivery of a state-machine step's actions through the control port.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv/session/control_port.hpp"

namespace zv::session {
namespace {

// Records what reaches the connection; fails the calls it is told to fail.
class RecordingPort final : public ControlPort {
 public:
  std::expected<void, std::string> send_frame(std::uint8_t channel,
                                              std::span<const std::uint8_t> frame) override {
    // The failing calls return before they log, so `log` holds just the actions that got through.
    if (fail_sends) return std::unexpected(std::string("канал 2 закрыт"));
    log.push_back("send:" + std::to_string(channel) + ":" + std::to_string(frame.size()));
    return {};
  }
  std::expected<void, std::string> close_connection(std::uint32_t code,
                                                    std::string_view reason) override {
    if (fail_close) return std::unexpected(std::string("соединения нет"));
    log.push_back("close:" + std::to_string(code) + ":" + std::string(reason));
    return {};
  }
  bool request_stream(std::uint8_t channel) override {
    if (notices_closed) return false;
    log.push_back("open:" + std::to_string(channel));
    return true;
  }
  // Accepts every frame and would leave a "push:" entry; none of the expected logs has one, so the
  // walk sends its frames through `send_frame`.
  bool push_frame(Bytes frame) override {
    log.push_back("push:" + std::to_string(frame.size()));
    return true;
  }

  bool fail_sends = false;
  bool fail_close = false;
  bool notices_closed = false;
  std::vector<std::string> log;
};

// Five actions, of which four concern the port: Activated has no port call and leaves no entry in
// the log. The two sends differ in length, 5 and 3 bytes, so the log tells them apart.
FsmActions send_close_send() {
  FsmActions a;
  a.push_back(action::Send{kChannelControl, Bytes(5, 1)});
  a.push_back(action::Activated{});
  a.push_back(action::OpenStream{kChannelCursorShape});
  a.push_back(action::Close{22, "flow violation"});
  a.push_back(action::Send{kChannelControl, Bytes(3, 2)});
  return a;
}

TEST(DispatchFsmOutputs, CarriesOutEveryActionInOrder) {
  RecordingPort port;
  // The entries read as call, channel or code, then size or reason: "send:2:5" is 5 bytes on
  // channel 2. The last send follows the close, so a successful close does not end the walk.
  ASSERT_TRUE(dispatch_fsm_outputs(port, send_close_send()).has_value());
  EXPECT_EQ(port.log, (std::vector<std::string>{"send:2:5", "open:6", "close:22:flow violation",
                                                "send:2:3"}));
}

TEST(DispatchFsmOutputs, FirstFailureStopsTheWalk) {
  struct Case {
    const char* name;
    bool fail_sends, fail_close, notices_closed;
    std::vector<std::string> reached;
    OutputFailure failure;
  };
  // Each case breaks one call. With `fail_close`, for example, the 5-byte send and the opening of
  // channel 6 are logged, the close fails, and the 3-byte send is not tried. The number in the
  // failure is the channel for a send or a notice and 0 for a close.
  const Case cases[] = {
      {"failed send: nothing else is sent and the connection stays open",
       true,
       false,
       false,
       {},
       {OutputFailure::Kind::Send, 2, "канал 2 закрыт"}},
      {"closed notice channel",
       false,
       false,
       true,
       {"send:2:5"},
       {OutputFailure::Kind::NoticeChannelClosed, 6, ""}},
      {"failed close",
       false,
       true,
       false,
       {"send:2:5", "open:6"},
       {OutputFailure::Kind::Close, 0, "соединения нет"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPort port;
    port.fail_sends = c.fail_sends;
    port.fail_close = c.fail_close;
    port.notices_closed = c.notices_closed;
    auto r = dispatch_fsm_outputs(port, send_close_send());
    // Actions carried out before the failure are not undone, so `reached` can be non-empty
    // although the whole step reports an error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.failure);
    EXPECT_EQ(port.log, c.reached);
  }
}

TEST(DispatchFsmOutputs, FailureTexts) {
  EXPECT_EQ((OutputFailure{OutputFailure::Kind::Send, 2, "канал 2 закрыт"}.describe()),
            "отправка кадра в канал 2 не удалась: канал 2 закрыт");
  EXPECT_EQ((OutputFailure{OutputFailure::Kind::NoticeChannelClosed, 6, ""}.describe()),
            "канал уведомлений закрыт (уведомление 6)");
}

TEST(PinCheckGate, EveryAuthStateHasItsOwnGateWithTwoPermits) {
  identity::PinRecord record;
  auto first = new_auth_state(std::move(record));
  ASSERT_TRUE(first->check_gate);
  EXPECT_EQ(first->check_gate->size(), kPinCheckPermits);
  // A new PIN record brings a fresh gate with its full permits, while the limiter is the same
  // object: changing the PIN does not forget the attempts already counted.
  auto second = replace_pin_record(*first, identity::PinRecord{});
  EXPECT_NE(second->check_gate, first->check_gate);
  EXPECT_EQ(second->limiter, first->limiter);
  EXPECT_EQ(second->check_gate->size(), kPinCheckPermits);
}

}  // namespace
}  // namespace zv::session
