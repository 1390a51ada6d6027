// The crash marker file: its exact text, its tolerant reading and the store's file handling.
#include "service/gpu_floor/marker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::service {
namespace {

namespace fs = std::filesystem;
using zv::testing::mode_of;
using zv::testing::read_file;
using zv::testing::TempDir;
using zv::testing::write_file;

// The expected text is spelled out in full, so key order, the two-space indent and the final
// newline are all pinned. Both markers then go through write, a raw read, the store's read and a
// second format, which catches a loss on either side of the trip.
TEST(FloorMarker, TextLayoutAndByteExactRoundTrip) {
  const FloorMarker m{"0000:01:00.0", 1500, 2100, 4242, 1700000000};
  const std::string text = format_gpu_floor_marker(m);
  EXPECT_EQ(text,
            "{\n"
            "  \"bus_id\": \"0000:01:00.0\",\n"
            "  \"min_mhz\": 1500,\n"
            "  \"max_mhz\": 2100,\n"
            "  \"pid\": 4242,\n"
            "  \"unix_s\": 1700000000\n"
            "}\n");

  TempDir tmp;
  const auto store = FloorMarkerStore::in_dir(tmp.path());
  // Quotation marks and backslashes survive; numbers at the ends of their ranges too.
  const FloorMarker odd{"a\"b\\c:\u00e9", 0, 4294967295u, 4294967295u, 18446744073709551615ull};
  // Both markers use one store path, so the second write also has to replace the file of the
  // first.
  for (const auto& marker : {m, odd}) {
    ASSERT_TRUE(store.write(marker));
    const std::string written = read_file(store.path());
    EXPECT_EQ(written, format_gpu_floor_marker(marker));
    const auto back = store.read();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, marker);
    EXPECT_EQ(format_gpu_floor_marker(*back), written);
  }
  // The file still holds the last marker written, the odd one. The match starts at 4 because "{",
  // the newline and two spaces come before it. The quotation mark and the backslash are escaped,
  // while the accented letter stays as plain UTF-8.
  EXPECT_EQ(read_file(store.path()).find("\"bus_id\": \"a\\\"b\\\\c:\u00e9\","), 4u);
}

TEST(FloorMarker, ControlCharactersAreLeftOut) {
  // The id carries a tab, a newline, DEL and U+0085, a control character that takes two bytes in
  // UTF-8, so filtering single bytes below 0x20 would not be enough. Formatting is lossy here:
  // what is read back is the cleaned id, not the one in m.
  const FloorMarker m{"0000\t:01\n:00\x7f.0\u0085!", 1, 2, 3, 4};
  const std::string text = format_gpu_floor_marker(m);
  EXPECT_NE(text.find("\"bus_id\": \"0000:01:00.0!\","), std::string::npos) << text;
  EXPECT_EQ(parse_gpu_floor_marker(text).bus_id, "0000:01:00.0!");
}

TEST(FloorMarker, TolerantReading) {
  struct Case {
    const char* name;
    std::string_view text;
    FloorMarker want;
  };
  // Parsing has no error result: a field that cannot be read stays zero or empty and the others
  // still count. A number beyond its type is dropped, not clamped, so 4294967296 as a pid gives 0
  // while 4294967295 is kept. Digits before garbage do count, so 2100abc gives 2100. A backslash
  // only lets the next character through, which turns \n into the letter n.
  const Case cases[] = {
      {"other order, one line",
       R"({"unix_s":9,"pid":8, "max_mhz" :7,"min_mhz":	6,"bus_id":"x"})",
       {"x", 6, 7, 8, 9}},
      {"duplicated keys: the first counts",
       R"({"pid": 1, "pid": 2, "bus_id": "a", "bus_id": "b"})",
       {"a", 0, 0, 1, 0}},
      {"negative number", R"({"min_mhz": -5, "max_mhz": 10})", {"", 0, 10, 0, 0}},
      {"u32 out of range",
       R"({"pid": 4294967296, "min_mhz": 4294967295})",
       {"", 4294967295u, 0, 0, 0}},
      {"u64 out of range", R"({"unix_s": 18446744073709551616})", {"", 0, 0, 0, 0}},
      {"string where a number belongs", R"({"unix_s": "12"})", {"", 0, 0, 0, 0}},
      {"digits then garbage", R"({"max_mhz": 2100abc})", {"", 0, 2100, 0, 0}},
      {"number where a string belongs", R"({"bus_id": 5})", {"", 0, 0, 0, 0}},
      {"unterminated string", R"({"bus_id": "abc)", {"", 0, 0, 0, 0}},
      {"escapes taken literally", R"({"bus_id": "a\"b\\c\nd"})", {"a\"b\\cnd", 0, 0, 0, 0}},
      {"key without colon", R"({"pid" 5, "min_mhz": 3})", {"", 3, 0, 0, 0}},
      {"empty text", "", {"", 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gpu_floor_marker(c.text), c.want) << c.name;
}

TEST(FloorMarkerStore, ReadingWhatIsOnDisk) {
  TempDir tmp;
  const auto store = FloorMarkerStore::in_dir(tmp.path());
  // Only a missing file gives no marker. A file that exists but is unusable gives the zero marker,
  // so a caller can still tell that something was left behind.
  EXPECT_FALSE(store.read()) << "no file";

  write_file(store.path(), "");
  EXPECT_EQ(store.read(), FloorMarker{}) << "an empty file is the zero marker";

  // The bytes 0xff and 0xfe never occur in UTF-8. The readable pid of 3 is lost too, because the
  // text is rejected as a whole before its fields are looked at.
  write_file(store.path(), "{\"bus_id\": \"\xff\xfe\", \"pid\": 3}");
  EXPECT_EQ(store.read(), FloorMarker{}) << "not UTF-8";

  fs::remove(store.path());
  // A folder in the file's place exists but cannot be read as a file, even by root, which
  // permission bits would not achieve.
  fs::create_directory(store.path());
  EXPECT_EQ(store.read(), FloorMarker{}) << "cannot be read";
}

TEST(FloorMarkerStore, WriteCreatesTheFolderOwnerOnlyAndReplacesAtomically) {
  TempDir tmp;
  // Neither "a" nor "zv" exists yet, so the write has to create both levels.
  const auto store = FloorMarkerStore::in_dir(tmp / "a" / "zv");
  ASSERT_TRUE(store.write({"one", 1, 2, 3, 4}));
  EXPECT_EQ(mode_of(tmp / "a" / "zv"), 0700u);
  EXPECT_EQ(mode_of(store.path()), 0600u);
  EXPECT_FALSE(fs::exists(store.temp_path()));
  EXPECT_EQ(store.temp_path().filename(), "gpu-floor.json.tmp");

  // A stale temporary file, even a link to another file, is replaced, never written through.
  write_file(tmp / "victim", "keep");
  // Writing through the link would overwrite the victim, and moving the link into place would
  // leave the marker itself a link. The checks below cover both.
  fs::create_symlink(tmp / "victim", store.temp_path());
  ASSERT_TRUE(store.write({"two", 5, 6, 7, 8}));
  EXPECT_EQ(read_file(tmp / "victim"), "keep");
  EXPECT_EQ(store.read()->bus_id, "two");
  EXPECT_FALSE(fs::is_symlink(store.path()));
}

TEST(FloorMarkerStore, WriteFailureNamesThePathAndStep) {
  TempDir tmp;
  write_file(tmp / "plain", "x");
  // A regular file stands where the parent folder should be, so creating the folder fails whoever
  // runs the test.
  const auto store = FloorMarkerStore::in_dir(tmp / "plain" / "zv");
  const auto r = store.write({"x", 1, 2, 3, 4});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("plain"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("os error"), std::string::npos) << r.error().message();

  // Root ignores permission bits, so the write would succeed and the case would prove nothing.
  if (::geteuid() != 0) {
    const auto locked = tmp / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const auto denied = FloorMarkerStore::in_dir(locked).write({"x", 1, 2, 3, 4});
    // Restored before the assertion, which leaves the test at once when it fails and would keep
    // the folder read-only.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().message().find("gpu-floor.json.tmp: создание"), std::string::npos)
        << denied.error().message();
  }
}

TEST(FloorMarkerStore, RemovingAMarkerThatIsGoneSucceeds) {
  TempDir tmp;
  const auto store = FloorMarkerStore::in_dir(tmp.path());
  ASSERT_TRUE(store.write({"x", 1, 2, 3, 4}));
  EXPECT_TRUE(store.remove());
  EXPECT_FALSE(fs::exists(store.path()));
  // Removal can be repeated: a missing file already is the wanted state.
  EXPECT_TRUE(store.remove());
}

TEST(FloorMarker, MadeForThisProcessNow) {
  const auto before = static_cast<std::uint64_t>(::time(nullptr));
  const FloorMarker m = make_floor_marker("b", 1, 2);
  EXPECT_EQ(m.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GE(m.unix_s, before);
  // The clock has whole seconds and the machine may be slow, hence a range instead of equality.
  EXPECT_LE(m.unix_s, before + 5);
  EXPECT_EQ(m.bus_id, "b");
}

}  // namespace
}  // namespace zv::host::service
