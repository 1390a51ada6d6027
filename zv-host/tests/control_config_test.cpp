// The configuration file as the control channel reads and patches it, on real files in a
// temporary folder through the real writer and editor: the revision, the effective values with
// the environment layer, a patch that keeps comments and chooses its backup by the caller's
// level, and the refusals that leave the file alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "config_write/control_config.hpp"
#include "zv/control/config_revision.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::control_config_tests {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Code = ControlError::Code;

using zv::testing::read_file;
using zv::testing::write_file;

constexpr std::string_view kFile =
    "# the host's own settings\n"
    "[video]\n"
    "fps = 30  # as the panel shows\n"
    "\n"
    "\n"
    "# network\n"
    "[transport]\n"
    "nack = true\n";

struct ConfigFolder {
  zv::testing::TempDir tmp;
  ConfigStore store;

  explicit ConfigFolder(std::optional<std::string_view> text = kFile) {
    store.path = tmp.path() / "config.toml";
    if (text) write_file(store.path, *text);
  }
  std::string revision() const { return read_config_for_control(store).value().revision; }
  ConfigPatch patch(json set, std::vector<std::string> unset = {}, bool below_t2 = true) const {
    return {revision(), std::move(set), std::move(unset), below_t2};
  }
};

TEST(ControlConfig, RevisionIsTheDigestPrefixOfTheExactBytes) {
  EXPECT_EQ(control::config_revision(std::nullopt), "absent");
  EXPECT_EQ(control::config_revision(std::string_view("")), "e3b0c44298fc1c14");
  EXPECT_EQ(control::config_revision(std::string_view("abc")), "ba7816bf8f01cfea");
}

TEST(ControlConfig, GetConfigReportsEffectiveValuesOverridesAndLiveKeys) {
  ConfigFolder f;
  f.store.env = {{"ZV_VIDEO_FPS", "90"}};
  auto r = get_config(f.store);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->revision, control::config_revision(kFile));
  EXPECT_EQ(r->values.size(), 26u);
  EXPECT_EQ(r->values["video.fps"], 90);
  EXPECT_EQ(r->values["transport.nack"], true);
  EXPECT_EQ(r->overridden, std::vector<std::string>{"video.fps"});
  // No watcher follows the file: nothing applies live.
  EXPECT_TRUE(r->live_keys.empty());
  EXPECT_FALSE(r->pin_set);

  f.store.live_reload = true;
  EXPECT_EQ(get_config(f.store)->live_keys, std::vector<std::string>{"video.fps"});

  ConfigFolder none(std::nullopt);
  auto absent = get_config(none.store);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->revision, "absent");
  EXPECT_EQ(absent->values["video.fps"],
            app::config_key_table(app::config_defaults())["video.fps"]);
}

TEST(ControlConfig, UnreadableNonUtf8AndUnbuildableFilesAreIoErrors) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"folder in its place", [](const fs::path& p) { fs::create_directory(p); },
       "конфиг не читается"},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "[video]\nfps = 30 # \xff\n"); },
       "конфиг не UTF-8"},
      {"not TOML", [](const fs::path& p) { write_file(p, "[video\n"); }, "конфиг не разбирается"},
      {"invalid value", [](const fs::path& p) { write_file(p, "[audio]\nbitrate_kbps = 1000\n"); },
       "конфиг не разбирается"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFolder f(std::nullopt);
    c.make(f.store.path);
    auto r = get_config(f.store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::Io);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ControlConfig, T1PatchKeepsCommentsWritesItsOwnBackupAndRepeatsAsNoWrite) {
  ConfigFolder f;
  const auto before = f.revision();
  auto r = apply_config_patch(f.store, f.patch({{"video.fps", 60}}));
  ASSERT_TRUE(r) << r.error().text();
  std::string expected(kFile);
  expected.replace(expected.find("30"), 2, "60");
  EXPECT_EQ(read_file(f.store.path), expected);
  EXPECT_EQ(read_file(config_t1_backup_path(f.store.path)), kFile);
  EXPECT_FALSE(fs::exists(config_backup_path(f.store.path)));
  EXPECT_EQ(r->revision_before, before);
  EXPECT_EQ(r->revision, control::config_revision(expected));
  EXPECT_EQ(r->changed, std::vector<std::string>{"video.fps"});

  // The same patch again: the text is unchanged, so nothing is written.
  fs::remove(config_t1_backup_path(f.store.path));
  auto again = apply_config_patch(f.store, f.patch({{"video.fps", 60}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, again->revision_before);
  EXPECT_TRUE(again->changed.empty());
  EXPECT_FALSE(fs::exists(config_t1_backup_path(f.store.path)));

  // An administrator's change keeps the ".bak" backup.
  ASSERT_TRUE(apply_config_patch(f.store, f.patch({{"video.fps", 90}}, {}, false)));
  EXPECT_EQ(read_file(config_backup_path(f.store.path)), expected);
}

TEST(ControlConfig, NoFileIsCreatedWithOnlyThePatchedSections) {
  ConfigFolder f(std::nullopt);
  ConfigPatch p{"absent", {{"audio.enabled", false}}, {}, false};
  auto r = apply_config_patch(f.store, p);
  ASSERT_TRUE(r) << r.error().text();
  const auto text = read_file(f.store.path);
  EXPECT_NE(text.find("[audio]"), std::string::npos);
  EXPECT_EQ(text.find("[video]"), std::string::npos);
  EXPECT_EQ(r->revision, control::config_revision(text));
}

TEST(ControlConfig, RefusedPatchesLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string file;
    std::function<std::string(const ConfigFolder&)> base;  // none: the file's revision
    json set;
    std::vector<std::string> unset;
    Code code;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  const auto upper = [](const ConfigFolder& f) {
    auto r = f.revision();
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
  };
  const std::vector<Case> cases = {
      {"upper-case revision",
       std::string(kFile),
       upper,
       {{"video.fps", 60}},
       {},
       Code::Conflict,
       "конфиг изменён после GetConfig",
       {}},
      {"section as a scalar",
       "video = 5\n",
       nullptr,
       {{"video.fps", 60}, {"video.codec", "h264"}},
       {"video.preset"},
       Code::Invalid,
       "патч отклонён",
       {{"video.codec", "section_not_table"},
        {"video.fps", "section_not_table"},
        {"video.preset", "section_not_table"}}},
      {"another key already invalid",
       "[audio]\nbitrate_kbps = 1000\n",
       nullptr,
       {{"video.fps", 60}},
       {},
       Code::Invalid,
       "патч отклонён",
       {{"audio.bitrate_kbps", "invalid_value"}}},
      {"not TOML",
       "[video\n",
       nullptr,
       {{"video.fps", 60}},
       {},
       Code::Io,
       "конфиг не разбирается",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFolder f(c.file);
    ConfigPatch p{c.base ? c.base(f) : f.revision(), c.set, c.unset, false};
    auto r = apply_config_patch(f.store, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().fields, c.fields);
    EXPECT_EQ(read_file(f.store.path), c.file);
    EXPECT_FALSE(fs::exists(config_backup_path(f.store.path)));
  }
}

TEST(ControlConfig, PreCheckListsEveryRefusedKeyAndLimitsThePatch) {
  auto r = validate_config_patch({{"video.fps", 0}, {"log.dir", "/x"}, {"video.codec", "h264"}},
                                 {"Video.fps"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Invalid);
  EXPECT_EQ(r.error().fields, (std::map<std::string, std::string>{{"log.dir", "not_allowed"},
                                                                  {"video.fps", "invalid_value"},
                                                                  {"Video.fps", "not_allowed"}}));
  json many = json::object();
  for (int i = 0; i < 33; ++i) many["k" + std::to_string(i)] = 1;
  EXPECT_EQ(validate_config_patch(many, {}).error().code, Code::BadRequest);
  EXPECT_EQ(config_patch_keys({{"video.fps", 1}, {"audio.enabled", true}}, {"video.fps", "a.b"}),
            (std::vector<std::string>{"a.b", "audio.enabled", "video.fps"}));
}

TEST(ControlConfig, OverriddenPatchKeysFollowTheEnvironmentSnapshot) {
  ConfigFolder f;
  f.store.env = {{"ZV_VIDEO_FPS", "90"}};
  auto r = apply_config_patch(f.store, f.patch({{"video.fps", 60}, {"audio.enabled", false}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->overridden, std::vector<std::string>{"video.fps"});
  // The environment still sets the effective fps, so only the audio switch changed.
  EXPECT_EQ(r->changed, std::vector<std::string>{"audio.enabled"});
}

TEST(ControlConfig, AFolderThatIsALinkIsNotWritten) {
  zv::testing::TempDir tmp;
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  write_file(tmp.path() / "real" / "config.toml", kFile);
  ConfigStore store;
  store.path = tmp.path() / "link" / "config.toml";
  ConfigPatch p{control::config_revision(kFile), {{"video.fps", 60}}, {}, false};
  auto r = apply_config_patch(store, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Io);
  EXPECT_EQ(r.error().message, "конфиг не записан");
  EXPECT_EQ(read_file(tmp.path() / "real" / "config.toml"), kFile);
}

// The real operations, except that the replacement fails after the old file was moved away.
class FailingReplace final : public ConfigFileOps {
 public:
  std::expected<platform::PrivateFile, std::error_code> create_new(
      const fs::path& path) const override {
    return real().create_new(path);
  }
  std::expected<void, std::error_code> write_all(
      platform::PrivateFile& file, std::span<const std::uint8_t> bytes) const override {
    return real().write_all(file, bytes);
  }
  std::expected<void, ReplaceFailure> replace(const fs::path& target, const fs::path&,
                                              const fs::path& backup) const override {
    std::error_code ec;
    fs::rename(target, backup, ec);
    return std::unexpected(ReplaceFailure{std::make_error_code(std::errc::io_error), !ec});
  }
  std::expected<void, std::error_code> move_new(const fs::path& from,
                                                const fs::path& to) const override {
    return real().move_new(from, to);
  }
  std::expected<void, std::error_code> secure(const fs::path& path) const override {
    return real().secure(path);
  }

 private:
  static const ConfigFileOps& real() { return production_config_file_ops(); }
};

TEST(ControlConfig, AFailedReplacementIsReportedAndTheOldFileStays) {
  ConfigFolder f;
  FailingReplace ops;
  f.store.ops = &ops;
  auto r = apply_config_patch(f.store, f.patch({{"video.fps", 60}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Io);
  EXPECT_EQ(r.error().message, "конфиг не записан");
  EXPECT_EQ(read_file(f.store.path), kFile);
}

TEST(ControlConfig, ConcurrentEditsUnderTheLockBothLand) {
  ConfigFolder f;
  // Values as the JSON reader gives them: a non-negative number is unsigned.
  {
    std::jthread a([&] {
      auto r = run_set_config_command(f.store, {{"video.fps", 60u}}, {});
      EXPECT_TRUE(r) << r.error().text();
    });
    std::jthread b([&] {
      auto r = run_set_config_command(f.store, {{"audio.enabled", false}}, {});
      EXPECT_TRUE(r) << r.error().text();
    });
  }
  auto r = get_config(f.store);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->values["video.fps"], 60);
  EXPECT_EQ(r->values["audio.enabled"], false);
  EXPECT_NE(read_file(f.store.path).find("# network"), std::string::npos);
}

}  // namespace
}  // namespace zv::host::control_config_tests

namespace zv::host::control_config_tests {
namespace {

TEST(ControlConfig, OnlyBooleansWholeNumbersAndStringsHaveATomlForm) {
  struct Case {
    const char* json;
    std::optional<std::string> toml;  // none: refused
  };
  const Case cases[] = {
      {"true", "true"},
      {"60", "60"},
      {"9223372036854775807", "9223372036854775807"},
      {R"("hevc")", R"("hevc")"},
      {"-1", std::nullopt},
      {"1.35", std::nullopt},
      {"5.0", std::nullopt},
      {"null", std::nullopt},
      {"[60]", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto r = json_to_toml_value("video.fps", nlohmann::json::parse(c.json));
    if (c.toml) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.toml);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "значение ключа video.fps не представимо в TOML");
    }
  }
}

}  // namespace
}  // namespace zv::host::control_config_tests
