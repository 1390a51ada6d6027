// The control hub fed by real viewer sessions: the in-process accept loop serves probe
// viewers started as child processes over QUIC on loopback, and a hub subscriber sees their
// sessions come and go, the status report lists them, and their wrong PINs become alerts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "host_loop.hpp"
#include "service/control_pipe/pipe_server.hpp"
#include "service/control_pipe/tests/pipe_support.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/transport/quic.hpp"

namespace zv::probe {
namespace {

using namespace std::chrono_literals;
namespace svc = host::service;
namespace ctl = zv::control;

constexpr const char* kPin = "482913";

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class HubWithViewers : public testing::HostLoopTest {
 protected:
  std::shared_ptr<svc::ControlHub> hub;
  std::string listen;

  void start() {
    svc::HubInfo info;
    info.device_id = "hub-test";
    info.fingerprint = "ZV1-TEST";
    info.direct = true;
    info.pin_configured = true;
    hub = std::make_shared<svc::ControlHub>(info);
    svc::AcceptLoopInputs in;
    in.hub = hub;
    start_loop(std::move(in), kPin);
    listen = transport::quic::address_text(host);
  }
  zv::testing::ProbeChild viewer(const char* pin, const char* seconds) {
    return zv::testing::ProbeChild(
        ZV_PROBE_VIEWER_BIN,
        {"--connect", listen, "--fingerprint", fingerprint, "--seconds", seconds},
        {std::string("ZV_CLIENT_PIN=") + pin});
  }
  // The next event as its text, skipping none; empty when none came in time.
  static std::string next_text(svc::EventSubscription& events, std::chrono::milliseconds limit) {
    auto r = events.recv(limit);
    return r ? ctl::reply_text(*r) : std::string{};
  }
};

TEST_F(HubWithViewers, AViewersSessionIsAnnouncedListedAndEndedByItsBye) {
  start();
  auto events = hub->subscribe_events();
  const std::uint64_t before = unix_now();
  auto v = viewer(kPin, "2");
  auto connected = events->recv(20s);
  ASSERT_TRUE(connected) << log.dump();
  const std::uint64_t after = unix_now();
  ASSERT_TRUE(std::holds_alternative<ctl::ClientConnected>(*connected))
      << ctl::reply_text(*connected);
  const auto client = std::get<ctl::ClientConnected>(*connected).client;
  EXPECT_TRUE(std::regex_match(client.client_fingerprint, std::regex("ZV1-[0-9A-Z-]+")))
      << client.client_fingerprint;
  EXPECT_GE(client.since_unix, before);
  EXPECT_LE(client.since_unix, after);

  // The report while the session runs, as the control protocol writes it.
  const auto report = hub->build_status_report();
  ASSERT_EQ(report.clients.size(), 1u);
  const std::string expected =
      R"({"type":"Status","id":9,"service":{"version":"0.4.33","pid":)" +
      std::to_string(::getpid()) + R"(,"started_unix":)" +
      std::to_string(report.service->started_unix) + R"(,"uptime_s":)" +
      std::to_string(report.service->uptime_s) +
      R"(},"identity":{"device_id":"hub-test","fingerprint":"ZV1-TEST"},"listen":")" + listen +
      R"(","direct":true,"rendezvous":{"enabled":false,"server":null,"state":"off","registered_since_unix":null,"last_heartbeat_unix":null,"error":null},"agent":{"session":null,"state":"none"},"pin_set":true,"clients":[{"session":1,"client_fingerprint":")" +
      client.client_fingerprint + R"(","path":"direct","peer_ip":"127.0.0.1","since_unix":)" +
      std::to_string(client.since_unix) + R"(,"duration_s":)" +
      std::to_string(report.clients[0].duration_s) + R"(}],"mode":"service"})";
  EXPECT_EQ(ctl::reply_text(ctl::Status{9, report}), expected);
  EXPECT_LE(report.clients[0].duration_s, 2u);

  const auto run = v.finish(30s);
  EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output() << log.dump();
  EXPECT_EQ(next_text(*events, 10s),
            R"({"type":"ClientDisconnected","session":1,"reason":"client"})")
      << run.output() << log.dump();
  EXPECT_TRUE(hub->build_status_report().clients.empty());
}

TEST_F(HubWithViewers, WrongPinsFromViewersReachTheAlertsUpToTheLockout) {
  start();
  auto events = hub->subscribe_events();
  // Five wrong PINs from one address, then the sixth attempt starts the limiter's lockout.
  for (int i = 0; i < 6; ++i) {
    auto v = viewer("111111", "1");
    const auto run = v.finish(30s);
    EXPECT_NE(run.exit, static_cast<int>(ProbeExit::Ok)) << run.output();
  }
  // Below ten failures unreported ones make no event; the lockout makes one with the count.
  EXPECT_EQ(next_text(*events, 10s), R"({"type":"PinAttemptsFailed","failed":5,"locked":true})")
      << log.dump();
  EXPECT_EQ(events->try_recv().status, runtime::RecvStatus::empty);
  EXPECT_TRUE(log.count("подбор PIN: лимитер попыток включил блокировку на 5 минут") == 1)
      << log.dump();
}

TEST_F(HubWithViewers, TheControlPipeListsTheViewerAndTellsItsSubscriberOfTheEnd) {
  start();
  auto events = hub->subscribe_events();
  auto v = viewer(kPin, "4");
  auto connected = events->recv(20s);
  ASSERT_TRUE(connected && std::holds_alternative<ctl::ClientConnected>(*connected)) << log.dump();
  const auto fingerprint = std::get<ctl::ClientConnected>(*connected).client.client_fingerprint;

  // The control pipe of the same hub, fed by its real accept loop, in a run folder of its own.
  host::service::testing::TempRunDir dir;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  runtime::TaskScope tasks(runtime::make_strand(rt));
  svc::ControlPipeOptions pipe;
  pipe.path = dir.path / "ZV-control";
  pipe.deps = svc::ConnectionDeps{hub, std::make_shared<host::service::testing::TestDispatch>(),
                                  std::make_shared<platform::SimulatedSessionTable>(),
                                  svc::steady_control_clock()};
  pipe.stop = stop;
  const auto path = pipe.path;
  tasks.spawn(svc::run_control_pipe_server(std::move(pipe), tasks));
  ASSERT_TRUE(host::service::testing::eventually(
      [&] { return std::filesystem::exists(std::filesystem::symlink_status(path)); }));

  zv::testing::ProbeChild probe(
      ZV_CONTROL_PROBE_BIN,
      {"--socket", path.string(), "--client", "probe-test", "--request",
       R"({"type":"GetStatus","id":2})", "--subscribe", "--seconds", "10"},
      {});
  const auto viewed = v.finish(30s);
  EXPECT_EQ(viewed.exit, static_cast<int>(ProbeExit::Ok)) << viewed.output() << log.dump();
  const auto asked = probe.finish(30s);
  const std::string out = asked.output();
  EXPECT_EQ(asked.exit, 0) << out;
  EXPECT_NE(out.find(R"("type":"HelloAck")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("client_fingerprint":")" + fingerprint), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"type":"ClientDisconnected","session":1,"reason":"client"})"),
            std::string::npos)
      << out << log.dump();
  stop->store(true);
}

}  // namespace
}  // namespace zv::probe
