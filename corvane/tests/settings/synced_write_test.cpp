// app.toml holds the favourites and recent hosts: a new version renamed over it before its bytes
// reached the disk can leave it empty after a power cut. The program's own fsync (this test
// program defines the symbol, so every fsync of its libraries comes here first) records what
// each synced file held and what app.toml held at that moment; the rename is then seen as the
// change of app.toml between two of them.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/settings/app_settings.hpp"
#include "corvane/settings/store.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace {

std::mutex g_watch_mutex;
std::function<void(int)> g_watch;  // called with each synced descriptor while a test watches

}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  {
    const std::lock_guard lock(g_watch_mutex);
    if (g_watch) g_watch(fd);
  }
  return real(fd);
}

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using zv::testing::read_file;
using zv::testing::write_file;

struct Synced {
  fs::path path;         // what the descriptor names
  std::string contents;  // the file's bytes when it was synced (none for a folder)
  std::string app_toml;  // app.toml's bytes at that moment
  bool operator==(const Synced&) const = default;
  friend void PrintTo(const Synced& s, std::ostream* os) {
    *os << s.path << " synced holding " << s.contents.size() << " bytes, app.toml "
        << s.app_toml.size() << " bytes";
  }
};

class SyncWatch {
 public:
  explicit SyncWatch(fs::path app_toml) : app_toml_(std::move(app_toml)) {
    const std::lock_guard lock(g_watch_mutex);
    g_watch = [this](int fd) {
      std::error_code ec;
      const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      const fs::path& folder = app_toml_.parent_path();
      if (ec || (path.parent_path() != folder && path != folder)) return;
      seen.push_back({path, fs::is_regular_file(path) ? read_file(path) : std::string(),
                      read_file(app_toml_)});
    };
  }
  ~SyncWatch() {
    const std::lock_guard lock(g_watch_mutex);
    g_watch = nullptr;
  }
  SyncWatch(const SyncWatch&) = delete;
  SyncWatch& operator=(const SyncWatch&) = delete;

  std::vector<Synced> seen;

 private:
  fs::path app_toml_;
};

TEST(SyncedWriteTest, TheNewFileIsOnDiskBeforeItReplacesAppToml) {
  zv::testing::TempDir dir;
  const fs::path folder = fs::canonical(dir.path()) / "zv";
  const fs::path app_toml = folder / "app.toml";
  fs::create_directories(folder);
  Settings before;
  before.app.theme = Theme::c;
  const std::string old_text = app_settings_to_toml(before);
  write_file(app_toml, old_text);

  Settings after = before;
  after.app.theme = Theme::b;
  after.favorites.push_back(
      Favorite{ConnectMode::address, "office:47990", "", "", "ZV1-F", "Office", ""});
  const std::string new_text = app_settings_to_toml(after);
  ASSERT_NE(new_text, old_text);

  std::vector<Synced> seen;
  {
    SyncWatch watch(app_toml);
    ASSERT_TRUE(save_app_settings(after, app_toml));
    seen = watch.seen;
  }
  EXPECT_EQ(read_file(app_toml), new_text);
  // The whole new text is synced in the temporary file while app.toml is still the old one;
  // then the folder, with the rename in it, once app.toml is the new one.
  EXPECT_EQ(seen, (std::vector<Synced>{{folder / "app.toml.tmp", new_text, old_text},
                                       {folder, "", new_text}}));
}

}  // namespace
}  // namespace corvane::settings
