#include "zv/platform/fs_identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "zv/platform/open_unchanged.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/testing/files.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

struct FsIdentityTempDir {
  fs::path path;
  FsIdentityTempDir() {
    char tmpl[] = "/tmp/zv-fsid-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~FsIdentityTempDir() { fs::remove_all(path); }
};

bool can_read(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A file only `uid` may read (root aside), in a folder everybody may enter.
fs::path private_file(const fs::path& dir, const char* name, std::uint32_t uid) {
  const fs::path p = dir / name;
  zv::testing::write_file(p, "x");
  ::chmod(p.c_str(), 0600);
  EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
  return p;
}

#define ZV_REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "switching identities needs root here"

TEST(FsIdentityGuard, TakesAUserForOneStepAndGivesRootItsRightsBack) {
  ZV_REQUIRE_ROOT();
  FsIdentityTempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  const fs::path root_only = private_file(dir.path, "root", 0);
  const fs::path a_only = private_file(dir.path, "a", 40001);
  const auto before = current_fs_identity();
  ASSERT_TRUE(before);
  std::promise<void> go;
  std::future<bool> other_reads = std::async(std::launch::async, [&, started = go.get_future()] {
    started.wait();
    return can_read(root_only);
  });

  {
    auto a = FsIdentityGuard::take({40001, 40001, {40001}});
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(current_fs_identity()->uid, 40001u);
    EXPECT_FALSE(can_read(root_only)) << "the user must not keep root's overrides";
    EXPECT_TRUE(can_read(a_only));
    // Another thread of the process keeps its own identity meanwhile (a thread started now
    // would copy this thread's identity, so it was started before the guard).
    go.set_value();
    EXPECT_TRUE(other_reads.get());
    {
      auto b = FsIdentityGuard::take({40002, 40002, {}});
      ASSERT_TRUE(b);
      EXPECT_FALSE(can_read(a_only));
      ASSERT_TRUE(b->end());
    }
    EXPECT_TRUE(can_read(a_only)) << "ending the inner guard brings the outer user back";
    EXPECT_EQ(*current_fs_identity(), (FsIdentity{40001, 40001, {40001}}));
  }
  EXPECT_EQ(*current_fs_identity(), *before);
  EXPECT_TRUE(can_read(root_only));
  EXPECT_FALSE(fs_identity_poisoned());
}

// Calls whose failures a test chooses.
class ScriptedCalls final : public FsIdentityCalls {
 public:
  mutable FsIdentity now{0, 0, {0}};
  std::uint32_t refuse_uid = 0xFFFFFFFF;  // set_uid of this value fails

  std::expected<FsIdentity, std::error_code> current() const override { return now; }
  std::expected<void, std::error_code> set_uid(std::uint32_t uid) const override {
    if (uid == refuse_uid) return std::unexpected(std::error_code(EPERM, std::system_category()));
    now.uid = uid;
    return {};
  }
  std::expected<void, std::error_code> set_gid(std::uint32_t gid) const override {
    now.gid = gid;
    return {};
  }
  std::expected<void, std::error_code> set_groups(std::span<const std::uint32_t> g) const override {
    now.groups.assign(g.begin(), g.end());
    return {};
  }
};

TEST(FsIdentityGuard, AnIdentityThatCannotBeTakenLeavesTheThreadAsItWas) {
  std::thread([] {
    ScriptedCalls calls;
    calls.refuse_uid = 7;
    auto g = FsIdentityGuard::take({7, 7, {7}}, calls);
    ASSERT_FALSE(g);
    EXPECT_EQ(calls.now, (FsIdentity{0, 0, {0}}));
    EXPECT_FALSE(fs_identity_poisoned());
  }).join();
}

TEST(FsIdentityGuard, ASavedIdentityThatCannotBeRestoredPoisonsTheThread) {
  std::thread([] {
    ScriptedCalls calls;
    calls.now = {5, 5, {5}};
    auto outer = FsIdentityGuard::take({6, 6, {}}, calls);
    ASSERT_TRUE(outer);
    auto inner = FsIdentityGuard::take({8, 8, {}}, calls);
    ASSERT_TRUE(inner);
    calls.refuse_uid = 6;  // the outer user can no longer be put back
    auto ended = inner->end();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), std::errc::operation_not_permitted);
    EXPECT_TRUE(fs_identity_poisoned());
    // The outer step must fail instead of running on under an identity nobody chose.
    EXPECT_FALSE(FsIdentityGuard::take({6, 6, {}}, calls));
    EXPECT_FALSE(open_if_unchanged("/etc/hostname", {}, &calls.now));
    calls.refuse_uid = 0xFFFFFFFF;
  }).join();
  EXPECT_FALSE(fs_identity_poisoned()) << "poison belongs to the thread it happened on";
}

TEST(OpenIfUnchanged, OpensOnlyThePlainFileThatWasSeen) {
  FsIdentityTempDir dir;
  const fs::path file = dir.path / "part";
  zv::testing::write_file(file, "12345");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::uint64_t mtime = mtime_ns_since_1970(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  zv::testing::write_file(dir.path / "other", "12345");
  fs::create_symlink(file, dir.path / "link");
  fs::create_directory(dir.path / "folder");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    FileExpectation expected;
    bool opens;
  };
  const Case cases[] = {
      {"part", {5, mtime}, true},
      {"part", {5, std::nullopt}, true},
      {"part", {4, mtime}, false},         // the size changed
      {"part", {5, mtime + 1}, false},     // the time changed
      {"link", {5, std::nullopt}, false},  // a link to the very file is not opened
      {"folder", {0, std::nullopt}, false},
      {"fifo", {0, std::nullopt}, false},  // and the open does not wait for a writer
  };
  for (const auto& c : cases) {
    auto r = open_if_unchanged(dir.path / c.name, c.expected);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->has_value(), c.opens) << c.name;
  }
  auto opened = open_if_unchanged(file, {5, mtime});
  char buf[8] = {};
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(::read((*opened)->get(), buf, sizeof buf), 5) << "blocking reads after the open";

  auto missing = open_if_unchanged(dir.path / "gone", {0, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(mtime_ns_since_1970(-5, 10), 0u);
}

TEST(OpenIfUnchanged, OpensAsTheGivenUser) {
  ZV_REQUIRE_ROOT();
  FsIdentityTempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  const fs::path root_only = private_file(dir.path, "root", 0);
  const fs::path users = private_file(dir.path, "user", 40003);
  const FsIdentity user{40003, 40003, {}};
  auto refused = open_if_unchanged(root_only, {1, std::nullopt}, &user);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::permission_denied);
  auto opened = open_if_unchanged(users, {1, std::nullopt}, &user);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(current_fs_identity()->uid, 0u);
}

TEST(Sessions, SimulatedTableAndUserLookup) {
  SimulatedSessionTable t;
  EXPECT_EQ(t.active_console_session(), kNoConsoleSession);
  t.put({.id = 2, .uid = 1000, .display = ":5"});
  t.set_console(2);
  t.set_process_session(77, std::unexpected(std::error_code(ESRCH, std::system_category())));
  EXPECT_EQ(t.active_console_session(), 2u);
  EXPECT_EQ(t.session(2)->display, ":5");
  EXPECT_FALSE(t.session(3));
  EXPECT_EQ(*t.session_of_process(12345), 0u);
  EXPECT_FALSE(t.session_of_process(77));

  auto root = lookup_user(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(lookup_user(std::string("root"))->uid, 0u);
  EXPECT_EQ(lookup_user(std::string("zv-no-such-user")).error(),
            std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zv::platform
