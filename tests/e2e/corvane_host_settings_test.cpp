// Corvane's host settings against the real hosts. Service mode: zv-host --service under
// zv-service-manager on the machine's run folder /run/zv, read and changed through the
// long-lived control client, with the changed keys waiting until the service has restarted.
// App mode: a host.toml written by an apply, the real zv-host --app-host started on it, and the
// viewer stand-in connecting to the port and frame rate the apply set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_host_rig.hpp"
#include "corvane/app_host/host_toml.hpp"
#include "corvane/control/client.hpp"
#include "corvane/host_settings/host_settings.hpp"
#include "corvane_service_fixture.hpp"
#include "e2e_viewer.hpp"
#include "zv/rendezvous/defaults.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/machine_service.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace e2e_corvane_host_settings {
namespace {

namespace fs = std::filesystem;
namespace cc = corvane::control;
namespace hs = corvane::host_settings;
namespace ctl = zv::control;
namespace ss = zv::platform::service_state;
using zv::e2e::message_json;
using namespace std::chrono_literals;
using corvane::i18n::UiMessage;
using zv::testing::ChildProcess;

class HostSettingsOfTheService : public zv::e2e::CorvaneServiceFixture {
 protected:
  hs::HostSettingsView fetch() { return run(hs::fetch_service_host_settings(*client_, pending_)); }
  // Waits for a view of the client that `want`s.
  bool view_is(const std::function<bool(const cc::View&)>& want, std::chrono::seconds limit) {
    return zv::testing::eventually([&] { return want(cc::snapshot_host_view(client_->view())); },
                                   limit);
  }
  static bool has_service(const cc::View& v) {
    return v.connected && v.status && v.status->service;
  }

  hs::PendingRestart pending_;
};

TEST_F(HostSettingsOfTheService, ReadFromTheServiceAndChangedUntilItRestarts) {
  ASSERT_TRUE(machine_.start_manager(
      ZV_SERVICE_MANAGER_BIN, {"ZV_AUTH_PIN=" + std::string(kE2ePin), "ZV_NAT_PORT_MAPPING=false"}))
      << machine_.story();
  ASSERT_TRUE(machine_.install(ZV_HOST_BIN, zv::testing::free_udp_port())) << machine_.story();
  client_ = cc::spawn_control_client(rt_->context().get_executor(), cc::control_pipe_opener(),
                                     {.on_view = {}, .on_event = {}}, {});

  // Installed but stopped: the blank view with the client's own text.
  const auto down = fetch();
  EXPECT_FALSE(down.loaded);
  EXPECT_TRUE(down.values.empty());
  EXPECT_EQ(down.live_keys, std::vector<std::string>{"video.fps"});
  EXPECT_EQ(down.read_only, std::vector<std::string>{"log.dir"});
  ASSERT_TRUE(down.message);
  EXPECT_EQ(message_json(*down.message),
            message_json(UiMessage::key(
                "host.settings.service_unavailable",
                {{"detail", corvane::i18n::message_to_string(UiMessage::key("ctl.no_answer"))}})));

  const auto started = machine_.manager().start("ZV-Host");
  ASSERT_TRUE(started) << started.error().message() << machine_.story();
  ASSERT_TRUE(machine_.state_is(ss::kRunning, 40s)) << machine_.story();
  ASSERT_TRUE(view_is(has_service, 40s)) << machine_.story();
  EXPECT_EQ(hs::running_host_modes(machine_.manager(), corvane::app_host::AppHostState::off),
            std::vector<ctl::HostMode>{ctl::HostMode::Service});

  // The view is the service's Config reply.
  const auto config = run(cc::query_service(*client_));
  ASSERT_TRUE(config) << message_json(config.error());
  const auto* c = std::get_if<ctl::Config>(&*config);
  ASSERT_TRUE(c) << ctl::reply_text(*config);
  const auto up = fetch();
  EXPECT_TRUE(up.loaded);
  EXPECT_EQ(up.mode, ctl::HostMode::Service);
  EXPECT_EQ(up.values, c->values);
  EXPECT_EQ(up.live_keys, c->live_keys);
  EXPECT_EQ(up.overridden, c->overridden);
  EXPECT_EQ(up.pin_set, c->pin_set);
  EXPECT_TRUE(up.restart_required.empty());
  EXPECT_FALSE(up.message);

  // A codec change needs the service's restart.
  const std::string codec = c->values.at("video.codec") == "hevc" ? "h264" : "hevc";
  hs::HostConfigEdit edit{.version = 1, .set = {{"video.codec", codec}}, .unset = {}};
  const auto applied = run(hs::apply_service_edit(*client_, c->revision, edit, pending_));
  ASSERT_TRUE(applied) << machine_.story();
  EXPECT_EQ(message_json(*applied), R"({"key":"host.settings.applied"})");
  const auto waiting = fetch();
  EXPECT_EQ(waiting.values.at("video.codec"), codec);
  EXPECT_EQ(waiting.restart_required, std::vector<std::string>{"video.codec"});
  EXPECT_EQ(fetch().restart_required, std::vector<std::string>{"video.codec"}) << "kept";

  // The same revision again is a conflict: the service moved on.
  const auto stale = run(hs::apply_service_edit(
      *client_, c->revision,
      hs::HostConfigEdit{.version = 1, .set = {{"video.fps", 24u}}, .unset = {}}, pending_));
  ASSERT_TRUE(stale);
  EXPECT_EQ(message_json(*stale), R"({"key":"host.settings.conflict.not_applied"})");

  // The service restarted (its start time, in seconds, is another): nothing waits any more.
  const auto first_start = hs::service_start_stamp(cc::snapshot_host_view(client_->view()));
  ASSERT_TRUE(first_start);
  ASSERT_TRUE(zv::testing::eventually(
      [&] { return static_cast<std::uint64_t>(std::time(nullptr)) > *first_start; }, 3s));
  ASSERT_TRUE(machine_.manager().stop("ZV-Host"));
  ASSERT_TRUE(
      zv::testing::eventually([&] { return machine_.manager().start("ZV-Host").has_value(); }, 30s))
      << machine_.story();
  ASSERT_TRUE(view_is(
      [&](const cc::View& v) {
        return has_service(v) && v.status->service->started_unix != *first_start;
      },
      40s))
      << machine_.story();
  const auto restarted = fetch();
  EXPECT_TRUE(restarted.loaded);
  EXPECT_EQ(restarted.values.at("video.codec"), codec);
  EXPECT_TRUE(restarted.restart_required.empty());
}

// ---- app mode ----

class HostSettingsOfTheAppHost : public e2e_app_host::AppHostOnDesktop {};

TEST_F(HostSettingsOfTheAppHost, AnApplyWritesHostTomlThatTheRealHostRunsOn) {
  const fs::path path = dir_.path() / "app" / "zv" / "host.toml";
  const auto shown = hs::load_app_host_settings(path, std::nullopt);
  ASSERT_TRUE(shown) << message_json(shown.error());
  EXPECT_EQ(shown->values.at("host.listen"), "0.0.0.0:47990");
  EXPECT_FALSE(fs::exists(path)) << "a view creates no file";

  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  corvane::settings::SettingsPatch form{{"host.listen", ctl::Json(ctl::WipedString(listen))},
                                        {"video.fps", ctl::Json(std::uint64_t{30})},
                                        {"rendezvous.enabled", ctl::Json(false)},
                                        {"nat.port_mapping", ctl::Json(false)}};
  auto built = hs::build_host_config_edit(form, &shown->values);
  ASSERT_TRUE(std::holds_alternative<hs::HostConfigEdit>(built));
  const auto changed =
      hs::apply_app_host_edit(path, std::get<hs::HostConfigEdit>(built), std::nullopt,
                              corvane::app_host::secret_file_writer());
  ASSERT_TRUE(changed) << message_json(changed.error());
  // The rendezvous is off already in a build that names no server of its own.
  std::vector<std::string> want{"host.listen", "video.fps", "nat.port_mapping"};
  if (zv::rendezvous::kHasBuiltinServer) want.insert(want.begin(), "rendezvous.enabled");
  EXPECT_EQ(*changed, want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = zv::testing::read_file(path);
  EXPECT_TRUE(text.starts_with(corvane::app_host::write_app_host_toml(std::nullopt).substr(0, 20)))
      << text;
  // The host starts only with a PIN record, which the PIN page sets beside the settings.
  ASSERT_TRUE(corvane::app_host::set_app_host_pin(path, kE2ePin, std::nullopt));

  // The host's environment holds no setting of its own: the file alone sets port and rate.
  ChildProcess::Options opt;
  opt.pipes = true;
  opt.quiet = false;
  for (const auto& e : env())
    if (!e.starts_with("ZV_VIDEO_FPS=") && !e.starts_with("ZV_NAT_PORT_MAPPING=") &&
        !e.starts_with("ZV_RENDEZVOUS_ENABLED="))
      opt.env.push_back(e);
  opt.env.push_back("DISPLAY=" + x_->display());
  auto host = ChildProcess::spawn(
      {"env", "-u", "ZV_VIDEO_FPS", "-u", "ZV_NAT_PORT_MAPPING", "-u", "ZV_RENDEZVOUS_ENABLED",
       ZV_HOST_BIN, "--app-host", "--config", path.string()},
      opt);
  ASSERT_TRUE(host);
  const auto hello = host->read_line(60s);
  ASSERT_TRUE(hello && hello->starts_with(R"(ZVCTL {"type":"HelloAck")")) << logs();
  const auto fingerprint = e2e_app_host::status_fingerprint(*host);
  ASSERT_TRUE(fingerprint) << logs();
  host->keep_reading();

  const fs::path home = dir_.path() / "viewer";
  fs::create_directories(home);
  ChildProcess::Options vopt;
  vopt.pipes = true;
  vopt.quiet = false;
  vopt.env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
              "XDG_DATA_HOME=" + (home / ".local" / "share").string(), "DISPLAY=" + x_->display(),
              "ZV_CLIENT_PIN=" + std::string(kE2ePin)};
  auto viewer = ChildProcess::spawn(
      {ZV_CLIENT_BIN, "--connect", listen, "--fingerprint", *fingerprint, "--non-interactive"},
      vopt);
  ASSERT_TRUE(viewer);
  std::optional<std::string> session;
  std::string seen;
  for (int i = 0; i < 200 && !session; ++i) {
    const auto l = viewer->read_line(30s);
    if (!l) break;
    seen += *l + "\n";
    if (l->starts_with("SESSION ")) session = *l;
  }
  ASSERT_TRUE(session) << seen << logs();
  EXPECT_NE(session->find(" fps=30 "), std::string::npos) << *session;
  viewer->close_input();
  EXPECT_EQ(viewer->wait(30s), 0);
  host->close_input();
  EXPECT_EQ(host->wait(30s), 0) << logs();
}

}  // namespace
}  // namespace e2e_corvane_host_settings
