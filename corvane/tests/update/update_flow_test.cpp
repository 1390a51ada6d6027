// One update check, the announcement and the install flow against zv-https-test-server, with
// releases signed by minisign under a test key and the stand-in installer as the release.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "corvane/update/update_flow.hpp"
#include "served_fixture.hpp"
#include "zv/update/platform.hpp"

namespace corvane::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zv::update::testing::LogLines;
using zv::update::testing::ServedUpdates;

// The application as the updater sees it: the [update] section, the sessions, and what was
// sent, announced, ended and closed, in order.
struct FakeApp {
  std::mutex mu;
  std::condition_variable cv;
  settings::UpdateSection section;
  bool viewer = false;
  bool host = false;
  std::vector<UpdateView> sent;
  std::vector<std::string> announced;
  std::vector<std::string> actions;  // "end viewer" / "exit"
  std::function<void(const UpdateView&)> on_sent;

  // Waits for `done` (under the lock) at most 30 s.
  template <typename P>
  bool wait(P done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return done(); });
  }
  std::vector<UpdateView> views() {
    std::lock_guard lock(mu);
    return sent;
  }
};

class UpdateFlow : public ServedUpdates {
 protected:
  void SetUp() override {
    ServedUpdates::SetUp();
    if (IsSkipped()) return;
    app_.section.endpoints = {"  " + https("/updates/") + "  "};
    app_.section.salt = 7;
    host_ = make_host();
    state_ = std::make_shared<UpdateState>(true, "0.4.33");
  }
  void TearDown() override {
    if (state_) state_->join_threads();
  }

  std::shared_ptr<const UpdateHost> make_host(std::string version = "0.4.33") {
    auto h = std::make_shared<UpdateHost>();
    h->build.version = std::move(version);
    h->build.release_key = signer_->minisign().public_text();
    h->build.ca_file = server_->ca_file();
    h->build.updates_folder = dir_ / "data" / "corvane" / "updates";
    h->build.installer_wait = 2s;
    h->settings = [this] {
      std::lock_guard lock(app_.mu);
      return app_.section;
    };
    h->salt = [this] { return app_.section.salt; };
    h->emit_status = [this](const UpdateView& v) {
      std::function<void(const UpdateView&)> hook;
      {
        std::lock_guard lock(app_.mu);
        app_.sent.push_back(v);
        hook = app_.on_sent;
      }
      app_.cv.notify_all();
      if (hook) hook(v);
    };
    h->viewer_running = [this] {
      std::lock_guard lock(app_.mu);
      return app_.viewer;
    };
    h->host_in_use = [this] {
      std::lock_guard lock(app_.mu);
      return app_.host;
    };
    h->end_viewer_session = [this] {
      std::lock_guard lock(app_.mu);
      // The installer has not started yet.
      EXPECT_FALSE(fs::exists(record_.string() + ".start"));
      app_.actions.push_back("end viewer");
      app_.viewer = false;
    };
    h->exit_application = [this] {
      {
        std::lock_guard lock(app_.mu);
        app_.actions.push_back("exit");
      }
      app_.cv.notify_all();
    };
    h->announce = [this](const std::string& version) {
      std::lock_guard lock(app_.mu);
      app_.announced.push_back(version);
      app_.section.notified = version;
    };
    return h;
  }

  // Publishes the stand-in installer as release 0.4.<patch> (exiting with `code` after
  // `delay_ms`, recording its start beside record_) and its manifest at the endpoint.
  std::string publish_release(int patch, int code = 0, int delay_ms = 3000,
                              std::size_t padding = 0) {
    const std::string version = "0.4." + std::to_string(patch);
    const std::string name = "corvane-" + version + ".run";
    std::string bytes = zv::testing::read_file(ZV_STUB_INSTALLER);
    bytes += std::string(padding, '\0');
    bytes += "\nZV-STUB code=" + std::to_string(code) + " delay_ms=" + std::to_string(delay_ms) +
             " record=" + record_.string() + " tag=" + version + "\n";
    zv::testing::write_file(server_->files() / name, bytes);
    auto members =
        zv::update::testing::manifest_members(*signer_, version, name, bytes, https("/" + name));
    members["notes"] = "Notes of " + version;
    // The server serves a path by its last segment: this is ".../updates/stable/<platform>.json".
    zv::testing::write_file(server_->files() / (std::string(zv::update::kPlatform) + ".json"),
                            members.dump());
    return "/" + name;
  }

  // Forgets what was sent, so a wait sees only what comes next.
  void clear_sent() {
    std::lock_guard lock(app_.mu);
    app_.sent.clear();
  }
  bool back_to_offer() {
    return !app_.sent.empty() && app_.sent.back().phase == UpdatePhase::available;
  }

  bool exited() {
    return std::find(app_.actions.begin(), app_.actions.end(), "exit") != app_.actions.end();
  }

  FakeApp app_;
  std::shared_ptr<const UpdateHost> host_;
  std::shared_ptr<UpdateState> state_;
  fs::path record_ = dir_ / "installer-record";
};

TEST_F(UpdateFlow, CheckOffersAnnouncesOnceAndInstalls) {
  // 2 MiB of padding: enough chunks for the progress events to be throttled.
  const std::string installer = publish_release(34, 0, 3000, 2 << 20);
  check_for_update(state_, host_);
  auto views = app_.views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].phase, UpdatePhase::checking);
  ASSERT_EQ(views[1].phase, UpdatePhase::available)
      << i18n::message_to_string(views[1].error.value_or(i18n::UiMessage::text("")));
  EXPECT_EQ(views[1].latest, "0.4.34");
  EXPECT_EQ(views[1].notes, "Notes of 0.4.34");
  EXPECT_EQ(app_.announced, std::vector<std::string>{"0.4.34"});
  const auto manifest_requests = requests_to("/updates/stable/linux-x86_64.json");
  ASSERT_EQ(manifest_requests.size(), 1u);
  EXPECT_EQ(manifest_requests[0]["user_agent"], "Corvane/0.4.33 (linux-x86_64)");

  // Found again: not announced again.
  check_for_update(state_, host_);
  EXPECT_EQ(app_.announced.size(), 1u);

  const auto confirm = prepare_update_install(*state_, *host_);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(*confirm, (Confirm{"0.4.34", false, false}));
  const auto begun = begin_update_install(state_, host_, *confirm);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->phase, UpdatePhase::downloading);
  ASSERT_TRUE(app_.wait([&] { return exited(); }));

  views = app_.views();
  const auto downloading = std::count_if(views.begin(), views.end(), [](const UpdateView& v) {
    return v.phase == UpdatePhase::downloading;
  });
  EXPECT_GT(downloading, 50);
  EXPECT_LE(downloading, 101);
  EXPECT_EQ(views.back().phase, UpdatePhase::installing);
  EXPECT_EQ(views.back().done, views.back().total);
  EXPECT_EQ(offered_version_for_panel(state_.get()), std::nullopt);  // it is being installed
  // The stand-in runs with the update's arguments and outlives the wait.
  const std::string start = zv::testing::read_file(record_.string() + ".start");
  EXPECT_NE(start.find("arg=/P\narg=/R\narg=/UPDATE\n"), std::string::npos) << start;
  EXPECT_FALSE(fs::exists(record_.string() + ".done"));
  EXPECT_EQ((fs::status(*host_->build.updates_folder).permissions() & fs::perms::all),
            fs::perms::owner_all);
}

TEST_F(UpdateFlow, SessionStartedDuringTheDownloadAsksAgainAndReusesTheFile) {
  const std::string installer = publish_release(34, 0, 3000);
  check_for_update(state_, host_);
  ASSERT_EQ(state_->snapshot().phase, UpdatePhase::available);
  {
    std::lock_guard lock(app_.mu);
    app_.viewer = true;  // began after the question was answered
  }
  clear_sent();
  ASSERT_TRUE(begin_update_install(state_, host_, {"0.4.34", false, false}));
  ASSERT_TRUE(app_.wait([&] { return back_to_offer(); }));
  const UpdateView asked = state_->snapshot();
  EXPECT_EQ(asked.ask, (Confirm{"0.4.34", true, false}));
  EXPECT_FALSE(asked.error);
  EXPECT_FALSE(fs::exists(record_.string() + ".start"));

  ASSERT_TRUE(begin_update_install(state_, host_, *asked.ask));
  ASSERT_TRUE(app_.wait([&] { return exited(); }));
  EXPECT_EQ(app_.actions, (std::vector<std::string>{"end viewer", "exit"}));
  EXPECT_EQ(requests_to(installer).size(), 1u);  // the verified file was used again
  EXPECT_TRUE(fs::exists(record_.string() + ".start"));
}

TEST_F(UpdateFlow, CancelKeepsThePartAndTheNextInstallResumes) {
  // The second attempt's installer fails at once: its exit code is the error.
  const std::string installer = publish_release(34, 2, 0, 1 << 20);
  check_for_update(state_, host_);
  std::atomic<bool> cancel_once{true};
  app_.on_sent = [&](const UpdateView& v) {
    if (v.phase == UpdatePhase::downloading && v.done > 0 && v.done < v.total &&
        cancel_once.exchange(false))
      state_->cancel_flag() = true;  // as update_cancel does
  };
  clear_sent();
  ASSERT_TRUE(begin_update_install(state_, host_, {"0.4.34", false, false}));
  ASSERT_TRUE(app_.wait([&] { return back_to_offer(); }));
  EXPECT_EQ(state_->snapshot().error, i18n::UiMessage::key("update.err.cancelled"));
  const fs::path part = *host_->build.updates_folder / "corvane-0.4.34.run.part";
  ASSERT_TRUE(fs::exists(part));
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);

  {
    std::lock_guard lock(app_.mu);
    app_.sent.clear();
  }
  clear_sent();
  ASSERT_TRUE(begin_update_install(state_, host_, {"0.4.34", false, false}));
  ASSERT_TRUE(app_.wait([&] { return back_to_offer(); }));
  const auto gets = requests_to(installer);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1]["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(state_->snapshot().error,
            i18n::UiMessage::key("update.err.launch", {{"error", "installer exited with code 2"}}));
  EXPECT_FALSE(exited());
}

TEST_F(UpdateFlow, ConfirmationQueuedForAnOlderReleaseIsAskedAgain) {
  publish_release(34);
  check_for_update(state_, host_);
  publish_release(35);
  // While the next check runs, the user confirms the release the page showed; a second check
  // asked for meanwhile sends nothing.
  std::size_t during = 0;
  app_.on_sent = [&](const UpdateView& v) {
    if (v.phase != UpdatePhase::checking) return;
    app_.on_sent = nullptr;
    during = app_.views().size();
    check_for_update(state_, host_);
    EXPECT_EQ(app_.views().size(), during);
    auto queued = begin_update_install(state_, host_, {"0.4.34", false, false});
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->phase, UpdatePhase::checking);
  };
  check_for_update(state_, host_);
  const UpdateView v = state_->snapshot();
  EXPECT_EQ(v.phase, UpdatePhase::available);
  EXPECT_EQ(v.latest, "0.4.35");
  EXPECT_EQ(v.ask, (Confirm{"0.4.35", false, false}));
  EXPECT_TRUE(requests_to("/corvane-0.4.35.run").empty());
  EXPECT_EQ(app_.announced, (std::vector<std::string>{"0.4.34", "0.4.35"}));
}

TEST_F(UpdateFlow, RunningVersionThatIsNoVersionAsksNothing) {
  publish_release(34);
  check_for_update(state_, make_host("0.4"));
  const UpdateView v = state_->snapshot();
  EXPECT_EQ(v.phase, UpdatePhase::error);
  EXPECT_EQ(v.error, i18n::UiMessage::key("update.err.version", {{"version", "0.4"}}));
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(prepare_update_install(*state_, *host_).error(),
            i18n::UiMessage::key("update.err.no_offer"));
  EXPECT_EQ(begin_update_install(state_, host_, {"0.4.34", false, false}).error(),
            i18n::UiMessage::key("update.err.no_offer"));
}

// Settings without a usable endpoint in a build that names none: no request, no "checking",
// and a check asked for by hand leaves the view as it is; an endpoint in the settings brings
// checking back.
TEST_F(UpdateFlow, WithoutAnyServerNothingIsAskedAndTheViewSaysSo) {
  publish_release(34);
  auto none = std::make_shared<UpdateHost>(*make_host());
  none->build.built_in_endpoints.clear();
  const auto endpoints = app_.section.endpoints;
  app_.section.endpoints = {"http://plain.example/updates/"};
  check_for_update(state_, none);
  UpdateView v = state_->snapshot();
  EXPECT_FALSE(v.has_server);
  EXPECT_EQ(v.phase, UpdatePhase::idle);
  EXPECT_FALSE(v.error);
  EXPECT_TRUE(server_->requests().empty());
  ASSERT_EQ(app_.views().size(), 1u);
  EXPECT_FALSE(app_.views()[0].has_server);
  EXPECT_EQ(state_->request_check_now().phase, UpdatePhase::idle);
  check_for_update(state_, none);
  EXPECT_EQ(app_.views().size(), 1u) << "an unchanged view is not sent again";

  app_.section.endpoints = endpoints;
  check_for_update(state_, none);
  v = state_->snapshot();
  EXPECT_TRUE(v.has_server);
  EXPECT_EQ(v.phase, UpdatePhase::available);
  EXPECT_FALSE(server_->requests().empty());
}

TEST(UpdateEndpoints, BuiltInOnesAreHttpsUpdateAddresses) {
  // The build setting is empty unless a deployment names its update service.
  for (const auto& e : built_in_update_endpoints()) {
    EXPECT_TRUE(e.starts_with("https://")) << e;
    EXPECT_TRUE(e.ends_with("/updates/")) << e;
  }
  EXPECT_EQ(UpdateBuild{}.built_in_endpoints, built_in_update_endpoints());
}

TEST(UpdateEndpoints, TrimmedHttpsOnlyFirstFour) {
  const UpdateBuild build;
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", {}, build.built_in_endpoints},
      {"only http", {"http://a.example/updates/"}, build.built_in_endpoints},
      {"blanks and upper case dropped",
       {" ", "HTTPS://b.example/", " https://c.example/ "},
       {"https://c.example/"}},
      {"six usable",
       {"https://1/", "https://2/", "ftp://x/", "https://3/", "https://4/", "https://5/",
        "https://6/"},
       {"https://1/", "https://2/", "https://3/", "https://4/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::UpdateSection s;
    s.endpoints = c.entries;
    EXPECT_EQ(update_endpoints(s, build), c.want);
  }
}

}  // namespace
}  // namespace corvane::update
