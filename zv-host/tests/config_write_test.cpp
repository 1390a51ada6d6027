// The configuration writer on real files, with a file-operations table that fails one
// chosen step; and the comment-keeping edit of the PIN record.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "config_write/config_file.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using zv::testing::mode_of;
using zv::testing::read_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

enum class Fail { None, CreateTmp, Write, Replace, Replace1177, Move, SecureTarget, SecureBackup };

// The real operations, except the one chosen to fail (with EIO).
class FailingOps final : public ConfigFileOps {
 public:
  explicit FailingOps(Fail fail) : fail_(fail) {}
  std::expected<platform::PrivateFile, std::error_code> create_new(
      const fs::path& path) const override {
    if (fail_ == Fail::CreateTmp) return std::unexpected(eio());
    return real().create_new(path);
  }
  std::expected<void, std::error_code> write_all(
      platform::PrivateFile& file, std::span<const std::uint8_t> bytes) const override {
    if (fail_ == Fail::Write) {
      (void)real().write_all(file,
                             bytes.first(bytes.size() / 2));  // half written, then the disk fails
      return std::unexpected(eio());
    }
    return real().write_all(file, bytes);
  }
  std::expected<void, ReplaceFailure> replace(const fs::path& target, const fs::path& replacement,
                                              const fs::path& backup) const override {
    if (fail_ == Fail::Replace) return std::unexpected(ReplaceFailure{eio(), false});
    if (fail_ == Fail::Replace1177) {
      // The previous file had already gone to the backup name when the replacement failed.
      fs::rename(target, backup);
      return std::unexpected(ReplaceFailure{eio(), true});
    }
    return real().replace(target, replacement, backup);
  }
  std::expected<void, std::error_code> move_new(const fs::path& from,
                                                const fs::path& to) const override {
    if (fail_ == Fail::Move) return std::unexpected(eio());
    return real().move_new(from, to);
  }
  std::expected<void, std::error_code> secure(const fs::path& path) const override {
    const bool backup = path.extension() == ".bak";
    if ((fail_ == Fail::SecureTarget && !backup) || (fail_ == Fail::SecureBackup && backup)) {
      return std::unexpected(eio());
    }
    return real().secure(path);
  }

 private:
  static std::error_code eio() { return std::make_error_code(std::errc::io_error); }
  static const ConfigFileOps& real() { return production_config_file_ops(); }
  Fail fail_;
};

TEST(ConfigWrite, NewAndReplacedFilesAreProtectedAndLeaveNoTemporary) {
  testing::TempDir dir;
  const fs::path config = dir / "config.toml";
  const auto& ops = production_config_file_ops();
  ASSERT_TRUE(
      write_config_atomic(config, "a = 1\n", false, ops, config_backup_path(config)).has_value());
  EXPECT_EQ(read_file(config), "a = 1\n");
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"config.toml"}));  // a first write makes no backup

  ::chmod(config.c_str(), 0644);
  ASSERT_TRUE(
      write_config_atomic(config, "a = 2\n", true, ops, config_backup_path(config)).has_value());
  EXPECT_EQ(read_file(config), "a = 2\n");
  EXPECT_EQ(read_file(dir / "config.toml.bak"), "a = 1\n");
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(mode_of(dir / "config.toml.bak"), 0600u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.toml", "config.toml.bak"}));
}

TEST(ConfigWrite, AnotherWriterMeanwhileIsAConflict) {
  testing::TempDir dir;
  const fs::path config = dir / "config.toml";
  const auto& ops = production_config_file_ops();
  std::ofstream(config) << "theirs\n";
  auto r = write_config_atomic(config, "mine\n", false, ops, config_backup_path(config));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "конфиг появился во время записи");
  EXPECT_EQ(read_file(config), "theirs\n");

  fs::remove(config);
  r = write_config_atomic(config, "mine\n", true, ops, config_backup_path(config));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigWriteError::Kind::Conflict);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A missing configuration comes back from the backup written later; a present one is left
// alone; a backup that cannot be put back leaves every backup under its own name.
TEST(ConfigRestore, TheNewerBackupIsMovedBackOnlyWhenTheFileIsMissing) {
  using Time = fs::file_time_type;
  const Time older = Time::clock::now() - std::chrono::hours(2);
  const Time newer = Time::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool config;                     // config.toml is there
    std::optional<Time> bak, t1bak;  // the backups there, with their times
    Fail fail;
    // Expected: the result (true restored, false nothing, nullopt an error with this step),
    // the text config.toml then has ("" none), and the files left.
    std::optional<bool> restored;
    std::optional<WriteStep> step;
    const char* text;
    std::vector<std::string> left;
  } cases[] = {
      {"present: nothing done",
       true,
       older,
       newer,
       Fail::None,
       false,
       {},
       "current\n",
       {"config.toml", "config.toml.bak", "config.toml.t1.bak"}},
      {"no backup", false, {}, {}, Fail::None, false, {}, "", {}},
      {"only .t1.bak", false, {}, older, Fail::None, true, {}, "t1\n", {"config.toml"}},
      {"only .bak", false, older, {}, Fail::None, true, {}, "bak\n", {"config.toml"}},
      {".t1.bak written later wins",
       false,
       older,
       newer,
       Fail::None,
       true,
       {},
       "t1\n",
       {"config.toml", "config.toml.bak"}},
      {".bak written later wins",
       false,
       newer,
       older,
       Fail::None,
       true,
       {},
       "bak\n",
       {"config.toml", "config.toml.t1.bak"}},
      {"the same time: .bak",
       false,
       older,
       older,
       Fail::None,
       true,
       {},
       "bak\n",
       {"config.toml", "config.toml.t1.bak"}},
      {"the move fails",
       false,
       older,
       newer,
       Fail::Move,
       std::nullopt,
       WriteStep::Move,
       "",
       {"config.toml.bak", "config.toml.t1.bak"}},
      {"securing fails: moved back",
       false,
       newer,
       older,
       Fail::SecureTarget,
       std::nullopt,
       WriteStep::Secure,
       "",
       {"config.toml.bak", "config.toml.t1.bak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path config = dir / "config.toml";
    if (c.config) std::ofstream(config) << "current\n";
    if (c.bak) {
      std::ofstream(dir / "config.toml.bak") << "bak\n";
      fs::last_write_time(dir / "config.toml.bak", *c.bak);
    }
    if (c.t1bak) {
      std::ofstream(dir / "config.toml.t1.bak") << "t1\n";
      fs::last_write_time(dir / "config.toml.t1.bak", *c.t1bak);
    }
    const FailingOps ops(c.fail);
    auto r = restore_config_from_backup(config, ops);
    if (c.restored) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.restored);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ConfigWriteError::Kind::Io);
      EXPECT_EQ(r.error().step, *c.step);
    }
    if (*c.text) {
      EXPECT_EQ(read_file(config), c.text);
      EXPECT_EQ(mode_of(config), c.restored == true ? 0600u : mode_of(config));
    }
    EXPECT_EQ(names_in(dir.path()), c.left);
  }
}

TEST(ConfigWrite, AFailingStepLeavesTheFileAsItWas) {
  struct Case {
    Fail fail;
    bool existed;
    const char* error;  // the start of the error's text
  } cases[] = {
      {Fail::CreateTmp, true, "CreateTmp: "},  {Fail::CreateTmp, false, "CreateTmp: "},
      {Fail::Write, true, "Write: "},          {Fail::Write, false, "Write: "},
      {Fail::Replace, true, "Replace: "},      {Fail::Replace1177, true, "Replace: "},
      {Fail::Move, false, "Move: "},           {Fail::SecureTarget, true, "Secure: "},
      {Fail::SecureTarget, false, "Secure: "}, {Fail::SecureBackup, true, "Secure: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.fail) << " existed=" << c.existed);
    zv::testing::TempDir dir;
    const fs::path config = dir / "config.toml";
    if (c.existed) std::ofstream(config) << "old = 1\n";
    auto r = write_config_atomic(config, "new = 2\n", c.existed, FailingOps(c.fail),
                                 config_backup_path(config));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("Input/output error (os error 5)"))
        << r.error().message();
    if (c.existed) {
      EXPECT_EQ(read_file(config), "old = 1\n");
    } else {
      EXPECT_FALSE(fs::exists(config));
    }
    for (const std::string& name : names_in(dir.path())) {
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
}

TEST(ConfigEdit, PinHashIsSetAndThePlainPinRemovedKeepingTheRest) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"# top\n[video]\nfps = 60 # sixty\n\n[auth]\npin = \"1234\" # plain\nallow_no_pin = "
       "false\n\n# end\n",
       "# top\n[video]\nfps = 60 # sixty\n\n[auth]\nallow_no_pin = false\npin_hash = \"R\"\n\n# "
       "end\n"},
      {"[auth]\npin_hash = \"old\"   # keep me\n", "[auth]\npin_hash = \"R\"   # keep me\n"},
      {"# only a comment\n[video]\nfps = 30\n",
       "# only a comment\n[video]\nfps = 30\n\n[auth]\npin_hash = \"R\"\n"},
      {"", "[auth]\npin_hash = \"R\"\n"},
  };
  for (const Case& c : cases) {
    auto r = set_auth_pin_hash(c.before, "R");
    ASSERT_TRUE(r.has_value()) << c.before;
    EXPECT_EQ(*r, c.after);
  }
}

TEST(ConfigEdit, RefusalsCarryTheirTexts) {
  auto r = set_auth_pin_hash("auth = 5\n", "R");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "секция auth — не таблица");
  r = set_auth_pin_hash("[auth\n", "R");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "конфиг не разбирается как TOML");

  auto doc = toml::parse("[auth]\n");
  ASSERT_TRUE(doc.has_value());
  auto e = ensure_config_section(*doc, "auth", "k", "not a value");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "значение ключа k не представимо в TOML");
  EXPECT_EQ(doc->text, "[auth]\n");
}

}  // namespace
}  // namespace zv::host
