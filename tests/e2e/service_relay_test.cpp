// The host as the machine's service with rendezvous: zv-service-manager runs in the host's leaf
// of a star of network namespaces, the service registers with the test rendezvous server in the
// relay's leaf, which names the test relay in its offers; a viewer reaches it through the relay
// and another one directly, and the control pipe's status tells the two apart. Without any
// rendezvous setting the service registers with the built-in servers, and its status says so.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../../zv-rendezvous/tests/test_server.hpp"
#include "e2e_rig.hpp"
#include "service_rig.hpp"
#include "zv/rendezvous/defaults.hpp"
#include "zv/testing/netns_star.hpp"
#include "zv/testing/relay_child.hpp"

namespace zv::e2e {
namespace {

#ifndef ZV_RELAY_TEST_BIN
#define ZV_RELAY_TEST_BIN ""
#endif

using zv::rendezvous::TestServer;

// The next line of the server starting with `prefix`.
std::optional<std::string> next_line_of(TestServer& s, std::string_view prefix,
                                        std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto l = s.next_line();
    if (l.starts_with(prefix)) return l;
  }
  return std::nullopt;
}

// GetStatus until `holds` says yes (the status changes a moment after the log line that the
// test waited for); the last answer either way.
std::string status_until(const fs::path& pipe, const std::function<bool(const std::string&)>& holds,
                         std::chrono::milliseconds limit = 15s) {
  std::string got;
  (void)eventually(
      [&] {
        got = root_probe(pipe);
        return holds(got);
      },
      limit);
  return got;
}

bool has(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

class ServiceRendezvous : public ServiceRig {
 protected:
  // Why the star with the relay cannot be built here; empty when it can.
  static std::string star_unavailable() {
    if (std::string(ZV_RELAY_TEST_BIN).empty() || !fs::exists(ZV_RELAY_TEST_BIN))
      return "zv-relay-test is not built (no Go here)";
    if (auto w = zv::testing::netns_unavailable(); !w.empty()) return w;
    if (sodium_init() < 0) return "libsodium does not start";
    return {};
  }
  fs::path pipe() const { return table_.run() / "ZV-control"; }
  // The session's desktop on the console: session 1, the Xvfb display.
  void console_desktop() {
    ASSERT_EQ(desk_.start(320, 240, {"--scene", "clock"}), "");
    add_session(1, *desk_.x);
  }

  Desktop desk_;
};

// A viewer through the relay and one direct, both listed by the service's control pipe as
// they came (relayed at the address the rendezvous server reported for it; direct at its own);
// the id line is logged, and the agent's encoder is in the status before any session.
TEST_F(ServiceRendezvous, RelayedAndDirectViewersAreListedAsTheyCame) {
  ZV_REQUIRE_VIEWER();
  if (const auto why = star_unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto star = zv::testing::NetnsStar::create({{"host"}, {"viewer"}, {"relay"}}, &error);
  ASSERT_TRUE(star) << error;
  const auto host_leaf = star->leaf("host"), viewer_leaf = star->leaf("viewer"),
             relay_leaf = star->leaf("relay");
  const std::string rip = star->address(relay_leaf);
  zv::testing::RelayChild relay(
      ZV_RELAY_TEST_BIN,
      {"-udp", rip + ":0", "-quic", rip + ":0", "-control", rip + ":0", "-unbound-ms", "120000"},
      star->exec_prefix(relay_leaf));
  ASSERT_TRUE(relay.ok) << "zv-relay-test did not start";
  TestServer server({"--listen", rip + ":0", "--relay", relay.rendezvous_knob(), "--relay-key-file",
                     relay.key_file.string()},
                    star->exec_prefix(relay_leaf));
  ASSERT_FALSE(server.address().empty()) << "zv-rendezvous-test did not start";
  ASSERT_NO_FATAL_FAILURE(console_desktop());
  const auto began = fs::file_time_type::clock::now();
  manager_prefix_ = star->exec_prefix(host_leaf);
  ASSERT_NO_FATAL_FAILURE(
      serve({"ZV_RENDEZVOUS_ENABLED=true", "ZV_RENDEZVOUS_SERVER=" + server.address()}));
  ASSERT_TRUE(logged("rendezvous: хост зарегистрирован", 30s)) << story();
  {
    const std::string log = service_log(data_);
    EXPECT_TRUE(has(log, "rendezvous включён")) << story();
    static const std::regex id_line(
        R"(ID хоста: [0-9 ]+ \(rendezvous [^)]+\); клиент: zv-client --server \\?"[^"\\]+\\?" --id [0-9]{9} --fingerprint ZV1-)");
    EXPECT_TRUE(std::regex_search(log, id_line)) << log;
  }
  // The agent's encoder, before any viewer came.
  auto idle =
      status_until(pipe(), [](const std::string& s) { return has(s, R"("backend":"openh264")"); });
  EXPECT_TRUE(has(idle, R"("backend":"openh264")")) << idle << story();
  EXPECT_TRUE(has(idle, R"("codec":"h264")")) << idle;

  // Through the relay: the rendezvous server reports the viewer at 198.51.100.7.
  ASSERT_TRUE(server.command("punch peer-ip=198.51.100.7"));
  const auto offer = next_line_of(server, "offer ", 10s);
  ASSERT_TRUE(offer) << story();
  {
    zv::testing::ProbeChild viewer(kE2eViewer, {"--relay-offer", *offer, "--seconds", "8"},
                                   {std::string("ZV_CLIENT_PIN=") + kE2ePin},
                                   star->exec_prefix(viewer_leaf));
    ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 40s)) << story();
    const auto listed =
        status_until(pipe(), [](const std::string& s) { return has(s, R"("path":"relay")"); });
    EXPECT_TRUE(has(listed, R"("path":"relay")")) << listed << story();
    EXPECT_TRUE(has(listed, R"("peer_ip":"198.51.100.7")")) << listed;
    EXPECT_TRUE(has(listed, R"("backend":"openh264")")) << listed;
    const auto run = viewer.finish(60s);
    EXPECT_EQ(run.exit, 0) << run.output() << story();
  }
  ASSERT_TRUE(eventually([&] { return !has(root_probe(pipe()), R"("path":"relay")"); }, 20s))
      << story();
  EXPECT_TRUE(has(root_probe(pipe()), R"("state":"registered")")) << story();
  // The relay leg is remembered in the service's own data folder, nowhere in root's home.
  EXPECT_TRUE(eventually(
      [&] { return has(zv::testing::read_or_empty(data_ / "rendezvous-addr.toml"), "[legs"); },
      10s))
      << zv::testing::read_or_empty(data_ / "rendezvous-addr.toml");
  EXPECT_FALSE(fs::exists("/root/.local/share/zv/rendezvous-addr.toml") &&
               fs::last_write_time("/root/.local/share/zv/rendezvous-addr.toml") >= began);

  // Directly, from the viewer's own leaf address.
  {
    zv::testing::ProbeChild viewer(
        kE2eViewer,
        {"--connect", star->address(host_leaf) + ":" + std::to_string(port_), "--seconds", "8"},
        {std::string("ZV_CLIENT_PIN=") + kE2ePin}, star->exec_prefix(viewer_leaf));
    ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 40s)) << story();
    const auto listed =
        status_until(pipe(), [](const std::string& s) { return has(s, R"("path":"direct")"); });
    EXPECT_TRUE(has(listed, R"("path":"direct")")) << listed << story();
    EXPECT_TRUE(has(listed, "\"peer_ip\":\"" + star->address(viewer_leaf) + "\"")) << listed;
    const auto run = viewer.finish(60s);
    EXPECT_EQ(run.exit, 0) << run.output() << story();
  }

  // After a restart the remembered leg is opened in advance, and the next offer binds over it.
  static constexpr std::string_view kLegOpened = "relay: плечо QUIC открыто";
  const auto legs_before = zv::testing::count_of(service_log(data_), kLegOpened);
  ASSERT_TRUE(mgr_->stop("ZV-Host"));
  ASSERT_TRUE(state_is(zv::platform::service_state::kStopped, 30s)) << story();
  ASSERT_TRUE(eventually([&] { return mgr_->start("ZV-Host").has_value(); }, 20s)) << story();
  ASSERT_TRUE(state_is(zv::platform::service_state::kRunning, 40s)) << story();
  ASSERT_TRUE(eventually(
      [&] {
        return zv::testing::count_of(service_log(data_), "rendezvous: хост зарегистрирован") >= 2;
      },
      30s))
      << story();
  // The offer only once that leg is open: one that comes earlier opens a leg of its own.
  ASSERT_TRUE(eventually(
      [&] { return zv::testing::count_of(service_log(data_), kLegOpened) > legs_before; }, 10s))
      << story();
  ASSERT_TRUE(server.command("punch peer-ip=198.51.100.7"));
  const auto again = next_line_of(server, "offer ", 10s);
  ASSERT_TRUE(again) << story();
  zv::testing::ProbeChild viewer(kE2eViewer, {"--relay-offer", *again, "--seconds", "2"},
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin},
                                 star->exec_prefix(viewer_leaf));
  const auto run = viewer.finish(60s);
  EXPECT_EQ(run.exit, 0) << run.output() << story();
  EXPECT_TRUE(logged("relay: BIND по плечу QUIC, открытому заранее", 10s)) << story();
}

// With no rendezvous setting at all the service takes the built-in servers, and its status
// reports rendezvous on with that server; a build that names none keeps the rendezvous off and
// reports no server, and registers nowhere.
TEST_F(ServiceRendezvous, WithoutASettingTheServiceTakesTheBuiltInServers) {
  ASSERT_NO_FATAL_FAILURE(console_desktop());
  builtin_rendezvous_ = true;
  ASSERT_NO_FATAL_FAILURE(serve());
  if (::zv::rendezvous::kHasBuiltinServer) {
    const auto status = status_until(
        pipe(), [](const std::string& s) { return has(s, R"("rendezvous":{"enabled":true)"); });
    static const std::regex server(R"("rendezvous":\{"enabled":true,"server":"[^"]+:7301)");
    EXPECT_TRUE(std::regex_search(status, server)) << status << story();
    EXPECT_TRUE(logged("rendezvous включён", 10s)) << story();
    return;
  }
  const auto status = status_until(
      pipe(), [](const std::string& s) { return has(s, R"("rendezvous":{"enabled":false)"); });
  EXPECT_TRUE(has(status, R"("rendezvous":{"enabled":false,"server":null,"state":"off")"))
      << status << story();
  EXPECT_FALSE(logged("rendezvous включён", 2s)) << story();
}

}  // namespace
}  // namespace zv::e2e
