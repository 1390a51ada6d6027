// The journal of known hosts: how a host is named, how two spellings of one host meet, the
// decision on a presented key, and the rewrite that keeps the rest of the file.
#include <gtest/gtest.h>

#include "zv/standin/journal.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::standin {
namespace {

namespace fs = std::filesystem;

// Makes a fingerprint whose bytes all equal fill, so that equal numbers mean equal keys and
// different numbers different keys.
transport::SpkiFingerprint key(std::uint8_t fill) {
  transport::SpkiFingerprint fp;
  fp.bytes.fill(fill);
  return fp;
}
// The same key in its written form, as the journal stores it.
std::string text(std::uint8_t fill) {
  return transport::format_spki_fingerprint(key(fill));
}

TEST(StandinJournal, HostKeysAndTheirCanonicalForms) {
  EXPECT_EQ(id_host_key(" 123 456 789 "), "id:123456789");
  // The plus sign and the leading zero are dropped, so "+042" and "42" name one host; text that is
  // not a number is kept, as the next line shows.
  EXPECT_EQ(id_host_key("+042"), "id:42");
  EXPECT_EQ(id_host_key("abc"), "id:abc");
  EXPECT_EQ(address_host_key("  10.0.0.5:47989 "), "10.0.0.5:47989");
  // Each pair is compared with each other, not with a fixed text, so the canonical form itself may
  // change. Covered are zeros and a plus sign in an ID, letter case, a trailing dot and zeros in
  // the port, an IPv4 address mapped into IPv6, and brackets.
  const std::pair<const char*, const char*> same[] = {
      {"id:0042", "id:42"},
      {"id:+42", "id:42"},
      {"Example.COM.:0080", "example.com:80"},
      {"[::ffff:10.0.0.1]:5000", "10.0.0.1:5000"},
      {"[::1]:80", "::1:80"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(canonical_host_key(a), canonical_host_key(b)) << a;
  // A name without a port and an ID that is not a number keep their letter case, so these
  // spellings stay different hosts.
  EXPECT_NE(canonical_host_key("example.com"), canonical_host_key("EXAMPLE.com"));
  EXPECT_NE(canonical_host_key("id:abc"), canonical_host_key("id:ABC"));
}

TEST(StandinJournal, TheDecisionOnAPresentedKey) {
  using Kind = KeyVerdict::Kind;
  Journal none;
  Journal known;
  // Key 1 is on record for the address and key 2 for the ID; the rows below refer to these
  // numbers.
  known.hosts = {{"10.0.0.5:47989", text(1)}, {"id:42", text(2)}};
  struct Case {
    const char* what;
    // A reference, so none and known must outlive the table.
    const Journal& journal;
    std::string host;
    std::uint8_t presented;
    // given is the key supplied along with the host, and replace is the recorded key the user
    // agreed to give up.
    std::optional<std::uint8_t> given, replace;
    Kind kind;
    // Set only when the verdict calls for writing the journal; a key already on record leaves it
    // empty.
    std::optional<std::string> record_as;
    // On a mismatch, the text of the key that should have been presented.
    std::string expected;
  };
  // The last four rows build on each other. Key 3 is presented where key 1 is on record: supplying
  // 3 alone is not enough, because the record outweighs it. Adding consent to replace key 1 makes
  // it acceptable, but consent to replace key 4 does not, since that is not the key on record.
  const Case cases[] = {
      {"a new host without a key: the user confirms first",
       none,
       "h:1",
       1,
       {},
       {},
       Kind::Unknown,
       {},
       {}},
      {"a new host with its key: recorded", none, "h:1", 1, 1, {}, Kind::Accept, "h:1", {}},
      {"a given key that differs", none, "h:1", 1, 3, {}, Kind::Mismatch, {}, text(3)},
      {"the recorded key", known, "10.0.0.5:47989", 1, {}, {}, Kind::Accept, {}, {}},
      {"the recorded key under another spelling of the ID",
       known,
       "id:0042",
       2,
       {},
       {},
       Kind::Accept,
       {},
       {}},
      {"a changed key", known, "10.0.0.5:47989", 3, {}, {}, Kind::Mismatch, {}, text(1)},
      {"a changed key, even with the new one given",
       known,
       "10.0.0.5:47989",
       3,
       3,
       {},
       Kind::Mismatch,
       {},
       text(1)},
      {"a changed key the user agreed to replace",
       known,
       "10.0.0.5:47989",
       3,
       3,
       1,
       Kind::Accept,
       "10.0.0.5:47989",
       {}},
      {"a replacement of another key than the record",
       known,
       "10.0.0.5:47989",
       3,
       3,
       4,
       Kind::Mismatch,
       {},
       text(1)},
  };
  for (const auto& c : cases) {
    std::optional<transport::SpkiFingerprint> given, replace;
    // Converted only when present, so an absent number stays an absent key and does not become a
    // key of zeros.
    if (c.given) given = key(*c.given);
    if (c.replace) replace = key(*c.replace);
    const auto v = judge_host_key(c.journal, c.host, key(c.presented), given, replace);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.record_as, c.record_as) << c.what;
    EXPECT_EQ(v.expected, c.expected) << c.what;
  }
}

// An empty result from record_host_key means success; a filled one carries the problem.
TEST(StandinJournal, RecordingKeepsTheRestAndAnUnreadableJournalIsLeftAlone) {
  zv::testing::TempDir dir;
  const fs::path path = dir.path() / "zv" / "known_hosts.toml";
  // A missing journal (and its folder) is made.
  ASSERT_EQ(record_host_key(path, read_journal(path), "id:42", text(1)), std::nullopt);
  EXPECT_EQ(read_journal(path).hosts.at("id:42"), text(1));

  // Comments, other tables and other hosts stay; the record is replaced in place.
  zv::testing::write_file(path, "# written by hand\n[hosts]\n\"id:42\" = \"" + text(1) +
                                    "\"  # old\n\"h:1\" = \"" + text(2) + "\"\n\n[other]\nx = 1\n");
  const Journal j = read_journal(path);
  // Checked first, because a journal that is not writable would make the recording below fail for
  // another reason.
  ASSERT_TRUE(j.writable);
  ASSERT_EQ(record_host_key(path, j, "id:42", text(3)), std::nullopt);
  const std::string after = zv::testing::read_file(path);
  EXPECT_NE(after.find("# written by hand"), std::string::npos) << after;
  // This comment stands on the very line whose value is replaced, so the edit must touch the value
  // alone.
  EXPECT_NE(after.find("# old"), std::string::npos) << after;
  EXPECT_NE(after.find("[other]\nx = 1"), std::string::npos) << after;
  const Journal again = read_journal(path);
  EXPECT_EQ(again.hosts.at("id:42"), text(3));
  EXPECT_EQ(again.hosts.at("h:1"), text(2));
  // No temporary file may be left beside the journal after a successful write.
  EXPECT_FALSE(fs::exists(path.string() + ".zv-client-tmp"));

  // A journal that does not parse reads as empty and is never rewritten.
  zv::testing::write_file(path, "[hosts\nbroken");
  const Journal bad = read_journal(path);
  EXPECT_FALSE(bad.writable);
  EXPECT_TRUE(bad.hosts.empty());
  // Recording has to report a problem here, and the next check shows that the broken text was left
  // exactly as it was.
  EXPECT_NE(record_host_key(path, bad, "h:1", text(1)), std::nullopt);
  EXPECT_EQ(zv::testing::read_file(path), "[hosts\nbroken");
  // "hosts" that is no table likewise.
  zv::testing::write_file(path, "hosts = [1, 2]\n");
  // This text is valid TOML, so it is the type of "hosts", not a syntax error, that must make the
  // journal unwritable.
  EXPECT_FALSE(read_journal(path).writable);
}

}  // namespace
}  // namespace zv::standin
