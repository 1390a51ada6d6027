#pragma once
// Helpers for tests: locating the independent test data beside the checkout and
// making temporary folders that clean up after themselves.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::testing {

// Folder of the shared independent test data (`<checkout>/../shared/testdata`, or the
// nearest `shared/testdata` further up), or
// the folder named by ZV_SHARED_DIR (its `testdata` child). Empty when absent: the
// caller skips with a clear message.
inline std::optional<std::filesystem::path> shared_testdata(std::string_view sub = {}) {
  std::error_code ec;
  auto with_sub = [&](std::filesystem::path p) {
    if (!sub.empty()) p /= std::filesystem::path(sub);
    return p;
  };
  if (const char* env = std::getenv("ZV_SHARED_DIR"); env && *env) {
    auto p = with_sub(std::filesystem::path(env) / "testdata");
    if (std::filesystem::exists(p, ec)) return p;
    return std::nullopt;
  }
  // `shared/` stands beside the checkout; a worktree nested deeper finds it further up.
  for (auto dir = std::filesystem::path(ZV_SOURCE_DIR).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    auto p = with_sub(dir / "shared" / "testdata");
    if (std::filesystem::exists(p, ec)) return p;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// A fresh folder under `root` (the temporary folder, TMPDIR when set), removed with its contents
// on destruction.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& root = std::filesystem::temp_directory_path()) {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
      auto p = root / ("zv-test-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        path_ = p;
        return;
      }
    }
    std::abort();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const {
    return path_ / std::filesystem::path(name);
  }

 private:
  std::filesystem::path path_;
};

// `program` copied into `folder` (mode 0755, made once): a program another user runs, or that a
// service runs as another user, must lie where that user can reach it, and the build tree may
// lie in a folder only its owner can enter.
inline std::filesystem::path reachable_program_copy(const std::filesystem::path& program,
                                                    const std::filesystem::path& folder) {
  const auto copy = folder / program.filename();
  std::error_code ec;
  if (!std::filesystem::exists(copy, ec)) {
    std::filesystem::copy_file(program, copy, ec);
    std::filesystem::permissions(copy, std::filesystem::perms(0755), ec);
  }
  return copy;
}

// A fresh folder that another user of the machine (a throwaway user a test runs something as)
// can reach: under /tmp rather than TMPDIR, which may lie in a checkout only its owner can
// enter, inside a parent of its own with mode 0711 (passable, not listable). The folder itself
// is the test's to open up (chmod) or hand over (chown).
class ReachableTempDir {
 public:
  ReachableTempDir() : parent_("/tmp"), dir_(reachable(parent_.path())) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  static const std::filesystem::path& reachable(const std::filesystem::path& parent) {
    std::filesystem::permissions(parent, std::filesystem::perms(0711));
    return parent;
  }
  TempDir parent_;
  TempDir dir_;
};

}  // namespace zv::testing

// Skip the current test when the shared test data is missing.
#define ZV_REQUIRE_SHARED(var, sub)                                                            \
  auto var##_opt = ::zv::testing::shared_testdata(sub);                                        \
  if (!var##_opt) GTEST_SKIP() << "shared test data not found (" sub "): ../shared is absent"; \
  const std::filesystem::path var = *var##_opt
