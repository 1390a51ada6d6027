// The session records of the run folder against real files and real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "zv/platform/child_process.hpp"
#include "zv/platform/session_records.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the records are believed only when root owns them";
    ::chmod(dir_.path().c_str(), 0755);
  }
  fs::path put(const std::string& name, const std::string& text, mode_t mode = 0644,
               uid_t owner = 0) {
    const fs::path p = dir_.path() / name;
    zv::testing::write_file(p, text);
    ::chmod(p.c_str(), mode);
    (void)::chown(p.c_str(), owner, 0);
    return p;
  }
  static std::string record(std::uint32_t id, bool console, std::uint32_t root_pid,
                            std::uint64_t start = 0) {
    SessionRecord r;
    r.info = {.id = id,
              .uid = 1000,
              .display = ":7",
              .xauthority = "/x/auth",
              .runtime_dir = "/run/user/1000"};
    r.console = console;
    r.root_pid = root_pid;
    r.start_time = start;
    return encode_session_record(r);
  }
  zv::testing::TempDir dir_;
};

TEST_F(SessionRecords, OnlyWellFormedRecordsOfRootThatNobodyElseWritesAreBelieved) {
  put("2.json", record(2, true, 0));
  put("3.json", record(3, false, 0), 0666);         // writable by others
  put("4.json", record(4, false, 0), 0644, 65534);  // not root's
  put("5.json", "{\"id\": ");                       // bad JSON
  put("6.json", "{\"display\": \":1\"}");           // no id
  put("notes.txt", record(7, false, 0));            // not a record file
  const auto scan = scan_session_records(dir_.path());
  ASSERT_EQ(scan.records.size(), 1u);
  EXPECT_EQ(scan.records[0].info.id, 2u);
  EXPECT_EQ(scan.records[0].info.display, ":7");
  EXPECT_EQ(scan.records[0].info.uid, 1000u);
  EXPECT_EQ(scan.records[0].info.xauthority, "/x/auth");
  ASSERT_EQ(scan.skipped.size(), 4u);
  for (const auto& s : scan.skipped) EXPECT_FALSE(s.reason.empty()) << s.path;

  auto table = file_session_table(dir_.path());
  EXPECT_EQ(table->active_console_session(), 2u);
  EXPECT_FALSE(table->session(3));
}

TEST_F(SessionRecords, AFolderOthersMayWriteToGivesNoSessions) {
  put("2.json", record(2, true, 0));
  ::chmod(dir_.path().c_str(), 0777);
  const auto scan = scan_session_records(dir_.path());
  EXPECT_TRUE(scan.records.empty());
  ASSERT_EQ(scan.skipped.size(), 1u);
  EXPECT_EQ(file_session_table(dir_.path())->active_console_session(), kNoConsoleSession);
}

TEST_F(SessionRecords, AProcessBelongsToTheSessionOfItsAncestor) {
  // A shell whose child sleeps: the shell is the session's root, the sleeper one of its own.
  SpawnRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", "sleep 30 & wait"};
  auto root = Spawner::process().spawn(r);
  ASSERT_TRUE(root);
  const auto root_pid = static_cast<std::uint32_t>(root->pid());
  std::uint32_t sleeper = 0;
  ASSERT_TRUE(zv::testing::eventually(
      [&] {
        const std::string kids = zv::testing::read_or_empty(
            fmt::format("/proc/{}/task/{}/children", root_pid, root_pid));
        sleeper = kids.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(kids));
        return sleeper != 0;
      },
      5s));
  const auto start = process_start_time(root_pid);
  ASSERT_TRUE(start);
  put("2.json", record(2, true, root_pid, *start));
  put("3.json", record(3, false, root_pid, *start + 1));  // an earlier process of that pid
  auto table = file_session_table(dir_.path());
  EXPECT_EQ(table->session_of_process(sleeper), 2u);
  EXPECT_EQ(table->session_of_process(root_pid), 2u);
  EXPECT_EQ(table->session_of_process(static_cast<std::uint32_t>(::getpid())), 0u);
  EXPECT_FALSE(table->session_of_process(0x7FFFFFF0u)) << "a process that is gone";
  root->terminate();
}

TEST(SessionRecordChanges, ComingGoingTheConsoleMovingAndLocksAreTheEvents) {
  const auto rec = [](SessionId id, bool console, bool locked = false) {
    SessionRecord r;
    r.info.id = id;
    r.console = console;
    r.locked = locked;
    return r;
  };
  using K = SessionChangeKind;
  struct Case {
    const char* what;
    std::vector<SessionRecord> before, after;
    std::vector<SessionChange> changes;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {rec(2, true)}, {rec(2, true)}, {}},
      {"a console session comes", {}, {rec(2, true)}, {{K::Logon, 2}, {K::ConsoleConnect, 2}}},
      {"a session comes beside", {rec(2, true)}, {rec(2, true), rec(3, false)}, {{K::Logon, 3}}},
      {"the console session goes", {rec(2, true)}, {}, {{K::ConsoleDisconnect, 2}, {K::Logoff, 2}}},
      {"the console moves",
       {rec(2, true), rec(3, false)},
       {rec(2, false), rec(3, true)},
       {{K::ConsoleDisconnect, 2}, {K::ConsoleConnect, 3}}},
      {"the console session locks", {rec(2, true)}, {rec(2, true, true)}, {{K::Lock, 2}}},
      {"a session beside unlocks",
       {rec(2, true), rec(3, false, true)},
       {rec(2, true), rec(3, false)},
       {{K::Unlock, 3}}},
      {"a session comes locked", {}, {rec(2, true, true)}, {{K::Logon, 2}, {K::ConsoleConnect, 2}}},
      {"a locked session goes", {rec(2, false, true)}, {}, {{K::Logoff, 2}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_record_changes(c.before, c.after), c.changes) << c.what;
}

}  // namespace
}  // namespace zv::platform
