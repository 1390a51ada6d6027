/*
 * Tests the two halves of receiving a pasted file group: collecting the pages of its file list,
 * and checking the stream of blocks that follows. The page tests feed pages into one plan, which
 * keeps what it has seen between calls. The stream tests build data and digest records by hand and
 * pass them to a verifier that is just as stateful, so record order matters: a file's last block,
 * then its digest, then the next file. The verifier answers with actions, a write or a finished
 * file, and does not touch a disk here.
 */
#include <gtest/gtest.h>

#include <string>

#include "zv/files/clip_group.hpp"

namespace zv::files {
namespace {

using proto::ClipboardFileGroup;

FileEntry file_entry(std::string path, std::uint64_t size) {
  return {.relative_path = std::move(path), .size = size};
}

TEST(ClientFileGroup, PagesAreCheckedAndCollected) {
  struct Case {
    const char* what;
    std::vector<ClipboardFileGroup> pages;
    // The sum of entry sizes the group must reach by its last page.
    std::uint64_t expected_bytes;
    // True means the group is complete, false means the page was accepted and more are expected,
    // and an error means it was refused.
    std::expected<bool, FilesStatusCode> last_result;
  };
  const auto bad = [](FilesStatusCode c) { return std::unexpected(c); };
  // A page lists transaction id, group id, entries and the last flag. In the overflow case the
  // sizes wrap round to 0, which equals the expected total, so only a real overflow check refuses
  // it. The case without entries also matches its total of 0 and is refused for being empty.
  const Case cases[] = {
      {"two pages",
       {{7, 1, {file_entry("a", 5)}, false}, {7, 1, {file_entry("b", 6)}, true}},
       11,
       true},
      {"not last yet", {{7, 1, {file_entry("a", 5)}, false}}, 5, false},
      {"group 2", {{7, 2, {file_entry("a", 5)}, true}}, 5, bad(FilesStatusCode::FileJobInvalid)},
      {"another transaction",
       {{7, 1, {file_entry("a", 5)}, false}, {8, 1, {file_entry("b", 6)}, true}},
       11,
       bad(FilesStatusCode::FileJobInvalid)},
      {"a page after the last",
       {{7, 1, {file_entry("a", 5)}, true}, {7, 1, {file_entry("b", 6)}, true}},
       5,
       bad(FilesStatusCode::FileJobInvalid)},
      {"a parent component",
       {{7, 1, {file_entry("../a", 5)}, true}},
       5,
       bad(FilesStatusCode::FileNameInvalid)},
      {"an absolute path",
       {{7, 1, {file_entry("/etc/a", 5)}, true}},
       5,
       bad(FilesStatusCode::FileNameInvalid)},
      {"a folder with a size",
       {{7, 1, {FileEntry{.relative_path = "d", .size = 1, .is_dir = true}}, true}},
       1,
       bad(FilesStatusCode::FileJobInvalid)},
      {"one byte short",
       {{7, 1, {file_entry("a", 5)}, true}},
       6,
       bad(FilesStatusCode::FileJobInvalid)},
      {"no entries", {{7, 1, {}, true}}, 0, bad(FilesStatusCode::FileJobInvalid)},
      {"sizes that overflow",
       {{7, 1, {file_entry("a", ~std::uint64_t{0}), file_entry("b", 1)}, true}},
       0,
       bad(FilesStatusCode::FileJobInvalid)},
  };
  for (const auto& c : cases) {
    ClientFileGroupPlan plan{.expected_bytes = c.expected_bytes, .transaction_id = 7};
    std::expected<bool, FilesStatusCode> r = false;
    for (const auto& page : c.pages) {
      r = plan_client_file_group(plan, page);
      // Stops at the first refusal, so that is the result compared below.
      if (!r) break;
    }
    EXPECT_EQ(r, c.last_result) << c.what;
    // The collected list may be handed out only after a call returned true; an error counts as
    // false here.
    EXPECT_EQ(group_result_or_missing(plan).has_value(), r.value_or(false)) << c.what;
  }
}

TEST(ClientFileGroup, TenThousandEntriesAreTheLimit) {
  std::vector<FileEntry> many;
  // One byte each, so the sizes add up to the 10000 expected bytes.
  for (int i = 0; i < 10000; ++i) many.push_back(file_entry("f" + std::to_string(i), 1));
  ClientFileGroupPlan plan{.expected_bytes = 10000, .transaction_id = 1};
  // Comparing with false checks that the page was accepted and the group is still open; it does
  // not expect an error.
  ASSERT_EQ(plan_client_file_group(plan, {1, 1, many, false}), false);
  // The extra entry has size 0, so the byte total still fits and only the entry count can cause
  // the refusal.
  EXPECT_EQ(plan_client_file_group(plan, {1, 1, {file_entry("one more", 0)}, true}),
            std::unexpected(FilesStatusCode::FileJobInvalid));
  ClientFileGroupPlan exact{.expected_bytes = 10000, .transaction_id = 1};
  EXPECT_EQ(plan_client_file_group(exact, {1, 1, many, true}), true);
  EXPECT_EQ(group_result_or_missing(std::move(exact))->size(), 10000u);
}

FileRecord data(std::uint64_t id, std::size_t n, bool last, std::uint8_t fill = 1) {
  return {.bytes = std::vector<std::uint8_t>(n, fill), .last = last, .id = id};
}
FileRecord digest(std::uint64_t id, std::vector<std::uint8_t> bytes) {
  return {.bytes = std::move(bytes), .kind = RecordKind::Digest, .id = id};
}
// The digest of a file whose content is n bytes of the same value. The fill must match the one
// given to data(), whose default is 1.
std::vector<std::uint8_t> digest_of(std::size_t n, std::uint8_t fill) {
  const auto d = blake3::hash(std::vector<std::uint8_t>(n, fill));
  return {d.begin(), d.end()};
}

// Two files of 64 KiB blocks: blocks 0-7 (8.5 blocks' worth: the last one half) and 9-9.
ClipFilesPlan two_files(std::uint64_t start, std::uint64_t skip, bool verify_first) {
  // Each file gives its first block, its start byte in the group and its size. The first file's
  // 557056 bytes fill blocks 0 to 7 and half of block 8, so the second file starts at block 9 and
  // there are 10 blocks in total.
  BlockPlan map;
  map.block_size = 65536;
  map.files = {{0, 0, 8 * 65536 + 32768}, {9, 8 * 65536 + 32768, 100}};
  map.total_blocks = 10;
  map.total_bytes = 8 * 65536 + 32768 + 100;
  return {.block_map = map,
          .targets = {40, 41},
          .start_block = start,
          .end_block = 10,
          .skip_bytes = skip,
          .verify_first = verify_first};
}

TEST(ClipFilesVerifier, AResumedStreamSkipsItsLeadingBytesAndVerifiesLaterFiles) {
  ClipFilesVerifier v(two_files(7, 1000, false));
  auto first = v.check(data(7, 65536, false));
  // The outer value says whether the record was accepted, the inner one whether there is anything
  // to do for it.
  ASSERT_TRUE(first && *first);
  const auto& w = std::get<ClipWrite>(**first);
  // Of the 65536 bytes in block 7, the first 1000 are skipped, which leaves 64536 to write at
  // offset 458752 + 1000 = 459752.
  EXPECT_EQ(w.bytes.size(), 65536u - 1000);
  EXPECT_EQ(w.target, 40u);
  EXPECT_EQ(w.offset, 7u * 65536 + 1000);
  ASSERT_TRUE(v.check(data(8, 32768, true)));
  // The stream began in the middle of this file, so its digest cannot be recomputed. An all-zero
  // digest is therefore accepted, and the action reports the file as done but not verified.
  EXPECT_EQ(v.check(digest(8, std::vector<std::uint8_t>(32, 0))).value(),
            std::optional<ClipFilesAction>(ClipDone{40, false}))
      << "the first file is not verified";
  ASSERT_TRUE(v.check(data(9, 100, true, 9)));
  EXPECT_EQ(v.check(digest(9, digest_of(100, 9))).value(),
            std::optional<ClipFilesAction>(ClipDone{41, true}));

  ClipFilesVerifier whole_skip(two_files(7, 65536, true));
  EXPECT_EQ(whole_skip.check(data(7, 65536, false)).value(), std::optional<ClipFilesAction>())
      << "a skip as large as the block writes nothing";
}

TEST(ClipFilesVerifier, RecordsThatDoNotFitAreRefused) {
  const auto invalid = std::unexpected(FilesStatusCode::FileJobInvalid);
  struct Case {
    const char* what;
    std::vector<FileRecord> stream;
    std::expected<std::optional<ClipFilesAction>, FilesStatusCode> last;
  };
  // The streams start at block 8, the half-filled last block of the first file, so its only valid
  // length is 32768 with the last flag set. A digest of the wrong length counts as a mismatch, not
  // as an invalid job.
  const Case cases[] = {
      {"a jump", {data(9, 100, true)}, invalid},
      {"a short block", {data(8, 32767, true)}, invalid},
      {"LAST_BLOCK missing", {data(8, 32768, false)}, invalid},
      {"data before the digest", {data(8, 32768, true), data(9, 100, true)}, invalid},
      {"a digest of another block",
       {data(8, 32768, true), digest(7, digest_of(32768, 1))},
       invalid},
      {"a digest with none pending", {digest(8, digest_of(32768, 1))}, invalid},
      {"33 digest bytes while verifying",
       {data(8, 32768, true), digest(8, std::vector<std::uint8_t>(33, 0))},
       std::unexpected(FilesStatusCode::DigestMismatch)},
      {"a manifest record", {FileRecord{.kind = RecordKind::Manifest}}, invalid},
  };
  for (const auto& c : cases) {
    ClipFilesVerifier v(two_files(8, 0, true));
    std::expected<std::optional<ClipFilesAction>, FilesStatusCode> r;
    // Each result replaces the one before, so only the answer to the final record is compared.
    for (const auto& rec : c.stream) r = v.check(rec);
    EXPECT_EQ(r, c.last) << c.what;
  }
  ClipFilesPlan bounded = two_files(8, 0, true);
  // The end block is exclusive: block 9 exists in the map but lies outside this plan.
  bounded.end_block = 9;
  ClipFilesVerifier v(bounded);
  ASSERT_TRUE(v.check(data(8, 32768, true)));
  ASSERT_TRUE(v.check(digest(8, digest_of(32768, 1))));
  EXPECT_EQ(v.check(data(9, 100, true)), invalid) << "at the end block";
}

}  // namespace
}  // namespace zv::files
