#include "zv/platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "zv/testing/files.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SpawnRequest shell(std::string script) {
  SpawnRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", std::move(script)};
  r.env = {"PATH=/usr/bin:/bin", "ZV_CHILD=1"};
  return r;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zv-child-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0777);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The state letter of /proc/<pid>/stat; none when the process is gone.
std::optional<char> process_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return std::nullopt;
  return all[close + 2];
}

TEST(Spawner, ChildrenEndWithTheirCodesAndAreEndedOnRequest) {
  TempDir dir;
  auto& spawner = Spawner::process();
  auto quick = spawner.spawn(
      shell("echo \"$ZV_CHILD $(pwd)\" > " + (dir.path / "out").string() + "; exit 3"));
  ASSERT_TRUE(quick) << quick.error().call;
  ASSERT_TRUE(quick->wait_for(10s));
  EXPECT_EQ(quick->exit_status(), (ChildExit{false, 3}));
  EXPECT_EQ(quick->exit_status()->code(), 3u);
  EXPECT_EQ(zv::testing::read_file(dir.path / "out"), "1 /\n")
      << "the child gets exactly the environment asked for and starts in /";

  auto slow = spawner.spawn(shell("exec sleep 30"));
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->exit_status());
  EXPECT_FALSE(slow->wait_for(20ms));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(slow->pid())), static_cast<pid_t>(slow->pid()))
      << "each child leads its own process group";
  slow->terminate();
  ASSERT_TRUE(slow->exit_status());
  EXPECT_EQ(slow->exit_status()->code(), 128u + SIGKILL);
  EXPECT_FALSE(slow->signal(SIGTERM) && !slow->exit_status());
}

TEST(Spawner, AFailedStartNamesItsStep) {
  SpawnRequest missing;
  missing.program = "/nonexistent/zv-program";
  auto r = Spawner::process().spawn(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().call, "execve");
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);

  auto bad_dir = shell("true");
  bad_dir.cwd = "/nonexistent-folder";
  r = Spawner::process().spawn(bad_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().call, "chdir");
}

TEST(Spawner, AChildStartedAsAUserRunsWithItsIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  TempDir dir;
  auto req = shell("id -u > " + (dir.path / "uid").string() + "; id -G > " +
                   (dir.path / "groups").string());
  req.as_user =
      UserAccount{.uid = 40010, .gid = 40011, .name = "zv-test", .groups = {40011, 40012}};
  auto child = Spawner::process().spawn(req);
  ASSERT_TRUE(child) << child.error().call;
  ASSERT_TRUE(child->wait_for(10s));
  EXPECT_EQ(child->exit_status()->code(), 0u);
  EXPECT_EQ(zv::testing::read_file(dir.path / "uid"), "40010\n");
  EXPECT_EQ(zv::testing::read_file(dir.path / "groups"), "40011 40012\n");
}

TEST(Spawner, AChildStartedFromADescriptorRunsThatFileDetached) {
  TempDir dir;
  const fs::path script = dir.path / "run.sh";
  const fs::path out = dir.path / "out";
  std::ofstream(script) << "#!/bin/sh\necho \"$* $(ps -o sid= -p $$ | tr -d ' ')\" > "
                        << out.string() << "\n";
  ::chmod(script.c_str(), 0755);
  const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The name now holds something else: the open file is what runs.
  fs::remove(script);
  std::ofstream(script) << "#!/bin/sh\nexit 9\n";
  SpawnRequest req;
  req.program = script;
  req.args = {"a", "b"};
  req.env = {"PATH=/usr/bin:/bin"};
  req.program_fd = fd;
  req.detached = true;
  auto child = Spawner::process().spawn(req);
  ::close(fd);
  ASSERT_TRUE(child) << child.error().call << ": " << child.error().code.message();
  ASSERT_TRUE(child->wait_for(10s));
  EXPECT_EQ(child->exit_status()->code(), 0u);
  std::string line = zv::testing::read_file(out);
  EXPECT_EQ(line, "a b " + std::to_string(child->pid()) + "\n")
      << "the child leads a session of its own";
}

TEST(SpawnerDeathTest, NoChildOutlivesTheProcessThatStartedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // The death test runs the statement in a fresh run of this program (its child), which
  // would make folders of its own: the file is named after this process.
  const auto pid_file_of = [](pid_t test_process) {
    return fs::temp_directory_path() / ("zv-spawn-death-" + std::to_string(test_process));
  };
  const fs::path pid_file = pid_file_of(::getpid());
  EXPECT_EXIT(
      {
        auto child = Spawner::process().spawn(shell("exec sleep 60"));
        if (!child) ::_exit(2);
        std::ofstream(pid_file_of(::getppid())) << child->pid();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::uint32_t pid = 0;
  std::ifstream(pid_file) >> pid;
  fs::remove(pid_file);
  ASSERT_NE(pid, 0u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<char> state = process_state(pid);
  while (state && *state != 'Z' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    state = process_state(pid);
  }
  EXPECT_TRUE(!state || *state == 'Z') << "the child still runs: state " << *state;
  if (state && *state != 'Z') ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(Spawner, StandardStreamsOnPipes) {
  auto req = shell("read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 4");
  req.std_pipes = true;
  auto child = Spawner::process().spawn(req);
  ASSERT_TRUE(child) << child.error().call;
  StdPipes pipes = child->take_std_pipes();
  ASSERT_TRUE(pipes.input && pipes.output && pipes.error);
  EXPECT_FALSE(child->take_std_pipes().input) << "taken once";
  for (const int fd : {pipes.input.get(), pipes.output.get(), pipes.error.get()})
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no other child inherits them";
  ASSERT_EQ(::write(pipes.input.get(), "hi\n", 3), 3);
  pipes.input.reset();
  const auto read_all = [](int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  };
  // Both reads end: this process holds no copy of the child's write ends.
  EXPECT_EQ(read_all(pipes.output.get()), "out:hi\n");
  EXPECT_EQ(read_all(pipes.error.get()), "err:hi\n");
  ASSERT_TRUE(child->wait_for(10s));
  EXPECT_EQ(child->exit_status()->code(), 4u);
}

TEST(SpawnerDeathTest, AChildWithoutTheParentDeathSignalOutlivesItsStarter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto pid_file_of = [](pid_t test_process) {
    return fs::temp_directory_path() / ("zv-spawn-live-" + std::to_string(test_process));
  };
  const fs::path pid_file = pid_file_of(::getpid());
  EXPECT_EXIT(
      {
        auto req = shell("exec sleep 60");
        req.parent_death = false;
        req.std_pipes = true;
        auto child = Spawner::process().spawn(req);
        if (!child) ::_exit(2);
        std::ofstream(pid_file_of(::getppid())) << child->pid();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::uint32_t pid = 0;
  std::ifstream(pid_file) >> pid;
  fs::remove(pid_file);
  ASSERT_NE(pid, 0u);
  // Its starter is gone; the child still runs (it would be gone at once with the signal).
  std::this_thread::sleep_for(200ms);
  const auto state = process_state(pid);
  EXPECT_TRUE(state && *state != 'Z') << "the child ended with its starter";
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace zv::platform
