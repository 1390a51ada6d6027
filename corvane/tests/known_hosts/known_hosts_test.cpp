/*
 * Exercises the journal of known hosts, a TOML file whose [hosts] table maps a host key to a
 * fingerprint. The tests read it, remove a host by rewriting the file, look fingerprints up, and
 * merge it with favourites and recent hosts into one list. One host can be recorded under several
 * spellings, such as "id:42" and "id:0042", so removal, lookups and merging compare hosts and not
 * raw strings. A removal reads the file, prepares the new one and renames it into place, and a
 * hook lets a test change the journal in between.
 */
#include "corvane/settings/known_hosts.hpp"

#include <gtest/gtest.h>

#include "../settings/settings_testing.hpp"
#include "corvane/settings/store.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using testing::key_of;
using zv::testing::read_file;
using zv::testing::write_file;

// Reading reports no errors: empty text, broken TOML, a "hosts" that is not a table and a missing
// table all give an empty map. An entry whose value is not a string is dropped, as 'c:1' = 5 is,
// while blanks inside a string are kept.
TEST(KnownHostsTest, Reading) {
  EXPECT_TRUE(parse_known_hosts_text("").empty());
  EXPECT_TRUE(parse_known_hosts_text("[hosts").empty());
  EXPECT_TRUE(parse_known_hosts_text("hosts = ['a']").empty());
  EXPECT_TRUE(parse_known_hosts_text("[other]\n'a:1' = 'x'").empty());
  EXPECT_EQ(parse_known_hosts_text("[hosts]\n'b:1' = ' x '\n'a:1' = 'y'\n'c:1' = 5\n"),
            (KnownHosts{{"a:1", "y"}, {"b:1", " x "}}));
  zv::testing::TempDir dir;
  // A missing file and a directory in the file's place both read as an empty journal.
  EXPECT_TRUE(parse_known_hosts(dir / "missing.toml").empty());
  EXPECT_TRUE(parse_known_hosts(dir.path()).empty());
}

// Each test gets its own temporary folder. journal() only names the path, so a test starts without
// the file until it writes one.
class ForgetTest : public ::testing::Test {
 protected:
  fs::path journal() const { return dir_.path() / "known_hosts.toml"; }
  zv::testing::TempDir dir_;
};

// The rewrite also brings the file into one form. Line ends become LF, the opening comment block
// survives up to the first blank line, and keys are sorted by byte, so "Example.COM.:0080" comes
// before "a.example:80". Keys inside inline tables are sorted too. Other tables and the non-string
// entry 7 must come through.
TEST_F(ForgetTest, RemovesEveryFormOfTheHostInOneRewrite) {
  write_file(journal(),
             "# Known hosts.\r\n"
             "  # kept with its blanks\r\n"
             "\r\n"
             "# after a blank line: gone\r\n"
             "version = 1\n"
             "[hosts]\n"
             "\"id:42\" = \"" +
                 key_of(1) +
                 "\"\n"
                 "\"z.example:80\" = \"" +
                 key_of(2) +
                 "\"\n"
                 "\"id:0042\" = \"" +
                 key_of(3) +
                 "\"\n"
                 "\"a.example:80\" = 7\n"
                 "\"Example.COM.:0080\" = \"" +
                 key_of(4) +
                 "\"\n"
                 "[viewer]\nb = 1\na = [{ y = 1, x = 2 }]\n");
  // One call removes both "id:42" and "id:0042", since they name the same host.
  EXPECT_EQ(forget_known_host(journal(), "id:42"), true);
  EXPECT_EQ(read_file(journal()),
            "# Known hosts.\n"
            "  # kept with its blanks\n"
            "version = 1\n"
            "\n[hosts]\n"
            "\"Example.COM.:0080\" = \"" +
                key_of(4) +
                "\"\n"
                "\"a.example:80\" = 7\n"
                "\"z.example:80\" = \"" +
                key_of(2) +
                "\"\n"
                "\n[viewer]\na = [{ x = 2, y = 1 }]\nb = 1\n");
  EXPECT_FALSE(fs::exists(dir_ / "known_hosts.toml.corvane-tmp"));
  // The other spelling of a host with a port, and an entry that is not a string.
  EXPECT_EQ(forget_known_host(journal(), "example.com:80"), true);
  EXPECT_EQ(forget_known_host(journal(), "a.example:0080"), true);
  // Reading leaves out non-string entries, so it is the true result above, not this map, that
  // tells of the removal of "a.example:80".
  EXPECT_EQ(parse_known_hosts(journal()), (KnownHosts{{"z.example:80", key_of(2)}}));
  // false means that no entry matched; it is a normal result, distinct from the error a failed
  // rewrite returns.
  EXPECT_EQ(forget_known_host(journal(), "nothing:1"), false);
}

// When nothing matches, the file is not rewritten at all: a missing journal stays missing and an
// existing one keeps its exact text. An "id:1" in an array or under another table does not count
// as a host entry.
TEST_F(ForgetTest, NothingToRemove) {
  EXPECT_EQ(forget_known_host(journal(), "id:1"), false);
  EXPECT_FALSE(fs::exists(journal()));
  for (std::string_view text : {"hosts = ['id:1']\n", "[other]\n'id:1' = 'x'\n", ""}) {
    write_file(journal(), text);
    EXPECT_EQ(forget_known_host(journal(), "id:1"), false) << text;
    EXPECT_EQ(read_file(journal()), text);
  }
}

TEST_F(ForgetTest, FailuresLeaveTheJournal) {
  // TOML forbids a repeated key, so the whole text fails to parse. The forget returns an error and
  // leaves the file as it was, where plain reading would give an empty map.
  const std::string broken = "[hosts]\n'id:1' = 'x'\n'id:1' = 'y'\n";
  write_file(journal(), broken);
  const auto r = forget_known_host(journal(), "id:1");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("duplicate"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(journal()), broken);
  fs::remove(journal());
  // A directory at the journal's path is an error, unlike a missing file, which gives false.
  fs::create_directory(journal());
  EXPECT_FALSE(forget_known_host(journal(), "id:1").has_value());
}

TEST_F(ForgetTest, AJournalReplacedMeanwhileIsReadAgain) {
  write_file(journal(),
             "[hosts]\n\"id:1\" = \"" + key_of(1) + "\"\n\"id:2\" = \"" + key_of(2) + "\"\n");
  int calls = 0;
  // The viewer records a third host between the read and the rename, as it does: a new file
  // renamed into place.
  const ForgetHooks viewer{[&] {
    // The hook runs once per attempt. The first call swaps the file and the second leaves it
    // alone, so the second attempt succeeds and calls ends at 2.
    if (++calls > 1) return;
    write_file(dir_ / "viewer.tmp", "[hosts]\n\"id:1\" = \"" + key_of(1) + "\"\n\"id:2\" = \"" +
                                        key_of(2) + "\"\n\"id:3\" = \"" + key_of(3) + "\"\n");
    fs::rename(dir_ / "viewer.tmp", journal());
  }};
  EXPECT_EQ(forget_known_host(journal(), "id:1", viewer), true);
  EXPECT_EQ(calls, 2);
  // "id:3" is here only because the replaced file was read again; a rewrite from the first read
  // would have lost it.
  EXPECT_EQ(parse_known_hosts(journal()), (KnownHosts{{"id:2", key_of(2)}, {"id:3", key_of(3)}}));

  // A journal that keeps changing: the forget gives up and the last record stays.
  int n = 0;
  const ForgetHooks busy{[&] {
    // Each attempt meets a fresh key, "id:91" up to "id:94". The forget stops after four attempts,
    // so the file left in place is the hook's last one.
    write_file(dir_ / "viewer.tmp", "[hosts]\n\"id:2\" = \"" + key_of(2) + "\"\n\"id:9" +
                                        std::to_string(++n) + "\" = \"x\"\n");
    fs::rename(dir_ / "viewer.tmp", journal());
  }};
  EXPECT_EQ(forget_known_host(journal(), "id:2", busy),
            std::unexpected(std::string("changed while it was rewritten")));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(parse_known_hosts(journal()).count("id:94"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "known_hosts.toml.corvane-tmp"));
}

TEST(KnownHostsTest, Lookups) {
  const KnownHosts j = {{"id:0042", " " + key_of(1) + " "},
                        {"id:42", key_of(1)},
                        {"two:1", key_of(2)},
                        {"two:01", key_of(3)},
                        {"bad:1", "not a fingerprint"},
                        {"mixed:1", "garbage"},
                        {"mixed:01", key_of(5)}};
  // Both spellings of the host hold the same fingerprint once blanks are trimmed, so there is one
  // answer. "two:1" and "two:01" disagree and give none, as does a value that is not a
  // fingerprint.
  EXPECT_EQ(known_fingerprint(j, "id:42"), key_of(1));
  EXPECT_EQ(known_fingerprint(j, "two:1"), std::nullopt);
  EXPECT_EQ(known_fingerprint(j, "bad:1"), std::nullopt);
  EXPECT_EQ(known_fingerprint(j, "unknown:1"), std::nullopt);

  // The pair is the recorded fingerprint, then the new one. There is no result when the two are
  // equal after trimming, when the new one is empty or malformed, or when the host has no usable
  // record.
  EXPECT_EQ(changed_fingerprint(j, "id:42", key_of(9)), (std::pair{key_of(1), key_of(9)}));
  EXPECT_EQ(changed_fingerprint(j, "id:42", "  " + key_of(1)), std::nullopt);
  EXPECT_EQ(changed_fingerprint(j, "id:42", ""), std::nullopt);
  EXPECT_EQ(changed_fingerprint(j, "id:42", "nonsense"), std::nullopt);
  EXPECT_EQ(changed_fingerprint(j, "bad:1", key_of(9)), std::nullopt);
  EXPECT_EQ(changed_fingerprint(j, "mixed:1", key_of(5)),
            std::nullopt);  // the bad value stops the walk
  EXPECT_EQ(changed_fingerprint(j, "unknown:1", key_of(9)), std::nullopt);

  // A host is new when neither it nor its fingerprint is in the journal. "id:042" is already known
  // as "id:42", a malformed fingerprint never makes a host new, and neither does an empty journal.
  EXPECT_TRUE(is_new_host(j, "unknown:1", key_of(9)));
  EXPECT_FALSE(is_new_host(j, "unknown:1", key_of(2)));  // known under another key
  EXPECT_FALSE(is_new_host(j, "id:042", key_of(9)));
  EXPECT_FALSE(is_new_host(j, "unknown:1", "nonsense"));
  EXPECT_FALSE(is_new_host({}, "unknown:1", key_of(9)));

  EXPECT_TRUE(same_fingerprint(" " + key_of(1), key_of(1) + "\n"));
  EXPECT_FALSE(same_fingerprint(key_of(1), key_of(2)));
  // Equal strings are not enough: both must be well-formed fingerprints.
  EXPECT_FALSE(same_fingerprint("x", "x"));
}

TEST(KnownHostsTest, TheHostsList) {
  const std::vector<Favorite> favorites = {
      {ConnectMode::id, "", " rdv.example ", " 0042 ", "ZV1-OWN", "Office", "dpapi:00"},
      {ConnectMode::address, "  ", "", "", "", "", ""},  // no key: left out
      {ConnectMode::address, "h.example:5000", "", "", " ZV1-PINNED ", "", "dpapi:11"},
  };
  const std::vector<RecentHost> recent = {
      {ConnectMode::id, "", "rdv.example", "42", "", false},
      {ConnectMode::address, " 10.0.0.9:1 ", "", "", "ZV1-R", true},
      {ConnectMode::address, "10.0.0.9:1", "", "", "ZV1-DUP", false},
  };
  const KnownHosts journal = {{"id:42", key_of(1)},
                              {"id:7", key_of(7)},
                              {"H.EXAMPLE:5000", key_of(5)},
                              {"id:+042", key_of(2)}};
  // Marks are matched by the exact normalised key. "id:7" finds its entry, while "id:0042" finds
  // none because that host is listed as "id:42".
  const std::map<std::string, std::string> marks = {{"id:7", "ZV1-NEW"},
                                                    {"id:0042", "no exact match"}};
  const auto list = merge_host_list(journal, favorites, recent, marks);
  ASSERT_EQ(list.size(), 4u);
  // The first journal entry of the host in byte order ("id:+042") gives the fingerprint.
  EXPECT_EQ(list[0], (HostListEntry{"id:42", ConnectMode::id, "", "rdv.example", "0042", key_of(2),
                                    true, true, true, "Office", true, "ZV1-OWN", std::nullopt}));
  EXPECT_EQ(list[1],
            (HostListEntry{"h.example:5000", ConnectMode::address, "h.example:5000", "", "",
                           key_of(5), true, false, true, "", true, "ZV1-PINNED", std::nullopt}));
  // This host is not in the journal, so it shows the recent row's fingerprint but is not trusted.
  EXPECT_EQ(list[2], (HostListEntry{"10.0.0.9:1", ConnectMode::address, "10.0.0.9:1", "", "",
                                    "ZV1-R", false, true, false, "", false, "", std::nullopt}));
  EXPECT_EQ(list[3], (HostListEntry{"id:7", ConnectMode::id, "", "", "7", key_of(7), true, false,
                                    false, "", false, "", "ZV1-NEW"}));
  // An absent changed fingerprint is written as null, so the member is present in both objects.
  EXPECT_EQ(
      serialize_host_list({list[2], list[3]}),
      R"([{"key":"10.0.0.9:1","mode":"address","address":"10.0.0.9:1","server":"","id":"","fingerprint":"ZV1-R",)"
      R"("trusted":false,"recent":true,"favorite":false,"name":"","pin_saved":false,"pin_fingerprint":"",)"
      R"("fingerprint_changed":null},{"key":"id:7","mode":"id","address":"","server":"","id":"7",)"
      R"("fingerprint":")" +
          key_of(7) +
          R"(","trusted":true,"recent":false,"favorite":false,"name":"",)"
          R"("pin_saved":false,"pin_fingerprint":"","fingerprint_changed":"ZV1-NEW"}])");
  EXPECT_EQ(serialize_host_list({}), "[]");
  // The target copies the favourite's fields untrimmed; trimming happens in the merge.
  EXPECT_EQ(favorite_target(favorites[0]),
            (RecentHost{ConnectMode::id, "", " rdv.example ", " 0042 ", "ZV1-OWN", false}));
}

// The journal's path is derived from the folder of app.toml. A state without a path therefore has
// no journal, and with no recent hosts either its list is empty.
TEST(KnownHostsTest, HostListReadsTheJournalBesideAppToml) {
  zv::testing::TempDir dir;
  write_file(dir / "known_hosts.toml", "[hosts]\n'id:5' = '" + key_of(5) + "'\n");
  AppState state(dir / "app.toml", Settings{}, i18n::Lang::en);
  settings_push_recent(state, RecentHost{ConnectMode::address, "r:1", "", "", "", false});
  const auto list = host_list(state);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, "r:1");
  EXPECT_EQ(list[1].key, "id:5");
  EXPECT_EQ(known_hosts_path(state), dir / "known_hosts.toml");
  AppState nowhere(std::nullopt, Settings{}, i18n::Lang::en);
  EXPECT_EQ(known_hosts_path(nowhere), std::nullopt);
  EXPECT_TRUE(host_list(nowhere).empty());
}

}  // namespace
}  // namespace corvane::settings
