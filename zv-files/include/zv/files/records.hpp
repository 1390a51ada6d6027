#pragma once
// The byte format of file content on a Files-channel stream: records laid end to end, each a
// 16-byte header (u64 id, u32 length, u32 flags, little-endian) and its payload. A record
// carries one block of one file (Data), the BLAKE3 digest of one whole file (Digest, right
// after the file's last block) or one page of a job's manifest (Manifest).
//
// Blocks are numbered from 0 over the job's non-empty files in list order; an empty file has
// no record at all. The receiving side cuts records out of the bytes received so far with a
// RecordParser; the sending side reads its files into records with a BlockReader.
//
//   RecordParser parser(1 << 20);
//   parser.append(chunk);
//   while (true) {
//     auto r = parse_file_record(parser);
//     if (std::holds_alternative<NeedMore>(r)) break;  // wait for the next chunk
//     ...
//   }
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zv/blake3/blake3.hpp"
#include "zv/files/fs_ops.hpp"
#include "zv/files/status.hpp"

namespace zv::files {

inline constexpr std::size_t kRecordHeaderBytes = 16;
inline constexpr std::uint32_t kFlagLastBlock = 2;
inline constexpr std::uint32_t kFlagDigest = 4;
inline constexpr std::uint32_t kFlagManifest = 8;
inline constexpr std::uint32_t kMaxManifestRecordBytes = 262144;
inline constexpr std::uint32_t kGroupBlockSize = 1048576;  // the block size of file groups

enum class RecordKind : std::uint8_t { Data = 0, Digest = 1, Manifest = 2 };

struct FileRecord {
  std::vector<std::uint8_t> bytes;  // the payload
  RecordKind kind = RecordKind::Data;
  bool last = false;     // the last block of its file; Data only
  std::uint64_t id = 0;  // block index (Data, Digest) or job id (Manifest)
  bool operator==(const FileRecord&) const = default;
};

// Appends the record's header and payload to `out`; false (nothing written) when the payload
// is longer than a u32 length can say.
bool encode_file_record(const FileRecord& record, std::vector<std::uint8_t>& out);

// The parser's errors, in the order the header is checked.
enum class RecordError : std::uint8_t {
  UnknownFlags = 0,
  DigestAndManifest = 1,
  ReservedBit = 2,
  LastNotOnData = 3,
  DigestLength = 4,
  ManifestTooLong = 5,
  BlockTooLong = 6,
};
std::string_view record_error_name(RecordError e) noexcept;

struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};
using ParseOutcome = std::variant<NeedMore, FileRecord, RecordError>;

// Received bytes not yet cut into records. The first error is final: the buffer is released,
// later chunks are discarded and every later parse returns the same error.
class RecordParser {
 public:
  // `block_limit`: the largest Data payload accepted.
  explicit RecordParser(std::uint32_t block_limit) noexcept : block_limit_(block_limit) {}

  void append(std::span<const std::uint8_t> chunk);
  bool healthy() const noexcept { return !error_; }
  std::optional<RecordError> error() const noexcept { return error_; }
  // Bytes held, consumed ones not yet discarded included.
  std::size_t buffered() const noexcept { return buffer_.size(); }
  // Bytes held that no record has taken yet.
  std::size_t unread() const noexcept { return buffer_.size() - position_; }

 private:
  friend ParseOutcome parse_file_record(RecordParser& parser);
  ParseOutcome fail(RecordError e);

  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  std::uint32_t block_limit_;
  std::optional<RecordError> error_;
};

// The next complete record, NeedMore, or the (sticky) error.
ParseOutcome parse_file_record(RecordParser& parser);

// One file the block reader reads: its path, its listed size and modification time (0: not
// checked).
struct GroupFileSource {
  Path path;
  std::uint64_t size = 0;
  std::uint64_t mtime_unix_ns = 0;
  bool operator==(const GroupFileSource&) const = default;
};

// What the sending job announced: its block total, the first block to send and the block at
// which to stop (exclusive).
struct BlockJob {
  std::uint64_t block_total = 0;
  std::uint64_t first_block = 0;
  std::uint64_t end_block = 0;
};

// Reads a job's files through FileSystemOps into Data and Digest records, hashing each file
// on the way; used by one thread. Dropping it closes the open file.
class BlockReader {
 public:
  std::uint64_t total_blocks() const noexcept { return total_blocks_; }
  std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  std::uint32_t block_size() const noexcept { return block_size_; }

 private:
  friend std::expected<BlockReader, FilesError> open_block_reader(std::shared_ptr<FileSystemOps>,
                                                                  std::vector<GroupFileSource>,
                                                                  BlockJob, std::uint32_t);
  friend std::expected<std::optional<FileRecord>, FilesError> next_file_record(BlockReader&);

  struct Span {
    std::uint64_t first_block;
    std::uint64_t offset;
    std::uint64_t size;
  };
  struct Open {
    FileReader reader;
    std::size_t file;
    blake3::Hasher hasher;
  };

  BlockReader() = default;
  std::expected<FileRecord, FilesError> read_block();

  std::shared_ptr<FileSystemOps> fs_;
  std::vector<GroupFileSource> files_;
  std::vector<Span> layout_;
  std::uint64_t total_blocks_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint32_t block_size_ = kGroupBlockSize;
  std::uint64_t current_block_ = 0;
  std::uint64_t end_block_ = 0;
  std::optional<Open> open_;
  std::optional<std::pair<std::uint64_t, blake3::Digest>> pending_digest_;
  bool digest_due_ = false;
};

// A reader over the non-empty `files`, at the job's first block. The block size must be a
// power of two from 64 KiB to 4 MiB (the file groups use 1 MiB).
std::expected<BlockReader, FilesError> open_block_reader(
    std::shared_ptr<FileSystemOps> fs, std::vector<GroupFileSource> files, BlockJob job,
    std::uint32_t block_size = kGroupBlockSize);

// The next Data or Digest record; none at the reader's end. A file's Digest follows its last
// block even when that block was the last one before the end block.
std::expected<std::optional<FileRecord>, FilesError> next_file_record(BlockReader& reader);

}  // namespace zv::files
