#include "zv/runtime/edge_thread.hpp"

#include <grp.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <latch>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wait_support.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/diagnostics.hpp"

extern char** environ;

namespace zv::runtime {
namespace {

using namespace testing;

std::optional<EdgeThreadInfo> registered(std::int32_t tid) {
  for (auto& t : live_edge_threads())
    if (t.tid == tid) return t;
  return std::nullopt;
}

std::string comm_of(std::int32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// What the kernel says about the calling thread's scheduling.
ThreadPriority observed_priority() {
  if (::sched_getscheduler(0) == SCHED_FIFO) return ThreadPriority::time_critical;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(this_tid()));
  if (nice <= base - 10) return ThreadPriority::highest;
  if (nice <= base - 5) return ThreadPriority::above_normal;
  return ThreadPriority::normal;
}

TEST(EdgeThread, NamedInTheKernelAndTheRegistry) {
  struct Case {
    std::string full, kernel;
  } cases[] = {{"zv-test-edge", "zv-test-edge"},
               {"zv-test-edge-thread-long", "zv-test-edge-th"},
               {"поток-захвата", "поток-за"}};  // never cut inside a character
  for (const auto& c : cases) {
    Channel<int> release(1);
    std::string name_inside;
    auto t = EdgeThread::start({.name = c.full}, [&](std::stop_token stop) {
      name_inside = current_thread_name();
      release.recv(stop);
    });
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->name(), c.full);
    // Registered before start() returns.
    auto info = registered(t->tid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, c.full);
    EXPECT_EQ(info->kernel_name, c.kernel);
    EXPECT_EQ(comm_of(t->tid()), c.kernel);
    release.try_send(1);
    const auto tid = t->tid();
    t->join();
    EXPECT_EQ(name_inside, c.full);
    EXPECT_FALSE(registered(tid));  // gone once it ended
  }
  EXPECT_EQ(current_thread_name(), "");  // the test's own thread is no edge thread
}

TEST(EdgeThread, DroppingItStopsAndJoins) {
  std::atomic<bool> ended{false};
  Channel<int> never(1);
  {
    auto t = EdgeThread::start({.name = "zv-test-drop"}, [&](std::stop_token stop) {
      EXPECT_EQ(never.recv(stop).status, RecvStatus::stopped);
      ended = true;
    });
    ASSERT_TRUE(t);
  }
  EXPECT_TRUE(ended);
}

// A body that drops its own handle (the last owner of its object) must not wait for itself.
TEST(EdgeThread, ABodyDroppingItsOwnHandleEnds) {
  std::optional<EdgeThread> holder;
  Channel<int> go(1);
  std::int32_t tid = 0;
  auto t = EdgeThread::start({.name = "zv-test-self"}, [&](std::stop_token stop) {
    if (!go.recv(stop)) return;
    holder.reset();
  });
  ASSERT_TRUE(t);
  tid = t->tid();
  holder.emplace(std::move(*t));
  go.try_send(1);
  EXPECT_TRUE(eventually([&] { return !registered(tid); }));
}

// A set joins the threads that finished when the next one starts, and its stop wakes and
// joins the ones still waiting, also one started while it stops; the destructor stops the rest.
TEST(EdgeThreadSet, FinishedThreadsAreJoinedAndStopEndsTheWaitingOnes) {
  const auto live = [](std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& t : live_edge_threads()) n += t.name.starts_with(prefix) ? 1 : 0;
    return n;
  };
  Channel<int> never(1);
  std::atomic<int> stopped{0};
  {
    EdgeThreadSet set;
    ASSERT_TRUE(set.start({.name = "zv-set-quick"}, [](std::stop_token) {}));
    EXPECT_TRUE(eventually([&] { return set.running() == 0; }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          set.start({.name = "zv-set-wait-" + std::to_string(i)}, [&](std::stop_token stop) {
            if (never.recv(stop).status == RecvStatus::stopped) ++stopped;
          }));
    }
    EXPECT_EQ(live("zv-set-quick"), 0u) << "joined when the next one started";
    EXPECT_EQ(set.running(), 3u);
    set.stop_and_join();
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_EQ(live("zv-set-"), 0u);
    // A thread started after a stop runs until the set goes.
    ASSERT_TRUE(set.start({.name = "zv-set-late"}, [&](std::stop_token stop) {
      if (never.recv(stop).status == RecvStatus::stopped) ++stopped;
    }));
    EXPECT_EQ(set.running(), 1u);
  }
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(live("zv-set-"), 0u);
}

// A small stack and one above the default of 8 MiB. The C library may hand out a cached stack
// that is larger, never one below the size asked for or more than four times it.
TEST(EdgeThread, StackSizeApplied) {
  for (std::size_t asked : {std::size_t{256 * 1024 + 1}, std::size_t{16 * 1024 * 1024}}) {
    std::size_t actual = 0;
    Channel<int> release(1);
    auto t = EdgeThread::start({.name = "zv-test-stack", .stack_bytes = asked}, [&] {
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      pthread_attr_getstacksize(&attr, &actual);
      pthread_attr_destroy(&attr);
      release.recv(5s);
    });
    ASSERT_TRUE(t);
    const auto info = registered(t->tid());
    release.try_send(1);
    t->join();
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t expected = (asked + page - 1) / page * page;
    EXPECT_GE(actual, expected);
    EXPECT_LE(actual, 4 * expected);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->stack_bytes, expected);
  }
}

// The minimum-stack setting: a decimal number of bytes with an optional plus; everything else
// keeps 2 MiB.
TEST(EdgeThread, MinimumStackSetting) {
  constexpr std::size_t k2MiB = 2'097'152;
  const struct {
    const char* setting;
    std::size_t bytes;
  } rows[] = {
      {nullptr, k2MiB},
      {"", k2MiB},
      {"+", k2MiB},
      {"-1", k2MiB},
      {"x", k2MiB},
      {"12x", k2MiB},
      {" 1048576", k2MiB},
      {"++1048576", k2MiB},
      {"+-5", k2MiB},
      {"0", k2MiB},
      {"99999999999999999999999", k2MiB},
      {"+1048576", 1'048'576},
      {"1048576", 1'048'576},
      {"4194304", 4'194'304},
  };
  for (const auto& r : rows)
    EXPECT_EQ(parse_min_stack(r.setting), r.bytes) << (r.setting ? r.setting : "(absent)");
}

TEST(EdgeThread, StartFailureIsAnError) {
  // No address space holds a stack of 64 TiB.
  auto t = EdgeThread::start({.name = "zv-test-huge", .stack_bytes = std::size_t{1} << 46}, [] {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().call, "pthread_create");
  EXPECT_TRUE(t.error().message().starts_with("поток «zv-test-huge» не запущен: pthread_create: "))
      << t.error().message();
}

// Whatever the system grants, the thread runs with what the registry reports, and a thread
// started from a raised one does not inherit its priority.
TEST(EdgeThread, PriorityAppliedIsWhatTheThreadRunsWith) {
  for (auto want : {ThreadPriority::normal, ThreadPriority::above_normal, ThreadPriority::highest,
                    ThreadPriority::time_critical}) {
    ThreadPriority seen{}, child_seen{};
    // The thread stays registered until the registry has been read: it leaves the registry
    // when its body returns.
    std::latch read_registry(1);
    auto t = EdgeThread::start({.name = "zv-test-prio", .priority = want}, [&] {
      seen = observed_priority();
      auto child = EdgeThread::start({.name = "zv-test-prio-sub"},
                                     [&] { child_seen = observed_priority(); });
      EXPECT_TRUE(child);
      read_registry.wait();
    });
    ASSERT_TRUE(t);
    const auto info = registered(t->tid());
    const auto applied = t->applied_priority();
    read_registry.count_down();
    t->join();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->requested, want);
    EXPECT_EQ(info->applied, applied);
    EXPECT_LE(static_cast<int>(applied), static_cast<int>(want));
    EXPECT_EQ(seen, applied) << describe(want);
    EXPECT_EQ(child_seen, ThreadPriority::normal) << describe(want);
  }
}

std::mutex g_notes_mutex;
std::vector<std::string> g_notes;

void collect(DiagnosticLevel level, std::string_view, std::string_view message,
             std::string_view detail) {
  std::lock_guard lk(g_notes_mutex);
  if (level == DiagnosticLevel::debug)
    g_notes.push_back(std::string(message) + " | " + std::string(detail));
}

constexpr const char* kChildVariable = "ZV_RUNTIME_TEST_UNPRIVILEGED_CHILD";

// Runs in a child process of the test below, which drops its privileges first. It is registered
// only in that child, so the suite itself lists just the parent test.
class UnprivilegedChild : public ::testing::Test {
  void TestBody() override;
};

const bool g_unprivileged_child_registered = [] {
  if (!std::getenv(kChildVariable)) return false;
  ::testing::RegisterTest("EdgeThreadUnprivileged", "TimeCriticalFallsBackWithoutFailing", nullptr,
                          nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new UnprivilegedChild; });
  return true;
}();

void UnprivilegedChild::TestBody() {
  if (::geteuid() == 0) {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
  }
  const rlimit none{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &none), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NICE, &none), 0);
  set_diagnostic_sink(&collect);
  ThreadPriority seen{};
  auto t = EdgeThread::start({.name = "zv-test-unpriv", .priority = ThreadPriority::time_critical},
                             [&] { seen = observed_priority(); });
  ASSERT_TRUE(t) << t.error().message();
  t->join();
  set_diagnostic_sink(nullptr);
  EXPECT_EQ(t->applied_priority(), ThreadPriority::normal);
  EXPECT_EQ(seen, ThreadPriority::normal);
  // Each refusal names the call the system refused and its error.
  EXPECT_TRUE(
      t->priority_refused().starts_with("time_critical: pthread_setschedparam(SCHED_FIFO, 1): "))
      << t->priority_refused();
  EXPECT_NE(t->priority_refused().find("; highest: setpriority(PRIO_PROCESS, "), std::string::npos)
      << t->priority_refused();
  EXPECT_NE(t->priority_refused().find("(os error "), std::string::npos) << t->priority_refused();
  std::lock_guard lk(g_notes_mutex);
  ASSERT_EQ(g_notes.size(), 1u);
  EXPECT_NE(g_notes[0].find("zv-test-unpriv"), std::string::npos) << g_notes[0];
  EXPECT_NE(g_notes[0].find("запрошен time_critical, применён normal"), std::string::npos)
      << g_notes[0];
}

TEST(EdgeThread, UnprivilegedProcessStillStartsItsThreads) {
  const std::string filter = "--gtest_filter=EdgeThreadUnprivileged.*";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildVariable) + "=1");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::array<char*, 3> argv{exe.data(), const_cast<char*>(filter.c_str()), nullptr};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

TEST(PauseUntil, ReachesTheDeadlineOrEndsOnStop) {
  std::stop_source stop;
  const auto t0 = Clock::now();
  EXPECT_TRUE(pause_for(stop.get_token(), 15ms));
  EXPECT_GE(Clock::now() - t0, 15ms);
  EXPECT_TRUE(pause_until(stop.get_token(), Clock::now() - 1s));  // passed: at once

  std::atomic<int> tid{0};
  std::atomic<int> result{-1};
  std::thread t([&] {
    tid = this_tid();
    result = pause_for(stop.get_token(), 60s);
  });
  ASSERT_TRUE(eventually([&] { return tid != 0; }));
  ASSERT_TRUE(blocks_soon(tid));
  const auto t1 = Clock::now();
  stop.request_stop();
  t.join();
  EXPECT_LT(Clock::now() - t1, 500ms);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(pause_for(stop.get_token(), 60s));  // already stopped: at once
}

}  // namespace
}  // namespace zv::runtime
