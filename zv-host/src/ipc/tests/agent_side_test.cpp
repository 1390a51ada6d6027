#include "ipc/agent_side.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bytes.hpp"
#include "zv/app/log.hpp"
#include "zv/input/input_records.hpp"

namespace zv::host::ipc {
namespace {

using namespace std::chrono_literals;
using namespace test;

std::vector<std::uint8_t> abs_move(std::uint8_t x) {
  return hex(fmt::format("01 00 00 00 {:02x} 00 00 00 00 00 00 00", x));
}
std::vector<std::uint8_t> key(std::uint8_t code) {
  return hex(fmt::format("05 01 {:02x} 00 00 00", code));
}
std::vector<std::uint8_t> tick_end(std::uint8_t t) {
  return hex(fmt::format("08 00 01 00 {:02x} 00 00 00", t));
}
const std::vector<std::uint8_t> kPing = cat(hex("20"), std::vector<std::uint8_t>(23, 0));

struct Collected {
  std::vector<input::InputBatch> ticks;
  std::optional<proto::HotpathError> error;
};
Collected run(std::uint64_t stamp, const std::vector<std::uint8_t>& bytes) {
  Collected c;
  c.error = for_each_input_tick<input::InputBatch>(
      stamp, bytes, input::decode_input_record,
      [&](input::InputBatch t) { c.ticks.push_back(std::move(t)); });
  return c;
}

input::InjectEvent abs_event(std::int32_t x) {
  return input::MoveAbs{x, 0, 0, 0};
}
input::InjectEvent key_event(std::uint16_t code) {
  return input::Key{code, 0, true};
}
using Events = std::vector<input::InjectEvent>;

TEST(InputTicks, OnlyTicksClosedInTheSameMessageReachTheInjector) {
  // Two complete ticks: both carry the message's stamp, in order; a ping is skipped.
  auto two = run(
      777, cat(cat(cat(cat(abs_move(1), key(30)), tick_end(5)), kPing), cat(key(31), tick_end(6))));
  EXPECT_FALSE(two.error);
  ASSERT_EQ(two.ticks.size(), 2u);
  EXPECT_EQ(two.ticks[0].events, (Events{abs_event(1), key_event(30)}));
  EXPECT_EQ(two.ticks[0].arrival_ns, 777u);
  EXPECT_EQ(two.ticks[0].t_client_us, 5u);
  EXPECT_EQ(two.ticks[1].events, (Events{key_event(31)}));
  EXPECT_EQ(two.ticks[1].arrival_ns, 777u);
  EXPECT_EQ(two.ticks[1].t_client_us, 6u);

  // Events after the last tick end are dropped silently.
  auto open_end = run(1, cat(cat(key(1), tick_end(1)), key(2)));
  EXPECT_FALSE(open_end.error);
  ASSERT_EQ(open_end.ticks.size(), 1u);
  EXPECT_EQ(open_end.ticks[0].events, (Events{key_event(1)}));

  // A malformed second message: nothing of the current tick, the rest is not looked at.
  auto bad = run(1, cat(cat(key(1), hex("00")), cat(key(2), tick_end(1))));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(*bad.error, proto::HotpathError::reserved_tag(0));
  EXPECT_TRUE(bad.ticks.empty());

  // A message cut short at the end of the payload.
  auto cut = run(1, cat(cat(key(1), tick_end(1)), hex("05 01")));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.ticks.size(), 1u);

  // An Input of its stamp alone injects nothing.
  auto empty = run(1, {});
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.ticks.empty());
}

TEST(InputTicks, OnlyTicksWithMoreThanAbsoluteMovesWaitForRoom) {
  auto is_abs = [](const input::InjectEvent& e) {
    return std::holds_alternative<input::MoveAbs>(e);
  };
  input::InputBatch moves{Events(10, abs_event(1))};
  input::InputBatch with_key{{abs_event(1), key_event(30)}};
  EXPECT_FALSE(tick_may_wait_for_room(moves, is_abs));
  EXPECT_FALSE(tick_may_wait_for_room(input::InputBatch{}, is_abs));
  EXPECT_TRUE(tick_may_wait_for_room(with_key, is_abs));
}

TEST(EncoderUnavailableNotice, TheDetailIsCutAtACharacterBoundary) {
  std::string two_byte;
  for (int i = 0; i < 150; ++i) two_byte += "ж";
  const auto n = encoder_unavailable_notice(true, two_byte);
  EXPECT_TRUE(n.permanent);
  EXPECT_EQ(n.detail.size(), 199u);
  EXPECT_EQ(n.detail, two_byte.substr(0, 196) + "\u2026");
  EXPECT_EQ(encoder_unavailable_notice(false, "нет NVENC").detail, "нет NVENC");
}

// The guard of a real process that does not end after its stop: the error line, then exit
// code 3 no earlier than the grace period and the log pause.
TEST(ExitGuard, EndsAnAgentThatDidNotStopWithExitCode3) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    auto d = app::log::make_dispatcher(
        *app::log::Filter::parse("zv_host::ipc=debug"),
        [&](std::string_view line) { (void)!::write(out[1], line.data(), line.size()); });
    app::log::ScopedDispatch scope(d);
    std::stop_source agent_stop;
    agent_stop.request_stop();
    run_agent_exit_guard({}, ExitGuardContext{agent_stop.get_token(), 300ms});
    ::_exit(0);  // the guard did not end the process
  }
  ::close(out[1]);
  std::string log;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) log.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_GE(elapsed, 500ms);
  EXPECT_NE(log.find("агент не завершился сам после остановки — процесс завершается сторожем "
                     "(ZV-413)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("exit_code=3"), std::string::npos) << log;
  EXPECT_NE(log.find("waited_ms=3"), std::string::npos) << log;
}

std::atomic<int> terminated{-1};
void record_termination(int code) {
  terminated = code;
}

TEST(ExitGuard, EndsWithItsThreadWhenTheProcessStopsByItself) {
  for (const bool agent_stopped : {false, true}) {
    SCOPED_TRACE(agent_stopped ? "during the grace period" : "before the agent stopped");
    terminated = -1;
    std::stop_source agent_stop;
    if (agent_stopped) agent_stop.request_stop();
    std::jthread guard([&](std::stop_token st) {
      run_agent_exit_guard(st, ExitGuardContext{agent_stop.get_token(), 60s, &record_termination});
    });
    const auto start = std::chrono::steady_clock::now();
    guard.request_stop();
    guard.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(terminated.load(), -1);
  }
  // A stop of the agent while the guard waits starts the grace period.
  terminated = -1;
  std::stop_source agent_stop;
  std::jthread guard([&](std::stop_token st) {
    run_agent_exit_guard(st, ExitGuardContext{agent_stop.get_token(), 10ms, &record_termination});
  });
  agent_stop.request_stop();
  guard.join();
  EXPECT_EQ(terminated.load(), 3);
}

}  // namespace
}  // namespace zv::host::ipc
