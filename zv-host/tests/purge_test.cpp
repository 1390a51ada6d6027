// --purge-data on real folders in a temporary home: the user's data folders go, links inside
// them are removed as links, and a folder reached through a link, outside the home, owned by
// someone else or being the service's folder stays; the service folder is never taken from
// the environment for root; the command's lines and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "purge/purge.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

struct Home {
  zv::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  std::map<std::string, std::string> vars{{"HOME", home.string()}};

  Home() { fs::create_directories(home); }
  PurgeEnvironment env(bool elevated = false) {
    PurgeEnvironment e;
    e.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.uid = static_cast<std::uint32_t>(::getuid());
    e.elevated = elevated;
    e.user_profile = [this, uid = e.uid]() {
      return std::expected<std::pair<std::string, fs::path>, std::string>(
          std::pair{"S-1-22-1-" + std::to_string(uid), home});
    };
    return e;
  }
  PurgeContext context() {
    return {"S-1-22-1-" + std::to_string(::getuid()), static_cast<std::uint32_t>(::getuid()), home,
            std::nullopt};
  }
};

TEST(PurgeData, UserModeRemovesOnlyTheDataFoldersAndLinksAsLinks) {
  Home h;
  const fs::path data = h.home / ".local" / "share";
  touch(data / "zv" / "config.toml");
  touch(data / "zv" / "logs" / "a.log");
  touch(data / "corvane" / "web" / "cache");
  touch(data / "other" / "keep.txt");
  touch(h.dir.path() / "outside" / "precious");
  // A link inside a removed folder is removed; what it points to stays.
  fs::create_directory_symlink(h.dir.path() / "outside", data / "zv" / "link");

  std::ostringstream out, err;
  EXPECT_EQ(run_purge_data(true, h.env(), out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "удалён " + (data / "zv").string() + "\nудалён " +
                           (data / "corvane").string() + "\nнет " +
                           (h.home / ".config" / "corvane").string() + "\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(fs::exists(data / "zv"));
  EXPECT_FALSE(fs::exists(data / "corvane"));
  EXPECT_TRUE(fs::exists(data / "other" / "keep.txt"));
  EXPECT_TRUE(fs::exists(h.dir.path() / "outside" / "precious"));
}

TEST(PurgeData, UserFolderRefusals) {
  Home h;
  const fs::path data = h.home / ".local" / "share";
  touch(h.dir.path() / "elsewhere" / "zv" / "keep");

  // A data folder that is a link: refused, neither the link nor its target touched.
  fs::create_directories(data);
  fs::create_directory_symlink(h.dir.path() / "elsewhere" / "zv", data / "zv");
  auto r = purge_user_dir(data / "zv", h.context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            (data / "zv").string() + ": reparse point (ссылка) — не удаляется");
  EXPECT_TRUE(fs::is_symlink(data / "zv"));
  EXPECT_TRUE(fs::exists(h.dir.path() / "elsewhere" / "zv" / "keep"));

  // A folder on the way that is a link: refused for that folder.
  fs::create_directories(h.dir.path() / "real-config" / "corvane");
  fs::create_directory_symlink(h.dir.path() / "real-config", h.home / ".config");
  r = purge_user_dir(h.home / ".config" / "corvane", h.context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PurgeError::Kind::ReparsePoint);
  EXPECT_EQ(r.error().path, h.home / ".config");
  EXPECT_TRUE(fs::exists(h.dir.path() / "real-config" / "corvane"));

  // Outside the home, or through "..": refused although the second lies inside.
  fs::create_directories(h.dir.path() / "zv");
  EXPECT_EQ(purge_user_dir(h.dir.path() / "zv", h.context()).error().kind,
            PurgeError::Kind::OutsideProfile);
  fs::create_directories(h.home / "a" / "zv");
  EXPECT_EQ(purge_user_dir(h.home / "b" / ".." / "a" / "zv", h.context()).error().kind,
            PurgeError::Kind::OutsideProfile);
  EXPECT_TRUE(fs::exists(h.home / "a" / "zv"));
  EXPECT_TRUE(purge_user_dir(h.home / "." / "a" / "zv", h.context()).value());

  // The service's folder, reached by another name: refused.
  fs::create_directories(h.home / "svc" / "zv");
  PurgeContext c = h.context();
  c.service_dir = h.dir.path() / "service-zv";
  fs::create_directory_symlink(h.home / "svc" / "zv", *c.service_dir);
  r = purge_user_dir(h.home / "svc" / "zv", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            (h.home / "svc" / "zv").string() + ": это каталог службы — не удаляется");

  // A folder owned by someone else.
  fs::create_directories(h.home / "own" / "zv");
  c = h.context();
  c.uid += 1;
  r = purge_user_dir(h.home / "own" / "zv", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (h.home / "own" / "zv").string() + ": владелец S-1-22-1-" +
                                     std::to_string(::getuid()) +
                                     ", не пользователь — не удаляется");
  EXPECT_TRUE(fs::exists(h.home / "own" / "zv"));

  // A file of a data folder's name.
  touch(h.home / "f" / "zv");
  EXPECT_EQ(purge_user_dir(h.home / "f" / "zv", h.context()).error().kind,
            PurgeError::Kind::NotDirectory);
}

TEST(PurgeData, TargetNames) {
  for (const char* ok : {"/x/zv", "/x/ZV", "/x/Corvane", "/x/DEV.ZV.CORVANE"})
    EXPECT_TRUE(check_purge_target(ok)) << ok;
  for (const char* bad : {"/x/zvx", "zv", "/x/zv/..", "/"})
    EXPECT_FALSE(check_purge_target(bad)) << bad;
}

TEST(PurgeData, ServiceFolderAndCommandLines) {
  Home h;
  // Root never takes the folder from the environment; others may point it elsewhere.
  h.vars["ZV_DATA_DIR"] = (h.dir.path() / "svc" / "zv").string();
  EXPECT_EQ(purge_service_folder(h.env(true)), fs::path("/var/lib/zv"));
  EXPECT_EQ(purge_service_folder(h.env(false)), h.dir.path() / "svc" / "zv");

  std::ostringstream out, err;
  EXPECT_EQ(run_purge_data(false, h.env(), out, err), 0);
  EXPECT_EQ(out.str(), "нет " + (h.dir.path() / "svc" / "zv").string() + "\n");

  touch(h.dir.path() / "svc" / "zv" / "config.toml");
  out.str("");
  EXPECT_EQ(run_purge_data(false, h.env(), out, err), 0);
  EXPECT_EQ(out.str(), "удалён " + (h.dir.path() / "svc" / "zv").string() + "\n");
  EXPECT_FALSE(fs::exists(h.dir.path() / "svc" / "zv"));

  // A link on the way to the service folder stops it.
  touch(h.dir.path() / "real" / "zv" / "keep");
  fs::create_directory_symlink(h.dir.path() / "real", h.dir.path() / "via");
  h.vars["ZV_DATA_DIR"] = (h.dir.path() / "via" / "zv").string();
  out.str("");
  EXPECT_EQ(run_purge_data(false, h.env(), out, err), 1);
  EXPECT_EQ(err.str(), "--purge-data: " + (h.dir.path() / "via").string() +
                           ": reparse point (ссылка) — не удаляется\n");
  EXPECT_TRUE(fs::exists(h.dir.path() / "real" / "zv" / "keep"));

  // No variables: nothing to purge.
  h.vars.clear();
  std::ostringstream out2, err2;
  EXPECT_EQ(run_purge_data(true, h.env(), out2, err2), 1);
  EXPECT_EQ(err2.str(), "--purge-data: не заданы каталоги (переменные окружения)\n");
  EXPECT_EQ(out2.str(), "");
}

TEST(PurgeData, FirstRemovedSecondRefusedExitsOne) {
  Home h;
  const fs::path data = h.home / ".local" / "share";
  touch(data / "zv" / "a");
  fs::create_directories(h.dir.path() / "x");
  fs::create_directory_symlink(h.dir.path() / "x", data / "corvane");
  std::ostringstream out, err;
  EXPECT_EQ(run_purge_data(true, h.env(), out, err), 1);
  EXPECT_NE(out.str().find("удалён " + (data / "zv").string() + "\n"), std::string::npos);
  EXPECT_EQ(err.str(), "--purge-data: " + (data / "corvane").string() +
                           ": reparse point (ссылка) — не удаляется\n");
}

}  // namespace
}  // namespace zv::host
