/*
 * Checks how a resume state record is encoded, refused when damaged, stored, found again by a
 * probe and finally swept away, using real files in temporary folders. Most tests start from the
 * record that sample() builds, and resealed() then alters its body and recomputes the digest so
 * that a field check, not the digest check, has to refuse it. The state files lie in a folder
 * under .zvpart whose name is derived from owner and key, and the folder's modification time
 * serves as the age of the state. Tests therefore finish writing into a folder before they set its
 * time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "b3sum_peer.hpp"
#include "zv/files/resume_state.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::files::resume_state_tests {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The one good record the tests vary. Callers set seq to decide which copy counts as newer; the
// rest stays fixed so that decoded values can be compared with known numbers.
StoreState sample(std::uint64_t seq = 0) {
  StoreState s;
  s.seq = seq;
  // The largest value is 31 * 3 = 93, so nothing wraps and the 32 bytes all differ.
  for (std::size_t i = 0; i < 32; ++i) s.manifest_digest[i] = static_cast<std::uint8_t>(i * 3);
  s.block_size = 1048576;
  s.commit_block = 5;
  // Ten bytes short of five full blocks: 5 * 1048576 - 10 = 5242870. The byte count is thus not
  // simply commit_block * block_size, and a probe that multiplied the two would be noticed.
  s.commit_bytes = 5 * 1048576 - 10;
  // The second name has Cyrillic letters of two bytes each, so its length in bytes (14) differs
  // from its length in characters (9).
  s.names = {{2, "a.txt"}, {7, "папка (2)"}};
  return s;
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
void put_file(const fs::path& p, const Bytes& b) {
  zv::testing::write_file(p, std::string(b.begin(), b.end()));
}
// Splits ns into whole seconds and the remainder, and gives access and modification time the same
// value. A failed ASSERT returns from this helper only; the calling test runs on, though it is
// marked as failed.
void set_mtime_ns(const fs::path& p, std::uint64_t ns) {
  struct timespec ts[2] = {
      {static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)},
      {static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// A record rebuilt with a correct digest over a changed body: what a foreign writer could
// make, which only the field checks can refuse.
Bytes resealed(Bytes body_and_digest, const std::function<void(Bytes&)>& change) {
  // The old digest goes first, so change sees the body alone and may also resize it. For sample()
  // that is 143 - 32 = 111 bytes.
  body_and_digest.resize(body_and_digest.size() - 32);
  change(body_and_digest);
  const auto d = blake3::hash(body_and_digest);
  body_and_digest.insert(body_and_digest.end(), d.begin(), d.end());
  return body_and_digest;
}

TEST(ResumeState, RoundTripAndLayout) {
  StoreState empty;
  const Bytes e = encode_store_state(empty);
  // A record without names is 80 bytes of fixed fields plus the 32-byte digest, the smallest size
  // there is.
  EXPECT_EQ(e.size(), 112u);
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 8), (Bytes{'Z', 'V', 'P', 'S', 1, 0, 0, 0}));
  EXPECT_EQ(decode_store_state(e), empty);
  StoreState s = sample(3);
  s.reserved = 1700000000;  // a value a resumed job carried over is accepted
  EXPECT_EQ(decode_store_state(encode_store_state(s)), s);
}

// b3sum reads the trailing digest as the hash of the bytes before it.
TEST(ResumeState, DigestIsBlake3OfTheBody) {
  if (!b3peer::have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  zv::testing::TempDir dir;
  const Bytes b = encode_store_state(sample());
  // The body alone goes to the file, because the stored digest does not cover itself.
  put_file(dir / "body", Bytes(b.begin(), b.end() - 32));
  EXPECT_EQ(b3peer::b3sum_hex(dir / "body"), b3peer::hex_of(std::span(b).last(32)));
}

// The first two loops leave the digest stale. The table below them reseals each change, so the
// digest matches and the refusal must come from the fields.
TEST(ResumeState, DamageIsNoState) {
  const Bytes good = encode_store_state(sample());
  // Every truncation up to the smallest record, and every single flipped bit.
  for (std::size_t n = 0; n <= 112; ++n) {
    EXPECT_FALSE(decode_store_state(std::span(good).first(std::min(n, good.size())))) << n;
  }
  for (std::size_t i = 0; i < good.size() * 8; ++i) {
    Bytes b = good;
    // Bit i lies in byte i / 8 at position i % 8; bit 19, for example, is bit 3 of byte 2. The
    // digest's own bits are flipped too.
    b[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    ASSERT_FALSE(decode_store_state(b)) << "bit " << i;
  }
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  // Offsets follow from sample(): the name count is at 76 (0xA1, 0x86, 0x01 is 100001 with the low
  // byte first), the first record starts at 80, its name length is at 84 and its name at 86. A
  // change to sample() that moves the first name breaks these cases. The last case cuts the body
  // to 79 bytes, which with the new digest gives 111, one below the minimum.
  const Case cases[] = {
      {"version 2", [](Bytes& b) { b[4] = 2; }},
      {"other magic", [](Bytes& b) { b[0] = 'X'; }},
      {"count 100001", [](Bytes& b) { b[76] = 0xA1, b[77] = 0x86, b[78] = 0x01; }},
      {"count past the records", [](Bytes& b) { b[76] = 3; }},
      {"a trailing byte", [](Bytes& b) { b.push_back(0); }},
      {"a name running past the end", [](Bytes& b) { b[84] = 200; }},
      {"a name with a slash", [](Bytes& b) { b[86] = '/'; }},
      {"a name with a backslash", [](Bytes& b) { b[86] = '\\'; }},
      {"a name of invalid UTF-8", [](Bytes& b) { b[86] = 0xFF; }},
      {"a parent name",  // the first record cut to ".." and made the only one
       [](Bytes& b) { b[76] = 1, b[84] = 2, b[86] = '.', b[87] = '.', b.resize(88); }},
      {"a body of 111 bytes", [](Bytes& b) { b.resize(79); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_store_state(resealed(good, c.change))) << c.what;
  }
  // A name not in NFC (a letter and a combining accent).
  StoreState decomposed = sample();
  // The encoder is handed the decomposed name as it is; the refusal is expected when the bytes are
  // decoded.
  decomposed.names = {{1, "cafe\xCC\x81"}};
  EXPECT_FALSE(decode_store_state(encode_store_state(decomposed)));
  // The reseal itself keeps a good record good.
  EXPECT_TRUE(decode_store_state(resealed(good, [](Bytes&) {})));
}

TEST(ResumeState, AlternatingFilesAndTheNewerValidCopy) {
  zv::testing::TempDir dir;
  auto plain = make_plain_fs();
  // The writes take turns: seq 0 goes to state.0, seq 1 to state.1, and seq 2 replaces seq 0 in
  // state.0. The previous state thus survives while the next one is written.
  for (std::uint64_t seq : {0u, 1u, 2u}) ASSERT_TRUE(write_state(*plain, dir.path(), sample(seq)));
  EXPECT_EQ(decode_store_state(bytes_of(zv::testing::read_file(dir / "state.0")))->seq, 2u);
  EXPECT_EQ(decode_store_state(bytes_of(zv::testing::read_file(dir / "state.1")))->seq, 1u);
  EXPECT_EQ(load_state(*plain, dir.path())->seq, 2u);

  // A torn write of state.0 (seq 2): state.1 (seq 1) is loaded; the next write goes to
  // state.1 again under seq 3 and wins.
  fs::resize_file(dir / "state.0", 100);
  EXPECT_EQ(load_state(*plain, dir.path())->seq, 1u);
  ASSERT_TRUE(write_state(*plain, dir.path(), sample(3)));
  EXPECT_EQ(load_state(*plain, dir.path())->seq, 3u);

  // state.1 newer but damaged: state.0 is loaded.
  ASSERT_TRUE(write_state(*plain, dir.path(), sample(4)));
  // Seq 4 went to state.0 and seq 5 to state.1, so the damage below hits the newer copy.
  ASSERT_TRUE(write_state(*plain, dir.path(), sample(5)));
  std::string one = zv::testing::read_file(dir / "state.1");
  one[20] ^= 0x40;
  zv::testing::write_file(dir / "state.1", one);
  EXPECT_EQ(load_state(*plain, dir.path())->seq, 4u);

  // Equal seq: state.1's content.
  StoreState a = sample(6), b = sample(6);
  b.commit_block = 99;
  // write_state takes no file name, so the two records with equal seq are put in place directly.
  put_file(dir / "state.0", encode_store_state(a));
  put_file(dir / "state.1", encode_store_state(b));
  EXPECT_EQ(load_state(*plain, dir.path())->commit_block, 99u);

  // Both damaged: none.
  zv::testing::write_file(dir / "state.0", "ZVPS");
  zv::testing::write_file(dir / "state.1", "");
  EXPECT_FALSE(load_state(*plain, dir.path()));
}

// Of a longer file only the first 40 MiB are read and judged: a file of 40 MiB + 1 byte is
// no state.
TEST(ResumeState, ReadsAtMost40MiB) {
  zv::testing::TempDir dir;
  auto plain = make_plain_fs();
  put_file(dir / "state.0", encode_store_state(sample()));
  // Growing the file fills it with zero bytes, so it still begins with a good record. That record
  // must not be accepted on its own.
  fs::resize_file(dir / "state.0", kMaxStateFileBytes + 1);
  ASSERT_EQ(fs::file_size(dir / "state.0"), kMaxStateFileBytes + 1);
  EXPECT_FALSE(read_store_state(*plain, dir.path(), "state.0").has_value());
  EXPECT_FALSE(load_state(*plain, dir.path()).has_value());
}

TEST(ResumeState, PartFolderName) {
  // Both pairs join to the same bytes "abc". Only the length put in front of the owner keeps
  // ("ab", "c") and ("a", "bc") apart.
  const Bytes ab{'a', 'b'}, c{'c'}, a{'a'}, bc{'b', 'c'};
  const std::string n = part_folder_name(ab, c);
  EXPECT_EQ(n.size(), 32u);
  EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(n, part_folder_name(a, bc));
  // The first 16 bytes of BLAKE3 over the u64 length, the owner and the key.
  const Bytes input{2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  const auto d = blake3::hash(input);
  EXPECT_EQ(n, b3peer::hex_of(std::span(d).first(16)));
}

// Puts one matching state exactly one week before a fixed "now", the oldest age the probe still
// accepts. Tests then change one condition at a time.
class ResumeProbe : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1800000000ull * 1000000000ull;
  static constexpr std::uint64_t kWeek = 604800ull * 1000000000ull;
  void SetUp() override {
    part_ = dir_ / ".zvpart" / part_folder_name(owner_, key_);
    fs::create_directories(part_);
    ASSERT_TRUE(write_state(*plain_, part_, sample()));
    // Comes after write_state, since creating a file in the folder would move its modification
    // time to the present.
    set_mtime_ns(part_, kNow - kWeek);
  }
  std::optional<ResumePoint> probe(std::uint32_t block_size = 1048576) {
    return probe_resume(*plain_, dir_.path(), owner_, key_, sample().manifest_digest, block_size,
                        kNow);
  }
  zv::testing::TempDir dir_;
  std::shared_ptr<FileSystemOps> plain_ = make_plain_fs();
  Bytes owner_ = Bytes(20, 0x11);
  Bytes key_ = Bytes(16, 0x22);
  fs::path part_;
};

TEST_F(ResumeProbe, FindsAFreshMatchingState) {
  EXPECT_EQ(probe(), (ResumePoint{5, 5 * 1048576 - 10}));
  // One nanosecond past the week is enough for a refusal, so the limit itself is still inside.
  set_mtime_ns(part_, kNow - kWeek - 1);
  EXPECT_FALSE(probe());
  set_mtime_ns(part_, kNow + 1000);  // from the future: age 0
  EXPECT_TRUE(probe());
}

TEST_F(ResumeProbe, Refusals) {
  EXPECT_FALSE(probe(65536));
  EXPECT_FALSE(
      probe_resume(*plain_, dir_.path(), owner_, {}, sample().manifest_digest, 1048576, kNow));
  // Another owner gives another folder name, and no folder of that name exists.
  Bytes other_owner(20, 0x12);
  EXPECT_FALSE(probe_resume(*plain_, dir_.path(), other_owner, key_, sample().manifest_digest,
                            1048576, kNow));
  StoreState none = sample(1);
  none.commit_block = 0;
  ASSERT_TRUE(write_state(*plain_, part_, none));
  EXPECT_FALSE(probe());
  fs::remove_all(dir_ / ".zvpart");
  zv::testing::write_file(dir_ / ".zvpart", "a file");
  EXPECT_FALSE(probe());
}

// Confined to the receiver folder: the same probe finds the state, and a partial area that
// is a link to a folder elsewhere holding a matching state is not followed.
TEST_F(ResumeProbe, ThroughTheReceiverFolder) {
  auto rooted = make_rooted_fs(dir_.path());
  EXPECT_EQ(
      probe_resume(*rooted, dir_.path(), owner_, key_, sample().manifest_digest, 1048576, kNow),
      (ResumePoint{5, 5 * 1048576 - 10}));
  EXPECT_EQ(load_state(*rooted, part_)->commit_block, 5u);

  zv::testing::TempDir elsewhere;
  // Moving the area leaves the part folder and its time as they were, so the link is the only
  // thing that changed for the probe.
  fs::rename(dir_ / ".zvpart", elsewhere / ".zvpart");
  fs::create_symlink(elsewhere / ".zvpart", dir_ / ".zvpart");
  EXPECT_FALSE(
      probe_resume(*rooted, dir_.path(), owner_, key_, sample().manifest_digest, 1048576, kNow));
  // By this clock the folder is 31 weeks old and due for removal; the count stays 0 because the
  // sweep does not go through the link.
  EXPECT_EQ(sweep_part_folders(*rooted, dir_.path(), kNow + 30 * kWeek, kResumeMaxAgeSeconds), 0u);
  EXPECT_TRUE(fs::exists(elsewhere / ".zvpart" / part_.filename()));
}

TEST(ResumeSweep, RemovesOnlyOldFolders) {
  zv::testing::TempDir dir;
  auto plain = make_plain_fs();
  constexpr std::uint64_t now = 1800000000ull * 1000000000ull;
  const fs::path area = dir / ".zvpart";
  fs::create_directories(area / "old" / "inner");
  zv::testing::write_file(area / "old" / "inner" / "data", "x");
  fs::create_directories(area / "young");
  fs::create_directories(area / "unknown");
  zv::testing::write_file(area / "file", "kept");
  // Times are set after the contents exist, because adding an entry renews a folder's time. Eight
  // days is over the limit and six is under it. A time of 0 counts as unknown and is kept, and the
  // plain file stays although it is 30 days old, as the sweep takes folders only.
  set_mtime_ns(area / "old", now - 8 * 86400ull * 1000000000ull);
  set_mtime_ns(area / "young", now - 6 * 86400ull * 1000000000ull);
  set_mtime_ns(area / "unknown", 0);
  set_mtime_ns(area / "file", now - 30 * 86400ull * 1000000000ull);
  EXPECT_EQ(sweep_part_folders(*plain, dir.path(), now, kResumeMaxAgeSeconds), 1u);
  EXPECT_FALSE(fs::exists(area / "old"));
  EXPECT_TRUE(fs::exists(area / "young"));
  EXPECT_TRUE(fs::exists(area / "unknown"));
  EXPECT_TRUE(fs::exists(area / "file"));
  // No partial area: nothing.
  fs::remove_all(area);
  EXPECT_EQ(sweep_part_folders(*plain, dir.path(), now, kResumeMaxAgeSeconds), 0u);
}

TEST(ResumeSweep, EnsureFolder) {
  zv::testing::TempDir dir;
  auto plain = make_plain_fs();
  EXPECT_TRUE(ensure_folder(*plain, dir / "new"));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  // A folder that already exists is a success, so callers need not check first.
  EXPECT_TRUE(ensure_folder(*plain, dir / "new"));
  zv::testing::write_file(dir / "file", "");
  auto r = ensure_folder(*plain, dir / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(r.error().message(), kRootNotAFolder);
  // The link leads to a real folder and is refused all the same.
  fs::create_symlink(dir / "new", dir / "link");
  EXPECT_FALSE(ensure_folder(*plain, dir / "link"));
}

}  // namespace
}  // namespace zv::files::resume_state_tests
