// The restore journal: its reading rules, its text, and the file store on real files.
#include "display_mode/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "display_fakes.hpp"
#include "zv/testing/files.hpp"

namespace zv::host::display {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ms;

// Written in the usual UUID form. Other shapes are tried further down: a malformed text or a
// number here does not cost the journal its validity.
const std::string kBoot = "0f5c6a9e-2b1d-4c3e-9a8f-7b6c5d4e3f21";

// Each mode differs from the others, so a writer or reader that mixed up `original`, `applied` and
// the entry in `others` would fail the comparisons. The one entry in `others` is also needed by
// the cases that point at `/others/0/...`.
RestoreJournal sample() {
  return RestoreJournal{.device = "DP-1",
                        .original = ms(2560, 1440, 144),
                        .applied = ms(1280, 720, 60),
                        .written_unix_ms = 1'760'000'000'123,
                        .boot_id = kBoot,
                        .others = {{"HDMI-A-0", ms(1920, 1080, 59, 24)}}};
}

// Built from the encoder's own text rather than by hand, so every edited case starts from a
// journal that passes and differs from it in one place only.
nlohmann::json sample_json() {
  return nlohmann::json::parse(encode_restore_journal(sample()));
}

// The text is compared byte for byte, so a renamed key, an added space or another key order fails
// here. Refresh rates are held in whole Hz and written in thousandths: 144 becomes 144000, and 59
// becomes 59000.
TEST(JournalText, IsCompactWithSortedKeysAndReadsBack) {
  const std::string text = encode_restore_journal(sample());
  EXPECT_EQ(text,
            "{\"applied\":{\"bits\":32,\"height\":720,\"refresh_mhz\":60000,\"width\":1280},"
            "\"boot_id\":\"" +
                kBoot +
                "\",\"device\":\"DP-1\","
                "\"original\":{\"bits\":32,\"height\":1440,\"refresh_mhz\":144000,\"width\":2560},"
                "\"others\":[{\"device\":\"HDMI-A-0\",\"original\":{\"bits\":24,\"height\":1080,"
                "\"refresh_mhz\":59000,\"width\":1920}}],\"version\":1,"
                "\"written_unix_ms\":1760000000123}");
  EXPECT_EQ(validate_restore_journal(text), sample());
}

// Each case edits the sample (a JSON pointer set to a value, or removed) and expects the
// first failing rule's text, or a journal.
struct ValidationCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores, as GoogleTest requires.
  std::string name;
  std::string pointer;
  std::optional<nlohmann::json> value;  // none: the key is removed
  std::string error;                    // empty: valid
};

// The parameterised cases run as `Rules/JournalValidation`, which keeps them apart from the plain
// `JournalValidation` tests below.
class JournalValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(JournalValidation, FirstFailingRule) {
  const ValidationCase& c = GetParam();
  nlohmann::json j = sample_json();
  // Assigning through the pointer creates a last key that is absent, which is how `/colour` gets
  // in. Removal goes to the parent and erases by key, so a case without a value must name a member
  // of an object, not an element of a list.
  const nlohmann::json::json_pointer p(c.pointer);
  if (c.value)
    j[p] = *c.value;
  else
    j[p.parent_pointer()].erase(p.back());
  // Dumping keeps the kind of number: `json(1920.0)` is written as `1920.0`, so the reader meets a
  // fraction type and refuses it although the value is whole.
  const auto r = validate_restore_journal(j.dump());
  if (c.error.empty())
    EXPECT_TRUE(r.has_value()) << r.error();
  else
    EXPECT_EQ(testing::err_of(r), c.error);
}

using nlohmann::json;
// Many cases sit right at a limit: a device name of 32 bytes passes and 33 fails, a width of 16385
// fails, and a refresh of 0 passes while 1000001 fails. The nine entries of `others_9` are each
// valid, so only the length of the list can be what is refused. A new rule needs a case here with
// the exact text of its error.
INSTANTIATE_TEST_SUITE_P(
    Rules, JournalValidation,
    ::testing::Values(
        ValidationCase{"version_missing", "/version", std::nullopt, "версия не 1"},
        ValidationCase{"version_2", "/version", json(2), "версия не 1"},
        ValidationCase{"version_text", "/version", json("1"), "версия не 1"},
        ValidationCase{"device_missing", "/device", std::nullopt, "device не имя вывода RandR"},
        ValidationCase{"device_33_bytes", "/device", json(std::string(33, 'A')),
                       "device не имя вывода RandR"},
        ValidationCase{"device_path", "/device", json("../DP-1"), "device не имя вывода RandR"},
        ValidationCase{"device_empty", "/device", json(""), "device не имя вывода RandR"},
        ValidationCase{"device_32_bytes", "/device", json(std::string(32, 'A')), ""},
        ValidationCase{"original_missing", "/original", std::nullopt, "original вне пределов"},
        ValidationCase{"original_bits_0", "/original/bits", json(0), "original вне пределов"},
        ValidationCase{"original_bits_33", "/original/bits", json(33), "original вне пределов"},
        // Displays at 16 or 24 bits per pixel keep their journal entry.
        ValidationCase{"original_bits_16", "/original/bits", json(16), ""},
        ValidationCase{"original_bits_24", "/original/bits", json(24), ""},
        ValidationCase{"original_width_0", "/original/width", json(0), "original вне пределов"},
        ValidationCase{"original_width_16385", "/original/width", json(16385),
                       "original вне пределов"},
        ValidationCase{"original_width_fraction", "/original/width", json(1920.0),
                       "original вне пределов"},
        ValidationCase{"original_height_negative", "/original/height", json(-1),
                       "original вне пределов"},
        ValidationCase{"original_refresh_1000001", "/original/refresh_mhz", json(1000001),
                       "original вне пределов"},
        ValidationCase{"original_refresh_0", "/original/refresh_mhz", json(0), ""},
        ValidationCase{"original_key_missing", "/original/height", std::nullopt,
                       "original вне пределов"},
        ValidationCase{"applied_not_object", "/applied", json(5), "applied вне пределов"},
        ValidationCase{"written_text", "/written_unix_ms", json("soon"), ""},
        ValidationCase{"boot_id_malformed", "/boot_id", json("not a boot"), ""},
        ValidationCase{"others_missing", "/others", std::nullopt, ""},
        ValidationCase{"others_object", "/others", json::object(), "others не список"},
        ValidationCase{"others_9", "/others",
                       json(std::vector<json>(9, json{{"device", "DP-2"},
                                                      {"original", sample_json()["original"]}})),
                       "others длиннее предела"},
        ValidationCase{"others_device", "/others/0/device", json("DP 2"),
                       "others.device не имя вывода RandR"},
        ValidationCase{"others_original", "/others/0/original/bits", json(64),
                       "others.original вне пределов"},
        ValidationCase{"extra_keys_ignored", "/colour", json("blue"), ""}),
    [](const auto& info) { return info.param.name; });

// A missing time and a boot id of the wrong type must not lose the journal, because the mode to
// restore is still known. They read as 0 and as empty text.
TEST(JournalValidation, ReadsLooseValuesAsTheirDefaults) {
  nlohmann::json j = sample_json();
  j.erase("written_unix_ms");
  j["boot_id"] = 7;
  // 59940 / 1000 is cut down to 59, not rounded to 60, so reading and writing back loses the 940.
  j["original"]["refresh_mhz"] = 59940;
  const auto r = validate_restore_journal(j.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->written_unix_ms, 0u);
  EXPECT_EQ(r->boot_id, "");
  EXPECT_EQ(r->original.refresh_hz, 59u);  // and written back as 59000
  EXPECT_NE(encode_restore_journal(*r).find("\"refresh_mhz\":59000"), std::string::npos);
}

TEST(JournalValidation, SizeAndSyntax) {
  std::string text = encode_restore_journal(sample());
  // Padding inside the JSON text up to exactly 4096 bytes is still read.
  text.insert(1, std::string(4096 - text.size(), ' '));
  ASSERT_EQ(text.size(), 4096u);
  EXPECT_TRUE(validate_restore_journal(text));
  // One space more makes 4097 bytes. The JSON is still well formed, so the size alone must be what
  // refuses it.
  text.insert(1, " ");
  EXPECT_EQ(testing::err_of(validate_restore_journal(text)), "больше 4096 байт");

  // Only the prefix and the word "column" are checked, since the rest is the JSON library's own
  // wording.
  const auto broken = validate_restore_journal("{\"version\":1,");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("не JSON: ")) << broken.error();
  EXPECT_NE(broken.error().find("column"), std::string::npos) << broken.error();
  // A list is valid JSON but has no version, so it fails the first rule instead of counting as a
  // syntax error. The next check has a good version and nothing else, which shows that the device
  // is examined right after it.
  EXPECT_EQ(testing::err_of(validate_restore_journal("[1]")), "версия не 1");
  EXPECT_EQ(testing::err_of(validate_restore_journal("{\"version\":1}")),
            "device не имя вывода RandR");
}

// Eight entries is the most the list may hold: the reader refuses nine, so a writer that let the
// list grow would produce a journal it could not load again.
TEST(JournalOthers, KeepsTheOlderOriginalAndForgetsTheOldest) {
  LogCapture logs;
  std::vector<JournalEntry> others;
  for (int i = 0; i < 8; ++i)
    push_other_entry(others, {"DP-" + std::to_string(i), ms(1920, 1080, 60)});
  // DP-3 is already listed. Its first entry holds the mode from before any change, so the later
  // 800x600 is dropped and the list does not grow.
  push_other_entry(others, {"DP-3", ms(800, 600, 60)});
  ASSERT_EQ(others.size(), 8u);
  EXPECT_EQ(others[3].original, ms(1920, 1080, 60));
  // DP-9 is new and the list is full, so DP-0 leaves the front, DP-1 takes its place and DP-9 goes
  // to the end.
  push_other_entry(others, {"DP-9", ms(1024, 768, 60)});
  ASSERT_EQ(others.size(), 8u);
  EXPECT_EQ(others.front().device, "DP-1");
  EXPECT_EQ(others.back().device, "DP-9");
  const auto warn = logs.with("resolution: журнал полон — старейшая запись другого дисплея забыта");
  // One line exactly: the repeated DP-3 forgot nothing and so must not warn.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("DP-0"), std::string::npos);
}

class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together give each test its own folder, even when several
    // test processes run at once.
    dir_ = fs::temp_directory_path() /
           ("zv-journal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before `TearDown` may have left a folder under the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The `data` folder is deliberately not created, so `save` has to make it. Tests that put
    // files there by hand create it first.
    path_ = dir_ / "data" / std::string(kJournalFileName);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, path_;
};

TEST_F(JournalFile, SavedJournalIsOwnerOnlyAndReadableByItsWriter) {
  FileRestoreJournalStore store(path_);
  // "No journal" is a success holding nothing, distinct from an error; `value()` would throw on an
  // error.
  EXPECT_EQ(store.load().value(), std::nullopt);  // no file: nothing to restore
  ASSERT_TRUE(store.save(sample()));
  // Protected, and still the writer's own: the next restore by the same account reads it.
  EXPECT_EQ(zv::testing::mode_of(path_), 0600u);
  EXPECT_EQ(zv::testing::mode_of(path_.parent_path()), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(::access(path_.c_str(), R_OK | W_OK), 0);
  EXPECT_EQ(store.load().value(), sample());
  // The temporary name beside the journal must be free again once a save succeeds.
  EXPECT_FALSE(fs::exists(fs::path(path_.string() + ".tmp")));

  ASSERT_TRUE(store.remove());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(store.remove());  // already gone
}

TEST_F(JournalFile, SaveReplacesATemporaryFileLeftByACrash) {
  FileRestoreJournalStore store(path_);
  ASSERT_TRUE(store.save(sample()));
  zv::testing::write_file(path_.string() + ".tmp", "{half");
  // Differs from the journal saved first, so the load below proves that the second save took
  // effect.
  RestoreJournal next = sample();
  next.applied = ms(1024, 768, 60);
  ASSERT_TRUE(store.save(next));
  EXPECT_EQ(store.load().value(), next);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
}

TEST_F(JournalFile, BrokenFileIsQuarantinedOnceAndReadsAsNoJournal) {
  LogCapture logs;
  FileRestoreJournalStore store(path_);
  fs::create_directories(path_.parent_path());
  // An earlier quarantined file must not block the new one; it is replaced.
  zv::testing::write_file(path_.string() + ".bad", "older quarantine");
  // 4097 bytes: one more than the reader takes as a journal.
  std::string text = encode_restore_journal(sample());
  text.insert(1, std::string(4097 - text.size(), ' '));
  zv::testing::write_file(path_, text);
  EXPECT_EQ(store.load().value(), std::nullopt);
  // With the broken file moved away, the next load finds no file and does not report it again.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(zv::testing::read_file(path_.string() + ".bad"), text);
  const auto warn =
      logs.with("resolution: журнал возврата битый — отложен в .bad, режим не возвращаю");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("больше 4096 байт"), std::string::npos);
  EXPECT_NE(warn[0].find("quarantined=true"), std::string::npos) << warn[0];
}

TEST_F(JournalFile, LinksAreNeitherReadNorWrittenThrough) {
  fs::create_directories(dir_ / "elsewhere");
  const fs::path target = dir_ / "elsewhere" / "target.json";
  // The target is a valid journal, so a store that followed the link would load it and the test
  // would notice.
  zv::testing::write_file(target, encode_restore_journal(sample()));
  fs::create_directories(path_.parent_path());
  fs::create_symlink(target, path_);
  FileRestoreJournalStore store(path_);
  const auto loaded = store.load();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find(": reparse point (junction/symlink)"), std::string::npos);
  EXPECT_FALSE(store.save(sample()));
  EXPECT_FALSE(store.remove());
  // Neither the refused save nor the refused removal may reach the file behind the link.
  EXPECT_EQ(zv::testing::read_file(target), encode_restore_journal(sample()));

  // A linked data folder is refused as well.
  const fs::path linked = dir_ / "linked";
  fs::create_directory_symlink(dir_ / "elsewhere", linked);
  FileRestoreJournalStore through(linked / std::string(kJournalFileName));
  const auto saved = through.save(sample());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find(": reparse point (junction/symlink)"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / std::string(kJournalFileName)));
}

TEST_F(JournalFile, SaveWithoutAFolderAndUnreadableFiles) {
  // A bare file name has no parent folder, so the save fails before there is anywhere to write.
  EXPECT_EQ(testing::err_of(FileRestoreJournalStore("display-restore.json").save(sample())),
            "у журнала нет каталога");
  fs::create_directories(path_);  // a folder where the file should be
  const auto r = FileRestoreJournalStore(path_).load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(path_.string() + ": ")) << r.error();
}

TEST(JournalPath, FollowsTheDataDirectoryVariable) {
  const char* old = std::getenv("ZV_DATA_DIR");
  // Copied at once, because the `setenv` calls below may invalidate the pointer from `getenv`.
  // Afterwards `old` is only compared with null, to tell an unset variable from an empty one.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("ZV_DATA_DIR", "/srv/zv-data", 1);
  EXPECT_EQ(display_restore_journal_path(), fs::path("/srv/zv-data/display-restore.json"));
  ::setenv("ZV_DATA_DIR", "", 1);
  // An empty variable counts as unset and gives the default folder, not a path relative to the
  // working directory.
  EXPECT_EQ(display_restore_journal_path(), fs::path("/var/lib/zv/display-restore.json"));
  // The environment belongs to the whole process, so it is put back for later tests. The checks
  // above are `EXPECT`, not `ASSERT`, so a failure still reaches this point.
  if (old != nullptr)
    ::setenv("ZV_DATA_DIR", saved.c_str(), 1);
  else
    ::unsetenv("ZV_DATA_DIR");
}

}  // namespace
}  // namespace zv::host::display
