#pragma once
// A private PulseAudio daemon for one test: its own runtime folder, home and socket in a
// temporary folder, a null sink "zvt", stopped by its pid when the fixture goes. The test
// process's client library is pointed at its socket through PULSE_SERVER; a child given only
// the runtime folder as XDG_RUNTIME_DIR finds it there too (the socket is "pulse/native").
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::audio::testing {

class PulseDaemon {
 public:
  static bool available() {
    return zv::testing::have_program("pulseaudio") && zv::testing::have_program("pactl") &&
           zv::testing::have_program("pacat");
  }

  // Starts the daemon with the null sink "zvt" (its arguments: `sink_args`) and waits until it
  // answers; false when it did not come up.
  bool start(const std::string& sink_args = "") {
    std::filesystem::create_directories(dir_ / "run" / "pulse");
    std::filesystem::permissions(dir_ / "run" / "pulse", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "home");
    socket_ = (dir_ / "run" / "pulse" / "native").string();
    zv::testing::ChildProcess::Options opt;
    opt.env = env();
    auto child = zv::testing::ChildProcess::spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "--system=no", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
         "-L", "module-null-sink sink_name=zvt " + sink_args},
        opt);
    if (!child) return false;
    child_ = std::move(*child);
    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    // Up when it answers a query; a daemon that ended gives up at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(socket_) && pactl({"info"}) == 0) return true;
      if (child_.wait(std::chrono::milliseconds(25))) return false;
    }
    return false;
  }

  // Runs pactl against this daemon; its exit status.
  int pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return zv::testing::run_program(args, env());
  }

  // The first line of pactl's output.
  std::string pactl_output(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    zv::testing::ChildProcess::Options opt;
    opt.env = env();
    opt.pipes = true;
    auto c = zv::testing::ChildProcess::spawn(args, opt);
    if (!c) return {};
    c->close_input();
    auto line = c->read_line(std::chrono::seconds(10));
    c->wait(std::chrono::seconds(10));
    return line.value_or("");
  }

  // Starts pacat playing a raw file into a sink.
  std::optional<zv::testing::ChildProcess> play(const std::filesystem::path& raw,
                                                std::vector<std::string> format_args) const {
    std::vector<std::string> argv{"pacat", "--playback", "--raw"};
    argv.insert(argv.end(), format_args.begin(), format_args.end());
    argv.push_back(raw.string());
    zv::testing::ChildProcess::Options opt;
    opt.env = env();
    opt.quiet = std::getenv("ZV_TEST_PACAT_VERBOSE") == nullptr;
    return zv::testing::ChildProcess::spawn(argv, opt);
  }

  void kill() { child_.stop(SIGKILL); }
  // Freezes the daemon (SIGSTOP): its socket still takes connections, nothing answers them;
  // `resume` lets it go on.
  void pause() { ::kill(child_.pid(), SIGSTOP); }
  void resume() { ::kill(child_.pid(), SIGCONT); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The runtime folder whose "pulse/native" is the daemon's socket.
  std::filesystem::path runtime_dir() const { return dir_ / "run"; }

  ~PulseDaemon() {
    child_.stop();
    ::unsetenv("PULSE_SERVER");
  }

 private:
  std::vector<std::string> env() const {
    return {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + (dir_ / "home").string(),
            "PULSE_SERVER=unix:" + socket_};
  }

  zv::testing::TempDir dir_;
  std::string socket_;
  zv::testing::ChildProcess child_;
};

}  // namespace zv::audio::testing

// Starts a private daemon in `var`, or skips the test saying why.
#define ZV_REQUIRE_PULSE(var, sink_args)                                                    \
  ::zv::audio::testing::PulseDaemon var;                                                    \
  if (!::zv::audio::testing::PulseDaemon::available())                                      \
    GTEST_SKIP() << "pulseaudio, pactl or pacat missing (scripts/packages.d/zv-audio.txt)"; \
  ASSERT_TRUE(var.start(sink_args)) << "the private pulseaudio daemon did not start"
