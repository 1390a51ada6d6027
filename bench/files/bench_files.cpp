// File transfer's sending and receiving paths: the block reader over a 1 GiB file (read and
// hash in 1 MiB blocks) against `b3sum --num-threads 1` on the same file in the same run; the
// manifest check and plan of 100000 entries (time and allocations); the record parser cutting
// 1 MiB Data records, set against the time the block reader spends per block, and the hashing
// of the records it hands out in pieces against whole ones; the receive
// writer taking a 1 GiB job of 1 MiB records into a folder on the disk, committing every 8 MiB,
// against `b3sum --num-threads 1` plus `dd bs=1M conv=fsync` of the same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zv/files/deadline_fs.hpp"
#include "zv/files/manifest.hpp"
#include "zv/files/receive_writer.hpp"
#include "zv/files/records.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zv::files;

constexpr std::uint64_t kFileBytes = 1ull << 30;

const fs::path& big_file() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("zv-bench-files-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < kFileBytes; done += block.size() * 8) {
      for (auto& v : block) v = (x = x * 6364136223846793005ull + 1442695040888963407ull);
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
  }();
  return path;
}

double g_reader_bytes_per_second = 0;  // best of the block reader's runs

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BlockReader1GiB(benchmark::State& state) {
  auto plain = make_plain_fs();
  const std::vector<GroupFileSource> files = {{big_file(), kFileBytes, 0}};
  const std::uint64_t blocks = kFileBytes / kGroupBlockSize;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reader = open_block_reader(plain, files, {blocks, 0, blocks});
    if (!reader) {
      state.SkipWithError("open_block_reader failed");
      return;
    }
    std::size_t records = 0;
    while (true) {
      auto r = next_file_record(*reader);
      if (!r || !*r) break;
      benchmark::DoNotOptimize((*r)->bytes.pieces().data());
      ++records;
    }
    if (records != blocks + 1) state.SkipWithError("short read");
    g_reader_bytes_per_second = std::max(g_reader_bytes_per_second, kFileBytes / seconds_since(t0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_BlockReader1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<FileEntry> hundred_thousand() {
  std::vector<FileEntry> entries;
  entries.reserve(kMaxManifestEntries);
  for (int d = 0; d < 100; ++d) {
    const std::string folder = "папка " + std::to_string(d);
    entries.push_back({folder, 0, true, 0, 0});
    for (int f = 0; f < 999; ++f) {
      entries.push_back({folder + "/Файл " + std::to_string(f % 500) + ".txt", 1000, false,
                         1700000000000000000ull, 0});
    }
  }
  return entries;
}

void BM_CheckAndPlan100k(benchmark::State& state) {
  const auto entries = hundred_thousand();
  ManifestRequest request;
  request.entry_count = entries.size();
  for (const auto& e : entries) {
    if (!e.is_dir) ++request.file_count, request.total_size += e.size;
  }
  request.manifest_blake3 = digest_manifest(entries);
  std::size_t allocations = 0;
  for (auto _ : state) {
    zv::testing::g_allocations = 0;
    zv::testing::g_counting = true;
    auto plan = check_manifest(entries, request);
    zv::testing::g_counting = false;
    allocations = zv::testing::g_allocations;
    if (!plan) state.SkipWithError("refused");
    benchmark::DoNotOptimize(plan);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["entries"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_CheckAndPlan100k)->Unit(benchmark::kMillisecond);

// The parser cutting 1 MiB Data records out of shared chunks of `state.range(0)` bytes, as
// the receive job hands them on from the stream: 64 KiB, the stream channel's largest, and a
// whole record a chunk. Four records' worth of chunks are appended again and again, so they
// are in the cache as freshly received chunks would be; each record is let go at once, as the
// writer does.
void BM_RecordParser1MiB(benchmark::State& state) {
  constexpr int kDistinct = 4, kRecords = 64;
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < kDistinct; ++i) {
    encode_file_record({std::vector<std::uint8_t>(kGroupBlockSize, 0x5A), RecordKind::Data, false,
                        static_cast<std::uint64_t>(i)},
                       bytes);
  }
  const zv::SharedBytes stream(std::move(bytes));
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::vector<zv::SharedBytes> chunks;
  for (std::size_t at = 0; at < stream.size(); at += chunk)
    chunks.push_back(stream.slice(at, std::min(chunk, stream.size() - at)));
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    RecordParser parser(kGroupBlockSize);
    int records = 0;
    for (int round = 0; round < kRecords / kDistinct; ++round) {
      for (const auto& c : chunks) {
        parser.append(c);
        while (true) {
          auto r = parse_file_record(parser);
          if (!std::holds_alternative<FileRecord>(r)) break;
          benchmark::DoNotOptimize(std::get<FileRecord>(r).bytes.pieces().data());
          ++records;
        }
      }
    }
    if (records != kRecords) state.SkipWithError("records lost");
    best = std::min(best, seconds_since(t0));
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kRecords * kGroupBlockSize));
  // Per 1 MiB block, the parser's time as a share of the block reader's (read and hash).
  if (g_reader_bytes_per_second > 0) {
    state.counters["pct_of_reader"] =
        100.0 * (best / kRecords) / (kGroupBlockSize / g_reader_bytes_per_second);
  }
}
BENCHMARK(BM_RecordParser1MiB)
    ->Arg(65536)
    ->Arg(kGroupBlockSize + kRecordHeaderBytes)
    ->Unit(benchmark::kMillisecond);

// The receiver hashing what the parser hands out: four 1 MiB records cut from shared chunks of
// `state.range(0)` bytes, each hashed piece by piece (over 64 KiB chunks, 17 pieces off the
// hasher's 1 KiB grid) against whole records in one piece each.
void BM_HashRecordPieces1MiB(benchmark::State& state) {
  constexpr int kRecords = 4;
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < kRecords; ++i) {
    std::vector<std::uint8_t> block(kGroupBlockSize);
    for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<std::uint8_t>(j * 31 + i);
    encode_file_record({std::move(block), RecordKind::Data, false, static_cast<std::uint64_t>(i)},
                       bytes);
  }
  const zv::SharedBytes stream(std::move(bytes));
  const auto chunk = static_cast<std::size_t>(state.range(0));
  RecordParser parser(kGroupBlockSize);
  std::vector<FileRecord> records;
  std::size_t pieces = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    parser.append(stream.slice(at, std::min(chunk, stream.size() - at)));
    while (true) {
      auto r = parse_file_record(parser);
      if (!std::holds_alternative<FileRecord>(r)) break;
      records.push_back(std::get<FileRecord>(std::move(r)));
      pieces += records.back().bytes.pieces().size();
    }
  }
  if (records.size() != kRecords) {
    state.SkipWithError("records lost");
    return;
  }
  for (auto _ : state) {
    for (const auto& r : records) {
      zv::blake3::Hasher h;
      hash_payload(h, r.bytes);
      benchmark::DoNotOptimize(h.finalize());
    }
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kRecords * kGroupBlockSize));
  state.counters["pieces_per_record"] = static_cast<double>(pieces) / kRecords;
}
BENCHMARK(BM_HashRecordPieces1MiB)
    ->Arg(65536)
    ->Arg(kGroupBlockSize + kRecordHeaderBytes)
    ->Unit(benchmark::kMillisecond);

// The folder on the disk the writer benchmark writes into: ZV_BENCH_DIR, else the current one.
fs::path disk_folder() {
  const char* v = std::getenv("ZV_BENCH_DIR");
  return fs::path(v && *v ? v : fs::current_path().c_str()) /
         ("zv-bench-recv-" + std::to_string(::getpid()));
}

// Block i of the writer's job: a fixed pattern with the block index in its first bytes.
void fill_block(std::span<std::uint8_t> block, std::uint64_t i) {
  std::memcpy(block.data(), &i, sizeof i);
}

double g_writer_seconds = 0;  // best of the writer's runs
fs::path g_landed;

void BM_ReceiveWriter1GiB(benchmark::State& state) {
  const std::uint64_t blocks = kFileBytes / kGroupBlockSize;
  std::vector<std::uint8_t> block(kGroupBlockSize);
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  for (auto& b : block) b = static_cast<std::uint8_t>((x = x * 6364136223846793005ull + 1) >> 56);
  zv::blake3::Hasher whole;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    fill_block(block, i);
    whole.update(block);
  }
  const zv::blake3::Digest digest = whole.finalize();
  const std::vector<FileEntry> manifest = {{.relative_path = "big.bin", .size = kFileBytes}};
  const fs::path root = disk_folder();
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(root, ec);
    const auto t0 = std::chrono::steady_clock::now();
    auto fs = DeadlineFs::create(make_rooted_fs(root), std::chrono::seconds(30));
    auto opened = open_receive_writer(fs,
                                      {.root = root,
                                       .scope = {1},
                                       .resume_key = {2},
                                       .manifest = manifest,
                                       .plan = *plan_manifest(manifest),
                                       .manifest_digest = digest_manifest(manifest),
                                       .block_size = kGroupBlockSize},
                                      t0);
    if (!opened) {
      state.SkipWithError("open_receive_writer failed");
      return;
    }
    auto& writer = opened->first;
    FileRecord record{.bytes = block};
    for (std::uint64_t i = 0; i < blocks; ++i) {
      fill_block(record.bytes.writable(), i);
      record.id = i;
      record.last = i + 1 == blocks;
      if (!accept_record(writer, record)) {
        state.SkipWithError("a block was refused");
        return;
      }
      if (writer.bytes_since_commit() >= 8u << 20 &&
          !checkpoint(writer, std::chrono::steady_clock::now())) {
        state.SkipWithError("checkpoint failed");
        return;
      }
    }
    FileRecord last_digest{
        .bytes = {digest.begin(), digest.end()}, .kind = RecordKind::Digest, .id = blocks - 1};
    if (!accept_record(writer, last_digest) ||
        !commit_job(std::move(writer), std::chrono::steady_clock::now())) {
      state.SkipWithError("the job did not commit");
      return;
    }
    const double s = seconds_since(t0);
    g_writer_seconds = g_writer_seconds == 0 ? s : std::min(g_writer_seconds, s);
    g_landed = root / "big.bin";
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ReceiveWriter1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // b3sum on the same file, one thread, after the block reader has read it (page-cached).
  if (g_reader_bytes_per_second > 0 && std::system("b3sum --version >/dev/null 2>&1") == 0) {
    const std::string cmd =
        "b3sum --num-threads 1 --no-names '" + big_file().string() + "' >/dev/null";
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) == 0) best = std::min(best, seconds_since(t0));
    }
    const double peer = static_cast<double>(kFileBytes) / best;
    std::printf("\nb3sum --num-threads 1, 1 GiB: %.2f GB/s; block reader %.2f GB/s, %.2fx b3sum\n",
                peer / 1e9, g_reader_bytes_per_second / 1e9, g_reader_bytes_per_second / peer);
  }
  // The writer's peers on the bytes it wrote: b3sum hashing them, dd copying them to the same
  // disk with a final fsync; the writer does both jobs, so its goal is their summed time.
  if (g_writer_seconds > 0 && std::system("b3sum --version >/dev/null 2>&1") == 0) {
    const fs::path copy = g_landed.parent_path() / "dd.out";
    const std::string hash =
        "b3sum --num-threads 1 --no-names '" + g_landed.string() + "' >/dev/null";
    const std::string dd =
        "dd if='" + g_landed.string() + "' of='" + copy.string() + "' bs=1M conv=fsync status=none";
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      std::error_code rm;
      fs::remove(copy, rm);
      const auto t0 = std::chrono::steady_clock::now();
      if (std::system(hash.c_str()) != 0 || std::system(dd.c_str()) != 0) break;
      best = std::min(best, seconds_since(t0));
    }
    std::printf(
        "receive writer, 1 GiB committed every 8 MiB: %.2f s; b3sum + dd conv=fsync %.2f s;"
        " %.2fx the peers\n",
        g_writer_seconds, best, g_writer_seconds / best);
  }
  std::error_code ec;
  fs::remove(big_file(), ec);
  if (!g_landed.empty()) fs::remove_all(g_landed.parent_path(), ec);
  return 0;
}
