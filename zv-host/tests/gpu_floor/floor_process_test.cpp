// The floor across processes: a host killed with its floor locked leaves the marker, and the
// next start resets that floor; the system library is never taken from the search path.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_nvml_env.hpp"
#include "floor_fakes.hpp"
#include "service/gpu_floor/gpu_floor.hpp"

extern char** environ;

namespace zv::host::service {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child running the probe with extra environment variables; its standard input and output
// are pipes. Killed and reaped when dropped.
class Probe {
 public:
  Probe(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env = std::move(extra_env);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = ZV_GPU_FLOOR_PROBE;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Probe() {
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The first line of its output (blocks until the child writes it or exits).
  std::string line() {
    std::string s;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(FloorProcess, MarkerOfAKilledHostIsFoundAndResetAtTheNextStart) {
  FakeNvml fake;
  fake.script("bus0 0000:65:00.0\n");
  zv::testing::TempDir data;
  Probe host({"hold", data.path().string(), ZV_FAKE_NVML});
  ASSERT_EQ(host.line(), "started");
  // The session start locks the floor at once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto locked = [&] {
    for (const auto& c : fake.calls())
      if (c.starts_with("lock ")) return true;
    return false;
  };
  while (!locked() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(locked()) << "calls: " << ::testing::PrintToString(fake.calls());
  const pid_t pid = host.pid();
  host.kill_hard();

  const auto store = FloorMarkerStore::in_dir(data.path());
  const auto marker = store.read();
  ASSERT_TRUE(marker) << "the killed host left its marker";
  EXPECT_EQ(marker->bus_id, "0000:65:00.0");
  EXPECT_EQ(marker->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(marker->min_mhz, 1500u);
  EXPECT_EQ(marker->max_mhz, 2100u);

  // The next start resets that device by its bus id before anything else.
  fake.script("bus0 0000:65:00.0\n");
  GpuFloorDeps deps{FakeNvml::backend(), store, {}, {}};
  auto floor = start_gpu_floor({{kSec, 0, 0, false}}, std::move(deps));
  ASSERT_TRUE(floor);
  while (fs::exists(store.path()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  floor->stop();
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_THAT(fake.calls(), ::testing::ElementsAre("init", "by_bus 0000:65:00.0",
                                                   "reset 0000:65:00.0", "shutdown"));
}

TEST(FloorProcess, SystemLibraryIsNotTakenFromTheSearchPath) {
  FakeNvml fake;
  // A copy of the stand-in under the driver's file name, on the library search path.
  fs::copy_file(ZV_FAKE_NVML, fake.dir() / std::string(kNvmlLibraryName));
  const std::string path_var = "LD_LIBRARY_PATH=" + fake.dir().string();
  {
    Probe search({"load-by-name"}, {path_var});
    ASSERT_EQ(search.line(), "found") << "a plain search would take the copy";
  }
  for (const char* dir :
       {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    if (fs::exists(fs::path(dir) / kNvmlLibraryName))
      GTEST_SKIP() << "this machine has the NVIDIA library in " << dir;
  }
  Probe load({"load"}, {path_var});
  EXPECT_THAT(load.line(), ::testing::StartsWith("no_nvml: libnvidia-ml.so.1 в системных"));
}

}  // namespace
}  // namespace zv::host::service
