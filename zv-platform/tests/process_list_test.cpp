#include "zv/platform/process_list.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zv/testing/files.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessList, ParentsAndNamesFromAProcTree) {
  char tmpl[] = "/tmp/zv-proc-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  for (const char* d : {"10", "11", "12", "self"}) fs::create_directories(root / d);
  // 10: a name with blanks and a parenthesis; its executable link gives the whole name.
  zv::testing::write_file(root / "10" / "stat", "10 (zv client) x) S 7 10 10 0");
  fs::create_symlink("/opt/app/zv-client-with-a-long-name (deleted)", root / "10" / "exe");
  // 11: no executable link readable: the short name.
  zv::testing::write_file(root / "11" / "stat", "11 (zv-host) S 10 11 11 0");
  // 12 ended while the list was read (its folder is there, its stat is not); "self" is no pid.
  zv::testing::write_file(root / "self" / "stat", "1 (x) S 0");
  auto all = list_processes(root.string());
  ASSERT_TRUE(all) << all.error().message();
  std::sort(all->begin(), all->end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].parent, 7u);
  EXPECT_EQ((*all)[0].name, "zv-client-with-a-long-name");
  EXPECT_EQ((*all)[1].parent, 10u);
  EXPECT_EQ((*all)[1].name, "zv-host");
  fs::remove_all(root);

  EXPECT_FALSE(list_processes((root / "none").string())) << "an unreadable /proc is an error";
  // The real one lists this process with its parent.
  auto real = list_processes();
  ASSERT_TRUE(real);
  const auto self = std::find_if(real->begin(), real->end(), [](const ProcessEntry& p) {
    return p.pid == static_cast<std::uint32_t>(::getpid());
  });
  ASSERT_NE(self, real->end());
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
}

// A child reads its parent's start: this process's id, user and the environment it was started
// with (not one it set later).
TEST(ProcessList, AChildReadsItsParentsStartingEnvironment) {
  std::vector<std::string> started;
  {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0'))
      if (!entry.empty()) started.push_back(entry);
  }
  ::setenv("ZV_PARENT_START_LATER", "1", 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto p = parent_start();
    int code = 0;
    if (!p)
      code = 1;
    else if (p->pid != static_cast<std::uint32_t>(::getppid()))
      code = 2;
    else if (p->uid != ::getuid())
      code = 3;
    else if (p->environment != started)
      code = 4;
    ::_exit(code);
  }
  ::unsetenv("ZV_PARENT_START_LATER");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1 unreadable, 2 another id, 3 another user, 4 another environment";
}

}  // namespace
}  // namespace zv::platform
