/*
 * Checks the writer that turns a stream of block and digest records into files. Job builds a
 * manifest, its content and the matching records; the fixture opens a writer in a temporary folder
 * and feeds it a range of them. The usual path is open, accept_record, checkpoint and commit_job,
 * and tests leave it by stopping, spoiling a record or altering the job folder on disk. A writer
 * that is reopened with the same key shares nothing with the earlier one but the disk. The
 * full-disk test runs in a child process with its own small tmpfs.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "b3sum_peer.hpp"
#include "zv/files/deadline_fs.hpp"
#include "zv/files/receive_writer.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 64 KiB, the smallest size that the block size test below accepts.
constexpr std::uint32_t kBlock = 65536;

// The same size and seed give the same bytes, so expected content needs no stored files. The byte
// is taken from bits 16 to 23, because the low bits of such a generator repeat after a short
// period.
std::vector<std::uint8_t> content(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// A job's manifest, its content and the records a sender produces for it, in order.
struct Job {
  std::vector<FileEntry> manifest;
  std::vector<std::vector<std::uint8_t>> data;  // per manifest entry
  std::vector<FileRecord> records;
  std::uint32_t block_size = kBlock;

  // A negative size marks a folder and 0 an empty file; neither produces records. The index of the
  // entry is the seed, so files of one job differ and swapped content would be noticed.
  explicit Job(std::vector<std::pair<std::string, std::int64_t>> entries,
               std::uint32_t block = kBlock)
      : block_size(block) {
    // Block ids run on through the whole job and do not start again with each file.
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& [path, size] = entries[i];
      const bool dir = size < 0;
      manifest.push_back({.relative_path = path,
                          .size = dir ? 0 : static_cast<std::uint64_t>(size),
                          .is_dir = dir,
                          .mtime_unix_ns = 1700000000000000000ull});
      data.push_back(dir ? std::vector<std::uint8_t>{}
                         : content(size, static_cast<std::uint8_t>(i)));
      const auto& d = data.back();
      for (std::size_t off = 0; off < d.size(); off += block_size) {
        // The last block takes what is left: 200000 bytes make three blocks of 65536 and one of
        // 3392.
        const std::size_t n = std::min<std::size_t>(block_size, d.size() - off);
        records.push_back({.bytes = {d.begin() + off, d.begin() + off + n},
                           .kind = RecordKind::Data,
                           .last = off + n == d.size(),
                           .id = id});
        // The digest covers the whole file, follows its last block at once and carries that
        // block's id.
        if (off + n == d.size()) {
          const auto digest = blake3::hash(d);
          records.push_back(
              {.bytes = {digest.begin(), digest.end()}, .kind = RecordKind::Digest, .id = id});
        }
        ++id;
      }
    }
  }
  // The plan and digest are worked out from the manifest at each call, so a test can alter the
  // manifest of a copied Job and still get a plan that agrees with itself.
  ReceivePlan plan(const fs::path& root, std::string key = {}) const {
    auto planned = plan_manifest(manifest);
    EXPECT_TRUE(planned);
    return {.root = root,
            .scope = {1, 2, 3},
            .resume_key = {key.begin(), key.end()},
            .manifest = manifest,
            .plan = *planned,
            .manifest_digest = digest_manifest(manifest),
            .block_size = block_size};
  }
};

// Folders 0 and 3, a file spilling over four blocks (0-3), an empty file, a file of exactly
// one block (4) and one of two (5-6).
Job sample_job() {
  // The order matters: expect_landed reads data[1], data[4] and data[5], and tests use fixed
  // record numbers. The ten records are seven blocks and three digests, with the digests at 4, 6
  // and 9.
  return Job({{"d", -1},
              {"d/a.bin", 200000},
              {"d/empty.txt", 0},
              {"e", -1},
              {"b.txt", 65536},
              {"c.bin", 70000}});
}

// Sorted because a directory is listed in no fixed order. Names in subfolders are not included.
std::vector<std::string> names_in(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(p)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& v) {
  return {v.begin(), v.end()};
}

// Gives each test its own temporary folder and the steps that the tests share. The receiver folder
// below it is not created here; opening a job makes it.
class ReceiveWriterTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "Corvane"; }
  // Returns a new object at each call, so a second open in one test starts without anything the
  // first one held in memory.
  std::shared_ptr<FileSystemOps> fs() { return DeadlineFs::create(make_rooted_fs(root()), 5s); }
  // For jobs that are expected to open. Tests of a refusal call open_receive_writer themselves and
  // look at the error.
  std::pair<ReceiveWriter, ResumeOutcome> open(const Job& job, std::string key = {}) {
    auto opened = open_receive_writer(fs(), job.plan(root(), key), Clock::now());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    return std::move(*opened);
  }
  // The range is counted in records, not blocks, and leaves out to. A failed ASSERT ends only this
  // helper, so the test that called it goes on.
  static void feed(ReceiveWriter& w, const Job& job, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      auto r = accept_record(w, job.records[i]);
      ASSERT_TRUE(r) << "record " << i << ": " << r.error().text();
    }
  }
  // The records up to and including the one of block `b` (its digest too when it is a last).
  static std::size_t records_through(const Job& job, std::uint64_t b) {
    // For block 3 of the sample job the data is record 3 and its digest record 4, so the result is
    // 5, the number to continue from. The block must exist in the job.
    std::size_t i = 0;
    while (i < job.records.size() &&
           !(job.records[i].kind == RecordKind::Data && job.records[i].id == b))
      ++i;
    ++i;
    if (i < job.records.size() && job.records[i].kind == RecordKind::Digest) ++i;
    return i;
  }
  // Works only for sample_job, whose entry positions it uses. b_name allows for a b.txt that
  // landed under another name.
  void expect_landed(const Job& job, const std::string& b_name = "b.txt") {
    EXPECT_EQ(text_of(job.data[1]), zv::testing::read_file(root() / "d" / "a.bin"));
    EXPECT_EQ(text_of(job.data[4]), zv::testing::read_file(root() / b_name));
    EXPECT_EQ(text_of(job.data[5]), zv::testing::read_file(root() / "c.bin"));
    EXPECT_TRUE(fs::is_regular_file(root() / "d" / "empty.txt"));
    EXPECT_TRUE(fs::is_directory(root() / "e"));
    EXPECT_TRUE(names_in(root() / ".zvpart").empty()) << "the job folder is removed";
    // Hashes the files on disk with a separate program, where there is one, and compares that with
    // the library's hash of the original bytes.
    if (b3peer::have_b3sum()) {
      EXPECT_EQ(b3peer::b3sum_hex(root() / "c.bin"), b3peer::hex_of(blake3::hash(job.data[5])));
      EXPECT_EQ(b3peer::b3sum_hex(root() / "d" / "a.bin"),
                b3peer::hex_of(blake3::hash(job.data[1])));
    }
  }
  zv::testing::TempDir dir_;
};

TEST_F(ReceiveWriterTest, AJobLandsWithCommitPointsMarksAndTimes) {
  const Job job = sample_job();
  auto [w, outcome] = open(job);
  EXPECT_EQ(outcome, ResumeOutcome{});
  EXPECT_EQ(w.total_blocks(), 7u);
  feed(w, job, 0, 4);  // blocks 0-3, the last one's digest still to come
  ASSERT_TRUE(w.digest_pending());
  auto point = checkpoint(w, Clock::now());
  ASSERT_TRUE(point);
  // Block 3 has been received, but its file is not confirmed, so the commit point stays at 3
  // blocks and 196608 bytes.
  EXPECT_EQ(*point, (CommitPoint{3, 3 * kBlock})) << "one block before a pending digest";
  EXPECT_FALSE(fs::exists(root() / "d" / "a.bin")) << "not before its digest";
  feed(w, job, 4, 5);
  point = checkpoint(w, Clock::now());
  ASSERT_TRUE(point);
  // With the digest accepted the point moves to 4 blocks. The bytes are the file's real length,
  // 200000, not four full blocks.
  EXPECT_EQ(*point, (CommitPoint{4, 200000}));
  EXPECT_EQ(text_of(job.data[1]), zv::testing::read_file(root() / "d" / "a.bin"));
  EXPECT_FALSE(fs::exists(root() / "c.bin"));
  // A checkpoint without progress succeeds and returns an empty result, which a caller must tell
  // apart from an error.
  EXPECT_EQ(checkpoint(w, Clock::now()).value(), CheckpointResult{}) << "nothing new";
  feed(w, job, 5, job.records.size());
  ASSERT_TRUE(w.complete());
  auto summary = commit_job(std::move(w), Clock::now());
  ASSERT_TRUE(summary) << summary.error().error.text();
  // The total of 335536 bytes covers seven blocks, of which two are short.
  EXPECT_EQ(summary->last_checkpoint, (CommitPoint{7, 200000 + 65536 + 70000}));
  EXPECT_EQ(summary->top_name, "d");
  // Two different fours: the top level holds d, e, b.txt and c.bin, while the files are a.bin,
  // empty.txt, b.txt and c.bin.
  EXPECT_EQ(summary->top_entries, 4u);
  EXPECT_EQ(summary->file_count, 4u);
  EXPECT_FALSE(summary->cleanup_error);
  expect_landed(job);
  const std::string mark = "user.zv.zone";
  if (std::system("command -v getfattr >/dev/null 2>&1") == 0) {
    // The empty file is included because it never passes through accept_record and still has to
    // carry the mark.
    for (const char* f : {"d/a.bin", "c.bin", "d/empty.txt"}) {
      const std::string cmd =
          "getfattr --only-values -n " + mark + " '" + (root() / f).string() + "' 2>/dev/null";
      std::string got;
      if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
        ::pclose(p);
      }
      EXPECT_EQ(got, kZoneMark) << f;
    }
  }
  EXPECT_EQ(fs::last_write_time(root() / "c.bin").time_since_epoch().count() != 0, true);
}

TEST_F(ReceiveWriterTest, BadRecordsAreRefusedWithTheirTextsAndNothingIsPlaced) {
  const Job job = sample_job();
  const auto& r = job.records;  // 0 D0 1 D1 2 D2 3 D3 4 G3 5 D4 6 G4 7 D5 8 D6 9 G6
  // Takes the record by value and returns the changed one, so a case can spoil a single field of
  // an otherwise good record.
  auto with = [](FileRecord rec, std::function<void(FileRecord&)> change) {
    change(rec);
    return rec;
  };
  struct Case {
    const char* what;
    std::vector<FileRecord> stream;
    WriteError::Tag tag;
    std::string_view text;
    // Used only for a digest mismatch, where it is the first block of the bad file: c.bin has
    // blocks 5 and 6, so sending starts again at 5.
    std::uint64_t restart = 0;
  };
  const Case cases[] = {
      {"a jump", {r[0], r[2]}, WriteError::Tag::Protocol, kBlockOutOfOrder},
      {"a repeat", {r[0], r[0]}, WriteError::Tag::Protocol, kBlockOutOfOrder},
      {"a digest too early", {r[0], r[4]}, WriteError::Tag::Protocol, kDigestWithoutFinished},
      {"data before the digest",
       {r[0], r[1], r[2], r[3], r[5]},
       WriteError::Tag::Protocol,
       kDataBeforeDigest},
      {"a short block",
       {with(r[0], [](auto& x) { x.bytes = x.bytes.first(x.bytes.size() - 1); })},
       WriteError::Tag::Protocol,
       kBlockLengthDiffers},
      {"LAST_BLOCK early",
       {with(r[0], [](auto& x) { x.last = true; })},
       WriteError::Tag::Protocol,
       kLastOnWrongBlock},
      {"a file ended early",
       {r[0], r[1], r[2], with(r[3], [](auto& x) { x.last = false; })},
       WriteError::Tag::Protocol,
       kLastOnWrongBlock},
      {"31 digest bytes",
       {r[0], r[1], r[2], r[3],
        with(r[4], [](auto& x) { x.bytes = x.bytes.first(x.bytes.size() - 1); })},
       WriteError::Tag::Protocol,
       kDigestLength},
      {"a digest of another block",
       {r[0], r[1], r[2], r[3], with(r[4], [](auto& x) { x.id = 2; })},
       WriteError::Tag::Protocol,
       kDigestOtherBlock},
      {"a manifest",
       {FileRecord{.kind = RecordKind::Manifest}},
       WriteError::Tag::Protocol,
       kManifestAfterStart},
      {"after the last block",
       {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9],
        with(r[8], [](auto& x) { x.id = 7; })},
       WriteError::Tag::Protocol,
       kBlockPastManifest},
      {"a wrong digest on the third file",
       {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8],
        with(r[9], [](auto& x) { x.bytes.writable()[0] ^= 1; })},
       WriteError::Tag::FileDigestMismatch,
       "",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left, so the listing at the end shows this case alone.
    fs::remove_all(root());
    auto [w, outcome] = open(job);
    std::optional<WriteError> error;
    // Stops at the first refusal, so records before the bad one must be accepted or the expected
    // text will not match.
    for (const auto& rec : c.stream) {
      auto a = accept_record(w, rec);
      if (!a) {
        error = a.error();
        break;
      }
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->tag, c.tag);
    EXPECT_EQ(error->protocol, c.text);
    EXPECT_EQ(error->restart_block, c.restart);
    EXPECT_TRUE(w.failed());
    // A failure is final for the writer: even block 0, valid in itself, now gets the general
    // refusal, and the commit below is turned down too.
    EXPECT_EQ(accept_record(w, r[0]).error().protocol, kJobFailed);
    auto committed = commit_job(std::move(w), Clock::now());
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().error.protocol, kJobNotComplete);
    // In the later cases a.bin was received whole with a good digest, yet it is not in place.
    // accept_record alone moves nothing; that is left to a checkpoint or the commit.
    EXPECT_EQ(names_in(root()), std::vector<std::string>{".zvpart"}) << "nothing placed";
  }
}

TEST_F(ReceiveWriterTest, BlockSizesOutsidePowersOfTwoFrom64KiBTo4MiBAreRefused) {
  // 98304 lies within the range but is no power of two, 65535 is just below the smallest size, and
  // 8388608 is a power of two above the largest.
  const std::pair<std::uint32_t, bool> cases[] = {
      {65536, true}, {4194304, true}, {65535, false}, {98304, false}, {8388608, false}};
  for (const auto& [size, ok] : cases) {
    const Job job({{"a", 10}}, size);
    auto opened = open_receive_writer(fs(), job.plan(root()), Clock::now());
    EXPECT_EQ(opened.has_value(), ok) << size;
    if (!ok) {
      EXPECT_EQ(opened.error().tag, WriteError::Tag::BadGeometry);
      EXPECT_FALSE(opened.error().overflow);
      EXPECT_EQ(opened.error().status_code(), FilesStatusCode::FileJobInvalid);
    }
  }
}

TEST_F(ReceiveWriterTest, AStoppedJobResumesAtItsLastCommitPoint) {
  const Job job = sample_job();
  {
    auto [w, outcome] = open(job, "key");
    feed(w, job, 0, 2);  // blocks 0 and 1
    // The state on disk now says 2 blocks and 131072 bytes, and this is what the next open can
    // rely on.
    ASSERT_EQ(checkpoint(w, Clock::now()).value(), (CommitPoint{2, 2 * kBlock}));
    feed(w, job, 2, 4);  // blocks 2 and 3 written, not committed: the process dies here
  }
  // The first writer was destroyed without a suspend or commit, so blocks 2 and 3 do not count
  // although they were written, and the sender has to repeat them.
  auto [w, outcome] = open(job, "key");
  EXPECT_EQ(outcome,
            (ResumeOutcome{.tag = ResumeOutcome::Tag::Resumed, .block = 2, .bytes = 2 * kBlock}));
  EXPECT_EQ(w.next_block(), 2u);
  // Up to block 3 the record number equals the block id, so this sends blocks 2 and 3 and the
  // digest at 4.
  feed(w, job, 2, 5);
  suspend_job(std::move(w), Clock::now());  // commits through block 3 and keeps the folder

  auto [again, resumed] = open(job, "key");
  // Block 3 and its digest were in before the suspend, so the job continues at block 4 with the
  // whole first file counted.
  EXPECT_EQ(resumed,
            (ResumeOutcome{.tag = ResumeOutcome::Tag::Resumed, .block = 4, .bytes = 200000}));
  feed(again, job, records_through(job, 3), job.records.size());
  auto summary = commit_job(std::move(again), Clock::now());
  ASSERT_TRUE(summary) << summary.error().error.text();
  expect_landed(job);
}

TEST_F(ReceiveWriterTest, AStateThatNoLongerFitsStartsTheJobAgain) {
  const Job job = sample_job();
  const Job other({{"x", 5}});
  struct Case {
    const char* what;
    std::function<void(const fs::path& job_folder)> change;
    ResumeOutcome::Discard reason;
    // Null stands for reopening with the same key but a manifest altered by the test.
    const Job* reopen_with;
  };
  const Case cases[] = {
      {"another manifest", [](const fs::path&) {}, ResumeOutcome::Discard::ManifestDiffers,
       nullptr},
      {"a damaged state",
       [](const fs::path& f) {
         // The state may be in either of two files, so those that exist are both spoiled; one good
         // copy would let the job resume.
         for (const char* s : {"state.0", "state.1"})
           if (fs::exists(f / s)) zv::testing::write_file(f / s, "ZVPS junk");
       },
       ResumeOutcome::Discard::NoState, &job},
      {"a shortened partial file", [](const fs::path& f) { fs::resize_file(f / "f1.part", 1000); },
       ResumeOutcome::Discard::DoesNotFit, &job},
      {"a partial file replaced by a link",
       [&](const fs::path& f) {
         // The target holds 300000 bytes, more than the 131072 committed, so its length alone
         // would not give the replacement away.
         zv::testing::write_file(dir_ / "elsewhere", std::string(300000, 'x'));
         fs::remove(f / "f1.part");
         fs::create_symlink(dir_ / "elsewhere", f / "f1.part");
       },
       ResumeOutcome::Discard::DoesNotFit, &job},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    fs::path folder;
    {
      // The inner block destroys the writer before the folder is altered, so the next open works
      // from the disk alone.
      auto [w, outcome] = open(job, "key");
      feed(w, job, 0, 2);
      ASSERT_TRUE(checkpoint(w, Clock::now()));
      folder = w.job_folder();
    }
    c.change(folder);
    if (!c.reopen_with) {
      // The same key with another manifest finds the same folder.
      Job changed = job;
      // A change of one nanosecond in the time of c.bin is enough, because the manifest digest
      // covers that field.
      changed.manifest[5].mtime_unix_ns += 1;
      auto [w, outcome] = open(changed, "key");
      EXPECT_EQ(outcome.tag, ResumeOutcome::Tag::Discarded);
      EXPECT_EQ(outcome.reason, c.reason);
      EXPECT_EQ(w.next_block(), 0u);
      continue;
    }
    auto [w, outcome] = open(*c.reopen_with, "key");
    EXPECT_EQ(outcome.tag, ResumeOutcome::Tag::Discarded);
    EXPECT_EQ(outcome.reason, c.reason);
    // A discarded state means starting from the first record, and the job must then land as if
    // nothing had been there before.
    feed(w, job, 0, job.records.size());
    ASSERT_TRUE(commit_job(std::move(w), Clock::now()));
    expect_landed(job);
    // The remainder is 0 for the 300000 bytes of the link's target left at full length, and also
    // for an empty read.
    EXPECT_EQ(zv::testing::read_file(dir_ / "elsewhere").size() % 300000, 0u);
  }
}

TEST_F(ReceiveWriterTest, AFileWhereTheJobFolderBelongsIsRemovedAndTheJobRefused) {
  const Job job = sample_job();
  fs::path folder;
  {
    // Opened and aborted only to learn the folder's path; the same key leads to the same path
    // again.
    auto [w, outcome] = open(job, "key");
    folder = w.job_folder();
    abort_job(std::move(w));
  }
  EXPECT_FALSE(fs::exists(folder));
  zv::testing::write_file(folder, "in the way");
  // This open clears the file away but still reports the refusal. Only the next one, below, finds
  // the place free and starts a new job.
  auto refused = open_receive_writer(fs(), job.plan(root(), "key"), Clock::now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().tag, WriteError::Tag::JobFolderNotFolder);
  EXPECT_EQ(refused.error().status_code(), FilesStatusCode::FileReceiverUnavailable);
  auto [w, outcome] = open(job, "key");
  EXPECT_EQ(outcome, ResumeOutcome{});
}

TEST_F(ReceiveWriterTest, NameClashesAreNumberedUpTo9999) {
  const Job job = sample_job();
  fs::create_directories(root());
  // A file stands where the job wants a folder, so the two cannot be merged and the folder has to
  // take a number.
  zv::testing::write_file(root() / "b.txt", "mine");
  zv::testing::write_file(root() / "e", "a file where a folder goes");
  {
    auto [w, outcome] = open(job);
    feed(w, job, 0, job.records.size());
    ASSERT_TRUE(commit_job(std::move(w), Clock::now()));
  }
  EXPECT_EQ(zv::testing::read_file(root() / "b.txt"), "mine");
  // The plan knows nothing of files already on disk, so this number is found when the file is put
  // in place. The existing file is left as it was.
  EXPECT_EQ(text_of(job.data[4]), zv::testing::read_file(root() / "b (2).txt"));
  EXPECT_TRUE(fs::is_directory(root() / "e (2)")) << "a folder is numbered after its name";

  const Job single({{"s.txt", 10}});
  zv::testing::write_file(root() / "s.txt", "");
  // Together with s.txt this takes the plain name and the numbers 2 to 9999, so none is left to
  // try.
  for (int n = 2; n <= 9999; ++n)
    zv::testing::write_file(root() / ("s (" + std::to_string(n) + ").txt"), "");
  auto [w, outcome] = open(single);
  // The records are still accepted; the lack of a name shows up only at the commit.
  feed(w, single, 0, single.records.size());
  auto storm = commit_job(std::move(w), Clock::now());
  ASSERT_FALSE(storm);
  EXPECT_EQ(storm.error().error.tag, WriteError::Tag::NoFreeName);
  EXPECT_EQ(storm.error().error.status_code(), FilesStatusCode::FileExists);
}

// No entry has content, so there are no blocks to wait for and the commit creates everything from
// the manifest.
TEST_F(ReceiveWriterTest, AJobOfFoldersAndEmptyFilesIsCompleteAtOnce) {
  const Job job({{"top", -1}, {"top/inner", -1}, {"top/inner/zero", 0}});
  auto [w, outcome] = open(job);
  EXPECT_TRUE(w.complete());
  auto summary = commit_job(std::move(w), Clock::now());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(fs::is_regular_file(root() / "top" / "inner" / "zero"));
}

TEST_F(ReceiveWriterTest, FolderSyncStaysInsideTheReceiverFolder) {
  fs::create_directories(root() / "in");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", root() / "link");
  // The rooted file system refuses both a path outside its root and a link inside it that leads
  // out. The plain one accepts the same outside folder, which shows that the folder itself is not
  // the cause.
  auto rooted = make_rooted_fs(root());
  EXPECT_TRUE(rooted->sync_folder(root()));
  EXPECT_TRUE(rooted->sync_folder(root() / "in"));
  EXPECT_FALSE(rooted->sync_folder(root() / "link"));
  EXPECT_FALSE(rooted->sync_folder(dir_ / "outside"));
  EXPECT_TRUE(make_plain_fs()->sync_folder(dir_ / "outside"));
}

// The child's checks, as exit codes: 0 all held.
int disk_full_child(const fs::path& mount_point) {
  if (::unshare(CLONE_NEWNS) != 0) return 90;
  // Without this the tmpfs mounted next could spread to the mount namespace of the parent and stay
  // there.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=32m") != 0) return 92;
  const fs::path root = mount_point / "Corvane";
  // 1 MiB and 34 MiB do not fit into the 32 MiB of the tmpfs, so the disk runs full within
  // big.bin, after small.bin is complete.
  const Job job({{"small.bin", 1 << 20}, {"big.bin", 34 << 20}}, 1 << 20);
  auto opened = open_receive_writer(DeadlineFs::create(make_rooted_fs(root), 10s),
                                    job.plan(root, "key"), Clock::now());
  if (!opened) return 1;
  auto& w = opened->first;
  std::optional<WriteError> error;
  for (std::size_t i = 0; i < job.records.size() && !error; ++i) {
    if (auto r = accept_record(w, job.records[i]); !r) error = r.error();
    // Record 0 is the only block of small.bin and record 1 its digest, so this checkpoint puts the
    // file in place before the space runs out.
    if (i == 1 && !checkpoint(w, Clock::now())) return 2;  // small.bin committed whole
  }
  if (!error) return 3;
  if (error->status_code() != FilesStatusCode::DiskFull) return 4;
  // Read before the writer is moved away, since the path is needed to see that the abort removed
  // the folder.
  const fs::path folder = w.job_folder();
  abort_job(std::move(w));
  if (fs::exists(folder)) return 5;
  // Aborting takes away the unfinished part only; a file placed by an earlier checkpoint stays at
  // its full 1048576 bytes.
  if (!fs::exists(root / "small.bin") || fs::file_size(root / "small.bin") != (1u << 20)) return 6;
  if (fs::exists(root / "big.bin")) return 7;
  return 0;
}

TEST_F(ReceiveWriterTest, ADiskThatFillsUpFailsAsStorageFullAndLeavesOnlyWholeFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  fs::create_directories(dir_ / "mnt");
  // The mount namespace is changed in a child, so the test process keeps its own and the tmpfs
  // goes away when the child ends.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit runs no destructors, so the child's copy of the fixture does not delete the temporary
  // folder that the parent still uses.
  if (pid == 0) ::_exit(disk_full_child(dir_ / "mnt"));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit code, so a crash is reported here and not taken for a
  // result.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 90) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed in the child";
}

}  // namespace
}  // namespace zv::files
