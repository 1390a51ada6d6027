// Sessions against a real host on Xvfb, with the stand-in as the viewer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "../../zv-rendezvous/tests/test_server.hpp"
#include "app_host_rig.hpp"
#include "corvane/session/ending.hpp"
#include "host_rig.hpp"
#include "zv/testing/service_table.hpp"

namespace corvane::session::testing {
namespace {

TEST_F(HostSessionTest, WithItsPinTheHostLetsTheViewerIn) {
  const auto first = launch(to_host());
  ASSERT_TRUE(first) << i18n::message_to_string(first.error());
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
  const auto states = log_.states();
  EXPECT_EQ(states.front(), "connecting");
  EXPECT_NE(std::find(states.begin(), states.end(), "direct"), states.end());
  EXPECT_TRUE(log_.statuses().back().connected_ms);
  EXPECT_TRUE(recorded("pin present"));
  const std::string logged = zv::testing::read_file(*first->log);
  EXPECT_NE(logged.find(" CONTRACT=2\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" STATUS=connected\n"), std::string::npos) << logged;
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
}

TEST_F(HostSessionTest, AViewerThatStopsReadingFailsAWriteInTime) {
  // Set before the launch, because a child process gets its environment when it starts.
  env_.set("ZV_TEST_CLIENT_STOP_READING", "1");
  ASSERT_TRUE(launch(to_host()));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
  // The lock is held through the whole loop, so the time measured below is also the time others
  // would wait for the session.
  auto rec = session_->lock();
  ASSERT_TRUE(rec->viewer);
  const auto start = std::chrono::steady_clock::now();
  bool written = true;
  // Twenty lines of 16384 bytes are 327680 in all, far more than the 64 KiB a Linux pipe holds by
  // default. The first writes may succeed, a later one has to wait for a reader that never comes,
  // and the loop stops at the first failure.
  for (int i = 0; i < 20 && written; ++i)
    written = write_viewer_line(*rec->viewer, std::string(16384, 'x'));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(written);
  // The limit covers the whole loop: the quick writes that fit and the one that ran out of time.
  EXPECT_LT(took, 2500ms) << "the session lock is held at most one line's time";
  EXPECT_TRUE(rec->viewer->input_broken);
}

TEST_F(HostSessionTest, ASessionFromConnectToDisconnect) {
  const fs::path file = dir_ / "send" / "report.txt";
  fs::create_directories(file.parent_path());
  zv::testing::write_file(file, std::string(200000, 'r'));
  // The path goes through a JSON array so that quotes or backslashes in it are escaped, and the
  // script keeps one command to a line.
  zv::testing::write_file(dir_ / "script.txt",
                          "send_files " + nlohmann::json::array({file.string()}).dump() + "\n");
  env_.set("ZV_TEST_CLIENT_SCRIPT", (dir_ / "script.txt").string());
  ASSERT_TRUE(launch(to_host()));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
  const auto states = log_.states();
  EXPECT_EQ(states.front(), "connecting");
  EXPECT_NE(std::find(states.begin(), states.end(), "direct"), states.end());
  EXPECT_TRUE(log_.statuses().back().connected_ms);
  // The file job's progress and the telemetry come as events of their own.
  EXPECT_TRUE(zv::testing::eventually([&] { return !log_.files().empty(); }, 20s));
  // Both counts are taken before the wait for telemetry, so the loop below judges the statuses
  // that came while telemetry was flowing.
  const std::size_t statuses = log_.statuses().size();
  const std::size_t telemetry = log_.telemetry().size();
  EXPECT_TRUE(zv::testing::eventually([&] { return log_.telemetry().size() >= telemetry + 2; }, 5s))
      << "one each second";
  const auto after = log_.statuses();
  // At least the connecting and connected statuses came earlier, so i - 1 is a valid index from
  // the first step. Each new status is compared with the one just before it, across the point
  // where the count was taken.
  for (std::size_t i = statuses; i < after.size(); ++i)
    EXPECT_FALSE(same_but_live_members(after[i], after[i - 1]))
        << "a status event only for a real change";

  EXPECT_TRUE(send_quit(*session_, log_.sink()));
  // The repeated quit also reports success, but the record below has a single quit line: the
  // second call writes nothing to the viewer.
  EXPECT_TRUE(send_quit(*session_, log_.sink()));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed, 20s));
  const auto all = log_.statuses();
  // Closing must come directly before closed, with no other status between them.
  EXPECT_EQ(all[all.size() - 2].state, ViewerSessionState::closing);
  const auto closed = all.back();
  EXPECT_EQ(closed.exit, ExitKind::clean);
  // The user's quit and a viewer that leaves by itself both end as clean, and this flag tells them
  // apart. The next test expects it to be false for a viewer that quit from its script.
  EXPECT_TRUE(closed.user);
  EXPECT_EQ(closed.text, "Отключено");
  EXPECT_EQ(closed.message_key, "session.exit.user.title");
  const auto r = record();
  EXPECT_EQ(std::count(r.begin(), r.end(), "stdin quit"), 1) << "one quit for two disconnects";
}

TEST_F(HostSessionTest, HowTheViewerEndedBecomesTheExit) {
  struct Case {
    const char* what;
    // A function, so that the request is built when its case runs.
    std::function<ConnectRequest()> request;
    std::vector<std::string> env;
    ExitKind kind;
    std::optional<int> code;
    std::string_view message_key;
  };
  const std::vector<Case> cases = {
      {"the viewer left by itself",
       [&] { return to_host(); },
       {"ZV_TEST_CLIENT_SCRIPT=" + (dir_ / "quit.txt").string()},
       ExitKind::clean,
       0,
       "session.exit.user.title"},
      {"a host to confirm",
       [&] { return to(host_->child.listen(), kE2ePin); },
       {},
       ExitKind::fingerprint,
       10,
       "session.msg.needs_confirmation"},
      {"a wrong PIN",
       [&] { return to_host("000000"); },
       {},
       ExitKind::bad_pin,
       11,
       "session.exit.bad_pin.title"},
      {"another key",
       [&] { return to(host_->child.listen(), kE2ePin, other_key()); },
       {},
       ExitKind::fingerprint_changed,
       14,
       "session.msg.fingerprint_changed"},
      {"an old viewer",
       [&] { return to_host(); },
       {"ZV_TEST_CLIENT_OLD=1"},
       ExitKind::other,
       2,
       "session.msg.client_outdated"},
  };
  // Written ahead of the loop, since the cases hold only the path of this script.
  zv::testing::write_file(dir_ / "quit.txt", "wait 300\nquit\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one pass of the loop, so a variable such as ZV_TEST_CLIENT_OLD is not meant for
    // the cases after it.
    ScopedEnv more;
    // Split at the first equals sign, so a value may contain more of them: ZV_TEST_CLIENT_OLD=1
    // becomes the name and 1.
    for (const auto& e : c.env) more.set(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    // The first case connects and gets the host's key recorded. If it stayed, the host to confirm
    // would already be known and the key to trust would not be asked about.
    fs::remove(dir_ / "config" / "zv" / "known_hosts.toml");  // what an earlier case recorded
    const std::size_t before = log_.statuses().size();
    ASSERT_TRUE(launch(c.request()));
    ASSERT_TRUE(log_.wait(
        [&](const auto& all) {
          // A launch publishes connecting and later closed, so at least two new statuses are
          // needed. With 5 counted before, the wait ends at 7 or more, and only when the last one
          // is closed.
          return all.size() > before + 1 && all.back().state == ViewerSessionState::closed;
        },
        60s))
        << "states: " << ::testing::PrintToString(log_.states()) << "\nrecord:\n"
        << ::testing::PrintToString(record());
    const auto closed = log_.statuses().back();
    EXPECT_EQ(closed.exit, c.kind);
    EXPECT_EQ(closed.exit_code, c.code);
    EXPECT_FALSE(closed.user);
    EXPECT_EQ(closed.message_key, c.message_key) << closed.text;
    if (c.kind == ExitKind::fingerprint) {
      EXPECT_EQ(closed.trust, host_->child.fingerprint()) << "the host's key waits for trust";
      // The request is kept in the session until the question of trust is answered.
      EXPECT_TRUE(session_->lock()->pending_trust);
    }
    if (c.kind == ExitKind::fingerprint_changed) {
      ASSERT_TRUE(closed.fingerprint_changed);
      // Expected is the key the request named, and observed is the one the host presented.
      EXPECT_EQ(closed.fingerprint_changed->expected, other_key());
      EXPECT_EQ(closed.fingerprint_changed->observed, host_->child.fingerprint());
    }
  }
}

TEST_F(HostSessionTest, TooManyWrongPinsTellHowLongToWait) {
  std::optional<SessionStatus> last;
  // The number of attempts the host allows is not fixed here: the loop ends at the first exit that
  // is not a wrong PIN, and eight tries must be enough to reach it.
  for (int i = 0; i < 8; ++i) {
    const std::size_t before = log_.statuses().size();
    ASSERT_TRUE(launch(to_host("000000")));
    ASSERT_TRUE(log_.wait(
        [&](const auto& all) {
          return all.size() > before + 1 && all.back().state == ViewerSessionState::closed;
        },
        60s));
    last = log_.statuses().back();
    if (last->exit != ExitKind::bad_pin) break;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->exit, ExitKind::rate_limited);
  EXPECT_EQ(last->exit_code, 16);
  EXPECT_EQ(last->message_key, "session.msg.rate_limited_wait");
  ASSERT_EQ(last->message_args.size(), 1u);
  EXPECT_EQ(last->message_args[0].first, "retry_after_s");
  // The seconds left depend on timing, so only their form is checked.
  EXPECT_TRUE(std::regex_match(last->message_args[0].second, std::regex("[0-9]+")));
}

TEST_F(HostSessionTest, AJournalThatChangedBeforeTheLaunchAsksAgain) {
  // The journal holds another key for the host; the form names the host's real one (the
  // question was answered with an older journal in mind).
  const fs::path journal = dir_ / "config" / "zv" / "known_hosts.toml";
  fs::create_directories(journal.parent_path());
  zv::testing::write_file(journal,
                          "[hosts]\n\"" + host_->child.listen() + "\" = \"" + other_key() + "\"\n");
  // Launched directly, so nothing compares the journal with the request beforehand. It is the
  // viewer that meets the other key.
  ASSERT_TRUE(launch(to_host()));
  ASSERT_TRUE(log_.wait(
      [](const auto& all) { return all.size() > 1 && all.back().replace.has_value(); }, 60s));
  const auto asked = log_.statuses().back();
  // The session returns to idle, not closed, because the attempt became a question that can still
  // be answered.
  EXPECT_EQ(asked.state, ViewerSessionState::idle);
  EXPECT_FALSE(asked.exit) << "no exit: the question instead";
  EXPECT_EQ(asked.replace->expected, other_key());
  EXPECT_EQ(asked.replace->observed, host_->child.fingerprint());
  EXPECT_FALSE(asked.replace->from_favorite);
  EXPECT_FALSE(asked.replace->new_host);
  auto rec = session_->lock();
  ASSERT_TRUE(rec->pending_replace);
  EXPECT_EQ(rec->pending_replace->target.pin.view(), kE2ePin) << "the held request keeps its PIN";
  // The viewer that raised the question is gone. Accepting it takes a new launch, for which the
  // held request is kept.
  EXPECT_FALSE(rec->viewer);
}

// A host found by its ID through the test rendezvous server, and one that is not there.
TEST(SessionById, AnUnknownIdAndAServerThatDoesNotAnswer) {
  // SessionTest serves here as a plain object inside the test. It needs a TestBody to be created
  // at all, and its SetUp and TearDown have to be called by hand.
  struct Rig : SessionTest {
    void TestBody() override {}
  } rig;
  rig.SetUp();
  // No host registers with this server, so it answers, but has nobody to offer for the ID.
  zv::rendezvous::TestServer server({});
  ASSERT_FALSE(server.address().empty());
  const auto by_id = [](std::string server_address, std::string id) {
    ConnectRequest r;
    r.mode = ConnectMode::id;
    r.server = std::move(server_address);
    r.id = std::move(id);
    return r;
  };
  ASSERT_TRUE(rig.launch(by_id(server.address(), "100 000 001")));
  ASSERT_TRUE(rig.log_.wait_state(ViewerSessionState::closed, 30s));
  auto closed = rig.log_.statuses().back();
  EXPECT_EQ(closed.exit, ExitKind::host_offline);
  EXPECT_EQ(closed.exit_code, 12);
  // The ID was given as 100 000 001, and the key has it without the blanks.
  EXPECT_EQ(closed.key, "id:100000001");
  EXPECT_EQ(closed.mode, ConnectMode::id);

  const std::size_t before = rig.log_.statuses().size();
  // Nothing listens on this port, so no answer comes at all. That must end as server_unreachable
  // with 15, apart from the 12 of a server that knows no such host.
  ASSERT_TRUE(
      rig.launch(by_id("127.0.0.1:" + std::to_string(zv::testing::free_udp_port()), "100000001")));
  ASSERT_TRUE(rig.log_.wait(
      [&](const auto& all) {
        return all.size() > before + 1 && all.back().state == ViewerSessionState::closed;
      },
      30s));
  closed = rig.log_.statuses().back();
  EXPECT_EQ(closed.exit, ExitKind::server_unreachable);
  EXPECT_EQ(closed.exit_code, 15);
  rig.TearDown();
}

// The host's user ends the session: the app-mode host, driven through its control lines.
class SessionWithAppHost : public e2e_app_host::AppHost {};

TEST_F(SessionWithAppHost, TheHostsUserDisconnects) {
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  auto x = zv::testing::Xvfb::start({.width = 320, .height = 240});
  ASSERT_TRUE(x);
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  opt.quiet = false;
  opt.env = env();
  opt.env.push_back("DISPLAY=" + x->display());
  auto app = zv::testing::ChildProcess::spawn(
      {ZV_HOST_BIN, "--app-host", "--config", config_.string()}, opt);
  ASSERT_TRUE(app);
  // Lines that do not match are read and dropped, so the calls must follow the order in which the
  // host prints. An empty string means that the time ran out. One read may wait 500 ms, so the
  // limit can be passed by about that much.
  const auto until = [&](const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto l = app->read_line(500ms);
      if (l && l->starts_with(prefix)) return *l;
    }
    return std::string();
  };
  // The host's greeting is awaited before the first command is written.
  ASSERT_FALSE(until("ZVCTL {\"type\":\"HelloAck\"", 60s).empty());
  ASSERT_TRUE(app->write_line(R"(ZVCTL {"type":"GetStatus","id":1})"));
  const std::string status = until(R"(ZVCTL {"type":"Status","id":1,)", 20s);
  std::smatch m;
  // The match refers into the searched string, so the string is a named variable that outlives it.
  // The key is copied into fp before m is used again below.
  ASSERT_TRUE(std::regex_search(status, m, std::regex("\"fingerprint\":\"([^\"]+)\""))) << status;
  const std::string fp = m[1];

  struct Rig : SessionTest {
    void TestBody() override {}
  } rig;
  rig.SetUp();
  ASSERT_TRUE(rig.launch(SessionTest::to("127.0.0.1:" + std::to_string(port_), kE2ePin, fp)));
  const std::string connected = until(R"(ZVCTL {"type":"ClientConnected")", 30s);
  // The host numbers its sessions itself, and the disconnect command has to carry the number it
  // announced here.
  ASSERT_TRUE(std::regex_search(connected, m, std::regex("\"session\":([0-9]+)"))) << connected;
  ASSERT_TRUE(rig.log_.wait_state(ViewerSessionState::connected, 30s));
  ASSERT_TRUE(
      app->write_line(R"(ZVCTL {"type":"DisconnectClient","id":2,"session":)" + m[1].str() + "}"));
  ASSERT_TRUE(rig.log_.wait_state(ViewerSessionState::closed, 30s));
  const auto closed = rig.log_.statuses().back();
  // The host's decision has an exit kind and code of its own, so it is not taken for a clean end.
  EXPECT_EQ(closed.exit, ExitKind::host_disconnected);
  EXPECT_EQ(closed.exit_code, 13);
  EXPECT_EQ(closed.message_key, "session.exit.host_disconnected.title");
  rig.TearDown();
  (void)app->write_line(R"(ZVCTL {"type":"Quit","id":3})");
  (void)app->wait(30s);
}

}  // namespace
}  // namespace corvane::session::testing
