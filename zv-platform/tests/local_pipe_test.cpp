#include "zv/platform/local_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "zv/testing/files.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

struct LocalPipeTempDir {
  fs::path path;
  LocalPipeTempDir() {
    char tmpl[] = "/tmp/zv-pipe-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~LocalPipeTempDir() { fs::remove_all(path); }
};

TEST(LocalPipe, OneOwnerOnlyServerPerNameAndItsPeerIsKnown) {
  LocalPipeTempDir dir;
  const fs::path path = dir.path / "run" / "ZV-agent-1";
  auto server = create_pipe_listener(path);
  ASSERT_TRUE(server) << server.error().call << ": " << server.error().code.message();
  EXPECT_EQ(zv::testing::mode_of(path) & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(path.parent_path()));

  auto again = create_pipe_listener(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::address_in_use);

  auto client = connect_pipe(path);
  ASSERT_TRUE(client) << client.error().message();
  const int accepted = ::accept4(server->get(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  auto peer = peer_credentials(accepted);
  ::close(accepted);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(peer->uid, static_cast<std::uint32_t>(::geteuid()));

  // A server that ended leaves its name behind; the next one takes it over.
  server->reset();
  auto next = create_pipe_listener(path);
  ASSERT_TRUE(next) << next.error().code.message();

  // Anything else at the name is refused, never replaced.
  zv::testing::write_file(dir.path / "file", "x");
  auto over_file = create_pipe_listener(dir.path / "file");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().code, std::errc::file_exists);
  fs::create_symlink(dir.path / "elsewhere", dir.path / "link");
  EXPECT_FALSE(create_pipe_listener(dir.path / "link"));
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));

  EXPECT_EQ(connect_pipe(dir.path / "none").error(), std::errc::no_such_file_or_directory);
}

TEST(LocalPipe, OnlyTheGrantedUserMayConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
  LocalPipeTempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  const fs::path path = dir.path / "ZV-agent-2";
  auto server = create_pipe_listener(path, {.user = 40020});
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 40020u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto connect_as = [&](uid_t uid) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      ::_exit(connect_pipe(path) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(connect_as(40020), 0);
  EXPECT_EQ(connect_as(40021), 1);
}

TEST(LocalPipe, ProgramImagesAreCompared) {
  auto own = process_image(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, *program_image("/proc/self/exe"));
  EXPECT_NE(*own, *program_image("/bin/sh"));
  EXPECT_EQ(process_image_path(static_cast<std::uint32_t>(::getpid()))->filename(),
            fs::path("zv-platform-tests"));
  EXPECT_EQ(parent_process(), static_cast<std::uint32_t>(::getppid()));
}

}  // namespace
}  // namespace zv::platform
