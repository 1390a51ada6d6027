// Floods at a running host: half-open handshakes from many source ports while a real viewer
// connects, and hostile datagrams at the host's port before and during a session. The host
// neither crashes nor keeps the viewer out, and the memory the flood costs it goes again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_rig.hpp"
#include "e2e_viewer.hpp"

namespace {

using namespace std::chrono_literals;
using zv::e2e::Desktop;
using zv::e2e::frame_share;
using zv::e2e::Host;
using zv::e2e::story;
using zv::testing::ProbeExit;
using Clock = std::chrono::steady_clock;

// zv-host-stress as a child; its lines kept.
struct Stress {
  zv::testing::ChildProcess child;
  std::vector<std::string> lines;

  explicit Stress(std::vector<std::string> args) {
    args.insert(args.begin(), ZV_HOST_STRESS_BIN);
    zv::testing::ChildProcess::Options opt;
    opt.pipes = true;
    opt.merge_stderr = true;
    if (auto c = zv::testing::ChildProcess::spawn(args, opt)) child = std::move(*c);
  }
  bool wait_for(std::string_view prefix, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      auto l = child.read_line(200ms);
      if (!l) {
        if (child.wait(0ms)) return false;
        continue;
      }
      lines.push_back(*l);
      if (l->starts_with(prefix)) return true;
    }
    return false;
  }
  std::optional<int> finish(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    std::optional<int> exit;
    while (!exit && Clock::now() < until) {
      if (auto l = child.read_line(200ms))
        lines.push_back(*l);
      else
        exit = child.wait(0ms);
    }
    while (auto l = child.read_line(50ms)) lines.push_back(*l);
    return exit;
  }
  std::string output() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// The sanitizer options of this process, with freed memory given back at once.
std::string sanitizer_heap_options() {
  std::string options = "ASAN_OPTIONS=";
  if (const char* own = std::getenv("ASAN_OPTIONS"); own != nullptr && *own != '\0')
    options += std::string(own) + ":";
  return options + "quarantine_size_mb=0:allocator_release_to_os_interval_ms=100";
}

// 200 half-open handshakes in 2 s at the host, once the flood says it has started.
std::optional<Stress> start_handshake_flood(const Host& host) {
  std::optional<Stress> flood(
      std::in_place,
      std::vector<std::string>{"handshakes", "--to", host.child.listen(), "--sources", "200",
                               "--packets", "2000", "--seconds", "2"});
  if (!flood->wait_for("рукопожатия: начало", 20s)) return std::nullopt;
  return flood;
}

struct Settled {
  long peak_kib = 0, after_kib = 0;
};

// Waits until the host has given up `ended` half-open handshakes in all (each logs the
// failed attempt), then a moment for the memory they held to be freed; the host's RSS at
// its highest meanwhile and at the end.
std::optional<Settled> settle_after_flood(Host& host, std::size_t ended) {
  Settled s;
  s.peak_kib = zv::testing::process_rss_kib(host.child.pid());
  const auto count = [&] {
    std::size_t n = 0;
    for (const auto& l : host.child.lines())
      n += l.find("входящее соединение не поднялось") != std::string::npos;
    return n;
  };
  const auto until = Clock::now() + 40s;
  while (count() < ended && Clock::now() < until) {
    host.child.read_output(250ms);
    s.peak_kib = std::max(s.peak_kib, zv::testing::process_rss_kib(host.child.pid()));
  }
  if (count() < ended) return std::nullopt;
  host.child.read_output(1500ms);
  s.after_kib = zv::testing::process_rss_kib(host.child.pid());
  return s;
}

TEST(E2eFlood, HalfOpenHandshakesKeepNoViewerOutAndTheirMemoryGoes) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  // Under AddressSanitizer freed memory waits in a quarantine and is not given back to the
  // system: the host's heap is then measured without one.
  Host host(desk.display(), kE2ePin, {sanitizer_heap_options()});
  ASSERT_TRUE(host.start()) << host.child.output();

  // A first session brings the host to its working size; its set-up time is the yardstick
  // for the one during the flood.
  auto warm_start = Clock::now();
  zv::testing::ProbeChild warm(kE2eViewer, host.viewer_args({"--seconds", "2"}),
                               {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_TRUE(warm.wait_for_line("сессия: активна", 20s)) << warm.finish(1s).output();
  const auto warm_setup = Clock::now() - warm_start;
  auto warm_run = warm.finish(20s);
  ASSERT_EQ(warm_run.exit, static_cast<int>(ProbeExit::Ok)) << story(warm_run, host.child);
  // The session's end and its buffers settle.
  std::this_thread::sleep_for(1s);
  const long before = zv::testing::process_rss_kib(host.child.pid());
  ASSERT_GT(before, 0);

  // The first flood, with a viewer coming in while it runs.
  auto flood = start_handshake_flood(host);
  ASSERT_TRUE(flood) << "the flood did not start";
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  zv::testing::ProbeChild viewer(kE2eViewer, host.viewer_args({"--seconds", "2"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const bool active = viewer.wait_for_line("сессия: активна", 20s);
  const auto setup = Clock::now() - start;
  auto run = viewer.finish(20s);
  const auto flood_exit = flood->finish(20s);
  ASSERT_TRUE(active) << story(run, host.child);
  EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << story(run, host.child);
  EXPECT_EQ(flood_exit, 0) << flood->output();
  // Within 3 s of the viewer's first packet: its own start-up is what the quiet session took.
  EXPECT_LE(setup, warm_setup + 3s)
      << "set-up during the flood "
      << std::chrono::duration_cast<std::chrono::milliseconds>(setup).count() << " ms, without "
      << std::chrono::duration_cast<std::chrono::milliseconds>(warm_setup).count() << " ms";
  ASSERT_TRUE(alive(host.child.pid())) << host.child.output();
  const auto first = settle_after_flood(host, 200);
  ASSERT_TRUE(first) << "the half-open handshakes did not all end\n" << host.child.output();

#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps what it once mapped (and its shadow), and how much of
  // a flood's memory it reuses for the next one varies from run to run (from nearly all to
  // little of it), so here a second flood is shown to end like the first and its figure is
  // printed; the memory bound is judged in builds without the sanitizer.
  auto again = start_handshake_flood(host);
  ASSERT_TRUE(again) << "the second flood did not start";
  EXPECT_EQ(again->finish(20s), 0) << again->output();
  const auto second = settle_after_flood(host, 400);
  ASSERT_TRUE(second) << "the second flood's handshakes did not all end";
  std::cout << "рукопожатия: rss_после_второго_кб=" << second->after_kib << "\n";
#else
  EXPECT_LE(first->after_kib, before + 4096)
      << "RSS before " << before << " KiB, peak " << first->peak_kib << " KiB, after "
      << first->after_kib << " KiB";
#endif
  std::cout << "рукопожатия: rss_до_кб=" << before << " rss_пик_кб=" << first->peak_kib
            << " rss_после_кб=" << first->after_kib
            << " сессия_мс=" << std::chrono::duration_cast<std::chrono::milliseconds>(setup).count()
            << '\n'
            << flood->output();
}

TEST(E2eFlood, HostileDatagramsNeitherStopTheHostNorTheStream) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  const std::vector<std::string> corpus{"--corpus", ZV_SOURCE_DIR "/tests/hotpath-fuzz/seeds",
                                        "--corpus", ZV_SOURCE_DIR "/zv-transport/media/fuzz/seeds",
                                        "--corpus", ZV_SOURCE_DIR "/zv-proto/fuzz/seeds",
                                        "--corpus", ZV_SOURCE_DIR "/zv-input/fuzz/seeds"};

  // At the listening port with no session.
  std::vector<std::string> idle_args{"datagrams", "--to",   host.child.listen(),
                                     "--count",   "30000",  "--seconds",
                                     "3",         "--seed", "1"};
  idle_args.insert(idle_args.end(), corpus.begin(), corpus.end());
  Stress idle(idle_args);
  const auto idle_exit = idle.finish(60s);
  EXPECT_EQ(idle_exit, 0) << idle.output();
  ASSERT_TRUE(alive(host.child.pid())) << host.child.output();

  // During a live session, at the port the session runs on.
  zv::testing::ProbeChild viewer(kE2eViewer, host.viewer_args({"--seconds", "10"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 20s)) << story(viewer.finish(1s), host.child);
  std::vector<std::string> live_args{"datagrams", "--to",   host.child.listen(),
                                     "--count",   "70000",  "--seconds",
                                     "7",         "--seed", "2"};
  live_args.insert(live_args.end(), corpus.begin(), corpus.end());
  Stress live(live_args);
  const auto live_exit = live.finish(60s);
  auto run = viewer.finish(30s);
  EXPECT_EQ(live_exit, 0) << live.output();
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << story(run, host.child);
  const auto share = frame_share(run);
  EXPECT_GE(share.ratio(), 0.9) << story(run, host.child);
  std::cout << idle.output() << live.output() << "декодировано " << share.decoded << " из "
            << share.known << '\n';

  // And the host still takes the next viewer.
  ASSERT_TRUE(alive(host.child.pid())) << host.child.output();
  zv::testing::ProbeChild next(kE2eViewer, host.viewer_args({"--seconds", "1"}),
                               {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  auto next_run = next.finish(30s);
  EXPECT_EQ(next_run.exit, static_cast<int>(ProbeExit::Ok)) << story(next_run, host.child);
}

// Counts the host's lines that contain `text`, reading its output for up to `timeout` until
// there are at least `want`.
std::size_t host_lines_with(Host& host, std::string_view text, std::size_t want,
                            std::chrono::milliseconds timeout) {
  const auto count = [&] {
    std::size_t n = 0;
    for (const auto& l : host.child.lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  const auto until = Clock::now() + timeout;
  while (count() < want && Clock::now() < until) host.child.read_output(250ms);
  return count();
}

// The refusal code a viewer printed ("аутентификация: отказ code=N …"), or -1.
int refusal_code(const zv::testing::ProbeRun& run) {
  for (const auto& l : run.lines) {
    const auto at = l.find("аутентификация: отказ code=");
    if (at != std::string::npos)
      return std::atoi(l.c_str() + at + std::string_view("аутентификация: отказ code=").size());
  }
  return -1;
}

TEST(E2eFlood, PinGuessesFromTwentyAddressesAreLimitedAndTheOwnerStillGetsIn) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  // One attempt from `from` with `pin`; tried again while the host still ends the previous
  // viewer's session ("busy": it serves one client at a time, so guesses from other clients
  // at once are turned away before any PIN is checked).
  const auto attempt = [&](const std::string& from, const char* pin) {
    zv::testing::ProbeRun run;
    for (int i = 0; i < 20; ++i) {
      zv::testing::ProbeChild v(kE2eViewer, host.viewer_args({"--bind", from, "--seconds", "1"}),
                                {std::string("ZV_CLIENT_PIN=") + pin});
      run = v.finish(60s);
      if (run.exit != static_cast<int>(ProbeExit::Busy)) break;
      std::this_thread::sleep_for(200ms);
    }
    return run;
  };

  // One address guesses six times: five wrong answers, each held back longer, then the
  // address is locked out and refused at once with 34.
  std::vector<int> codes;
  for (int i = 0; i < 6; ++i) {
    auto run = attempt("127.0.9.10", "000000");
    EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::PinRefused)) << story(run, host.child);
    codes.push_back(refusal_code(run));
  }
  EXPECT_EQ(codes, (std::vector<int>{32, 32, 32, 32, 32, 34}));
  for (const char* held :
       {"delay_ms=500", "delay_ms=1000", "delay_ms=2000", "delay_ms=4000", "delay_ms=8000"})
    EXPECT_EQ(host_lines_with(host, held, 1, 5s), 1u) << held << "\n" << host.child.output();

  // Nineteen more addresses guess once each: none is locked out by the first one's lockout.
  // (The alerts that failures from all addresses raise are the control hub's, which this
  // interactive host does not run.)
  for (int i = 0; i < 19; ++i) {
    auto run = attempt(fmt::format("127.0.9.{}", 11 + i), "000000");
    EXPECT_EQ(run.exit, static_cast<int>(ProbeExit::PinRefused)) << story(run, host.child);
    EXPECT_EQ(refusal_code(run), 32) << run.output();
  }

  // The owner, from an address of its own, gets in at once; the locked-out address stays
  // refused even with the right PIN until its lockout runs out.
  auto owner = attempt("127.0.9.60", kE2ePin);
  EXPECT_EQ(owner.exit, static_cast<int>(ProbeExit::Ok)) << story(owner, host.child);
  auto locked = attempt("127.0.9.10", kE2ePin);
  EXPECT_EQ(locked.exit, static_cast<int>(ProbeExit::PinRefused)) << story(locked, host.child);
  EXPECT_EQ(refusal_code(locked), 34) << locked.output();
  ASSERT_TRUE(alive(host.child.pid())) << host.child.output();
}

}  // namespace
