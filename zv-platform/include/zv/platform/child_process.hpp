#pragma once
// Child processes started into a user's session. Every child is started by one long-lived
// thread of the process ("zv-spawner"), with the kernel's parent-death signal set, so that no
// child outlives the process that started it (the signal fires when the starting thread ends,
// which is why it is one thread for the whole life of the process); a child started detached,
// or without the signal, is the exception. Each child leads its own process group. Started as
// another user, a child gets that user's groups, group and user before it runs the program;
// otherwise it keeps this process's identity.
//
// A child is watched through its process descriptor: it is never reaped behind its owner's
// back, so its process id cannot be reused while the owner holds the ChildProcess.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zv/platform/sessions.hpp"
#include "zv/platform/unique_fd.hpp"

namespace zv::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  bool signaled = false;
  int value = 0;  // exit code 0-255, or the signal number
  // One 32-bit code: the exit code, or 128 + the signal number.
  std::uint32_t code() const noexcept {
    return signaled ? 128u + static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  }
  bool operator==(const ChildExit&) const = default;
};

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;       // after the program name
  std::vector<std::string> env;        // the whole environment, "NAME=value" each
  std::optional<UserAccount> as_user;  // none: this process's identity
  std::filesystem::path cwd = "/";
  // A descriptor the child keeps, as its descriptor 3 (every other one above 2 is closed).
  std::optional<int> inherit_fd;
  // The program is the file behind this open descriptor (run with fexecve), whatever a name
  // now holds; `program` is then only the child's argv[0]. The child keeps a copy of it open
  // across the start (at descriptor 10 or above), since a script's interpreter reads the
  // script through it.
  std::optional<int> program_fd;
  // A child that outlives this process: it leads a session of its own, gets no parent-death
  // signal, and its standard output and error go to /dev/null like its input. It is still this
  // process's child while this process lives (its end can be waited for).
  bool detached = false;
  // The child's standard input, output and error on three new pipes (in place of /dev/null
  // for its input and this process's own output and error). This process's ends come back in
  // the ChildProcess (take_std_pipes), close-on-exec, so no other child inherits them; the
  // child's ends are closed here once it runs.
  bool std_pipes = false;
  // Without it the child is not ended with this process (it sees its standard input close);
  // it still leads a process group of its own.
  bool parent_death = true;
};

// This process's ends of a child's standard streams: the write end of its input, the read
// ends of its output and error.
struct StdPipes {
  UniqueFd input;
  UniqueFd output;
  UniqueFd error;
};

// Which step of starting a child failed.
struct SpawnError {
  std::string_view call;  // "fork", "setsid", "setgroups", "setgid", "setuid", "chdir", "execve",
                          // "fexecve", …
  std::error_code code;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Reaps an ended child; a running one is left running and reaped later by the spawner.
  ~ChildProcess();

  std::uint32_t pid() const noexcept { return pid_; }
  // The process descriptor: readable once the child has ended (for waiting on a run time).
  int descriptor() const noexcept { return pidfd_; }
  bool valid() const noexcept { return pidfd_ >= 0; }

  // The end when the child has ended, none while it runs (or when it cannot be read).
  std::optional<ChildExit> exit_status() const;
  // Waits at most `timeout` for the child to end; true when it has.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Sends `signal` to the child; false when it could not be sent (the child has ended).
  bool signal(int signal) const;
  // Sends `signal` to the child's process group (the child leads it: what it started and did not
  // move elsewhere is in it too); false when no process of the group is left. Safe while this
  // object holds the child: its ended leader is not reaped, so the group's id stays its own.
  bool signal_group(int signal) const;
  // Ends a child that still runs: kills it and waits at most `wait` for it.
  void terminate(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) const;
  // The ends of the standard-stream pipes of a child started with `std_pipes` (empty ones
  // otherwise, and after the first call).
  StdPipes take_std_pipes() noexcept { return std::move(pipes_); }

 private:
  friend class Spawner;
  ChildProcess(std::uint32_t pid, int pidfd, StdPipes pipes) noexcept
      : pid_(pid), pidfd_(pidfd), pipes_(std::move(pipes)) {}
  void release() noexcept;
  std::uint32_t pid_ = 0;
  int pidfd_ = -1;
  StdPipes pipes_;
};

class Spawner {
 public:
  // The process's spawner; its thread starts on the first use.
  static Spawner& process();
  // Starts the child on the spawner's thread and returns once it runs the program (or the
  // step that failed).
  std::expected<ChildProcess, SpawnError> spawn(const SpawnRequest& request);

  struct Impl;

 private:
  Spawner();
  Impl* impl_;
};

// The program this process runs ("/proc/self/exe" resolved).
std::expected<std::filesystem::path, std::error_code> own_program_path();

}  // namespace zv::platform
