// The control hub's own operations: the served session and the agent watch, the encoder
// watch, a session's disconnect and force-close, the PIN alerts' events and the status
// report, on hand-moved clocks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "manual_clock.hpp"
#include "service/hub/control_hub.hpp"
#include "zv/control/reply_decode.hpp"
#include "zv/identity/pin_record.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
namespace ctl = zv::control;

// The agent cell while no agent runs.
constexpr std::uint64_t kNoAgent = ~std::uint64_t{0};

using testing::ManualClock;

std::vector<std::string> texts(EventSubscription& s) {
  std::vector<std::string> out;
  while (auto r = s.try_recv()) out.push_back(ctl::reply_text(*r));
  return out;
}
using Texts = std::vector<std::string>;

TEST(ControlHub, TheServedSessionIsTheAgentsElseTheConsoles) {
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(kNoAgent);
  auto table = std::make_shared<platform::SimulatedSessionTable>();
  ControlHub hub({}, {agent_cell_source(cell), console_session_source(table), {}});

  EXPECT_EQ(hub.served_session(), std::nullopt) << "no agent and no console session";
  table->set_console(3);
  EXPECT_EQ(hub.served_session(), std::optional<std::uint32_t>(3));
  cell->store(2);
  EXPECT_EQ(hub.served_session(), std::optional<std::uint32_t>(2));
  cell->store(std::uint64_t{1} << 32);  // 2^32 and above: no agent
  EXPECT_EQ(hub.served_session(), std::optional<std::uint32_t>(3));
  table->set_console(platform::kNoConsoleSession);
  EXPECT_EQ(hub.served_session(), std::nullopt);
  table->set_console(0);
  EXPECT_EQ(hub.served_session(), std::nullopt);
}

TEST(ControlHub, TheAgentWatchAnnouncesEachChangeOnce) {
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto table = std::make_shared<platform::SimulatedSessionTable>();
  ControlHub hub({}, {agent_cell_source(cell), console_session_source(table), {}});
  auto events = hub.subscribe_events();

  hub.watch_agent_session();  // running since before the hub: not announced
  cell->store(kNoAgent);
  hub.watch_agent_session();
  hub.watch_agent_session();
  table->set_console(4);  // the console alone changes no agent
  hub.watch_agent_session();
  cell->store(2);
  hub.watch_agent_session();
  cell->store(5);
  hub.watch_agent_session();
  hub.watch_agent_session();
  EXPECT_EQ(texts(*events),
            (Texts{R"({"type":"AgentChanged","agent":{"session":null,"state":"none"}})",
                   R"({"type":"AgentChanged","agent":{"session":2,"state":"running"}})",
                   R"({"type":"AgentChanged","agent":{"session":5,"state":"running"}})"}));
}

TEST(ControlHub, TheEncoderWatchPublishesChangesOnly) {
  auto status = std::make_shared<std::optional<ctl::Encoder>>();
  HubSources sources;
  sources.encoder = [status] { return *status; };
  ControlHub hub({}, std::move(sources));
  auto events = hub.subscribe_events();

  const ctl::Encoder avc444{"nvenc", "h264", "GPU 0", "", "avc444"};
  struct Step {
    std::optional<ctl::Encoder> now;
    Texts want;
  };
  ctl::Encoder plain = avc444;
  plain.chroma.clear();
  const Step steps[] = {
      {std::nullopt, {}},  // none, as at creation
      {avc444,
       {R"({"type":"EncoderChanged","encoder":{"backend":"nvenc","codec":"h264","adapter":"GPU 0","note":"","chroma":"avc444"}})"}},
      {avc444, {}},
      {plain,
       {R"({"type":"EncoderChanged","encoder":{"backend":"nvenc","codec":"h264","adapter":"GPU 0","note":""}})"}},
      {std::nullopt, {R"({"type":"EncoderChanged","encoder":null})"}},
      {std::nullopt, {}},
  };
  for (const auto& step : steps) {
    *status = step.now;
    hub.poll_encoder_status();
    EXPECT_EQ(texts(*events), step.want);
  }
}

TEST(ControlHub, DisconnectAndForceCloseReachOnlyWhatIsThere) {
  ControlHub hub;
  int closed = 0;
  auto hooked =
      hub.registry().register_session(std::nullopt, false, std::nullopt, [&] { ++closed; });
  auto bare = hub.registry().register_session(std::nullopt, false, std::nullopt, {});

  EXPECT_FALSE(hub.request_session_disconnect(hooked.id)) << "not active yet";
  EXPECT_FALSE(hub.request_session_disconnect(99)) << "unknown";
  hub.force_close_session(99);
  hub.force_close_session(bare.id);  // no hook: nothing
  EXPECT_EQ(closed, 0);

  hub.registry().mark_session_active(hooked.id);
  auto done = hub.request_session_disconnect(hooked.id);
  ASSERT_TRUE(done);
  EXPECT_TRUE(hooked.handle.stop_requested());
  hub.force_close_session(hooked.id);
  EXPECT_EQ(closed, 1);
  hub.registry().unregister_session(hooked.id, 1);
  EXPECT_TRUE((*done)->try_recv()) << "completed by the removal";
}

TEST(ControlHub, WrongPinsBecomeTheEventsTheRulesAllow) {
  ManualClock clock;
  ControlHub hub({}, {}, clock.clock());
  auto events = hub.subscribe_events();
  const auto peer = *session::IpAddress::parse("198.51.100.4");

  hub.note_pin_failure(false, true, peer);
  clock.advance(500ms);
  hub.note_pin_failure(false, true, peer);
  clock.advance(1000ms);
  hub.note_pin_failure(false, true, peer);
  hub.note_pin_failure(true, true, peer);
  clock.advance(1000ms);
  hub.note_pin_failure(true, true, peer);  // within 5 s of the last lockout event
  EXPECT_EQ(texts(*events), (Texts{R"({"type":"PinAttemptsFailed","failed":1,"locked":false})",
                                   R"({"type":"PinAttemptsFailed","failed":3,"locked":false})",
                                   R"({"type":"PinAttemptsFailed","failed":3,"locked":true})"}));
}

sockaddr_storage socket_address(const char* ip, std::uint16_t port) {
  sockaddr_storage ss{};
  if (std::string_view(ip).find(':') == std::string_view::npos) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
  }
  return ss;
}

TEST(ControlHub, TheStatusReportDescribesTheHostAndItsActiveClientsInOrder) {
  ManualClock clock;
  HubInfo info;
  info.device_id = "dev-1";
  info.fingerprint = "ZV1-HOST";
  info.direct = true;
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(kNoAgent);
  ControlHub hub(info, {agent_cell_source(cell), {}, {}}, clock.clock());
  const std::string pid = std::to_string(::getpid());
  auto& reg = hub.registry();

  const std::string before =
      R"({"type":"Status","id":1,"service":{"version":"0.4.33","pid":)" + pid +
      R"(,"started_unix":1700000000,"uptime_s":0},"identity":{"device_id":"dev-1","fingerprint":"ZV1-HOST"},"listen":null,"direct":true,"rendezvous":{"enabled":false,"server":null,"state":"off","registered_since_unix":null,"last_heartbeat_unix":null,"error":null},"agent":{"session":null,"state":"none"},"pin_set":false,"clients":[],"mode":"service"})";
  EXPECT_EQ(ctl::reply_text(ctl::Status{1, hub.build_status_report()}), before);

  // Sessions 1..4: 2 and 4 active (4 first), 3 still in its handshake, 1 gone.
  for (int i = 0; i < 4; ++i)
    (void)reg.register_session(i == 3 ? std::optional<std::string>("ZV1-VIEW") : std::nullopt,
                               i == 1, session::IpAddress::parse(i == 3 ? "::1" : "192.0.2.9"), {});
  reg.mark_session_active(1);
  reg.unregister_session(1, 0);
  clock.advance(2000ms);
  reg.mark_session_active(4);
  clock.advance(1000ms);
  reg.mark_session_active(2);
  clock.advance(1500ms);
  hub.set_listen_address(socket_address("::1", 4433));
  hub.reset_auth_state(*identity::hash_pin_record("2468", identity::PinParams{256, 1, 1}));
  (void)hub.mode.set(ctl::HostMode::App);
  EXPECT_FALSE(hub.mode.set(ctl::HostMode::Service)) << "set once";
  cell->store(3);

  const std::string after =
      R"({"type":"Status","id":2,"service":{"version":"0.4.33","pid":)" + pid +
      R"(,"started_unix":1700000000,"uptime_s":4},"identity":{"device_id":"dev-1","fingerprint":"ZV1-HOST"},"listen":"[::1]:4433","direct":true,"rendezvous":{"enabled":false,"server":null,"state":"off","registered_since_unix":null,"last_heartbeat_unix":null,"error":null},"agent":{"session":3,"state":"running"},"pin_set":true,"clients":[)"
      R"({"session":2,"client_fingerprint":"","path":"relay","peer_ip":"192.0.2.9","since_unix":1700000003,"duration_s":1},)"
      R"({"session":4,"client_fingerprint":"ZV1-VIEW","path":"direct","peer_ip":"::1","since_unix":1700000002,"duration_s":2}],"mode":"app"})";
  EXPECT_EQ(ctl::reply_text(ctl::Status{2, hub.build_status_report()}), after);

  hub.set_listen_address(socket_address("127.0.0.1", 9000));
  EXPECT_EQ(hub.listen_address(), std::optional<std::string>("127.0.0.1:9000"));
  EXPECT_TRUE(hub.build_status_report().reachable.empty());

  // A wildcard listener's addresses for direct connections, asked at each report, and told to
  // the subscribers when the listener comes up.
  auto events = hub.subscribe_events();
  int asked = 0;
  hub.set_listen_address(socket_address("0.0.0.0", 9000), [&asked] {
    ++asked;
    return std::vector<std::string>{"192.0.2.7:9000"};
  });
  auto told = events->try_recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(std::get<ctl::ListenChanged>(*told),
            (ctl::ListenChanged{"0.0.0.0:9000", {"192.0.2.7:9000"}}));
  const auto report = hub.build_status_report();
  EXPECT_EQ(report.listen, std::optional<std::string>("0.0.0.0:9000"));
  EXPECT_EQ(report.reachable, std::vector<std::string>{"192.0.2.7:9000"});
  const std::string text = ctl::reply_text(ctl::Status{3, report});
  EXPECT_TRUE(text.ends_with(R"(,"reachable":["192.0.2.7:9000"]})")) << text;
  auto back = ctl::deserialize_reply(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(std::get<ctl::Status>(*back).report.reachable, report.reachable);
  (void)hub.build_status_report();
  EXPECT_EQ(asked, 3);
}

TEST(ControlHub, ATimeBeforeTheStartReadsAsZero) {
  ManualClock clock;
  ControlHub hub({}, {}, clock.clock());
  auto s = hub.registry().register_session(std::nullopt, false, std::nullopt, {});
  hub.registry().mark_session_active(s.id);
  clock.set_back(500ms);  // the monotonic reading went back
  const auto report = hub.build_status_report();
  EXPECT_EQ(report.service->uptime_s, 0u);
  ASSERT_EQ(report.clients.size(), 1u);
  EXPECT_EQ(report.clients[0].duration_s, 0u);
}

TEST(ControlHub, TheFirstAuthStateStaysAndANewPinKeepsItsAttemptBookkeeping) {
  ControlHub hub;
  EXPECT_FALSE(hub.pin_set());
  const identity::PinParams cheap{256, 1, 1};
  auto first = session::new_auth_state(*identity::hash_pin_record("1111", cheap));
  hub.install_auth_state(first);
  hub.install_auth_state(session::new_auth_state(*identity::hash_pin_record("2222", cheap)));
  EXPECT_EQ(hub.auth_state(), first) << "an installed state stays";
  EXPECT_FALSE(hub.pin_set()) << "installing is not setting a PIN";

  hub.reset_auth_state(*identity::hash_pin_record("3333", cheap));
  ASSERT_NE(hub.auth_state(), first);
  EXPECT_EQ(hub.auth_state()->limiter, first->limiter) << "lockouts carry over";
  EXPECT_TRUE(hub.pin_set());
  EXPECT_TRUE(hub.build_status_report().pin_set);
}

TEST(ControlHub, ARendezvousEnabledAtStartIsConnecting) {
  HubInfo info;
  info.rendezvous_enabled = true;
  info.rendezvous_server = "rv.example:443";
  ControlHub hub(info);
  const auto r = hub.rendezvous().snapshot();
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.state, ctl::RendezvousState::Connecting);
  EXPECT_EQ(r.server, std::optional<std::string>("rv.example:443"));
}

}  // namespace
}  // namespace zv::host::service
