#pragma once
// A real X server for tests: Xvfb started on a free display (it picks the number itself and
// tells it through -displayfd), stopped by its pid; the X tools run against it; and a painter
// child process (tests/support/xpaint) that draws known pictures on command.
//
//   ZV_REQUIRE_XVFB(x, {.width = 3840, .height = 1080});   // skips when Xvfb is missing
//   ASSERT_EQ(x.run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
//   zv::testing::XPaint paint(x.display());
//   ASSERT_EQ(paint.command("fill 0 0 100 100 ff0000"), "ok");
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zv::testing {

// Whether an executable of that name is on PATH.
inline bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find(':', start), p.size());
    const std::string dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A child process with its standard input and output on pipes (when asked), killed and reaped
// when the handle goes, and killed by the kernel when the test process dies.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the environment
    bool pipes = false;            // standard input and output connected to this handle
    bool quiet = true;             // standard error (and output without pipes) to /dev/null
    bool merge_stderr = false;     // with pipes: standard error into the same pipe as output
    int keep_fd = -1;              // a descriptor the child inherits under the same number
    bool own_group = false;        // leads a process group of its own, as a terminal's job
  };

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      reset();
      pid_ = std::exchange(o.pid_, -1);
      in_ = std::exchange(o.in_, -1);
      out_ = std::exchange(o.out_, -1);
      buffered_ = std::move(o.buffered_);
      drain_ = std::move(o.drain_);
    }
    return *this;
  }
  ~ChildProcess() { reset(); }

  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv,
                                           const Options& opt) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& add : opt.env)
        if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1))
          replaced = true;
      if (!replaced) env_store.push_back(entry);
    }
    for (const auto& add : opt.env) env_store.push_back(add);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
    if (opt.pipes && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0))
      return {};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
      // The child goes with the test process, also when that one is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (opt.own_group) ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      if (opt.pipes) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
      } else if (opt.quiet) {
        ::dup2(null, 1);
      }
      if (opt.pipes && opt.merge_stderr)
        ::dup2(1, 2);
      else if (opt.quiet)
        ::dup2(null, 2);
      if (opt.keep_fd >= 0) ::fcntl(opt.keep_fd, F_SETFD, 0);
      ::execvpe(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ChildProcess c;
    if (opt.pipes) {
      ::close(to_child[0]);
      ::close(from_child[1]);
      c.in_ = to_child[1];
      c.out_ = from_child[0];
    }
    c.pid_ = pid;
    return c;
  }

  pid_t pid() const { return pid_; }

  // Writes one line (a line feed is added).
  bool write_line(const std::string& line) {
    const std::string s = line + "\n";
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::write(in_, s.data() + done, s.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Gives up the write end of the child's standard input to the caller, who closes it.
  int release_input() { return std::exchange(in_, -1); }

  // Closes the child's standard input, so that it reads the end of the input.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // From now on a thread of this handle reads the child's output as it comes and keeps it
  // for `read_line`. Without it a child that prints more than the pipe holds (64 KiB) while
  // the test is busy elsewhere blocks in its write, with whatever thread of it was logging.
  void keep_reading() {
    if (out_ < 0 || drain_) return;
    auto d = std::make_shared<Drain>();
    d->wake = ::eventfd(0, EFD_CLOEXEC);
    if (d->wake < 0) return;
    d->text = std::exchange(buffered_, {});
    d->reader = std::thread([d = d.get(), fd = out_] {
      pollfd p[2] = {{fd, POLLIN, 0}, {d->wake, POLLIN, 0}};
      char buf[4096];
      for (;;) {
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (p[1].revents != 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(d->mu);
        d->text.append(buf, static_cast<std::size_t>(n));
        d->changed.notify_all();
      }
      std::lock_guard lock(d->mu);
      d->ended = true;
      d->changed.notify_all();
    });
    drain_ = std::move(d);
  }

  // What the reader has taken and `read_line` not yet handed out.
  std::string pending() const {
    if (!drain_) return buffered_;
    std::lock_guard lock(drain_->mu);
    return drain_->text.substr(drain_->taken);
  }

  // Reads one line (without its line feed) within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (drain_) {
      auto& d = *drain_;
      std::unique_lock lock(d.mu);
      d.changed.wait_until(lock, deadline, [&] {
        return d.ended || d.text.find('\n', d.taken) != std::string::npos;
      });
      const auto nl = d.text.find('\n', d.taken);
      if (nl == std::string::npos) return {};
      std::string line = d.text.substr(d.taken, nl - d.taken);
      d.taken = nl + 1;
      // What was handed out goes now and then, not after every line.
      if (d.taken > (1u << 16) && d.taken * 2 > d.text.size()) {
        d.text.erase(0, d.taken);
        d.taken = 0;
      }
      return line;
    }
    for (;;) {
      if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits for the child to end within `timeout`; its exit status, or nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return {};
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(timeout.count()));
      ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid_, &status, pidfd >= 0 ? WNOHANG : 0) != pid_) return {};
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Sends `sig` and reaps the child.
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (!wait(std::chrono::milliseconds(5000))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  void reset() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    stop();
    if (drain_) {
      // A grandchild may still hold the pipe open: the reader is woken, not waited out.
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(drain_->wake, &one, sizeof one);
      drain_->reader.join();
      ::close(drain_->wake);
      drain_.reset();
    }
    if (out_ >= 0) ::close(std::exchange(out_, -1));
  }

 private:
  struct Drain {
    std::mutex mu;
    std::condition_variable changed;
    std::string text;
    std::size_t taken = 0;  // the part of `text` already handed out
    bool ended = false;
    int wake = -1;
    std::thread reader;
  };

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  std::shared_ptr<Drain> drain_;
};

// Runs a program to its end with the environment additions; its exit status (-1 when it
// could not be started or did not end within 20 s).
inline int run_program(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
  ChildProcess::Options opt;
  opt.env = std::move(env);
  auto c = ChildProcess::spawn(argv, opt);
  if (!c) return -1;
  return c->wait(std::chrono::milliseconds(20000)).value_or(-1);
}

class Xvfb {
 public:
  struct Options {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t depth = 24;
    // Start on this display number instead of a free one (a restart on the same display).
    int display_number = -1;
    // The test will restart the server on its number: take one above the low numbers that other
    // tests' servers are given, so none of them can take it while this one is down.
    bool restartable = false;
    // More arguments for the server ("-extension", "MIT-SHM" to start it without shared memory).
    std::vector<std::string> extra_args;
  };

  static bool available() { return have_program("Xvfb"); }

  // Starts Xvfb and waits until it accepts connections; nothing when it did not come up.
  static std::optional<Xvfb> start() { return start(Options{}); }
  static std::optional<Xvfb> start(const Options& opt) {
    if (opt.restartable && opt.display_number < 0) {
      for (int k = 0; k < 16; ++k) {
        Options o = opt;
        o.restartable = false;
        o.display_number = 700 + static_cast<int>(::getpid() % 100) * 3 + k;
        if (auto x = start(o)) return x;
      }
      return {};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> argv{"Xvfb"};
    if (opt.display_number >= 0) argv.push_back(":" + std::to_string(opt.display_number));
    // -noreset: the server keeps its state (monitors, modes) when the last client leaves.
    argv.insert(argv.end(), {"-displayfd", std::to_string(fds[1]), "-screen", "0",
                             std::to_string(opt.width) + "x" + std::to_string(opt.height) + "x" +
                                 std::to_string(opt.depth),
                             "-nolisten", "tcp", "-noreset"});
    argv.insert(argv.end(), opt.extra_args.begin(), opt.extra_args.end());
    ChildProcess::Options copt;
    copt.keep_fd = fds[1];
    auto child = ChildProcess::spawn(argv, copt);
    ::close(fds[1]);
    if (!child) {
      ::close(fds[0]);
      return {};
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return {};
    Xvfb x;
    x.child_ = std::move(*child);
    x.number_ = std::stoi(number);
    x.opt_ = opt;
    return x;
  }

  std::string display() const { return ":" + std::to_string(number_); }
  int number() const { return number_; }
  pid_t pid() const { return child_.pid(); }
  const Options& options() const { return opt_; }

  // Ends the server (SIGTERM, then SIGKILL) and reaps it.
  void stop() { child_.stop(); }
  // Kills the server at once, as a crash would.
  void kill() { child_.stop(SIGKILL); }

  // Runs an X tool against this server; its exit status.
  int run(const std::vector<std::string>& argv) const {
    return run_program(argv, {"DISPLAY=" + display()});
  }

 private:
  ChildProcess child_;
  int number_ = -1;
  Options opt_;
};

// The painter child on a display.
class XPaint {
 public:
  explicit XPaint(const std::string& display) {
    ChildProcess::Options opt;
    opt.env = {"DISPLAY=" + display};
    opt.pipes = true;
    opt.quiet = false;
    if (auto c = ChildProcess::spawn({ZV_TEST_XPAINT}, opt)) {
      child_ = std::move(*c);
      ready_ =
          child_.read_line(std::chrono::milliseconds(10000)) == std::optional<std::string>("ready");
    }
  }
  bool ready() const { return ready_; }

  // Sends a command and returns the painter's answer ("ok", "ok <id>", "err ..."), or
  // "timeout".
  std::string command(const std::string& line) {
    if (!ready_ || !child_.write_line(line)) return "dead";
    return child_.read_line(std::chrono::milliseconds(10000)).value_or("timeout");
  }

 private:
  ChildProcess child_;
  bool ready_ = false;
};

}  // namespace zv::testing

// Starts Xvfb with the given options into `var`, or skips the test when Xvfb is not installed.
#define ZV_REQUIRE_XVFB(var, ...)                                                        \
  if (!::zv::testing::Xvfb::available())                                                 \
    GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): X tests skipped";      \
  auto var##_opt = ::zv::testing::Xvfb::start(::zv::testing::Xvfb::Options __VA_ARGS__); \
  ASSERT_TRUE(var##_opt.has_value()) << "Xvfb did not start";                            \
  auto& var = *var##_opt
