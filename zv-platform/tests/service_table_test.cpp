/*
 * Tests service management from both ends. The fixture tests run a real supervisor over a table
 * folder, drive it through the ServiceManager client, and compare three views: the client's query,
 * the log the fake service writes and the supervisor's own output. Those tests need root and must
 * call start_manager() before they use mgr_. The remaining tests do without the supervisor: they
 * start the fake service by hand or with a notify socket as systemd would, or check the unit
 * texts, the encoded entries and records and the choice of run folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "zv/platform/child_process.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/service_table.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = ServiceMgrError::Kind;

using zv::testing::count_of;
using zv::testing::eventually;
using zv::testing::read_or_empty;

// A folder under /run (root-owned, 0755 all the way up, unlike /tmp) with a service table, a
// run folder and a running supervisor.
// A table with a running supervisor, for a service that writes its controls to a log.
class ServiceTable : public ::testing::Test {
 protected:
  // An empty root() means the folder could not be set up for this user. GTEST_SKIP returns from
  // here and keeps the test body from running, so the paths below are never used unset.
  void SetUp() override {
    if (table_root_.root().empty())
      GTEST_SKIP() << "the service table is root's: run the tests as root";
    root_ = table_root_.root();
    table_ = table_root_.table();
    run_ = table_root_.run();
    service_log_ = root_ / "service.log";
  }

  // The client is made after the supervisor is up. A test may stop the supervisor and call this
  // again over the same table; mgr_ is then replaced by a new client.
  void start_manager(fs::path table = {}) {
    ASSERT_TRUE(table_root_.start_manager(ZV_SERVICE_MANAGER_BIN, {}, std::move(table)))
        << manager_text();
    mgr_ = file_service_manager(run_);
  }
  void stop_manager() { table_root_.stop_manager(); }
  std::string manager_text() const { return table_root_.manager_text(); }
  std::string service_text() const { return read_or_empty(service_log_); }

  // The extra words follow the log path on the fake service's command line and choose how it
  // behaves, for example "linger" or "fail". The delays of 1 and 2 seconds are what
  // AFailingServiceRestartsAfterItsDelays measures, so the two must change together.
  ServiceEntry entry(std::vector<std::string> extra = {}) const {
    ServiceEntry e{.name = "ZV-Test",
                   .display_name = "Test",
                   .argv = {ZV_FAKE_SERVICE_BIN, "serve", service_log_.string()}};
    e.argv.insert(e.argv.end(), extra.begin(), extra.end());
    e.recovery.restart_delays_s = {1, 2};
    return e;
  }
  // A query that fails reads as 0, so becomes() keeps polling through it until its limit instead
  // of ending the test.
  std::uint32_t state() const {
    auto q = mgr_->query("ZV-Test");
    return q ? q->state : 0;
  }
  bool becomes(std::uint32_t s, std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return state() == s; }, limit);
  }

  // Members are destroyed in reverse order, so the client in mgr_ goes before table_root_, which
  // runs the supervisor it talks to.
  zv::testing::ServiceTableRoot table_root_;
  fs::path root_, table_, run_, service_log_;
  std::unique_ptr<ServiceManager> mgr_;
};

TEST_F(ServiceTable, AServiceStartsTakesItsControlsAndStops) {
  start_manager();
  ASSERT_TRUE(mgr_->create(entry()));
  EXPECT_TRUE(fs::exists(table_ / "ZV-Test.json"));
  // Creating an entry only records it: the service shows as stopped until a start is asked for.
  auto q = mgr_->query("ZV-Test");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->state, service_state::kStopped);

  ASSERT_TRUE(mgr_->start("ZV-Test"));
  ASSERT_TRUE(becomes(service_state::kRunning));
  q = mgr_->query("ZV-Test");
  EXPECT_EQ(q->controls_accepted, 0x181u);
  EXPECT_NE(q->pid, 0u);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(q->pid)), static_cast<pid_t>(q->pid))
      << "the service leads its own process group";
  EXPECT_EQ(mgr_->start("ZV-Test").error().kind, K::AlreadyRunning);

  struct Case {
    ServiceControl control;
    std::uint32_t answer;
    std::string line;
  };
  // Each line is the control's code, event type and session as the service logged them, so code 14
  // with event 5 and session 2 gives "control 14 5 2". The pause row shows that a service's own
  // refusal, 120, arrives as an answer and not as an error of the call.
  const Case cases[] = {
      {{.code = service_control::kInterrogate}, 0, "control 4 0 0"},
      {{.code = service_control::kSessionChange, .event_type = 5, .session_id = 2},
       0,
       "control 14 5 2"},
      {{.code = service_control::kPause}, 120, "control 2 0 0"},
  };
  for (const auto& c : cases) {
    auto answer = mgr_->control("ZV-Test", c.control);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, c.answer) << c.line;
    // The log is read once, without polling, so this relies on the service writing its line before
    // it answers the control.
    EXPECT_NE(service_text().find(c.line), std::string::npos) << c.line;
  }

  // The 0 is the service's answer to the stop control; reaching the stopped state is a later event
  // and is waited for separately.
  auto stopped = mgr_->stop("ZV-Test");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, 0u);
  ASSERT_TRUE(becomes(service_state::kStopped));
  q = mgr_->query("ZV-Test");
  EXPECT_EQ(q->exit_code, 0u);
  EXPECT_EQ(q->specific_exit_code, 0u);
  EXPECT_EQ(q->pid, 0u);
  // A clean stop is no failure: nothing restarts it.
  EXPECT_EQ(count_of(manager_text(), "перезапуск"), 0u);
}

// A service that reported itself stopped while its process still ends is started again at
// once: the start is taken, the service shows as starting, and its new process follows the old
// one's end. A stop meanwhile takes the start back.
TEST_F(ServiceTable, AStartWhileTheStoppedServiceStillEndsFollowsItsEnd) {
  start_manager();
  ASSERT_TRUE(mgr_->create(entry({"linger"})));
  // The order of the rounds matters, because the log counts run across both. The first round
  // starts the service twice, giving 2 "args" lines. The second starts it once more, giving 3, and
  // the start that is taken back must add none.
  for (const bool take_back : {false, true}) {
    SCOPED_TRACE(take_back);
    ASSERT_TRUE(mgr_->start("ZV-Test"));
    ASSERT_TRUE(becomes(service_state::kRunning)) << manager_text();
    // The pid has to be noted while the service runs, since a stopped service is reported with pid
    // 0.
    const auto first = mgr_->query("ZV-Test")->pid;
    ASSERT_TRUE(mgr_->stop("ZV-Test"));
    ASSERT_TRUE(becomes(service_state::kStopped)) << manager_text();
    // Signal 0 sends nothing and only tells whether the pid still exists. This confirms that the
    // test really is in the gap between the reported stop and the end of the process.
    ASSERT_EQ(::kill(static_cast<pid_t>(first), 0), 0) << "the process still ends";
    auto again = mgr_->start("ZV-Test");
    ASSERT_TRUE(again) << again.error().message();
    // Read at once and not polled for: the pending start must be visible as soon as start() has
    // returned.
    EXPECT_EQ(mgr_->query("ZV-Test")->state, service_state::kStartPending);
    if (take_back) {
      ASSERT_TRUE(mgr_->stop("ZV-Test"));
      EXPECT_EQ(mgr_->query("ZV-Test")->state, service_state::kStopped);
      // A start that was still pending would follow the old process's end, so the state and the
      // count are looked at only after that end.
      ASSERT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(first), 0) != 0; }, 10s));
      EXPECT_EQ(state(), service_state::kStopped);
      EXPECT_EQ(count_of(service_text(), "args"), 3u) << service_text();
      continue;
    }
    ASSERT_TRUE(becomes(service_state::kRunning)) << manager_text();
    const auto second = mgr_->query("ZV-Test")->pid;
    EXPECT_NE(second, first);
    // By the time the new process reports itself running, the old pid must already be gone, so the
    // two never serve side by side.
    EXPECT_NE(::kill(static_cast<pid_t>(first), 0), 0) << "the new process follows the old's end";
    EXPECT_EQ(count_of(service_text(), "args"), 2u) << service_text();
    ASSERT_TRUE(mgr_->stop("ZV-Test"));
    ASSERT_TRUE(becomes(service_state::kStopped));
    // The next round expects its start to run straight away, so the second process must be gone
    // first and not merely reported as stopped.
    ASSERT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(second), 0) != 0; }, 10s));
  }
  // The word is the supervisor's own for a restart after a failure. Starts asked for by a client
  // must not be counted as such.
  EXPECT_EQ(count_of(manager_text(), "перезапуск"), 0u);
}

// Arguments given with a start reach the service as its first record, for that start only.
TEST_F(ServiceTable, StartArgumentsReachTheServiceForThatStartOnly) {
  start_manager();
  ASSERT_TRUE(mgr_->create(entry()));
  ASSERT_TRUE(mgr_->start("ZV-Test", {"--log-filter", "debug", "a b"}));
  ASSERT_TRUE(becomes(service_state::kRunning));
  // The fake service joins its arguments with "|", which shows that "a b" arrived as one argument
  // and was not split at the blank.
  EXPECT_NE(service_text().find("args --log-filter|debug|a b\n"), std::string::npos)
      << service_text();
  ASSERT_TRUE(mgr_->stop("ZV-Test"));
  ASSERT_TRUE(becomes(service_state::kStopped));
  // Once its process has ended, a start without arguments.
  ASSERT_TRUE(eventually([&] { return mgr_->start("ZV-Test").has_value(); }));
  ASSERT_TRUE(becomes(service_state::kRunning));
  // Only the second start can have written this line: the first one's "args" is followed by its
  // arguments, not by a line end.
  EXPECT_NE(service_text().find("args \n"), std::string::npos) << service_text();
  // Arguments beyond the limits are refused before anything starts.
  ASSERT_TRUE(mgr_->stop("ZV-Test"));
  ASSERT_TRUE(becomes(service_state::kStopped));
  // One argument a single character over the limit is enough to have the whole start refused.
  auto refused = mgr_->start("ZV-Test", {std::string(kStartArgumentMax + 1, 'x')});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Refused);
  EXPECT_EQ(state(), service_state::kStopped);
}

// A restart as an administrator makes it: stop, wait for Stopped, start at once. The start comes
// while the old process is still ending and must start the service again, not be refused as
// running (which left the service stopped after a restart).
TEST_F(ServiceTable, AStartRightAfterStoppedWaitsForTheOldProcess) {
  start_manager();
  // "linger" keeps the process alive for a while after it has reported itself stopped, which opens
  // the gap this test needs.
  ASSERT_TRUE(mgr_->create(entry({"linger"})));
  ASSERT_TRUE(mgr_->start("ZV-Test"));
  ASSERT_TRUE(becomes(service_state::kRunning));
  const auto first = mgr_->query("ZV-Test")->pid;
  ASSERT_TRUE(mgr_->stop("ZV-Test"));
  ASSERT_TRUE(becomes(service_state::kStopped));
  ASSERT_EQ(::kill(static_cast<pid_t>(first), 0), 0) << "the old process is still ending";

  // Called once, with no retry, because the first attempt has to be accepted even though the old
  // process still exists.
  auto started = mgr_->start("ZV-Test");
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(becomes(service_state::kRunning));
  EXPECT_NE(mgr_->query("ZV-Test")->pid, first);
  // Both starts came without arguments, so each leaves the same bare line; a count of 2 shows that
  // the service was really run again.
  EXPECT_EQ(count_of(service_text(), "args \n"), 2u) << service_text();
  ASSERT_TRUE(mgr_->stop("ZV-Test"));
  ASSERT_TRUE(becomes(service_state::kStopped));
}

TEST_F(ServiceTable, RequestsThatDoNotFitTheTableAreRefused) {
  start_manager();
  ASSERT_TRUE(mgr_->create(entry()));
  struct Case {
    const char* what;
    std::function<std::expected<void, ServiceMgrError>()> run;
    K kind;
  };
  // stop(), control() and query() return a value on success while create(), start() and remove()
  // do not. Dropping the value lets all of them share one signature in the table; an error passes
  // through unchanged.
  auto void_of = [](auto r) -> std::expected<void, ServiceMgrError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The rows rely on ZV-Test being in the table and never started. As each request is refused,
  // none of them changes that for the next row.
  const Case cases[] = {
      {"create over an existing entry", [&] { return mgr_->create(entry()); }, K::Exists},
      {"stop of a stopped service", [&] { return void_of(mgr_->stop("ZV-Test")); }, K::NotActive},
      {"control of a stopped service",
       [&] { return void_of(mgr_->control("ZV-Test", {.code = 4})); }, K::NotActive},
      {"start of a missing service", [&] { return mgr_->start("ZV-None"); }, K::DoesNotExist},
      {"delete of a missing service", [&] { return mgr_->remove("ZV-None"); }, K::DoesNotExist},
      {"query of a missing service", [&] { return void_of(mgr_->query("ZV-None")); },
       K::DoesNotExist},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message();
  }
  // A stopped service can be removed; its file and its answer to a query must both disappear.
  ASSERT_TRUE(mgr_->remove("ZV-Test"));
  EXPECT_FALSE(fs::exists(table_ / "ZV-Test.json"));
  EXPECT_EQ(mgr_->query("ZV-Test").error().kind, K::DoesNotExist);
}

TEST_F(ServiceTable, WithoutItsSupervisorTheTableIsReadAndChangesSayToStartIt) {
  start_manager();
  ASSERT_TRUE(mgr_->create(entry()));
  stop_manager();
  // The supervisor is gone (its name may be left over): what the table holds still tells
  // whether the service is installed.
  auto mgr = file_service_manager(run_, table_);
  // This client was also given the table's path, so with no supervisor to ask it reads the entry
  // from the folder. Nothing can be running then, hence the stopped state and pid 0.
  auto q = mgr->query("ZV-Test");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->state, service_state::kStopped);
  EXPECT_EQ(q->pid, 0u);
  EXPECT_EQ(mgr->query("ZV-None").error().kind, K::DoesNotExist);
  EXPECT_EQ(file_service_manager(run_, root_ / "no-table")->query("ZV-Test").error().kind,
            K::DoesNotExist)
      << "a table not made yet holds nothing";
  // A table that cannot be looked into tells nothing.
  zv::testing::write_file(root_ / "plain", "");
  // "plain" is a regular file, so the path below it fails as "not a directory" and not as "no such
  // file". The first is reported as an error of the system, the second as a service that is not
  // installed.
  EXPECT_EQ(file_service_manager(run_, root_ / "plain" / "table")->query("ZV-Test").error().kind,
            K::Os);
  // A change needs the supervisor: the error says so and how to start it.
  auto started = mgr->start("ZV-Test");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, K::NoSupervisor);
  EXPECT_NE(started.error().message().find("zv-service-manager"), std::string::npos)
      << started.error().message();
  // Even for root, create() does not fall back to writing the file into the table by itself.
  EXPECT_EQ(mgr->create(entry()).error().kind, K::NoSupervisor);
}

TEST_F(ServiceTable, AFailingServiceRestartsAfterItsDelays) {
  start_manager();
  ASSERT_TRUE(mgr_->create(entry({"fail"})));
  ASSERT_TRUE(mgr_->start("ZV-Test"));
  ASSERT_TRUE(becomes(service_state::kRunning));
  std::uint32_t pid = mgr_->query("ZV-Test")->pid;
  // The same values as restart_delays_s in entry(): the first failure waits 1 second and the
  // second waits 2, so the count of failures must carry over the restart in between.
  for (const auto delay : {1s, 2s}) {
    ASSERT_TRUE(mgr_->stop("ZV-Test"));
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(becomes(service_state::kStopped));
    // This must be read within the delay, while the service is still down; afterwards it runs
    // again as a new process.
    auto q = mgr_->query("ZV-Test");
    EXPECT_EQ(q->exit_code, 1066u);
    EXPECT_EQ(q->specific_exit_code, 1u);
    ASSERT_TRUE(eventually([&] {
      auto now = mgr_->query("ZV-Test");
      // The pid is compared as well as the state, so that the process from before the failure
      // cannot pass for the restarted one.
      return now && now->state == service_state::kRunning && now->pid != pid;
    }));
    // Only a restart that comes too early fails here; a late one passes as long as eventually()
    // has not given up.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, delay);
    pid = mgr_->query("ZV-Test")->pid;
  }
  EXPECT_NE(manager_text().find("сбой 2, перезапуск через 2 с"), std::string::npos)
      << manager_text();
}

// The test itself runs as root, so the requests are made by a child process running as nobody. The
// fake service's program has a client role for this and reports the outcome in its exit code: 10
// for each of the five changes, 0 for the query.
TEST_F(ServiceTable, OnlyRootChangesTheTableAndAnyoneMayQuery) {
  start_manager();
  ASSERT_TRUE(mgr_->create(entry()));
  auto nobody = lookup_user("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const struct {
    const char* op;
    std::uint32_t code;
  } cases[] = {{"create", 10}, {"delete", 10},  {"start", 10},
               {"stop", 10},   {"control", 10}, {"query", 0}};
  for (const auto& c : cases) {
    SpawnRequest r;
    r.program = ZV_FAKE_SERVICE_BIN;
    r.args = {"client", run_.string(), c.op, "ZV-Test"};
    r.env = {"PATH=/usr/bin:/bin"};
    r.as_user = *nobody;
    auto child = Spawner::process().spawn(r);
    ASSERT_TRUE(child) << child.error().call;
    ASSERT_TRUE(child->wait_for(20s));
    EXPECT_EQ(child->exit_status()->code(), c.code) << c.op;
  }
  // Looked at after all the refused requests, and by root's own client, so a change that was
  // refused in its answer but still carried out would show.
  EXPECT_EQ(state(), service_state::kStopped) << "a refused start starts nothing";
  EXPECT_TRUE(fs::exists(table_ / "ZV-Test.json")) << "a refused delete deletes nothing";
}

TEST_F(ServiceTable, EntriesThatRootAloneDidNotWriteAreNotStarted) {
  // A copy of a harmless program, given to a user other than root, stands for an executable that
  // root does not control.
  const fs::path foreign_program = root_ / "foreign-true";
  fs::copy_file("/bin/true", foreign_program);
  ASSERT_EQ(::chown(foreign_program.c_str(), 65534, 65534), 0);
  // Writes the entry file directly, past the supervisor, with a chosen mode and owner. The entries
  // are set to start automatically, so an accepted one would run without being asked for, and one
  // that stays down was held back.
  auto write_entry = [&](const std::string& name, const std::string& program, unsigned mode,
                         std::uint32_t owner) {
    ServiceEntry e = entry();
    e.name = name;
    e.argv.front() = program;
    e.start_type = ServiceStartType::Auto;
    const fs::path file = table_ / (name + ".json");
    zv::testing::write_file(file, encode_service_entry(e));
    ::chmod(file.c_str(), mode);
    ASSERT_EQ(::chown(file.c_str(), owner, 0), 0);
  };
  // The accepted entry against which the others are measured. The next three each differ from it
  // in one respect: group write permission, the owner of the file, or the owner of the program.
  write_entry("Good", ZV_FAKE_SERVICE_BIN, 0644, 0);
  write_entry("GroupWritable", ZV_FAKE_SERVICE_BIN, 0664, 0);
  write_entry("ForeignOwner", ZV_FAKE_SERVICE_BIN, 0644, 65534);
  write_entry("ForeignProgram", foreign_program.string(), 0644, 0);
  zv::testing::write_file(table_ / "Broken.json", "{\"name\": \"Broken\",");
  {
    // The path is swapped in the finished text, so the file is well-formed JSON and its relative
    // program path is the only thing to object to.
    ServiceEntry e = entry();
    e.name = "Relative";
    auto text = encode_service_entry(e);
    text.replace(text.find(ZV_FAKE_SERVICE_BIN), std::string_view(ZV_FAKE_SERVICE_BIN).size(),
                 "bin/fake");
    zv::testing::write_file(table_ / "Relative.json", text);
  }
  // The link leads to the accepted file, so a refusal can only be due to the entry being a link.
  fs::create_symlink(table_ / "Good.json", table_ / "Linked.json");
  start_manager();

  // Once this service runs, the supervisor has taken in the table, and the missing entries checked
  // next were turned down and not just unread so far.
  ASSERT_TRUE(eventually([&] {
    auto q = mgr_->query("Good");
    return q && q->state == service_state::kRunning;
  })) << manager_text();
  // A refused entry looks to a client like one that does not exist; the reason is found only in
  // the supervisor's output, which has to name the file.
  for (const char* name : {"GroupWritable", "ForeignOwner", "Broken", "Relative", "Linked"}) {
    auto q = mgr_->query(name);
    ASSERT_FALSE(q) << name;
    EXPECT_EQ(q.error().kind, K::DoesNotExist) << name;
    EXPECT_NE(manager_text().find(std::string(name) + ".json"), std::string::npos) << name;
  }
  // Here the entry file itself is acceptable, so the service is listed. Its program is not, so
  // neither the automatic start nor one asked for by root runs it.
  auto foreign = mgr_->query("ForeignProgram");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->state, service_state::kStopped);
  EXPECT_NE(manager_text().find("foreign-true: владелец не root"), std::string::npos);
  EXPECT_EQ(mgr_->start("ForeignProgram").error().kind, K::Refused);
  stop_manager();

  // A table folder that others may write is not read at all.
  ::chmod(table_.c_str(), 0775);
  // The supervisor is started anew because the folder's mode was changed after the first one had
  // read it. With the group allowed to write, even the entry that ran before is now unknown, and
  // new ones are refused.
  start_manager();
  EXPECT_EQ(mgr_->query("Good").error().kind, K::DoesNotExist);
  EXPECT_NE(manager_text().find("таблица служб отвергнута"), std::string::npos);
  EXPECT_EQ(mgr_->create(entry()).error().kind, K::Refused);
}

// The child gets neither a supervisor nor a notify socket, so there is nobody to report its state
// to. It must end with its own code 3 and not hang.
TEST(ServiceHost, AProcessStartedByHandHasNoController) {
  SpawnRequest r;
  r.program = ZV_FAKE_SERVICE_BIN;
  r.args = {"serve", "/dev/null"};
  r.env = {"PATH=/usr/bin:/bin"};
  auto child = Spawner::process().spawn(r);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for(10s)) << "it fails at once instead of waiting";
  EXPECT_EQ(child->exit_status()->code(), 3u);
  EXPECT_EQ((ServiceMgrError{.kind = K::NoController}).system_code(), 1063u);
}

// The test takes systemd's place: it binds the datagram socket, starts the service with
// NOTIFY_SOCKET pointing there, and reads the messages one by one. Their order is part of what is
// checked.
TEST(ServiceHost, SystemdGetsTheStatusOnItsNotifySocket) {
  char tmpl[] = "/tmp/zv-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path sock = dir / "notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path is 28 characters long, well within the 108 bytes that sun_path has on Linux.
  std::strcpy(a.sun_path, sock.c_str());
  // The socket must be bound before the service is started, or its first message would have
  // nowhere to go.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto next = [&] {
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("<none>");
  };
  SpawnRequest r;
  r.program = ZV_FAKE_SERVICE_BIN;
  r.args = {"serve", (dir / "log").string()};
  r.env = {"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + sock.string()};
  auto child = Spawner::process().spawn(r);
  ASSERT_TRUE(child);
  // The value is in microseconds, so 30000000 asks for 30 seconds to start; the stop below asks
  // for 10 seconds in the same way.
  EXPECT_EQ(next(), "STATUS=запускается\nEXTEND_TIMEOUT_USEC=30000000");
  EXPECT_EQ(next(), "READY=1\nSTATUS=работает");
  child->signal(SIGTERM);  // systemd's stop
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=останавливается\nEXTEND_TIMEOUT_USEC=10000000");
  EXPECT_EQ(next(), "STATUS=остановлена (коды 0/0)");
  ASSERT_TRUE(child->wait_for(10s));
  EXPECT_EQ(child->exit_status()->code(), 0u);
  // SIGTERM reached the service as the ordinary stop control, code 1 with no event and no session,
  // so the service needs no separate path for systemd.
  EXPECT_EQ(zv::testing::read_file(dir / "log"), "args \ncontrol 1 0 0\n");
  ::close(fd);
  fs::remove_all(dir);
}

// Under systemd the arguments wait in the run folder: taken once from a record of root's
// alone, refused from any other, and removed either way.
TEST(ServiceHost, UnderSystemdTheStartArgumentsComeFromARootOnlyRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record must be root's: run the tests as root";
  char tmpl[] = "/tmp/zv-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  const fs::path sock = dir / "notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  // Nothing reads from this socket. It is there so that the service finds its NOTIFY_SOCKET and
  // behaves as it does under systemd.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The path is derived from the run folder and the service's name. The child gets the same folder
  // through ZV_RUN_DIR, so both sides arrive at the same file.
  const fs::path record = start_arguments_record(dir, "ZV-Test");
  // Both rows use the same contents and owner, so only the mode decides between taking the
  // arguments and refusing them.
  struct Case {
    const char* name;
    unsigned mode;
    std::string line;
  } cases[] = {
      {"root's, 0600", 0600, "args --log-filter|debug\n"},
      {"readable by others", 0644,
       "args-refused " + record.string() + ": запись аргументов не root с правами 0600\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir / "log";
    // A log left from the round before would satisfy the wait below before the new process had
    // written anything.
    fs::remove(log);
    zv::testing::write_file(record, encode_start_arguments({"--log-filter", "debug"}));
    ::chmod(record.c_str(), c.mode);
    SpawnRequest r;
    r.program = ZV_FAKE_SERVICE_BIN;
    r.args = {"serve", log.string()};
    r.env = {"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + sock.string(), "ZV_RUN_DIR=" + dir.string()};
    auto child = Spawner::process().spawn(r);
    ASSERT_TRUE(child);
    // The signal is held back until the line about the arguments is in the log, so the stop cannot
    // overtake it.
    EXPECT_TRUE(eventually([&] { return !read_or_empty(log).empty(); }));
    child->signal(SIGTERM);
    ASSERT_TRUE(child->wait_for(10s));
    // Only the beginning is compared, because the stop control adds a line of its own after it.
    EXPECT_EQ(read_or_empty(log).substr(0, c.line.size()), c.line);
    EXPECT_FALSE(fs::exists(record)) << "read once and removed";
  }
  ::close(fd);
  fs::remove_all(dir);
}

TEST(SystemdUnit, TextQuotesTheCommandAndPassesVerify) {
  char tmpl[] = "/tmp/zv-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // The folder name holds a blank, which would split an unquoted command, and "%h", which systemd
  // would replace unless the percent sign is doubled. The program is a real copy, so that verify
  // finds something executable at that path.
  const fs::path odd = dir / "Program Files %h";
  fs::create_directories(odd);
  fs::copy_file("/bin/true", odd / "zv-host");
  ServiceEntry e{.name = "ZV-Host",
                 .display_name = "ZV Remote Desktop Host",
                 .argv = {(odd / "zv-host").string(), "--service", "--listen", "0.0.0.0:47989"},
                 .start_type = ServiceStartType::Auto,
                 .description = "Хост 100% ZV"};
  EXPECT_EQ(systemd_unit_name(e.name), "zv-host.service");
  const std::string text = systemd_unit_text(e);
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=ZV Remote Desktop Host\n"
            "# Хост 100%% ZV\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"" +
                dir.string() +
                "/Program Files %%h/zv-host\" \"--service\" \"--listen\" "
                "\"0.0.0.0:47989\"\n"
                "Restart=on-failure\n"
                "RestartSec=5\n"
                "TimeoutStartSec=30\n"
                "\n[Install]\n"
                "WantedBy=multi-user.target\n");
  // The text has already been compared by this point, so a machine without the tool skips only the
  // check by systemd itself.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  for (const auto start : {ServiceStartType::Auto, ServiceStartType::Demand}) {
    e.start_type = start;
    zv::testing::write_file(dir / "zv-host.service", systemd_unit_text(e));
    SpawnRequest r;
    r.program = "/bin/sh";
    // The shell gets the two paths as $0 and $1, so nothing in them has to be quoted in the
    // script. With exec the exit code is that of systemd-analyze, and its errors go to a file that
    // is shown when the check fails.
    r.args = {"-c", "exec systemd-analyze verify \"$0\" 2>\"$1\"",
              (dir / "zv-host.service").string(), (dir / "verify.log").string()};
    r.env = {"PATH=/usr/bin:/bin"};
    auto child = Spawner::process().spawn(r);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for(60s));
    EXPECT_EQ(child->exit_status()->code(), 0u) << zv::testing::read_file(dir / "verify.log");
  }
  fs::remove_all(dir);
}

TEST(SystemdUnit, QuotingAndStates) {
  // systemd expands both "%" and "$" in a command, so each is doubled to stand for itself. Quotes
  // and backslashes get a backslash in front, so a closing backslash becomes two and cannot
  // swallow the final quote.
  const std::pair<std::string_view, std::string_view> quotes[] = {
      {"plain", "\"plain\""},
      {"a b", "\"a b\""},
      {"100%", "\"100%%\""},
      {"$HOME", "\"$$HOME\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
  };
  for (const auto& [arg, quoted] : quotes) EXPECT_EQ(systemd_quote(arg), quoted) << arg;

  // "inactive" appears with both load states: for a loaded unit it means stopped, for one not
  // found there is no service and so no state. The active word alone is therefore not enough.
  const struct {
    std::string_view load, active;
    std::optional<std::uint32_t> state;
  } states[] = {
      {"not-found", "inactive", std::nullopt},
      {"loaded", "active", service_state::kRunning},
      {"loaded", "activating", service_state::kStartPending},
      {"loaded", "deactivating", service_state::kStopPending},
      {"loaded", "inactive", service_state::kStopped},
      {"loaded", "failed", service_state::kStopped},
      {"loaded", "reloading", service_state::kPaused},
  };
  for (const auto& s : states)
    EXPECT_EQ(systemd_service_state(s.load, s.active), s.state) << s.load << "/" << s.active;
}

// Words without a matching start type, the empty one included, give no value, so that a caller can
// tell them from a real setting.
TEST(ServiceUnits, UnitFileStatesAreStartTypes) {
  const std::pair<const char*, std::optional<ServiceStartType>> states[] = {
      {"enabled", ServiceStartType::Auto},    {"disabled", ServiceStartType::Demand},
      {"masked", ServiceStartType::Disabled}, {"static", std::nullopt},
      {"enabled-runtime", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [word, type] : states) EXPECT_EQ(systemd_start_type(word), type) << word;
}

TEST(ServiceEntries, RoundTripAndRefusals) {
  ServiceEntry e{.name = "ZV-Host",
                 .display_name = "ZV",
                 .argv = {"/usr/bin/zv-host", "--service"},
                 .start_type = ServiceStartType::Auto,
                 .description = "d"};
  auto back = decode_service_entry(encode_service_entry(e));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
  for (const auto type : {ServiceStartType::Demand, ServiceStartType::Disabled}) {
    e.start_type = type;
    EXPECT_EQ(decode_service_entry(encode_service_entry(e)), e);
  }
  // The edit of "auto" below needs that word in the text, and the loop has just left the type at
  // Disabled.
  e.start_type = ServiceStartType::Auto;

  const std::string good = encode_service_entry(e);
  // Changes one place in a valid entry, so each refusal has a single cause. The text to replace
  // must occur in the encoded entry: if find() fails, replace() throws std::out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The name becomes the file name in the table, so one with a slash could lead out of the folder.
  // The other edits cover a relative program path, an unknown start type, a wrong key, a negative
  // number and a number where a boolean belongs.
  const std::string bad[] = {
      "",
      "[]",
      with("\"ZV-Host\"", "\"../etc\""),
      with("\"ZV-Host\"", "\"a/b\""),
      with("\"/usr/bin/zv-host\"", "\"zv-host\""),
      with("\"auto\"", "\"boot\""),
      with("\"name\"", "\"nom\""),
      with("86400", "-1"),
      with("\"non_crash_failures\": true", "\"non_crash_failures\": 1"),
  };
  for (const auto& t : bad) EXPECT_FALSE(decode_service_entry(t)) << t;

  // Each record sets only the part that belongs to its kind. Comparing all four fields also shows
  // that decoding leaves the other parts at their defaults.
  for (const auto& r : {ServiceRecord{.kind = ServiceRecord::Kind::Status,
                       .status = {.state = 4, .controls_accepted = 0x181}},
                        ServiceRecord{.kind = ServiceRecord::Kind::Control,
                        .control = {.code = 14, .event_type = 5, .session_id = 2}},
                        ServiceRecord{.kind = ServiceRecord::Kind::Reply, .result = 120}}) {
    auto d = decode_service_record(encode_service_record(r));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->kind, r.kind);
    EXPECT_EQ(d->status, r.status);
    EXPECT_EQ(d->control, r.control);
    EXPECT_EQ(d->result, r.result);
  }
  // The refused records are, in order: a state out of range, a negative code, a missing session,
  // an extra key, an unknown type and text that is not JSON. Decoding is strict in both
  // directions, so a field added on one side alone breaks the exchange.
  for (const char* t :
       {"{\"t\":\"status\",\"state\":9,\"controls\":0,\"exit\":0,\"specific\":0,\"hint\":0}",
        "{\"t\":\"control\",\"code\":-1,\"event\":0,\"session\":0}",
        "{\"t\":\"control\",\"code\":1,\"event\":0}", "{\"t\":\"reply\",\"result\":0,\"x\":1}",
        "{\"t\":\"shell\"}", "nonsense"})
    EXPECT_FALSE(decode_service_record(t)) << t;
}

TEST(RunFolder, TheOverrideIsTakenOnlyForAFolderOfTheCallersOwn) {
  char tmpl[] = "/tmp/zv-rundir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // The modes are set by chmod after the folders are made, so that the umask of whoever runs the
  // tests cannot change them.
  fs::create_directory(dir / "own");
  ::chmod((dir / "own").c_str(), 0700);
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0770);
  fs::create_directory_symlink(dir / "own", dir / "link");
  fs::create_directories(dir / "own" / "inner");
  // A link in the middle of a path: "via/inner" ends in a real folder of the caller's, but the way
  // there goes through the link, and that alone rules it out.
  fs::create_directory_symlink(dir / "own", dir / "via");
  const fs::path fallback = "/run/zv";
  // Only the first value is accepted. Each refused one falls back to the standard folder without
  // an error, so a caller cannot tell from the result that its override was ignored.
  const struct {
    std::string value;
    fs::path expected;
  } cases[] = {
      {(dir / "own").string(), dir / "own"},  {(dir / "open").string(), fallback},
      {(dir / "link").string(), fallback},    {(dir / "via" / "inner").string(), fallback},
      {(dir / "missing").string(), fallback}, {"relative/dir", fallback},
  };
  // The variable changes between calls in the same process, so service_run_dir() has to read it
  // afresh each time; a remembered first answer would fail from the second row on.
  for (const auto& c : cases) {
    ::setenv("ZV_RUN_DIR", c.value.c_str(), 1);
    EXPECT_EQ(service_run_dir(), c.expected) << c.value;
  }
  ::unsetenv("ZV_RUN_DIR");
  EXPECT_EQ(service_run_dir(), fallback);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::platform
