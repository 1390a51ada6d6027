/*
 * Tests the sending side of a copied file group, from files on disk to the blocks of a stream. A
 * walk turns the copied items into a list of entries with their sources; from that list come the
 * pages, the block plan and the records that are read back. The tests follow one real tree through
 * all these steps, then check limits and bad names, page splitting, and the translation of a
 * request for part of a file into a block range.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "b3sum_peer.hpp"
#include "zv/files/group.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::files::group_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The part of an entry these tests compare; the other fields of FileEntry are left out.
struct EntryShape {
  std::string path;
  std::uint64_t size;
  bool is_dir;
  bool operator==(const EntryShape&) const = default;
};
std::vector<EntryShape> shapes_of(const std::vector<FileEntry>& entries) {
  std::vector<EntryShape> out;
  for (const auto& e : entries) out.push_back({e.relative_path, e.size, e.is_dir});
  return out;
}

// A copied folder with nested folders, an empty file and a link inside, a copied link, the
// root (no name) and an item whose name is not UTF-8.
TEST(FileGroups, CopiedTreeGivesEntriesPagesAndPlan) {
  zv::testing::TempDir dir;
  const fs::path top = dir / "top";
  fs::create_directories(top / "sub");
  zv::testing::write_file(top / "a.txt", "hello");
  zv::testing::write_file(top / "empty", "");
  // Three bytes more than one block of 1048576, so this file takes two blocks.
  zv::testing::write_file(top / "sub" / "deep.bin", std::string(1048576 + 3, 'd'));
  fs::create_symlink("../a.txt", top / "sub" / "link");
  zv::testing::write_file(dir / "other.bin", "0123456789");
  fs::create_symlink(dir / "other.bin", dir / "linkitem");

  auto plain = make_plain_fs();
  // The number beside each path comes back with skipped items. The link inside top is therefore
  // reported with 1, the number of the item it was found under.
  const std::vector<CopiedItem> items = {
      {top, 1}, {dir / "linkitem", 2}, {"/", 3}, {dir / "bad\xFF", 4}};
  auto built = build_manifest(*plain, items, 100);
  ASSERT_TRUE(built.has_value());
  // A folder comes before its content. The copied link is followed and keeps its own name with the
  // size of its target, while the link inside the folder is skipped.
  const std::vector<EntryShape> want = {
      {"top", 0, true},
      {"top/a.txt", 5, false},
      {"top/empty", 0, false},
      {"top/sub", 0, true},
      {"top/sub/deep.bin", 1048576 + 3, false},
      {"linkitem", 10, false},
  };
  EXPECT_EQ(shapes_of(built->entries), want);
  EXPECT_EQ(built->sources.back(), dir / "other.bin");
  EXPECT_EQ(built->skipped,
            (std::vector<CopiedItem>{{top / "sub" / "link", 1}, {"/", 3}, {dir / "bad\xFF", 4}}));
  // The empty file is counted, the two folders are not.
  EXPECT_EQ(built->file_count, 4u);
  EXPECT_EQ(built->total_bytes, 5u + 1048576 + 3 + 10);
  EXPECT_EQ(built->digest, digest_manifest(built->entries));
  EXPECT_EQ(built->body_bytes, manifest_encoded_size(built->entries));

  const auto pages = group_pages(77, built->entries);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], (proto::ClipboardFileGroup{77, 1, built->entries, true}));

  auto plan = block_plan(built->entries);
  ASSERT_TRUE(plan.has_value());
  // Each file gives its first block, its start byte and its size. The empty file and the folders
  // take no blocks and are left out. deep.bin covers blocks 1 and 2, so other.bin starts at block
  // 3 and the total is 4.
  EXPECT_EQ(plan->files, (std::vector<BlockPlan::File>{
                             {0, 0, 5}, {1, 5, 1048576 + 3}, {3, 5 + 1048576 + 3, 10}}));
  // Leads from a planned file back to its place in the entry list, folders and empty files
  // included.
  EXPECT_EQ(plan->file_indices, (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_EQ(plan->total_blocks, 4u);

  // The block reader over the group's files agrees with the plan, and b3sum with its digests.
  const auto sources = build_file_group_entries(built->entries, built->sources);
  ASSERT_EQ(sources.size(), 3u);
  auto reader = open_block_reader(plain, sources, {plan->total_blocks, 0, plan->total_blocks});
  ASSERT_TRUE(reader.has_value());
  std::vector<std::string> digests;
  while (true) {
    auto r = next_file_record(*reader);
    ASSERT_TRUE(r.has_value());
    // An empty result without an error marks the end of the stream.
    if (!*r) break;
    if ((*r)->kind == RecordKind::Digest) digests.push_back(b3peer::hex_of((*r)->bytes));
  }
  // Placed after the other checks, so a machine without b3sum loses only the digest comparison.
  if (!b3peer::have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  EXPECT_EQ(digests, (std::vector<std::string>{b3peer::b3sum_hex(top / "a.txt"),
                                               b3peer::b3sum_hex(top / "sub" / "deep.bin"),
                                               b3peer::b3sum_hex(dir / "other.bin")}));
}

TEST(FileGroups, WalkLimitsDeadlineAndBadNames) {
  zv::testing::TempDir dir;
  fs::create_directories(dir / "f");
  zv::testing::write_file(dir / "f" / "ok", "1");
  zv::testing::write_file(dir / "f" / "..\\x", "2");  // a parent step on the viewer
  auto plain = make_plain_fs();
  const std::vector<CopiedItem> items = {{dir / "f", 0}};

  // Without a deadline, one bad name fails the whole walk.
  auto strict = build_manifest(*plain, items, 100);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, WalkError::Kind::PathRule);
  EXPECT_EQ(strict.error().relative, "f/..\\x");
  EXPECT_EQ(strict.error().rule, PathError::DotComponent);

  // With a deadline, the same name is put on the skipped list and the walk goes on, leaving the
  // folder and its one good file.
  auto lenient = build_manifest(*plain, items, 100, std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->entries.size(), 2u);
  EXPECT_EQ(lenient->skipped, (std::vector<CopiedItem>{{dir / "f" / "..\\x", 0}}));

  auto late = build_manifest(*plain, items, 100, std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, WalkError::Kind::TimedOut);

  // The same file copied twice makes two entries, one more than the limit of 1.
  auto limited = build_manifest(
      *plain, std::vector<CopiedItem>{{dir / "f" / "ok", 0}, {dir / "f" / "ok", 0}}, 1);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().text, kMoreEntriesThanLimit);
}

TEST(FileGroups, Pages) {
  std::vector<FileEntry> small(2500, FileEntry{"s", 1, false, 0, 0});
  // At most 1000 entries go on a page, so 2500 give 1000, 1000 and 500.
  const auto pages = group_pages(9, small);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].entries.size(), 1000u);
  EXPECT_EQ(pages[1].entries.size(), 1000u);
  EXPECT_EQ(pages[2].entries.size(), 500u);
  for (const auto& p : pages) {
    EXPECT_EQ(p.transaction_id, 9u);
    EXPECT_EQ(p.group_id, 1u);
    // Compares addresses, so the loop has to go by reference; a copy would never match the last
    // page.
    EXPECT_EQ(p.last, &p == &pages.back());
  }

  // By bytes: two 100000-byte paths fit one page, a third does not; an entry over the page
  // size goes alone.
  const FileEntry big{std::string(100000, 'b'), 0, false, 0, 0};
  const FileEntry huge{std::string(300000, 'h'), 0, false, 0, 0};
  // The third big entry would overfill the first page and huge does not fit beside it, so the
  // counts become 2, 1, 1 and 1.
  const auto by_bytes = group_pages(1, std::vector{big, big, big, huge, big});
  std::vector<std::size_t> counts;
  for (const auto& p : by_bytes) counts.push_back(p.entries.size());
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 1, 1, 1}));

  // An empty group still yields one page, so that a last flag is sent.
  const auto none = group_pages(5, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], (proto::ClipboardFileGroup{5, 1, {}, true}));
}

TEST(FileGroups, ResolvedRanges) {
  constexpr std::uint64_t MiB = 1048576;
  const std::vector<FileEntry> entries = {
      {"big", 3 * MiB + 1, false, 0, 0},  // blocks 0..3
      {"empty", 0, false, 0, 0},
      {"d", 0, true, 0, 0},
      {"half", MiB + MiB / 2, false, 0, 0},  // blocks 4..5
      {"tail", 10, false, 0, 0},             // block 6
  };
  struct Case {
    const char* what;
    // A request holds entry index, offset and length. A length of 0 means up to the end of the
    // group, not of the file.
    GroupFileRequest request;
    std::uint64_t first, end, skip;
    // True when the range starts in the first block of a file, even if bytes of that block are
    // skipped.
    bool from_first;
  };
  // For the second block case, offset MiB + 10 in an entry starting at block 4 gives block 5 with
  // 10 bytes to skip. An offset equal to the size moves on to the next file's first block. A
  // length of MiB from offset 10 reaches into block 5, so the exclusive end is 6.
  const Case cases[] = {
      {"empty file", {1, 0, 0}, 4, 7, 0, true},
      {"offset at the size", {3, MiB + MiB / 2, 0}, 6, 7, 0, true},
      {"inside the second block", {3, MiB + 10, 0}, 5, 7, 10, false},
      {"whole first file to the group's end", {0, 0, 0}, 0, 7, 0, true},
      {"a length", {3, 10, MiB}, 4, 6, 10, true},
      {"last byte", {4, 9, 1}, 6, 7, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = resolve_group_file(entries, c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first_block, c.first);
    EXPECT_EQ(r->end_block, c.end);
    EXPECT_EQ(r->skip, c.skip);
    EXPECT_EQ(r->from_first_block, c.from_first);
    // The plan covers the whole group, whatever part was requested.
    EXPECT_EQ(r->plan.total_blocks, 7u);
  }
  // In order: no index, an index past the list, a folder, an offset past the size, a range ending
  // at 11 of 10 bytes, and a length whose sum with the offset wraps round to 0.
  const GroupFileRequest refused[] = {
      {std::nullopt, 0, 0}, {5, 0, 0}, {2, 0, 0}, {4, 11, 0}, {4, 5, 6}, {4, 1, ~0ull},
  };
  for (const auto& r : refused) {
    auto got = resolve_group_file(entries, r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), FilesStatusCode::FileJobInvalid);
  }

  // More than 2^44 - 1 blocks.
  const std::vector<FileEntry> too_many = {{"a", ~0ull, false, 0, 0}};
  // The size 2^64 - 1 rounds up to 2^44 blocks of 1 MiB, just one over the limit.
  auto plan = block_plan(too_many);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), FilesStatusCode::FileJobInvalid);
  // Exactly the largest number of full blocks must still be accepted.
  const std::vector<FileEntry> at_limit = {{"a", kMaxGroupBlocks * MiB, false, 0, 0}};
  EXPECT_TRUE(block_plan(at_limit).has_value());
}

}  // namespace
}  // namespace zv::files::group_tests
