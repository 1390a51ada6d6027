// Start-up checks: naming the configuration source, telling whether a target lies in the
// service data directory, and the PIN policy; and the data-directory guard.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dir_guard/dir_guard.hpp"
#include "mode/startup_checks.hpp"
#include "zv/app/log.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using zv::testing::mode_of;
using State = ConfigLocation::State;

TEST(ConfigSource, DescribesEveryLocation) {
  EXPECT_EQ(describe_config_source({State::Explicit, "/etc/zv.toml"}), "/etc/zv.toml (--config)");
  EXPECT_EQ(describe_config_source({State::Default, "/h/zv/config.toml"}),
            "/h/zv/config.toml (по умолчанию)");
  EXPECT_EQ(describe_config_source({State::Absent, std::nullopt}),
            "встроенные дефолты (каталог данных не определён)");
  EXPECT_EQ(describe_config_source({State::Absent, "/h/zv/config.toml"}),
            "встроенные дефолты (файла /h/zv/config.toml нет; создать: zv-host --set-pin)");
}

TEST(ConfigTarget, SameFolderByIdentityOrByNormalizedText) {
  zv::testing::TempDir tmp;
  const fs::path data = tmp / "ZV";
  fs::create_directory(data);
  fs::create_directory(tmp / "sibling");
  fs::create_directory_symlink(data, tmp / "alias");
  struct Case {
    fs::path target;
    fs::path cwd;
    std::optional<fs::path> answer;
  } cases[] = {
      {"config.toml", data, data / "config.toml"},
      {"../ZV/config.toml", tmp / "sibling", data / "config.toml"},
      {tmp / "alias" / "config.toml", "/",
       data / "config.toml"},  // a link to the folder is the folder
      {tmp / "sibling" / "config.toml", data, std::nullopt},
      {"config.toml", tmp / "sibling", std::nullopt},
      {data / "sub" / "config.toml", "/", std::nullopt},  // not directly inside
      {"/", data, std::nullopt},
      {data / "..", data, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_config_target(c.target, data, c.cwd), c.answer)
        << c.target << " from " << c.cwd;
  }
  // Neither folder exists: their texts decide, case included.
  const fs::path gone = tmp / "gone" / "ZV";
  EXPECT_EQ(check_config_target(tmp / "gone" / "ZV" / "." / "config.toml", gone, "/"),
            gone / "config.toml");
  EXPECT_EQ(check_config_target(tmp / "gone" / "x" / ".." / "ZV" / "config.toml", gone, "/"),
            gone / "config.toml");
  EXPECT_EQ(check_config_target(tmp / "gone" / "ZV2" / "config.toml", gone, "/"), std::nullopt);
  EXPECT_EQ(check_config_target(tmp / "gone" / "zv" / "config.toml", gone, "/"), std::nullopt);
  // One of them exists: not the same.
  EXPECT_EQ(check_config_target(data / "config.toml", gone, "/"), std::nullopt);
}

TEST(PinPolicy, RecordWinsPlainPinIsHashedNeitherMeansNone) {
  app::ResolvedConfig config;
  auto none = check_pin_policy(config);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  config.auth.pin = " \t ";  // white space only: no PIN
  none = check_pin_policy(config);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const std::string record =
      "zv-pin-v1:m=65536,t=3,p=1:00112233445566778899aabbccddeeff:"
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  config.auth.pin_hash = " " + record + "\n";
  config.auth.pin = "1234";  // ignored when a record is set
  auto state = check_pin_policy(config);
  ASSERT_TRUE(state.has_value() && state->has_value());
  EXPECT_EQ(identity::format_pin_record((**state)->pin_record).view(), record);

  config.auth.pin_hash = "zv-pin-v1:broken";
  auto broken = check_pin_policy(config);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, HostError::Kind::Pin);
  EXPECT_TRUE(
      broken.error().message().starts_with("конфигурация PIN: auth.pin_hash не разбирается: "))
      << broken.error().message();

  // A record of spaces only leaves the plain PIN in force (an existing configuration may
  // hold a short one; it is hashed afresh as it is).
  config.auth.pin_hash = "   ";
  config.auth.pin = " 1234 ";
  state = check_pin_policy(config);
  ASSERT_TRUE(state.has_value() && state->has_value());
  const identity::PinRecord& made = (**state)->pin_record;
  EXPECT_EQ(made.params(), identity::PinParams{});
  auto again = identity::derive_pin_key(std::vector<std::uint8_t>{'1', '2', '3', '4'}, made.salt,
                                        made.params());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(identity::constant_time_equal(again->span(), made.derived_key.span()));
}

// A plain PIN in a file is kept there in the clear and is warned about; the same PIN given to
// this run in its environment is stored nowhere and is not.
TEST(PinPolicy, APlainPinFromTheEnvironmentDrawsNoWarning) {
  struct Case {
    const char* env;  // ZV_AUTH_PIN, or none
    bool warned;
  };
  for (const Case c : {Case{nullptr, true}, Case{"2468", false}, Case{"1357", true}}) {
    SCOPED_TRACE(c.env ? c.env : "no ZV_AUTH_PIN");
    std::vector<std::string> lines;
    auto d = app::log::make_dispatcher(*app::log::Filter::parse("zv_host=debug"),
                                       [&](std::string_view l) { lines.emplace_back(l); });
    app::log::ScopedDispatch scope{d};
    if (c.env) {
      ::setenv("ZV_AUTH_PIN", c.env, 1);
    } else {
      ::unsetenv("ZV_AUTH_PIN");
    }
    app::ResolvedConfig config;
    config.auth.pin = "2468";
    const auto state = check_pin_policy(config);
    ::unsetenv("ZV_AUTH_PIN");
    ASSERT_TRUE(state.has_value() && state->has_value());
    std::size_t warned = 0;
    for (const auto& l : lines)
      warned += l.find("auth.pin задан в открытом виде") != std::string::npos;
    EXPECT_EQ(warned, c.warned ? 1u : 0u);
  }
}

TEST(ServiceDataDirGuard, CreatesProtectsAndRefusesLinks) {
  zv::testing::TempDir tmp;
  const fs::path data = tmp / "var" / "lib" / "zv";
  auto report = secure_service_data_dir(data / "");
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->created);
  EXPECT_TRUE(report->owner_reset.empty());
  EXPECT_EQ(mode_of(data), 0700u);

  // An existing folder: its configuration files are tightened, other files and the
  // links named logs or runs are left to the subtree step.
  std::ofstream(data / "config.toml") << "a = 1\n";
  std::ofstream(data / "config.toml.bak") << "a = 0\n";
  std::ofstream(data / "other") << "x";
  for (const char* name : {"config.toml", "config.toml.bak", "other"})
    ::chmod((data / name).c_str(), 0644);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", data / "LOGS");
  fs::create_directory_symlink(tmp / "elsewhere", data / "runs.quarantine-1700000000");
  ::chmod(data.c_str(), 0755);
  report = secure_service_data_dir(data);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->created);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "config.toml"), 0600u);
  EXPECT_EQ(mode_of(data / "config.toml.bak"), 0600u);
  EXPECT_EQ(mode_of(data / "other"), 0644u);

  struct Case {
    const char* what;
    std::function<void()> make;
    fs::path dir;
    std::string error;
  };
  const fs::path link_dir = tmp / "link-dir";
  fs::create_directory_symlink(data, link_dir);
  const Case cases[] = {
      {"the folder itself a link", [] {}, link_dir,
       link_dir.string() +
           ": reparse point (junction/symlink) — служба через него не пишет; удалите его от "
           "администратора и запустите службу снова"},
      {"the folder itself a link, with a trailing separator", [] {}, link_dir / "",
       link_dir.string() + ": reparse point (junction/symlink)"},
      {"a link inside", [&] { fs::create_symlink(tmp / "elsewhere", data / "x"); }, data,
       (data / "x").string() +
           ": reparse point (junction/symlink) — служба через него не пишет; удалите его от "
           "администратора и запустите службу снова"},
      {"config.toml a folder",
       [&] {
         fs::remove(data / "x");
         fs::remove(data / "config.toml");
         fs::create_directory(data / "config.toml");
       },
       data, (data / "config.toml").string() + ": не файл"},
      {"the folder a file", [&] { std::ofstream(tmp / "plain") << "x"; }, tmp / "plain",
       (tmp / "plain").string() + ": не каталог"},
      {"a parent that cannot be made", [] {}, tmp / "plain" / "sub" / "zv",
       (tmp / "plain" / "sub").string() + ": create_dir_all(parent): "},
      {"a folder that cannot be made", [] {}, tmp / "plain" / "zv",
       (tmp / "plain" / "zv").string() + ": mkdir: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto r = secure_service_data_dir(c.dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // The link's target was never touched.
  EXPECT_NE(mode_of(tmp / "elsewhere"), 0700u);
}

TEST(ServiceDataDirGuard, ForeignOwnerIsReportedAndReset) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  zv::testing::TempDir tmp;
  const fs::path data = tmp / "zv";
  fs::create_directory(data);
  ASSERT_EQ(::chown(data.c_str(), 4242, 4242), 0);
  auto report = secure_service_data_dir(data);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->owner_reset, std::vector<fs::path>{data});
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(ServiceDataDirGuard, ErrorDiagnosticForm) {
  const DirGuardError e{DirGuardError::Kind::Os, "/d", "read_dir",
                        std::make_error_code(std::errc::permission_denied)};
  EXPECT_EQ(e.message(), "/d: read_dir: Permission denied (os error 13)");
  EXPECT_EQ(e.debug(),
            "Os { path: \"/d\", call: \"read_dir\", source: Os { code: 13, message: \"Permission "
            "denied\" } }");
  EXPECT_EQ((DirGuardError{DirGuardError::Kind::NotFile, "/d/config.toml", {}, {}}).debug(),
            "NotFile { path: \"/d/config.toml\" }");
}

}  // namespace
}  // namespace zv::host
