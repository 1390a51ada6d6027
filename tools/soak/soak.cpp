// zv-host-soak: zv-host serving an Xvfb desktop with a moving scene while probe viewers come
// and go in a fixed round of cases:
//   ok       the right PIN and 3-10 s of streaming;
//   wrong    a wrong PIN (from an address of its own, so the limiter's lockout of that address
//            keeps no one else out);
//   busy     a second viewer while one streams;
//   replace  the same client key connecting again while its session streams;
//   kill     a viewer killed with SIGKILL mid-stream;
//   stall    a viewer stopped (SIGSTOP) mid-stream, so that it reads and answers nothing.
// A short run goes once through every case at least. After each case it waits for the host to end
// every session, then for the host's descriptors and threads to come back to their idle count.
// Every --sample-s it prints the host's RSS, descriptors and threads; at the end a verdict line,
// and exits 0 when every goal held: each case ended as it must, the host never died, descriptors
// and threads came back after each case, and (for runs of 5 minutes or more) RSS grew by at most 8
// MB after the first 2 minutes.
//
//   zv-host-soak [--minutes N | --seconds N] [--sample-s N] [--seed N]
#include <fmt/format.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zv/testing/host_child.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::testing::ProbeExit;

constexpr const char* kPin = "482913";
// A killed or stopped viewer's session ends by the host's timeouts (the connection's idle
// time-out, then any time the session waits to be resumed).
constexpr auto kSessionEndBound = 120s;

struct Options {
  std::chrono::seconds run{30 * 60};
  std::chrono::seconds sample{30};
  std::uint64_t seed = 1;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const long v = std::strtol(argv[++i], nullptr, 10);
    if (v <= 0) return std::nullopt;
    if (a == "--minutes")
      o.run = std::chrono::minutes(v);
    else if (a == "--seconds")
      o.run = std::chrono::seconds(v);
    else if (a == "--sample-s")
      o.sample = std::chrono::seconds(v);
    else if (a == "--seed")
      o.seed = static_cast<std::uint64_t>(v);
    else
      return std::nullopt;
  }
  return o;
}

long proc_count(pid_t pid, const char* what) {
  std::error_code ec;
  long n = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

struct Sample {
  long rss_kib = 0, fds = 0, threads = 0;
};

class Soak {
 public:
  Soak(Options o, zv::testing::Xvfb& x)
      : o_(o), rng_(o.seed), host_(ZV_HOST_BIN, dir_.path(), host_env(x.display())) {
    host_.read_logs_too();
  }

  bool start() { return host_.start({"--listen", "127.0.0.1:0"}); }

  int run() {
    const auto begin = Clock::now();
    const auto end = begin + o_.run;
    auto next_sample = begin;
    std::optional<long> rss_at_2min;
    std::fputs("время_с  rss_кб   дескрипторов  потоков  сессий  сбоев\n", stdout);
    // The first case sets the idle counts the others are held to.
    bool first = true;
    std::size_t round = 0;
    // Each case once in the first minute and a half; then the round repeats.
    static constexpr std::array kCases{"ok",   "wrong", "busy", "replace",
                                       "kill", "stall", "ok",   "ok"};
    // A short run still goes once through every case.
    while ((Clock::now() < end || round < kCases.size()) && alive()) {
      const std::string which = kCases[round++ % kCases.size()];
      const bool ok = run_case(which);
      ++cases_[which].first;
      if (!ok) {
        ++cases_[which].second;
        ++failures_;
      }
      if (!wait_sessions_ended()) note_failure(which, "сессия не закончилась вовремя");
      if (first) {
        pump(1s);
        idle_ = sample();
        first = false;
      } else if (!back_to_idle()) {
        const auto s = sample();
        note_failure(which, fmt::format("после случая дескрипторов {} (покой {}), потоков {} "
                                        "(покой {})",
                                        s.fds, idle_.fds, s.threads, idle_.threads));
      }
      const auto now = Clock::now();
      if (!rss_at_2min && now - begin >= 2min)
        rss_at_2min = zv::testing::process_rss_kib(host_.pid());
      if (now >= next_sample) {
        print_sample(now - begin);
        next_sample = now + o_.sample;
      }
    }
    print_sample(Clock::now() - begin);
    const long rss_end = zv::testing::process_rss_kib(host_.pid());
    const bool host_alive = alive();
    bool memory_ok = true;
    if (o_.run >= 5min && rss_at_2min) memory_ok = rss_end <= *rss_at_2min + 8 * 1024;
    for (const auto& [name, counts] : cases_)
      fmt::print("случай {}: {} раз, сбоев {}\n", name, counts.first, counts.second);
    fmt::print(
        "итог: сессий={} сбоев={} хост_жив={} rss_2мин_кб={} rss_конец_кб={} память_в_норме={} "
        "покой_дескрипторов={} покой_потоков={}\n",
        sessions(), failures_, host_alive ? 1 : 0, rss_at_2min.value_or(-1), rss_end,
        memory_ok ? 1 : 0, idle_.fds, idle_.threads);
    std::fflush(stdout);
    return failures_ == 0 && host_alive && memory_ok ? 0 : 1;
  }

  void stop() { host_.stop(SIGINT, 30s); }

 private:
  static std::vector<std::string> host_env(const std::string& display) {
    return {"DISPLAY=" + display, std::string("ZV_AUTH_PIN=") + kPin, "ZV_VIDEO_FPS=30",
            "ZV_NAT_PORT_MAPPING=false"};
  }

  // Running, and not a process that has ended and waits to be reaped.
  bool alive() const {
    std::ifstream in("/proc/" + std::to_string(host_.pid()) + "/stat");
    std::string pid, name, state;
    return in >> pid >> name >> state && state != "Z";
  }

  Sample sample() {
    return {zv::testing::process_rss_kib(host_.pid()), proc_count(host_.pid(), "fd"),
            proc_count(host_.pid(), "task")};
  }

  void print_sample(Clock::duration at) {
    const auto s = sample();
    fmt::print("{:7}  {:7}  {:12}  {:7}  {:6}  {:5}\n",
               std::chrono::duration_cast<std::chrono::seconds>(at).count(), s.rss_kib, s.fds,
               s.threads, sessions(), failures_);
    std::fflush(stdout);
  }

  // Reads the host's output for a while (its pipe must never fill).
  void pump(std::chrono::milliseconds d) { host_.read_output(d); }

  std::size_t count_host(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : host_.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::size_t sessions() const { return count_host("клиент подключился"); }

  bool wait_sessions_ended() {
    const auto until = Clock::now() + kSessionEndBound;
    while (Clock::now() < until) {
      if (count_host("сессия завершена") >= sessions()) return true;
      pump(200ms);
    }
    return false;
  }

  bool back_to_idle() {
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      const auto s = sample();
      if (s.fds == idle_.fds && s.threads == idle_.threads) return true;
      pump(100ms);
    }
    return false;
  }

  void note_failure(const std::string& which, const std::string& why) {
    ++failures_;
    fmt::print("сбой: {}: {}\n", which, why);
    std::fflush(stdout);
  }

  std::vector<std::string> viewer_args(std::vector<std::string> more) const {
    std::vector<std::string> a{"--connect", host_.listen(), "--fingerprint", host_.fingerprint()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  zv::testing::ProbeChild viewer(std::vector<std::string> args, const char* pin = kPin) {
    return zv::testing::ProbeChild(ZV_PROBE_VIEWER_BIN, viewer_args(std::move(args)),
                                   {std::string("ZV_CLIENT_PIN=") + pin});
  }

  // Waits for the viewer's line while reading the host's output.
  bool wait_line(zv::testing::ProbeChild& v, std::string_view prefix,
                 std::chrono::milliseconds timeout = 30000ms) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (v.wait_for_line(prefix, 100ms)) return true;
      pump(20ms);
    }
    return false;
  }

  zv::testing::ProbeRun finish(zv::testing::ProbeChild& v, std::chrono::seconds timeout = 60s) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until && !v.wait_for_line("итог:", 100ms)) pump(20ms);
    return v.finish(2s);
  }

  bool expect_exit(const std::string& which, const zv::testing::ProbeRun& run, ProbeExit want) {
    if (run.exit == static_cast<int>(want)) return true;
    std::string tail;
    for (std::size_t i = run.lines.size() > 4 ? run.lines.size() - 4 : 0; i < run.lines.size(); ++i)
      tail += "\n    " + run.lines[i];
    fmt::print("сбой: {}: выход зрителя {}, ожидался {}{}\n", which, run.exit.value_or(-1),
               static_cast<int>(want), tail);
    std::fflush(stdout);
    return false;
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  bool run_case(const std::string& which) {
    if (which == "ok") {
      auto v = viewer({"--seconds", std::to_string(pick(3, 10))});
      return expect_exit(which, finish(v), ProbeExit::Ok);
    }
    if (which == "wrong") {
      // Four addresses take turns, each far below the limiter's count within its window.
      const std::string from = fmt::format("127.0.7.{}", 1 + wrong_turn_++ % 4);
      auto v = viewer({"--bind", from, "--seconds", "2"}, "000000");
      return expect_exit(which, finish(v), ProbeExit::PinRefused);
    }
    if (which == "busy") {
      auto a = viewer({"--seconds", "6"});
      if (!wait_line(a, "сессия: активна")) return expect_exit(which, finish(a), ProbeExit::Ok);
      auto b = viewer({"--seconds", "2"});
      const bool b_ok = expect_exit(which, finish(b), ProbeExit::Busy);
      return expect_exit(which, finish(a), ProbeExit::Ok) && b_ok;
    }
    if (which == "replace") {
      const auto key = dir_.path() / fmt::format("client-{}.key", replace_turn_++);
      auto a = viewer({"--key", key.string(), "--seconds", "30"});
      if (!wait_line(a, "сессия: активна")) return expect_exit(which, finish(a), ProbeExit::Ok);
      pump(std::chrono::milliseconds(pick(500, 2000)));
      auto b = viewer({"--key", key.string(), "--seconds", "3"});
      const bool b_ok = expect_exit(which, finish(b), ProbeExit::Ok);
      return expect_exit(which, finish(a), ProbeExit::Replaced) && b_ok;
    }
    if (which == "kill" || which == "stall") {
      auto v = viewer({});
      if (!wait_line(v, "сессия: активна")) return expect_exit(which, finish(v), ProbeExit::Ok);
      pump(std::chrono::milliseconds(pick(1000, 3000)));
      const std::size_t ended = count_host("сессия завершена");
      ::kill(v.pid(), which == "kill" ? SIGKILL : SIGSTOP);
      // The host finds out by itself.
      const auto gone = Clock::now();
      const auto until = gone + kSessionEndBound;
      while (Clock::now() < until && count_host("сессия завершена") == ended) pump(200ms);
      const bool ended_in_time = count_host("сессия завершена") > ended;
      if (ended_in_time)
        fmt::print("{}: хост закончил сессию через {:.1f} с\n", which,
                   std::chrono::duration<double>(Clock::now() - gone).count());
      ::kill(v.pid(), SIGKILL);
      (void)v.finish(2s);
      if (!ended_in_time) fmt::print("сбой: {}: хост не закончил сессию\n", which);
      return ended_in_time;
    }
    return false;
  }

  Options o_;
  std::mt19937_64 rng_;
  zv::testing::TempDir dir_;
  zv::testing::HostChild host_;
  Sample idle_;
  std::map<std::string, std::pair<int, int>> cases_;
  int failures_ = 0;
  int wrong_turn_ = 0, replace_turn_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto o = parse(argc, argv);
  if (!o) {
    std::fputs("usage: zv-host-soak [--minutes N | --seconds N] [--sample-s N] [--seed N]\n",
               stderr);
    return 2;
  }
  auto x = zv::testing::Xvfb::start({.width = 640, .height = 360});
  if (!x) {
    std::fputs("zv-host-soak: Xvfb не запустился\n", stderr);
    return 1;
  }
  zv::testing::ChildProcess::Options scene_opt;
  scene_opt.env = {"DISPLAY=" + x->display()};
  scene_opt.pipes = true;
  auto scene = zv::testing::ChildProcess::spawn({ZV_TEST_XSCENE, "--scene", "typing"}, scene_opt);
  if (!scene || scene->read_line(20s) != std::optional<std::string>("ready")) {
    std::fputs("zv-host-soak: сцена не нарисовала первый кадр\n", stderr);
    return 1;
  }
  Soak soak(*o, *x);
  if (!soak.start()) {
    std::fputs("zv-host-soak: хост не запустился\n", stderr);
    return 1;
  }
  const int rc = soak.run();
  soak.stop();
  return rc;
}
