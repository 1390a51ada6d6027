/*
 * Checks what can be learned about the process at the other end of a local pipe: its id, its user,
 * and whether it gave up privileges or lives in another user namespace. A forked child changes its
 * own state, connects, and then blocks on a gate pipe, so it is still alive while the parent
 * identifies it. Closing the gate lets the child end. The child cases expect to run as root, since
 * they switch users and compare with uid 0. A last test covers taking a file lock without waiting.
 */
#include "zv/platform/peer_process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "zv/platform/file_lock.hpp"
#include "zv/platform/local_pipe.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

// Holds a folder of its own and removes it with its contents at the end. mkdtemp makes the folder
// for its owner alone, so the mode has to be widened before another user can reach the socket
// inside.
struct PeerTempDir {
  fs::path path;
  PeerTempDir() {
    char tmpl[] = "/tmp/zv-peer-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);  // another user's child connects here too
  }
  ~PeerTempDir() { fs::remove_all(path); }
};

// Waits ten seconds at most, so a child that failed before connecting gives -1 instead of a test
// that hangs.
int accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(PeerProcess, TheConnectingProcessAsTheKernelSeesIt) {
  PeerTempDir dir;
  auto server = create_pipe_listener(dir.path / "p", {.everyone = true}, 4);
  ASSERT_TRUE(server);
  auto client = connect_pipe(dir.path / "p");
  ASSERT_TRUE(client);
  UniqueFd accepted(accept_one(server->get()));
  auto peer = identify_peer_process(accepted.get());
  ASSERT_TRUE(peer) << peer.error().message();
  // Both ends belong to this process, so the peer must be the test program itself.
  EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_FALSE(peer->no_new_privs);
  EXPECT_FALSE(peer->other_user_namespace);
}

// A child that connects (after giving up privileges, or in a user namespace of its own, or
// under another user) and then waits for its end.
struct Child {
  pid_t pid = -1;
  // The write end of a pipe the child reads from. Nothing is ever written: closing it gives the
  // child end of file, and that releases it.
  int gate = -1;
};
Child connecting_child(const fs::path& path, int how) {
  // The child closes its own copy of the write end first; as long as it held one, its read would
  // never see end of file.
  int g[2];
  if (::pipe(g) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(g[1]);
    if (how == 1 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(1);
    if (how == 2 && ::unshare(CLONE_NEWUSER) != 0) ::_exit(1);
    // The group is changed before the user, because after leaving uid 0 the process may no longer
    // change its groups.
    if (how == 3 && (::setresgid(1001, 1001, 1001) != 0 || ::setresuid(1001, 1001, 1001) != 0))
      ::_exit(1);
    auto fd = connect_pipe(path);
    char c;
    (void)!::read(g[0], &c, 1);
    ::_exit(fd ? 0 : 1);
  }
  ::close(g[0]);
  return {pid, g[1]};
}

TEST(PeerProcess, PrivilegesGivenUpOtherNamespacesOtherUsersAndEndedPeers) {
  PeerTempDir dir;
  const fs::path path = dir.path / "p";
  auto server = create_pipe_listener(path, {.everyone = true}, 4);
  ASSERT_TRUE(server);
  for (int how : {1, 2, 3, 4}) {
    SCOPED_TRACE(how);
    // Case 4 uses a plain child, as what matters there is that it has ended.
    Child child = connecting_child(path, how == 4 ? 0 : how);
    ASSERT_GT(child.pid, 0);
    UniqueFd accepted(accept_one(server->get()));
    ASSERT_TRUE(accepted);
    if (how == 4) {
      // Gone before anyone looks: nothing is guessed about it.
      ::close(child.gate);
      ::waitpid(child.pid, nullptr, 0);
      // The child has been reaped, so its id names no process any more, although the accepted
      // connection is still open.
      auto peer = identify_peer_process(accepted.get());
      ASSERT_FALSE(peer);
      EXPECT_EQ(peer.error().value(), ESRCH);
      continue;
    }
    // Must come before the gate is closed: until then the child is blocked in its read and can be
    // looked up.
    auto peer = identify_peer_process(accepted.get());
    ::close(child.gate);
    ::waitpid(child.pid, nullptr, 0);
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(child.pid));
    EXPECT_EQ(peer->no_new_privs, how == 1);
    EXPECT_EQ(peer->other_user_namespace, how == 2);
    EXPECT_EQ(peer->uid, how == 3 ? 1001u : 0u);
  }
}

TEST(FileLockTry, ASecondHolderIsRefusedWithoutWaiting) {
  PeerTempDir dir;
  auto first = FileLock::try_acquire(dir.path / "x.lock");
  ASSERT_TRUE(first);
  auto second = FileLock::try_acquire(dir.path / "x.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().value(), EWOULDBLOCK);
  // Assigning an error destroys the lock held in first, which releases it for the next attempt.
  first = std::unexpected(std::error_code());
  EXPECT_TRUE(FileLock::try_acquire(dir.path / "x.lock"));
}

}  // namespace
}  // namespace zv::platform
