#include "zv/platform/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <utility>

#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zv::platform {
namespace {

std::error_code errc(int e) {
  return {e, std::system_category()};
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Children whose owner let them go while they still ran: reaped once they end.
struct Orphans {
  std::mutex mutex;
  std::vector<int> pidfds;

  void add(int fd) {
    std::lock_guard g(mutex);
    pidfds.push_back(fd);
  }
  void reap() {
    std::lock_guard g(mutex);
    std::erase_if(pidfds, [](int fd) {
      siginfo_t si{};
      const int r =
          ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &si, WEXITED | WNOHANG);
      if (r == 0 && si.si_pid == 0) return false;  // still running
      ::close(fd);
      return true;
    });
  }
};

Orphans& orphans() {
  static Orphans o;
  return o;
}

// The steps a child reports when it fails before the program runs.
constexpr std::array<std::string_view, 9> kChildSteps{
    "prctl", "setgroups", "setgid", "setuid", "chdir", "execve", "setsid", "fcntl", "fexecve"};

struct ChildFailure {
  int step = 0;
  int error = 0;
};

[[noreturn]] void child_fail(int pipe_fd, int step) {
  ChildFailure f{step, errno};
  (void)!::write(pipe_fd, &f, sizeof f);
  ::_exit(127);
}

struct Started {
  pid_t pid;
  int pidfd;
  StdPipes pipes;
};

// Three pipes for a child's standard streams: [0] its input, [1] its output, [2] its error;
// each pair is (read end, write end), all close-on-exec.
struct Pipes {
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  bool open() {
    for (auto& p : fds)
      if (::pipe2(p, O_CLOEXEC) != 0) return false;
    return true;
  }
  void close_all() noexcept {
    for (auto& p : fds)
      for (int& fd : p)
        if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  // The child's ends: the read end of its input, the write ends of its output and error.
  int child_end(int stream) const noexcept { return fds[stream][stream == 0 ? 0 : 1]; }
  int& parent_end(int stream) noexcept { return fds[stream][stream == 0 ? 1 : 0]; }
};

std::expected<Started, SpawnError> do_spawn(const SpawnRequest& req) {
  // Everything the child needs is prepared here: between fork and exec it may only make
  // plain system calls.
  std::vector<std::string> args_store;
  args_store.reserve(req.args.size() + 1);
  args_store.push_back(req.program.string());
  for (const auto& a : req.args) args_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = req.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<gid_t> groups;
  if (req.as_user) groups.assign(req.as_user->groups.begin(), req.as_user->groups.end());
  const std::string cwd = req.cwd.string();
  const std::string program_path = req.program.string();
  const int inherit = req.inherit_fd.value_or(-1);
  const int program_fd = req.program_fd.value_or(-1);
  const bool detached = req.detached;
  const bool parent_death = req.parent_death;
  // The environment may carry a secret for the child (a PIN): the copy made here is zeroed as
  // soon as the child runs with its own.
  struct ZeroEnv {
    std::vector<std::string>& env;
    ~ZeroEnv() {
      for (auto& e : env) ::explicit_bzero(e.data(), e.capacity());
    }
  } zero_env{env_store};

  Pipes pipes;
  if (req.std_pipes && !pipes.open()) {
    const int e = errno;
    pipes.close_all();
    return std::unexpected(SpawnError{"pipe2", errc(e)});
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    pipes.close_all();
    return std::unexpected(SpawnError{"pipe2", errc(e)});
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = detached ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    if (null_out >= 0) ::close(null_out);
    pipes.close_all();
    return std::unexpected(SpawnError{"fork", errc(e)});
  }
  if (pid == 0) {
    ::close(report[0]);
    if (detached) {
      if (::setsid() < 0) child_fail(report[1], 6);
    } else {
      if (parent_death) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report[1], 0);
        if (::getppid() != parent) ::_exit(127);  // the parent is already gone
      }
      (void)::setpgid(0, 0);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
    if (req.std_pipes) {
      // Copied out of the way first, so that no end already sits where another one goes.
      int ends[3];
      for (int k = 0; k < 3; ++k) {
        ends[k] = ::fcntl(pipes.child_end(k), F_DUPFD_CLOEXEC, 10);
        if (ends[k] < 0) child_fail(report[1], 7);
      }
      for (int k = 0; k < 3; ++k)
        if (::dup2(ends[k], k) != k) child_fail(report[1], 7);
    } else {
      if (null_fd >= 0) ::dup2(null_fd, 0);
      if (null_out >= 0) {
        ::dup2(null_out, 1);
        ::dup2(null_out, 2);
      }
    }
    if (req.as_user) {
      if (::setgroups(groups.size(), groups.data()) != 0) child_fail(report[1], 1);
      if (::setgid(req.as_user->gid) != 0) child_fail(report[1], 2);
      if (::setuid(req.as_user->uid) != 0) child_fail(report[1], 3);
      if (::getuid() != req.as_user->uid || ::geteuid() != req.as_user->uid) {
        errno = EPERM;
        child_fail(report[1], 3);
      }
    }
    if (::chdir(cwd.c_str()) != 0) child_fail(report[1], 4);
    (void)::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // A copy above the inherited descriptor's place, open across the start.
    const int program = program_fd >= 0 ? ::fcntl(program_fd, F_DUPFD, 10) : -1;
    if (program_fd >= 0 && program < 0) child_fail(report[1], 7);
    if (inherit >= 0) {
      // dup2 onto another number leaves the copy open across exec; onto itself it does not.
      if (inherit == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(inherit, 3) != 3)
        child_fail(report[1], 5);
    }
    if (program >= 0) {
      ::fexecve(program, argv.data(), envp.data());
      child_fail(report[1], 8);
    }
    ::execve(program_path.c_str(), argv.data(), envp.data());
    child_fail(report[1], 5);
  }
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (null_out >= 0) ::close(null_out);
  StdPipes ends;
  if (req.std_pipes) {
    ends.input.reset(std::exchange(pipes.parent_end(0), -1));
    ends.output.reset(std::exchange(pipes.parent_end(1), -1));
    ends.error.reset(std::exchange(pipes.parent_end(2), -1));
    pipes.close_all();  // the child's ends: the child has its own copies
  }
  // The child is not reaped before its descriptor exists, so the id names it.
  const int pidfd = pidfd_open(pid);
  const int pidfd_errno = errno;
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (pidfd >= 0) ::close(pidfd);
    const auto step = static_cast<std::size_t>(failure.step) < kChildSteps.size()
                          ? kChildSteps[static_cast<std::size_t>(failure.step)]
                          : std::string_view("execve");
    return std::unexpected(SpawnError{step, errc(failure.error)});
  }
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(SpawnError{"pidfd_open", errc(pidfd_errno)});
  }
  return Started{pid, pidfd, std::move(ends)};
}

}  // namespace

// ---- ChildProcess ----

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      pipes_(std::move(other.pipes_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    pipes_ = std::move(other.pipes_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() noexcept {
  if (pidfd_ < 0) return;
  if (exit_status()) {
    siginfo_t si{};
    (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &si, WEXITED);
    ::close(pidfd_);
  } else {
    orphans().add(pidfd_);
  }
  pidfd_ = -1;
  orphans().reap();
}

std::optional<ChildExit> ChildProcess::exit_status() const {
  if (pidfd_ < 0) return std::nullopt;
  siginfo_t si{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &si,
               WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::nullopt;
  if (si.si_pid == 0) return std::nullopt;
  if (si.si_code == CLD_EXITED) return ChildExit{false, si.si_status};
  if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) return ChildExit{true, si.si_status};
  return std::nullopt;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) const {
  if (pidfd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    // One poll waits at most what its int time-out holds; a longer wait takes several.
    const auto slice = std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max());
    const int r = ::poll(&p, 1, static_cast<int>(slice));
    if (r > 0) return true;
    if (r == 0) {
      if (slice < left.count()) continue;
      return false;
    }
    if (errno != EINTR) return exit_status().has_value();
  }
}

bool ChildProcess::signal(int sig) const {
  if (pidfd_ < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
}

bool ChildProcess::signal_group(int sig) const {
  if (pidfd_ < 0 || pid_ == 0) return false;
  return ::kill(-static_cast<pid_t>(pid_), sig) == 0;
}

void ChildProcess::terminate(std::chrono::milliseconds wait) const {
  if (pidfd_ < 0 || exit_status()) return;
  if (signal(SIGKILL)) (void)wait_for(wait);
}

// ---- Spawner ----

struct Spawner::Impl {
  struct Job {
    const SpawnRequest* request = nullptr;
    std::promise<std::expected<Started, SpawnError>> done;
  };
  std::shared_ptr<Channel<Job*>> jobs = std::make_shared<Channel<Job*>>(16);
  runtime::EdgeThread thread;
};

Spawner::Spawner() : impl_(new Impl) {
  auto jobs = impl_->jobs;
  auto started = runtime::EdgeThread::start({.name = "zv-spawner"}, [jobs](std::stop_token stop) {
    while (true) {
      auto job = jobs->recv(stop);
      if (!job) return;
      Impl::Job* j = *job.item;
      j->done.set_value(do_spawn(*j->request));
      orphans().reap();
    }
  });
  if (started) impl_->thread = std::move(*started);
}

Spawner& Spawner::process() {
  // Never destroyed: the thread must live as long as the process, or the children it started
  // would be killed when it ends.
  static Spawner* spawner = new Spawner();
  return *spawner;
}

std::expected<ChildProcess, SpawnError> Spawner::spawn(const SpawnRequest& request) {
  Impl::Job job;
  job.request = &request;
  auto result = job.done.get_future();
  if (!impl_->thread.joinable() || !impl_->jobs->send(&job, std::stop_token{}))
    return std::unexpected(SpawnError{"pthread_create", errc(EAGAIN)});
  auto started = result.get();
  if (!started) return std::unexpected(started.error());
  return ChildProcess(static_cast<std::uint32_t>(started->pid), started->pidfd,
                      std::move(started->pipes));
}

std::expected<std::filesystem::path, std::error_code> own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return p;
}

}  // namespace zv::platform
