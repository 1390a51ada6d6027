/*
 * Tests logging from the layout of a line up to the process-wide set-up. Most cases call
 * build_logging with a fake clock, route the current thread to the result through a
 * ScopedDispatch, and read the file only after the guard has been reset, because the writer thread
 * works asynchronously. WriterGate holds that thread at a known point to fill the queue without
 * relying on timing. The process-wide slot can be filled only once, so the init_logging cases run
 * in death-test children.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "zv/app/log.hpp"
#include "zv/runtime/diagnostics.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/testing/shared.hpp"

namespace zv::app {
namespace {

using namespace std::chrono;
using Clock = system_clock;

Clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         microseconds{us};
}

// A file that cannot be opened reads as an empty string, so this can be polled before the file
// exists.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The line break at the end of the text adds no empty entry, so the size equals the number of
// records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A settable clock shared by the emitting thread and the writer thread.
struct FakeClock {
  // Shared and atomic: the functions from fn() keep reading the same value after set() is called
  // on another thread, and may outlive this object.
  std::shared_ptr<std::atomic<Clock::rep>> now = std::make_shared<std::atomic<Clock::rep>>(0);
  void set(Clock::time_point t) { now->store(t.time_since_epoch().count()); }
  std::function<Clock::time_point()> fn() const {
    return [n = now] { return Clock::time_point(Clock::duration(n->load())); };
  }
};

LogEnvironment test_env(const FakeClock& clock) {
  LogEnvironment env;
  env.clock = clock.fn();
  return env;
}

TEST(LogLine, LayoutOfBothOutputs) {
  // text() quotes and escapes its value, while display() writes it raw: the single backslash of
  // the path stays single.
  const log::Field fields[] = {log::field("rtt_us", 1200), log::text("peer", "a \"b\"\n"),
                               log::field("ok", true), log::display("path", std::string("C:\\x"))};
  const log::SpanData conn{"conn", {{"id", "7"}}};
  const log::SpanData stream{"stream", {}};
  // Outermost span first, the order in which they appear in the line.
  const log::SpanData* spans[] = {&conn, &stream};
  const auto t = utc(2025, 3, 14, 9, 26, 53, 589793);

  const log::Record plain{log::Level::Info, "zv_app::metrics", "часы: проба", fields, {}};
  EXPECT_EQ(format_log_line(plain, t, true, false),
            "2025-03-14T09:26:53.589793Z  INFO zv_app::metrics: часы: проба rtt_us=1200 peer=\"a "
            "\\\"b\\\"\\n\" "
            "ok=true path=C:\\x\n");
  EXPECT_EQ(format_log_line(plain, t, false, false),
            "2025-03-14T09:26:53.589793Z  INFO часы: проба rtt_us=1200 peer=\"a \\\"b\\\"\\n\" "
            "ok=true path=C:\\x\n");

  const log::Record in_span{log::Level::Error, "quic::conn", "lost", {}, spans};
  EXPECT_EQ(format_log_line(in_span, utc(2025, 1, 2, 3, 4, 5), true, false),
            "2025-01-02T03:04:05.000000Z ERROR conn{id=7}:stream: quic::conn: lost\n");

  struct LevelCase {
    log::Level level;
    const char* word;
  } levels[] = {{log::Level::Error, "ERROR"},
                {log::Level::Warn, " WARN"},
                {log::Level::Info, " INFO"},
                {log::Level::Debug, "DEBUG"},
                {log::Level::Trace, "TRACE"}};
  for (const auto& c : levels) {
    const log::Record r{c.level, "t", "m", {}, {}};
    // The time takes 27 characters and one space follows, so the level word starts at 28 and is
    // five wide for every level.
    EXPECT_EQ(format_log_line(r, t, true, false).substr(28, 5), c.word);
  }
  // A field that is left out leaves no trace, not even its space.
  const log::Field some[] = {log::field("a", 1), log::omitted(), log::field("b", 2)};
  EXPECT_EQ(format_log_line(log::Record{log::Level::Info, "t", "m", some, {}}, t, false, false),
            "2025-03-14T09:26:53.589793Z  INFO m a=1 b=2\n");
  // Only asks that some escape sequence is there; the exact colours are left open.
  const std::string coloured = format_log_line(plain, t, false, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

// The last second of one day and the first of another: the date changes exactly at UTC midnight.
TEST(LogFileName, UtcDate) {
  EXPECT_EQ(log_file_name("zv-host", utc(2025, 3, 14, 23, 59, 59)), "zv-host.2025-03-14");
  EXPECT_EQ(log_file_name("zv-service", utc(2024, 12, 31, 0, 0, 0)), "zv-service.2024-12-31");
}

// One choice between variable and setting. error is compared only when ok is false, info_enabled
// only when it is true.
struct ChooseCase {
  std::optional<std::string> facility;
  std::string configured;
  bool ok;
  std::string error;
  bool info_enabled;
};

TEST(LogFilterChoice, FacilityVariableWinsOverConfiguredFilter) {
  const ChooseCase cases[] = {
      {std::nullopt, "info", true, "", true},
      {std::nullopt, "warn", true, "", false},
      {std::string("debug"), "off", true, "", true},
      {std::string(""), "info", true, "", false},  // set but empty: nothing passes
      {std::string("zv_host=nope"), "info", false,
       "ZV_LOG=zv_host=nope: error parsing level filter: expected one of \"off\", \"error\", "
       "\"warn\", \"info\", "
       "\"debug\", \"trace\", or a number 0-5",
       false},
      {std::string("\xed\xa0\x80"), "info", true, "", true},  // not valid text: ignored
      {std::nullopt, "a b", false, "log.filter=a b: invalid filter directive", false},
  };
  for (const auto& c : cases) {
    LogEnvironment env;
    env.facility_filter = c.facility;
    LogSettings options;
    options.filter = c.configured;
    auto f = log_filter_from_env(options, env);
    ASSERT_EQ(f.has_value(), c.ok) << c.configured;
    if (!c.ok) {
      EXPECT_EQ(logging_error_text(f.error()), c.error);
      // There is no filter to question after an error.
      continue;
    }
    EXPECT_EQ(f->enabled(log::Level::Info, "zv_host", {}), c.info_enabled) << c.configured;
  }
}

TEST(Logging, NoOutputsNeverReadsTheFilter) {
  // The filter here would not parse. With neither a folder nor standard error asked for, nothing
  // reads it and the set-up succeeds.
  LogSettings options{"", "=bad", false};
  auto built = build_logging(options, "zv-host", LogEnvironment{});
  EXPECT_TRUE(built.has_value());
}

TEST(Logging, DirectoryThatIsAFileFails) {
  zv::testing::TempDir dir;
  const auto file = dir.path() / "taken";
  // The temporary stream closes at the end of the statement, so the file exists before the set-up
  // looks at the path.
  std::ofstream(file) << "x";
  LogSettings options{file, "info", false};
  auto built = build_logging(options, "zv-host", LogEnvironment{});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().display(), "логирование не поднялось: каталог логов " + file.string() +
                                         ": Not a directory (os error 20)");
  // A folder below a regular file cannot be created. Only the start of the message is checked, so
  // the system's reason may vary.
  options.dir = file / "sub";
  built = build_logging(options, "zv-host", LogEnvironment{});
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(
      logging_error_text(built.error()).starts_with("каталог логов " + options.dir.string() + ": "))
      << built.error().display();
}

// The filter is read after the file has been opened, so the failed set-up leaves the day's file
// behind.
TEST(Logging, BadFilterFailsAfterCreatingTheDayFile) {
  zv::testing::TempDir dir;
  FakeClock clock;
  clock.set(utc(2025, 6, 1, 12, 0, 0));
  auto built = build_logging({dir.path() / "logs", "zv_host=x", false}, "zv-host", test_env(clock));
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "zv-host.2025-06-01"));
}

TEST(Logging, FileRotatesAtUtcMidnightAndAppendsAcrossStarts) {
  zv::testing::TempDir dir;
  const auto logs = dir.path() / "a" / "logs";
  FakeClock clock;
  // Two seconds before UTC midnight, so both first starts fall on the same day.
  clock.set(utc(2025, 3, 14, 23, 59, 58));
  {
    auto built = build_logging({logs, "zv_app=debug", false}, "zv-service", test_env(clock));
    ASSERT_TRUE(built.has_value()) << built.error().display();
    // Declared after built, so it is destroyed first and the thread no longer points at the
    // dispatcher when that goes away. The end of the block also destroys the guard, which flushes
    // the file.
    log::ScopedDispatch scope(built->dispatcher);
    ZV_INFO("zv_app::x", "первая");
    ZV_TRACE("zv_app::x", "skipped");
    ZV_INFO("other", "skipped");
  }
  {
    // A second start on the same day continues the file; the first record after midnight
    // moves to the next day's file, recreating the folder if it vanished meanwhile.
    auto built = build_logging({logs, "zv_app=debug", false}, "zv-service", test_env(clock));
    ASSERT_TRUE(built.has_value());
    log::ScopedDispatch scope(built->dispatcher);
    ZV_DEBUG("zv_app::x", "вторая", log::field("n", 2));
    built->guard.reset();  // flushes
  }
  const auto day1 = logs / "zv-service.2025-03-14";
  // Both starts are in one file, in order. The skipped lines are absent: trace lies below debug,
  // and the target "other" matches no directive.
  EXPECT_EQ(slurp(day1),
            "2025-03-14T23:59:58.000000Z  INFO zv_app::x: первая\n"
            "2025-03-14T23:59:58.000000Z DEBUG zv_app::x: вторая n=2\n");
  {
    auto built = build_logging({logs, "info", false}, "zv-service", test_env(clock));
    ASSERT_TRUE(built.has_value());
    log::ScopedDispatch scope(built->dispatcher);
    ZV_INFO("zv_app::x", "до полуночи");
    // Let the writer take that line before the folder disappears.
    for (int i = 0; i < 200 && slurp(day1).find("до полуночи") == std::string::npos; ++i) {
      // The writer picks the file by the clock at the time of writing, not by the stamp in the
      // line. Moving the clock too early would send this line to the next day. The loop gives up
      // after about a second.
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::filesystem::remove_all(logs);
    // Read twice for the next record: by this thread for the stamp and by the writer thread for
    // the rotation, which also creates the folder anew.
    clock.set(utc(2025, 3, 15, 0, 0, 1));
    ZV_INFO("zv_app::x", "после полуночи");
    built->guard.reset();
  }
  EXPECT_EQ(slurp(logs / "zv-service.2025-03-15"),
            "2025-03-15T00:00:01.000000Z  INFO zv_app::x: после полуночи\n");
}

// A clock for the writer that holds the writer thread inside its first read until released,
// so that the test can fill the queue behind it. Reads on the test's own thread pass.
class WriterGate {
 public:
  // Wraps a clock for LogEnvironment. Call it on the test's thread: the id taken here marks the
  // reads that pass freely, such as the one that opens the first file and those that stamp
  // records.
  std::function<Clock::time_point()> clock(std::function<Clock::time_point()> inner) {
    return [inner = std::move(inner), s = state_, main_id = std::this_thread::get_id()] {
      if (std::this_thread::get_id() != main_id) {
        std::unique_lock lock(s->mu);
        // Only the first read is held; after release() the phase is 2 and later reads go straight
        // through.
        if (s->phase == 0) {
          s->phase = 1;
          s->cv.notify_all();
          s->cv.wait(lock, [&] { return s->phase == 2; });
        }
      }
      // Runs after the lock is gone, so the inner clock is never called with it held.
      return inner();
    };
  }
  // Returns once the writer thread stands in its clock read. It reads the clock only when it has a
  // line to write, so a record must be logged first or this waits for ever.
  void wait_held() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->phase == 1; });
  }
  // Lets the writer go on for good; the gate cannot be closed again.
  void release() {
    {
      std::lock_guard lock(state_->mu);
      state_->phase = 2;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int phase = 0;  // 0 running, 1 writer held, 2 released
  };
  // Shared with the clock function, so a writer that outlives the test's gate still finds its
  // mutex and condition.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(Logging, FullQueueDropsNewestLinesAndCounts) {
  zv::testing::TempDir dir;
  FakeClock clock;
  clock.set(utc(2025, 3, 14, 10, 0, 0));
  // Hold the writer thread inside its clock read so that the queue fills up.
  WriterGate gate;
  LogEnvironment env = test_env(clock);
  env.queue_capacity = 1000;
  env.clock = gate.clock(clock.fn());
  auto built = build_logging({dir.path(), "info", false}, "zv-host", env);
  ASSERT_TRUE(built.has_value());
  {
    log::ScopedDispatch scope(built->dispatcher);
    // This line is taken out of the queue and held by the writer, so the queue behind it is empty
    // when the loop starts.
    ZV_INFO("t", "line", log::field("i", -1));
    gate.wait_held();
    // 1037 lines for 1000 places: the first 1000 fit, and the last 37, from i=1000 on, are
    // refused.
    for (int i = 0; i < 1000 + 37; ++i) ZV_INFO("t", "line", log::field("i", i));
  }
  EXPECT_EQ(built->guard.dropped(), 37u);
  gate.release();
  // Fetched before the reset, after which the guard no longer knows a path.
  const auto file = built->guard.current_file();
  built->guard.reset();
  const auto lines = lines_of(slurp(file));
  // The held line plus the 1000 queued ones.
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_TRUE(lines.back().ends_with("i=999"));  // the newest lines were the ones dropped
}

// A writer stuck in the file system (here: in its clock read) does not hold up the end of
// logging: with a full queue the stop request is given up after the enqueue wait (with a
// notice), otherwise the confirmation after the flush wait. Once it comes loose the writer
// writes what it had and its thread ends by itself.
TEST(Logging, StuckWriterDoesNotHoldUpTheStopAndEndsWhenItComesLoose) {
  struct Case {
    std::size_t lines;  // queued behind the held one
    bool notice;        // the stop request found no room
    std::size_t written;
  };
  // The queue has 4 places. Four lines leave no room for the stop request, so there is a notice,
  // and 1 + 4 lines are written in the end. Two lines leave room: no notice, and 1 + 2 lines.
  const Case cases[] = {{4, true, 5}, {2, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    zv::testing::TempDir dir;
    FakeClock clock;
    clock.set(utc(2025, 3, 14, 10, 0, 0));
    WriterGate gate;
    LogEnvironment env = test_env(clock);
    env.queue_capacity = 4;
    env.stop_enqueue_wait = milliseconds(50);
    env.flush_wait = milliseconds(100);
    env.clock = gate.clock(clock.fn());
    auto built = build_logging({dir.path(), "info", false}, "zv-host", env);
    ASSERT_TRUE(built.has_value());
    // Counts live threads by name; each true comparison adds one.
    const auto writers = [] {
      std::size_t n = 0;
      for (const auto& t : runtime::live_edge_threads()) n += t.name == "zv-log-writer";
      return n;
    };
    // Compared relatively, in case a writer of another test is still alive.
    const std::size_t before = writers();
    EXPECT_GE(before, 1u);
    const auto file = built->guard.current_file();
    {
      log::ScopedDispatch scope(built->dispatcher);
      ZV_INFO("t", "held");
      gate.wait_held();
      for (std::size_t i = 0; i < c.lines; ++i) ZV_INFO("t", "line", log::field("i", i));
    }
    ::testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    built->guard.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Far above the configured waits of 50 and 100 ms, to leave slack for a busy machine, yet it
    // still fails if the stop waits for the held writer.
    EXPECT_LT(took, milliseconds(1000));
    EXPECT_EQ(out.find("запрос остановки не передан") != std::string::npos, c.notice) << out;
    gate.release();
    // Nobody joins the thread in these cases, so its end can only be observed by polling, for at
    // most five seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (writers() >= before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(writers(), before - 1);
    // Read after the thread has gone, so the file is complete.
    EXPECT_EQ(lines_of(slurp(file)).size(), c.written);
  }
}

TEST(Logging, ConcurrentWritersNeverInterleaveWithinALine) {
  zv::testing::TempDir dir;
  auto built = build_logging({dir.path(), "info", false}, "zv-host", LogEnvironment{});
  ASSERT_TRUE(built.has_value());
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The scoped dispatcher belongs to a thread, so each one needs its own scope.
      log::ScopedDispatch scope(built->dispatcher);
      for (int i = 0; i < 2000; ++i)
        ZV_WARN("zv_host::t", "msg", log::field("t", t), log::field("i", i),
                log::field("p", payload));
    });
  }
  // Joined before the reset, since lines logged after the stop began would be dropped and the
  // count would fall short.
  for (auto& th : threads) th.join();
  const auto file = built->guard.current_file();
  built->guard.reset();
  const auto lines = lines_of(slurp(file));
  // 4 threads with 2000 records each, none lost.
  ASSERT_EQ(lines.size(), 8000u);
  // Matches a complete line from start to end, including all 300 characters of the payload, so a
  // piece of another record inside it would show.
  const std::regex shape(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN zv_host::t: msg t=[0-3] i=\d+ p="x{300}"$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

TEST(Logging, StandardErrorOutputHasNoTargetAndNoColourWhenPlain) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FakeClock clock;
  clock.set(utc(2025, 3, 14, 10, 0, 0, 42));
  LogEnvironment env = test_env(clock);
  // The write end of the pipe stands in for standard error. It is no terminal, and env keeps
  // colour off because from_process() is not used.
  env.stderr_fd = fds[1];
  auto built = build_logging({"", "info", true}, "zv-host", env);
  ASSERT_TRUE(built.has_value());
  {
    log::ScopedDispatch scope(built->dispatcher);
    ZV_INFO("zv_host::main", "старт", log::text("mode", "console"));
    ZV_DEBUG("zv_host::main", "не видно");
  }
  ::close(fds[1]);
  std::string got(4096, '\0');
  // One read is enough: this sink writes during the logging call, so the line is in the pipe
  // before the write end is closed.
  got.resize(static_cast<std::size_t>(::read(fds[0], got.data(), got.size())));
  ::close(fds[0]);
  EXPECT_EQ(got, "2025-03-14T10:00:00.000042Z  INFO старт mode=\"console\"\n");
}

TEST(Logging, ForwardedRecordsAreFilteredPerRecord) {
  std::vector<std::string> lines;
  // The sink collects lines in a vector on this thread; no writer thread or queue is involved, so
  // they can be checked at once.
  auto d = log::make_dispatcher(
      *log::Filter::parse("warn,ngtcp2[conn{cid=ab.*}]=trace"),
      [&](std::string_view l) { lines.emplace_back(l); }, true,
      [] { return utc(2025, 1, 1, 0, 0, 0); });
  log::ScopedDispatch scope(d);
  const log::Field fields[] = {log::field("pkn", 7)};
  // Refused: outside the conn span only warn applies to this target.
  log::emit_record(log::Level::Debug, "ngtcp2::recv", "outside", fields);
  {
    // cid=abcd matches ab.*, so the span directive lets debug through while this object lives.
    log::Span span("conn", {{"cid", "abcd"}});
    log::emit_record(log::Level::Debug, "ngtcp2::recv", "inside", fields);
  }
  log::emit_record(log::Level::Warn, "ngtcp2::recv", "warned");
  // Two of three records pass: the one inside the span and the warning.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "2025-01-01T00:00:00.000000Z DEBUG conn{cid=abcd}: ngtcp2::recv: inside pkn=7\n");
  EXPECT_EQ(lines[1], "2025-01-01T00:00:00.000000Z  WARN ngtcp2::recv: warned\n");
}

// Runs in the child: two set-ups in one process, the second refused.
int second_set_up_child(const std::filesystem::path& dir) {
  auto first = init_logging(LogSettings{dir, "info", false}, "zv-host");
  if (!first) return 3;
  auto second = init_logging(LogSettings{dir / "second", "info", false}, "zv-host");
  if (second) return 4;
  if (logging_error_text(second.error()) !=
      "подписчик логов уже установлен: в этом процессе уже задан глобальный приёмник записей") {
    return 5;
  }
  // The refused set-up had created its folder and file already.
  if (!std::filesystem::is_directory(dir / "second")) return 6;
  // There is no scope here, so the record takes the global dispatcher, which still belongs to the
  // first set-up.
  ZV_INFO("zv_host", "после отказа");
  // The caller ends the process with _Exit, which runs no destructors, so the file has to be
  // flushed here.
  first->reset();
  return 0;
}

// The process-wide slot can be filled once, so this runs in a child process.
TEST(InitLoggingDeathTest, SecondSetUpIsRefused) {
  // In this style the child starts the program afresh and runs up to the EXPECT_EXIT statement,
  // instead of continuing from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zv::testing::TempDir dir;
  // The child runs this test again from the start: hand it the parent's folder.
  ::setenv("ZV_TEST_LOG_DIR", dir.path().c_str(), 0);
  // The setenv call does not overwrite, so the child reads the folder inherited from the parent
  // and not that of its own TempDir.
  const std::filesystem::path shared_dir = std::getenv("ZV_TEST_LOG_DIR");
  EXPECT_EXIT(std::_Exit(second_set_up_child(shared_dir)), ::testing::ExitedWithCode(0), "");
  ::unsetenv("ZV_TEST_LOG_DIR");
  // The first subscriber stayed in force and wrote its record.
  bool found = false;
  // Looks only at files directly in the folder; those of the refused set-up are one level down and
  // do not count.
  for (const auto& e : std::filesystem::directory_iterator(shared_dir)) {
    if (e.is_regular_file() && slurp(e.path()).find("после отказа") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

// The run time sits below logging: the set-up hands it the log for its notes.
TEST(InitLoggingDeathTest, RuntimeNotesGoToTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zv::testing::TempDir dir;
  ::setenv("ZV_TEST_LOG_DIR", dir.path().c_str(), 0);
  // Same hand-over as above: the child writes to the parent's folder, where the parent can read
  // the result.
  const std::filesystem::path shared_dir = std::getenv("ZV_TEST_LOG_DIR");
  EXPECT_EXIT(
      {
        auto guard = init_logging(LogSettings{shared_dir, "info", false}, "zv-host");
        if (!guard) std::_Exit(3);
        runtime::diagnostic(runtime::DiagnosticLevel::warn, "zv_runtime::task",
                            "задача завершилась исключением", "сбой");
        runtime::diagnostic(runtime::DiagnosticLevel::debug, "zv_runtime::edge_thread",
                            "приоритет потока не изменён", "ниже порога фильтра");
        guard->reset();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("ZV_TEST_LOG_DIR");
  std::string text;
  // Joins all files, so the check does not depend on the date in the name.
  for (const auto& e : std::filesystem::directory_iterator(shared_dir))
    if (e.is_regular_file()) text += slurp(e.path());
  // The detail arrives as a quoted field, added where the note becomes a record.
  EXPECT_NE(text.find("WARN zv_runtime::task: задача завершилась исключением detail=\"сбой\""),
            std::string::npos)
      << text;
  // The debug note takes the same path but falls below the info filter, so forwarded notes are
  // filtered like other records.
  EXPECT_EQ(text.find("приоритет потока не изменён"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::app
