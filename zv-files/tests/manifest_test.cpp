/*
 * Checks how a list of file entries is judged, named, hashed and measured before a transfer. Small
 * builders make entries and a matching request, a test then breaks one thing, and the result or
 * refusal text of check_manifest or plan_manifest is compared. The digest and size tests call
 * digest_manifest and manifest_encoded_size directly, and the last test sends an encoded manifest
 * through the record framing to protoc. The tests share no state beyond the builders and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zv/files/manifest.hpp"
#include "zv/files/records.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::files::manifest_tests {
namespace {

// The size defaults to 1, not 0, so that a file counts towards the total; time and attributes stay
// 0.
FileEntry file(std::string path, std::uint64_t size = 1) {
  return {std::move(path), size, false, 0, 0};
}
FileEntry folder(std::string path) {
  return {std::move(path), 0, true, 0, 0};
}

// Builds the request that agrees with the entries as they stand, so a test that edits entries and
// calls this again leaves only the entries at fault. Folder sizes are left out of the total, and
// the sum is allowed to wrap: the refusal of both must come from check_manifest, not from here.
ManifestRequest request_for(const std::vector<FileEntry>& entries) {
  ManifestRequest r;
  r.entry_count = entries.size();
  for (const auto& e : entries) {
    if (!e.is_dir) {
      ++r.file_count;
      r.total_size += e.size;
    }
  }
  r.manifest_blake3 = digest_manifest(entries);
  return r;
}

// Keeps the manifest order and only the last path component, so "x/y" shows up as "y".
std::vector<std::string> names_of(const std::vector<PlannedEntry>& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan) out.push_back(p.name);
  return out;
}

TEST(Manifest, CheckRefusals) {
  using Mutate = std::function<void(std::vector<FileEntry>&, ManifestRequest&)>;
  // A mutation gets a valid manifest and its request. Changing only the request tests a
  // disagreement between the two; changing the entries and rebuilding the request tests a rule
  // about the entries themselves.
  struct Case {
    const char* what;
    Mutate mutate;
    std::string text;
    FilesStatusCode code;
  };
  const Case cases[] = {
      {"folder with a size", [](auto& e, auto& r) { e[0].size = 1, r = request_for(e); },
       "manifest invalid: folder with a size", FilesStatusCode::FileJobInvalid},
      {"entry count", [](auto&, auto& r) { ++r.entry_count; },
       "manifest invalid: entry count differs from the request", FilesStatusCode::FileJobInvalid},
      {"file count", [](auto&, auto& r) { --r.file_count; },
       "manifest invalid: file count differs from the request", FilesStatusCode::FileJobInvalid},
      {"total", [](auto&, auto& r) { ++r.total_size; },
       "manifest invalid: total size differs from the request", FilesStatusCode::FileJobInvalid},
      {"digest", [](auto&, auto& r) { r.manifest_blake3[31] ^= 1; },
       "manifest invalid: manifest hash differs from the request", FilesStatusCode::FileJobInvalid},
      {"overflow",
       [](auto& e, auto& r) {
         // The two file sizes add up to 2^64, which wraps to 0 in 64 bits. The rebuilt request
         // carries the same wrapped total, so comparing totals could not find this.
         e[1].size = ~0ull;
         e[2].size = 1;
         r = request_for(e);
       },
       "manifest invalid: total size overflows", FilesStatusCode::FileJobInvalid},
      {"missing parent", [](auto& e, auto& r) { e.push_back(file("x/y")), r = request_for(e); },
       "manifest invalid: parent folder missing or not a folder", FilesStatusCode::FileJobInvalid},
      {"file as parent", [](auto& e, auto& r) { e.push_back(file("d/f/z")), r = request_for(e); },
       "manifest invalid: parent folder missing or not a folder", FilesStatusCode::FileJobInvalid},
      {"parent after child",
       [](auto& e, auto& r) {
         // The folder is present but listed after its child, so a check that only looked for the
         // folder anywhere in the list would accept this.
         e.insert(e.begin(), file("late/x"));
         e.push_back(folder("late"));
         r = request_for(e);
       },
       "manifest invalid: parent folder missing or not a folder", FilesStatusCode::FileJobInvalid},
      {"dot component", [](auto& e, auto& r) { e.push_back(file("d/../b")), r = request_for(e); },
       "entry 3: " + std::string(path_error_text(PathError::DotComponent)),
       FilesStatusCode::FileNameInvalid},
      {"too deep",
       [](auto& e, auto& r) {
         // One component and 64 more make a path of 65 components. Its index is 3, counted from 0,
         // because the base manifest holds entries 0 to 2, and the expected text names that index.
         std::string deep = "d";
         for (int i = 0; i < 64; ++i) deep += "/x";
         e.push_back(file(deep));
         r = request_for(e);
       },
       "entry 3: " + std::string(path_error_text(PathError::TooDeep)),
       FilesStatusCode::FileJobTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for each case, since mutations edit it in place. Index 0 is the folder and 1 and 2
    // are its files; the mutations rely on these positions.
    std::vector<FileEntry> entries = {folder("d"), file("d/f", 10), file("d/g", 20)};
    ManifestRequest request = request_for(entries);
    c.mutate(entries, request);
    auto r = check_manifest(entries, request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().status_code(), c.code);
  }
}

TEST(Manifest, EmptyManifestPlansToNothing) {
  ManifestRequest r;
  // With no entries the digest is the hash of zero bytes, and the untouched counts of the request
  // agree with an empty list.
  r.manifest_blake3 = blake3::hash(std::span<const std::uint8_t>{});
  auto plan = check_manifest({}, r);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->empty());
}

// The entry limit is looked at before anything else, the encoded size next.
TEST(Manifest, Limits) {
  // The placeholder path is replaced by a distinct one for each index, so no name clash disturbs
  // the test of exactly the permitted count.
  std::vector<FileEntry> entries(kMaxManifestEntries, file("", 0));
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i].relative_path = "f" + std::to_string(i);
  ManifestRequest r = request_for(entries);
  EXPECT_TRUE(check_manifest(entries, r).has_value());
  entries.push_back(file(std::string(20000, 'x')));  // over 16 MiB would not matter first
  // 900 copies of one entry, not 900 moved temporaries: g++ 12 reads the move of a long path
  // as a read of 20000 bytes out of the short-string buffer.
  entries.insert(entries.end(), 900, file(std::string(20000, 'y')));
  // The 901 added paths alone take 901 * 20000 = 18020000 bytes, over 16 MiB (16777216), and the
  // count in r is now stale too. Three checks could refuse this list, and the expected text shows
  // that the entry limit is the one that does.
  auto over = check_manifest(entries, r);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "manifest over limit: more than 100000 entries");
  EXPECT_EQ(over.error().status_code(), FilesStatusCode::FileJobTooLarge);

  // Entries of exactly 16 MiB pass the size check (and then fail the count from the
  // request); one byte more fails as over limit.
  std::vector<FileEntry> big;
  std::uint64_t size = 0;
  const std::string path(4000, 'p');
  // Entries of equal size are added while one more still fits, which leaves a remainder smaller
  // than one such entry.
  while (size + entry_encoded_size(file(path, 0)) <= kMaxManifestBodyBytes) {
    big.push_back(file(path, 0));
    size += entry_encoded_size(big.back());
  }
  const std::uint64_t left = kMaxManifestBodyBytes - size;
  // The first guess for the last path is left - 6 characters, which would wrap around in unsigned
  // arithmetic if the remainder were below 6.
  ASSERT_GT(left, 10u);
  // One more entry whose encoding takes exactly what is left: tag, length and the path.
  FileEntry last = file(std::string(left - 6, 'q'), 0);
  while (entry_encoded_size(last) > left) last.relative_path.pop_back();
  while (entry_encoded_size(last) < left) last.relative_path.push_back('q');
  // The loops above can step over the target, because a length prefix grows by a byte at 128 and a
  // single added character then costs more than one byte. This makes sure that the exact size was
  // reached.
  ASSERT_EQ(entry_encoded_size(last), left);
  big.push_back(last);
  ASSERT_EQ(manifest_encoded_size(big), kMaxManifestBodyBytes);
  // A request with nothing filled in cannot match the entries, so getting as far as the count
  // error proves that the size check passed.
  ManifestRequest none;
  auto at_limit = check_manifest(big, none);
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().reason, kEntryCountDiffers);
  big.back().relative_path.push_back('q');
  auto past = check_manifest(big, none);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().reason, kBodiesOver16MiB);
}

// The first entry to use a name keeps it and later ones are numbered from 2, before the extension.
// Names clash when they differ only in case, in Unicode composition or in characters that get
// replaced, yet a numbered name keeps its own letter case: "A.TXT" after "a.txt" becomes "A
// (2).TXT".
TEST(Manifest, PlannedNames) {
  struct Case {
    const char* what;
    std::vector<FileEntry> entries;
    std::vector<std::string> names;
  };
  std::vector<FileEntry> ten(10, file("n"));
  std::vector<std::string> ten_names = {"n"};
  // Ten equal names give "n" and then "n (2)" to "n (10)", so the list starts with the bare name
  // and the loop at 2.
  for (int i = 2; i <= 10; ++i) ten_names.push_back("n (" + std::to_string(i) + ")");
  const Case cases[] = {
      {"case clashes",
       {file("a.txt"), file("A.TXT"), file("a.txt")},
       {"a.txt", "A (2).TXT", "a (3).txt"}},
      {"folders differing in case", {folder("d"), folder("D")}, {"d", "D (2)"}},
      {"file then folder of one name", {file("x"), folder("x"), file("x/y")}, {"x", "x (2)", "y"}},
      {"ten colliding files", ten, ten_names},
      {"composed and decomposed",
       {file("caf\xC3\xA9"), file("cafe\xCC\x81")},
       {"caf\xC3\xA9", "caf\xC3\xA9 (2)"}},
      {"sanitised", {file("a?b"), file("a_b")}, {"a_b", "a_b (2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = plan_manifest(c.entries);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    EXPECT_EQ(names_of(*plan), c.names);
  }
}

TEST(Manifest, MergedFoldersAndParents) {
  const std::vector<FileEntry> entries = {folder("d"), file("d/a"), folder("d"), file("d/b"),
                                          file("x"),   folder("x"), file("x/y")};
  auto plan = plan_manifest(entries);
  ASSERT_TRUE(plan.has_value());
  // The first value is the index of the parent entry, the third the entry's own index and the last
  // tells a repeated folder. The second "d" is merged into the first, so "d/b" points at 0 and not
  // at 2. The folder "x" cannot merge with the file "x"; it becomes "x (2)", and "x/y" follows the
  // folder at index 5.
  const std::vector<PlannedEntry> want = {
      {std::nullopt, "d", 0, 0, true, false},
      {0, "a", 1, 1, false, false},
      {std::nullopt, "d", 2, 0, true, true},
      {0, "b", 3, 1, false, false},
      {std::nullopt, "x", 4, 1, false, false},
      {std::nullopt, "x (2)", 5, 0, true, false},
      {5, "y", 6, 1, false, false},
  };
  EXPECT_EQ(*plan, want);
}

// Long names that differ only past the point where numbering cuts them compete for the same
// numbered names; the attempts grow faster than the manifest, and the budget ends it.
TEST(Manifest, ClashBudgetAndNumberLimit) {
  std::vector<FileEntry> entries;
  for (int i = 0; i < 20; ++i) {
    // Twenty names share 250 characters and differ in two digits, 10 to 29. Each is added twice,
    // so the second copy has to look for a number.
    const std::string name = std::string(250, 'x') + std::to_string(10 + i);
    entries.push_back(file(name));
    entries.push_back(file(name));
  }
  auto plan = plan_manifest(entries);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().text(), "manifest invalid: too many name clashes");

  // "n" and "n (2)" to "n (9999)" make 9999 entries with indexes 0 to 9998. "N" clashes with "n"
  // and finds every number taken; the 9999 in the expected text is its index, not the last number
  // tried.
  std::vector<FileEntry> taken = {file("n")};
  for (int i = 2; i <= 9999; ++i) taken.push_back(file("n (" + std::to_string(i) + ")"));
  taken.push_back(file("N"));
  auto full = plan_manifest(taken);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "entry 9999: no free name");
  EXPECT_EQ(full.error().status_code(), FilesStatusCode::FileExists);
}

TEST(Manifest, DigestCoversEveryFieldAndIgnoresNormalisation) {
  // The path holds the composed letter, C3 A9. The decomposed form below, an e followed by CC 81,
  // must give the same digest, so the path is normalised before it is hashed.
  const FileEntry base{"d/caf\xC3\xA9", 5, false, 7, 1};
  const auto digest = digest_manifest(std::vector{base});
  FileEntry decomposed = base;
  decomposed.relative_path = "d/cafe\xCC\x81";
  EXPECT_EQ(digest_manifest(std::vector{decomposed}), digest);
  // Each change touches one field, so a field left out of the digest fails its own comparison. The
  // entry need not be valid: setting is_dir leaves a folder with size 5, which digest_manifest
  // hashes without judging it.
  const std::vector<std::function<void(FileEntry&)>> changes = {
      [](FileEntry& e) { e.relative_path += "x"; }, [](FileEntry& e) { ++e.size; },
      [](FileEntry& e) { e.is_dir = true; },        [](FileEntry& e) { ++e.mtime_unix_ns; },
      [](FileEntry& e) { e.attributes ^= 2; },
  };
  for (const auto& change : changes) {
    FileEntry e = base;
    change(e);
    EXPECT_NE(digest_manifest(std::vector{e}), digest);
  }
  // Two entries are not one entry with the fields moved about.
  EXPECT_NE(digest_manifest(std::vector{file("ab", 0), file("c", 0)}),
            digest_manifest(std::vector{file("a", 0), file("bc", 0)}));
}

// The formula gives exactly what the protocol codec encodes, for values across every varint
// length.
TEST(Manifest, EncodedSizeIsTheCodecsSize) {
  // A fixed seed gives the same entries on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<FileEntry> entries;
  // A varint carries 7 bits per byte, so 127 and 128 lie on either side of the step from one to
  // two bytes, and 16383 and 16384 of the step from two to three. 2^35 takes 6 bytes and the
  // largest value takes 10.
  const std::uint64_t edges[] = {0, 1, 127, 128, 16383, 16384, (1ull << 35), ~0ull};
  for (int i = 0; i < 400; ++i) {
    FileEntry e;
    e.relative_path = std::string(rng() % 300 == 0 ? 0 : rng() % 200, 'a');
    // A path of 20000 bytes needs a three-byte length prefix, which the random lengths below 200
    // never reach.
    if (i % 50 == 0) e.relative_path.assign(20000, 'b');
    e.size = edges[rng() % 8];
    e.mtime_unix_ns = edges[rng() % 8];
    // Only the first six values are used, because attributes has 32 bits and 2^35 would be cut to
    // 0.
    e.attributes = static_cast<std::uint32_t>(edges[rng() % 6]);
    e.is_dir = rng() % 2;
    entries.push_back(e);
  }
  proto::FileManifest m;
  m.entries = entries;
  EXPECT_EQ(manifest_encoded_size(entries), proto::encoded_len(m));
}

// protoc reads a Manifest record's payload as written here.
TEST(Manifest, ProtocReadsAManifestRecord) {
  if (std::system("protoc --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "protoc is not installed";
  }
  proto::FileManifest m{
      42, 3, {folder("d"), {"d/\xD1\x84.txt", 300, false, 1700000000123456789ull, 3}}, true};
  // The payload is framed as a record and parsed back before protoc sees it, so the framing has to
  // return the same bytes.
  FileRecord record{proto::encode_body(m), RecordKind::Manifest, false, 42};
  std::vector<std::uint8_t> stream;
  ASSERT_TRUE(encode_file_record(record, stream));
  RecordParser parser(1 << 20);
  parser.append(stream);
  auto parsed = parse_file_record(parser);
  ASSERT_TRUE(std::holds_alternative<FileRecord>(parsed));
  const auto& payload = std::get<FileRecord>(parsed).bytes;

  zv::testing::TempDir dir;
  zv::testing::write_file(dir / "in", std::string(payload.begin(), payload.end()));
  const std::string cmd =
      std::string("protoc --proto_path=") + ZV_SOURCE_DIR +
      "/zv-files/tests/data --decode=zv.files.v1.FileManifest file_manifest.proto < " +
      (dir / "in").string() + " > " + (dir / "out").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Zero fields do not appear, which is why the folder shows only its path and is_dir. protoc
  // prints bytes outside ASCII in octal, so D1 84 reads \321\204.
  EXPECT_EQ(zv::testing::read_file(dir / "out"),
            "job_id: 42\npage: 3\nentries {\n  relative_path: \"d\"\n  is_dir: true\n}\n"
            "entries {\n  relative_path: \"d/\\321\\204.txt\"\n  size: 300\n"
            "  mtime_unix_ns: 1700000000123456789\n  attributes: 3\n}\nlast: true\n");
}

}  // namespace
}  // namespace zv::files::manifest_tests
