// The control request handler beside the host's real accept loop: probe viewers started as
// child processes connect over QUIC on loopback while a control caller changes the PIN or
// disconnects a viewer, and the viewers see the result.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "host_loop.hpp"
#include "service/control_handler/control_handler.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/transport/quic.hpp"

namespace zv::probe {
namespace {

using namespace std::chrono_literals;
namespace svc = host::service;
namespace ctl = zv::control;

// The PIN the accept loop starts with; a test that changes it expects it to be refused afterwards.
constexpr const char* kOldPin = "482913";
constexpr const char* kNewPin = "730261";
// The hub's source below reports this number and at_screen carries the same one, so that caller
// matches what the hub sees.
constexpr std::uint32_t kScreen = 1;

// Puts a control handler and the base's accept loop on one hub. A test calls start() first, then
// sends requests straight to the handler while viewers run as child processes, and judges the
// result by the replies, the hub's events, the viewers' exit codes and the log.
class ControlBesideViewers : public testing::HostLoopTest {
 protected:
  // Holds config.toml. Declared before the store, so it is destroyed after this fixture lets go of
  // the store.
  zv::testing::TempDir tmp;
  std::shared_ptr<svc::ControlHub> hub;
  std::shared_ptr<svc::ControlHandler> handler;
  std::shared_ptr<svc::ControlStore> store;
  std::string listen;
  // The T2 caller, which changes the PIN; the SID is that of the built-in Administrators group.
  // The T1 caller below disconnects a viewer.
  svc::ControlCaller admin{ctl::AccessLevel::T2, "S-1-5-32-544", 0, std::nullopt};
  svc::ControlCaller at_screen{ctl::AccessLevel::T1, "S-1-5-21-1", kScreen, std::nullopt};

  void start() {
    svc::HubInfo info;
    info.pin_configured = true;
    hub = std::make_shared<svc::ControlHub>(
        info, svc::HubSources{{}, [] { return std::optional<std::uint32_t>(kScreen); }, {}});
    handler = std::make_shared<svc::ControlHandler>(hub);
    host::ConfigStore config;
    config.path = tmp.path() / "config.toml";
    // The file has settings of its own but no PIN; the first PIN reaches the loop through
    // start_loop() instead.
    zv::testing::write_file(config.path, "# the host's own settings\n[video]\nfps = 30\n");
    store = std::make_shared<svc::ControlStore>(std::move(config));
    store->pin_params = identity::PinParams{256, 1, 1};
    ASSERT_TRUE(handler->attach_store(store));
    svc::AcceptLoopInputs in;
    // The loop must get the same hub as the handler: that is how a control request reaches a
    // viewer's live session.
    in.hub = hub;
    start_loop(std::move(in), kOldPin);
    // viewer() passes this to --connect, so it can be used only after start().
    listen = transport::quic::address_text(host);
  }
  // Starts a viewer and returns at once; finish() on the result waits for its exit. The PIN goes
  // in the environment, not among the arguments.
  zv::testing::ProbeChild viewer(const char* pin, const char* seconds) {
    return zv::testing::ProbeChild(
        ZV_PROBE_VIEWER_BIN,
        {"--connect", listen, "--fingerprint", fingerprint, "--seconds", seconds},
        {std::string("ZV_CLIENT_PIN=") + pin});
  }
  // Runs the handler's coroutine on the runtime and blocks the test thread for its outcome; an
  // exception in the coroutine is thrown again by get(). Each call has a fresh connection state,
  // so nothing carries over from one request to the next.
  svc::RequestOutcome request(ctl::Request r, const svc::ControlCaller& caller) {
    svc::ControlConnectionState conn;
    auto done = boost::asio::co_spawn(zv::runtime::make_strand(rt),
                                      handler->handle_control_request(std::move(r), caller, conn),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    return done.get();
  }
  // The next event that is not a viewer's coming or going.
  static std::optional<ctl::Reply> next_config_event(svc::EventSubscription& events) {
    // Looks at sixteen events at most, waiting up to 10 s for each. The ones passed over are
    // consumed and cannot be received again from this subscription. None on a timeout or after
    // sixteen others.
    for (int i = 0; i < 16; ++i) {
      auto r = events.recv(10s);
      if (!r) return std::nullopt;
      if (std::holds_alternative<ctl::ConfigChanged>(*r)) return std::move(*r);
    }
    return std::nullopt;
  }
};

TEST_F(ControlBesideViewers, ANewPinTakesEffectForTheNextViewer) {
  start();
  // Subscribed before the request, so that the event it causes falls within the subscription.
  auto events = hub->subscribe_events();
  const auto out = request(ctl::SetPin{3, ctl::SecretText(kNewPin)}, admin);
  ASSERT_TRUE(out.reply && std::holds_alternative<ctl::PinSet>(*out.reply))
      << (out.reply ? ctl::reply_text(*out.reply) : "") << log.dump();
  auto changed = next_config_event(*events);
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::get<ctl::ConfigChanged>(*changed).keys, std::vector<std::string>{"auth.pin_hash"});
  EXPECT_TRUE(std::get<ctl::ConfigChanged>(*changed).pin_set);

  // The loop was not restarted, so the refusal shows that the running host dropped the old PIN and
  // did not merely add the new one.
  auto refused = viewer(kOldPin, "1").finish(30s);
  EXPECT_EQ(refused.exit, static_cast<int>(ProbeExit::PinRefused))
      << refused.output() << log.dump();
  auto served = viewer(kNewPin, "1").finish(30s);
  EXPECT_EQ(served.exit, static_cast<int>(ProbeExit::Ok)) << served.output() << log.dump();
}

TEST_F(ControlBesideViewers, DisconnectClientEndsTheViewersSessionWithClose67) {
  start();
  auto events = hub->subscribe_events();
  // Sixty seconds are meant to outlast the steps below. A viewer whose own time runs out exits
  // with Ok, as in the test above, not with ClosedByHost.
  auto v = viewer(kOldPin, "60");
  auto connected = events->recv(20s);
  ASSERT_TRUE(connected) << log.dump();
  ASSERT_TRUE(std::holds_alternative<ctl::ClientConnected>(*connected))
      << ctl::reply_text(*connected);
  // The request names its viewer by session number, which the test learns from this event.
  const std::uint64_t session = std::get<ctl::ClientConnected>(*connected).client.session;

  const auto out = request(ctl::DisconnectClient{4, session}, at_screen);
  ASSERT_TRUE(out.reply) << log.dump();
  // Compared as whole text, so the field order counts too, and the reply must repeat the request's
  // id 4.
  EXPECT_EQ(ctl::reply_text(*out.reply),
            R"({"type":"Disconnected","id":4,"session":)" + std::to_string(session) + "}");
  const auto run = v.finish(30s);
  EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::ClosedByHost)) << run.output() << log.dump();
  EXPECT_NE(log.wait_for("канал службы: действие T1 — клиент отключён").find(R"(outcome="closed")"),
            std::string::npos)
      << log.dump();
  // Checked once the viewer has exited: its session must be gone from the hub's list as well.
  EXPECT_TRUE(hub->build_status_report().clients.empty());
}

}  // namespace
}  // namespace zv::probe
