// The Hello and single calls against a scripted far end of a real socket pair, on a clock that
// moves only when the test moves it; the macOS host request through a scripted opener.
#include "corvane/control/hello.hpp"

#include <string>
#include <vector>

#include "control_fixture.hpp"
#include "corvane/control/mac_host.hpp"

namespace corvane::control::testing {
namespace {

using zv::testing::control_socket_pair;

ctl::HelloAck ack(std::uint32_t id, std::uint32_t proto, ctl::AccessLevel level) {
  ctl::HelloAck a;
  a.id = id;
  a.proto = proto;
  a.level = level;
  return a;
}

class HelloTest : public RuntimeTest {
 protected:
  // The Hello on a pipe with `facts` over a fresh socket pair; the far end goes to `peer`.
  std::future<std::expected<ctl::AccessLevel, UiMessage>> hello(std::uint32_t server,
                                                                std::uint32_t service,
                                                                bool running) {
    auto [client, far] = control_socket_pair();
    peer_.emplace(std::move(far));
    return start([](zv::platform::UniqueFd fd, std::uint32_t server, std::uint32_t service,
                    bool running, std::shared_ptr<zv::testing::VirtualClock> clock)
                     -> zv::runtime::Task<std::expected<ctl::AccessLevel, UiMessage>> {
      // (co_await inside a braced initialiser destroys its temporaries twice with this g++)
      auto socket = adopt_pipe(co_await asio::this_coro::executor, std::move(fd));
      ControlPipe pipe{std::move(*socket), server, service, running};
      co_return co_await control_hello(pipe, *clock);
    }(std::move(client), server, service, running, clock_));
  }
  std::future<std::expected<ctl::AccessLevel, UiMessage>> confirmed_hello() {
    const auto me = static_cast<std::uint32_t>(::getpid());
    return hello(me, me, true);
  }
  std::optional<ControlPeer> peer_;
};

TEST_F(HelloTest, AnUnconfirmedServerGetsNoByte) {
  struct Case {
    std::string name;
    std::uint32_t server, service;
    bool running;
  };
  const std::vector<Case> cases = {
      {"the service does not run", 4242, 4242, false},
      {"no server process", 0, 0, true},
      {"another process serves the name", 4242, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = hello(c.server, c.service, c.running);
    EXPECT_EQ(got(f).error(), UiMessage::key("ctl.not_confirmed", {{"pid", c.server}}));
    EXPECT_TRUE(peer_->closed_by_client(5s));
    EXPECT_EQ(peer_->frames(), 0u);
  }
}

TEST_F(HelloTest, TheFirstReplyDecides) {
  using L = ctl::AccessLevel;
  struct Case {
    std::string name;
    std::string bytes;
    std::expected<L, UiMessage> want;
  };
  const auto frame = [](const ctl::Reply& r) { return ControlPeer::frame_of(ctl::reply_text(r)); };
  ctl::ErrorRecord refusal = ctl::control_error(1, ctl::ControlErrorCode::UnsupportedProto, "нет");
  const std::vector<Case> cases = {
      {"HelloAck t0", frame(ack(1, 1, L::T0)), L::T0},
      {"HelloAck t1", frame(ack(1, 1, L::T1)), L::T1},
      {"HelloAck t2", frame(ack(1, 1, L::T2)), L::T2},
      {"HelloAck of protocol 2", frame(ack(1, 2, L::T2)), std::unexpected(key("ctl.version"))},
      {"HelloAck of another id", frame(ack(2, 1, L::T2)), std::unexpected(key("ctl.version"))},
      {"an Error", frame(refusal), std::unexpected(key("ctl.version"))},
      {"an Error of code denied",
       frame(ctl::control_error(0, ctl::ControlErrorCode::Denied, "нет")),
       std::unexpected(key("ctl.version"))},
      {"a Status first", frame(ctl::Status{1, {}}), std::unexpected(key("ctl.expect_ack"))},
      {"an event first", frame(ctl::Lagged{1}), std::unexpected(key("ctl.expect_ack"))},
      {"a frame that is no object", ControlPeer::frame_of("[]"), std::unexpected(json_text())},
      {"no reply type", ControlPeer::frame_of(R"({"type":"Hi"})"),
       std::unexpected(key("ctl.bad_reply"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = confirmed_hello();
    const auto sent = peer_->next_request(5s);
    ASSERT_TRUE(sent);
    const auto& hello = std::get<ctl::Hello>(*sent);
    EXPECT_EQ(hello, (ctl::Hello{1, 1, "corvane/0.4.33"}));
    ASSERT_TRUE(peer_->send_raw(c.bytes));
    EXPECT_EQ(got(f), c.want);
  }
}

TEST_F(HelloTest, SilenceIsNoAnswerFiveSecondsAfterTheWrite) {
  auto f = confirmed_hello();
  ASSERT_TRUE(peer_->next_request(5s));
  advance_when_waiting(4999ms, 2);  // the write's sleep, then the answer's
  EXPECT_FALSE(ready(f, 50ms));
  advance_when_waiting(1ms);
  EXPECT_EQ(got(f).error(), key("ctl.no_answer"));
}

TEST_F(HelloTest, AClosedPeerIsTheFramingText) {
  auto f = confirmed_hello();
  ASSERT_TRUE(peer_->next_request(5s));
  peer_->close();
  EXPECT_EQ(got(f).error(), io_text());
}

class CallTest : public RuntimeTest {
 protected:
  std::future<std::expected<ctl::Reply, UiMessage>> call(ctl::Request request) {
    auto [client, far] = control_socket_pair();
    peer_.emplace(std::move(far));
    return start([](zv::platform::UniqueFd fd, ctl::Request request,
                    std::shared_ptr<zv::testing::VirtualClock> clock)
                     -> zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> {
      auto socket = adopt_pipe(co_await asio::this_coro::executor, std::move(fd));
      co_return co_await control_call(*socket, request, *clock);
    }(std::move(client), std::move(request), clock_));
  }
  std::optional<ControlPeer> peer_;
};

TEST_F(CallTest, OnlyTheAnswerOfItsIdEndsTheCall) {
  auto f = call(ctl::GetConfig{7});
  ASSERT_TRUE(peer_->next_request(5s));
  ctl::Config stale;
  stale.id = 6;
  stale.revision = "old";
  ctl::Config awaited;
  awaited.id = 7;
  awaited.revision = "new";
  ctl::ClientConnected event;
  event.client.session = 9;
  for (const ctl::Reply& r :
       std::vector<ctl::Reply>{event, stale, ctl::Status{6, {}}, ctl::Disconnected{7, 1},
                               ctl::Subscribed{7}, ctl::HelloAck{}, awaited})
    ASSERT_TRUE(peer_->send(r));
  const auto out = got(f);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<ctl::Config>(*out).revision, "new");
}

TEST_F(CallTest, AnErrorOfItsIdIsTheAnswer) {
  auto f = call(ctl::GetStatus{3});
  ASSERT_TRUE(peer_->next_request(5s));
  ASSERT_TRUE(peer_->send(ctl::control_error(2, ctl::ControlErrorCode::Invalid, "другой")));
  ASSERT_TRUE(peer_->send(ctl::control_error(3, ctl::ControlErrorCode::Denied, "нет")));
  const auto out = got(f);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<ctl::ErrorRecord>(*out).code, ctl::ControlErrorCode::Denied);
}

// Disconnected and Subscribed never end a call, and replies that keep coming do not move its
// five seconds.
TEST_F(CallTest, RepliesThatDoNotMatchNeverExtendTheTime) {
  auto f = call(ctl::GetStatus{3});
  ASSERT_TRUE(peer_->next_request(5s));
  // One sleep for the write, then one for each wait for a frame.
  advance_when_waiting(3000ms, 2);
  ASSERT_TRUE(peer_->send(ctl::Disconnected{3, 1}));
  ASSERT_TRUE(peer_->send(ctl::Subscribed{3}));
  advance_when_waiting(1999ms, 4);
  ASSERT_TRUE(peer_->send(ctl::Lagged{1}));
  EXPECT_FALSE(ready(f, 50ms));
  advance_when_waiting(1ms, 5);
  EXPECT_EQ(got(f).error(), key("ctl.no_answer"));
}

class MacHostTest : public RuntimeTest {
 protected:
  std::future<std::expected<ctl::Reply, UiMessage>> request(ctl::Request r) {
    return start([](std::shared_ptr<ScriptedOpener> opener, ctl::Request r,
                    std::shared_ptr<zv::testing::VirtualClock> clock)
                     -> zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> {
      co_return co_await mac_host_request(*opener, std::move(r), *clock);
    }(opener_, std::move(r), clock_));
  }
  // The far end, greeted at `level`.
  ControlPeer greeted(ctl::AccessLevel level) {
    auto peer = opener_->accept();
    EXPECT_TRUE(peer);
    EXPECT_TRUE(peer->next_request(5s));
    EXPECT_TRUE(peer->send(ack(1, 1, level)));
    return std::move(*peer);
  }
  std::shared_ptr<ScriptedOpener> opener_ = std::make_shared<ScriptedOpener>();
};

TEST_F(MacHostTest, BelowT2NothingIsSent) {
  for (const auto level : {ctl::AccessLevel::T0, ctl::AccessLevel::T1}) {
    auto f = request(ctl::SetPin{2, ctl::SecretText("123456")});
    auto peer = greeted(level);
    EXPECT_EQ(got(f).error(), key("mac.err.need_t2"));
    EXPECT_TRUE(peer.closed_by_client(5s));
    EXPECT_EQ(peer.frames(), 1u);  // the Hello alone
  }
}

TEST_F(MacHostTest, TheReplyGoesBackAndTheConnectionCloses) {
  struct Case {
    std::string name;
    ctl::Reply reply;
    std::expected<ctl::Reply, UiMessage> want;
  };
  ctl::Config config;
  config.id = 2;
  const std::vector<Case> cases = {
      {"PinSet", ctl::PinSet{2}, ctl::Reply(ctl::PinSet{2})},
      {"a Config is the caller's to judge", config, ctl::Reply(config)},
      {"an Error is a refusal with its code's name",
       ctl::control_error(2, ctl::ControlErrorCode::Conflict, "конфликт"),
       std::unexpected(UiMessage::key("mac.err.denied", {{"code", "Conflict"}}))},
      {"RateLimited", ctl::control_error(2, ctl::ControlErrorCode::RateLimited, "часто"),
       std::unexpected(UiMessage::key("mac.err.denied", {{"code", "RateLimited"}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = request(ctl::SetPin{2, ctl::SecretText("123456")});
    auto peer = greeted(ctl::AccessLevel::T2);
    const auto sent = peer.next_request(5s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<ctl::SetPin>(*sent).pin.view(), "123456");
    ASSERT_TRUE(peer.send(c.reply));
    EXPECT_EQ(got(f), c.want);
    EXPECT_TRUE(peer.closed_by_client(5s));
  }
}

TEST_F(MacHostTest, FailuresOfTheOpenerAndTheHelloComeBackAsTheyAre) {
  opener_->fail_next(UiMessage::key("ctl.verify_failed", {{"detail", "x (os error 2)"}}));
  EXPECT_EQ(request(ctl::GetConfig{2}).get().error(),
            UiMessage::key("ctl.verify_failed", {{"detail", "x (os error 2)"}}));
  auto f = request(ctl::GetConfig{2});
  auto peer = opener_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_request(5s));
  ASSERT_TRUE(peer->send(ctl::Status{1, {}}));
  EXPECT_EQ(got(f).error(), key("ctl.expect_ack"));
}

class HostPinTest : public MacHostTest {
 protected:
  std::future<std::expected<UiMessage, UiMessage>> set(std::string_view pin) {
    return start([](std::shared_ptr<ScriptedOpener> opener, zv::control::WipedString pin,
                    std::shared_ptr<zv::testing::VirtualClock> clock)
                     -> zv::runtime::Task<std::expected<UiMessage, UiMessage>> {
      co_return co_await set_host_pin(*opener, std::move(pin), *clock);
    }(opener_, zv::control::WipedString(pin), clock_));
  }
};

TEST_F(HostPinTest, OnlySixAsciiDigitsAsGivenOpenAConnection) {
  // Five, seven, a space inside or before, a letter, six full-width digits: nothing is opened.
  for (const char* pin :
       {"12345", "1234567", "12 456", " 12345", "12345a", "",
        "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"}) {
    auto f = set(pin);
    EXPECT_EQ(got(f).error(), key("host.role.exit.pin_len")) << pin;
  }
  EXPECT_EQ(opener_->opens(), 0);
}

TEST_F(HostPinTest, PinSetIsTheSuccessAndEveryOtherAnswerAFailure) {
  auto f = set("000000");
  auto peer = greeted(ctl::AccessLevel::T2);
  auto sent = peer.next_request(5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<ctl::SetPin>(*sent).pin.view(), "000000");
  ASSERT_TRUE(peer.send(ctl::PinSet{2}));
  EXPECT_EQ(got(f), key("mac.pin_set"));

  // A reply of another kind.
  f = set("482913");
  peer = greeted(ctl::AccessLevel::T2);
  ASSERT_TRUE(peer.next_request(5s));
  ctl::Config config;
  config.id = 2;
  ASSERT_TRUE(peer.send(config));
  EXPECT_EQ(got(f).error(), key("mac.err.bad_reply"));

  // The host's refusal carries its code; below t2 nothing is asked.
  f = set("482913");
  peer = greeted(ctl::AccessLevel::T2);
  ASSERT_TRUE(peer.next_request(5s));
  ASSERT_TRUE(peer.send(ctl::control_error(2, ctl::ControlErrorCode::Denied, "нет")));
  EXPECT_EQ(got(f).error(), UiMessage::key("mac.err.denied", {{"code", "Denied"}}));
  f = set("482913");
  peer = greeted(ctl::AccessLevel::T1);
  EXPECT_EQ(got(f).error(), key("mac.err.need_t2"));
  EXPECT_EQ(peer.frames(), 1u);

  // A service that is not there: the opener's own ctl. key, not need_t2.
  opener_->fail_next(UiMessage::key("ctl.verify_failed", {{"detail", "x (os error 2)"}}));
  f = set("482913");
  EXPECT_EQ(got(f).error(), UiMessage::key("ctl.verify_failed", {{"detail", "x (os error 2)"}}));
}

}  // namespace
}  // namespace corvane::control::testing
