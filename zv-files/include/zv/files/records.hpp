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
//   parser.append(chunk);  // a SharedBytes chunk of the stream
//   while (true) {
//     auto r = parse_file_record(parser);
//     if (std::holds_alternative<NeedMore>(r)) break;  // wait for the next chunk
//     ...  // a Data record: write and hash each of its `bytes.pieces()` in turn
//   }
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zv/base/shared_bytes.hpp"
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

// A record's payload: bytes it owns shares of, in one piece or a few. The parser hands out a
// record that lies within one received chunk as a slice of that chunk, and one that spans
// chunks as the slices of those chunks in order, without copying either; only a record whose
// middle arrives in small chunks is copied once, into a buffer of its own. Whoever writes or
// hashes a payload goes through its pieces in turn; the byte iterators are for small payloads
// and checks.
class RecordBytes {
 public:
  RecordBytes() = default;
  RecordBytes(std::vector<std::uint8_t> bytes)  // implicit: a payload is its bytes
      : RecordBytes(SharedBytes(std::move(bytes))) {}
  RecordBytes(std::initializer_list<std::uint8_t> bytes)
      : RecordBytes(std::vector<std::uint8_t>(bytes)) {}
  template <std::input_iterator It>
  RecordBytes(It first, It last) : RecordBytes(std::vector<std::uint8_t>(first, last)) {}
  explicit RecordBytes(SharedBytes bytes) noexcept;
  // The payload made of `pieces` in order (empty ones are dropped).
  explicit RecordBytes(std::vector<SharedBytes> pieces);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The pieces in order, none of them empty; none for an empty payload.
  std::span<const SharedBytes> pieces() const noexcept {
    if (!many_.empty()) return many_;
    return {&one_, one_.empty() ? 0u : 1u};
  }
  // The bytes in one piece: the one piece shared, else a copy of them all.
  SharedBytes joined() const;
  // The bytes for writing, in one piece: in place when no one else shares them, else in a
  // copy.
  std::span<std::uint8_t> writable();
  // The `n` bytes from `offset` on (as many as there are), sharing the pieces.
  RecordBytes slice(std::size_t offset, std::size_t n) const;
  RecordBytes first(std::size_t n) const { return slice(0, n); }
  RecordBytes tail(std::size_t offset) const { return slice(offset, size()); }
  std::vector<std::uint8_t> to_vector() const;

  // The bytes one at a time, across the pieces.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint8_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint8_t*;
    using reference = std::uint8_t;
    const_iterator() = default;
    std::uint8_t operator*() const noexcept { return pieces_[piece_][at_]; }
    const_iterator& operator++() noexcept {
      if (++at_ == pieces_[piece_].size()) ++piece_, at_ = 0;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.piece_ == b.piece_ && a.at_ == b.at_;
    }

   private:
    friend class RecordBytes;
    const_iterator(std::span<const SharedBytes> pieces, std::size_t piece) noexcept
        : pieces_(pieces), piece_(piece) {}
    std::span<const SharedBytes> pieces_;
    std::size_t piece_ = 0, at_ = 0;
  };
  const_iterator begin() const noexcept { return {pieces(), 0}; }
  const_iterator end() const noexcept { return {pieces(), pieces().size()}; }
  std::uint8_t operator[](std::size_t i) const noexcept;

  friend bool operator==(const RecordBytes& a, const RecordBytes& b) noexcept;

 private:
  SharedBytes one_;                // the payload in one piece (empty when in several)
  std::vector<SharedBytes> many_;  // the payload in two or more pieces
  std::size_t size_ = 0;
};

// Feeds the payload to `hasher`, fastest when the hasher stands at a 16 KiB boundary of what
// it hashes (a block's start is one). Bytes in pieces go in as 16 KiB-aligned runs: the bytes
// around each seam between pieces are copied into one run of their own, since the hasher
// takes a run that ends off its grid in ever smaller, slower subtrees.
void hash_payload(blake3::Hasher& hasher, const RecordBytes& bytes) noexcept;

// Writes the payload's pieces to `out` in order.
inline IoResult<void> write_payload(FileWriter& out, const RecordBytes& bytes) {
  const auto pieces = bytes.pieces();
  if (pieces.size() == 1) return out.write_all(pieces.front().span());
  std::vector<std::span<const std::uint8_t>> parts;
  parts.reserve(pieces.size());
  for (const SharedBytes& piece : pieces) parts.push_back(piece.span());
  return out.write_all_vectored(parts);
}

struct FileRecord {
  RecordBytes bytes;  // the payload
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

// Received bytes not yet cut into records, held as shares of the chunks they arrived in. A
// record within one chunk comes out as a slice of it, and a record whose payload goes on into
// later chunks as the slices of those chunks, as long as each chunk in its middle brings at
// least `min_shared_piece` bytes of it: the pieces stay few and each is long enough to be
// written and hashed at full speed. A record with a smaller piece in its middle is gathered
// into a buffer of its own from then on (one copy, while the chunks are still fresh in the
// cache), and that buffer is used again for a later record once nobody holds the earlier one.
// The first error is final: everything held is released, later chunks are discarded and every
// later parse returns the same error.
class RecordParser {
 public:
  // What a record's middle piece must bring to be kept shared: 16 KiB, well above what the
  // hasher takes in at once, so a record over the stream's 64 KiB chunks is never copied.
  static constexpr std::size_t kMinSharedPiece = 16384;

  // `block_limit`: the largest Data payload accepted.
  explicit RecordParser(std::uint32_t block_limit,
                        std::size_t min_shared_piece = kMinSharedPiece) noexcept
      : block_limit_(block_limit), min_shared_piece_(min_shared_piece) {}

  // A chunk the parser keeps a share of.
  void append(SharedBytes chunk);
  // A chunk the caller keeps: the bytes the parser holds on to are copied.
  void append(std::span<const std::uint8_t> chunk);
  bool healthy() const noexcept { return !error_; }
  std::optional<RecordError> error() const noexcept { return error_; }
  // Received bytes not yet cut into records.
  std::size_t buffered() const noexcept;

 private:
  friend ParseOutcome parse_file_record(RecordParser& parser);
  ParseOutcome fail(RecordError e);
  // Copies the next `n` unconsumed bytes to `out` without consuming them.
  void peek(std::uint8_t* out, std::size_t n) const;
  // Drops the next `n` unconsumed bytes.
  void skip(std::size_t n);
  // Adds the next bytes of the record being gathered (at most what it still lacks).
  void collect(const SharedBytes& piece);
  // Copies into the record being gathered, once it is copied; how many bytes it took.
  std::size_t gather(std::span<const std::uint8_t> bytes);
  // A buffer for a record of `length` bytes: the spare one when nobody holds it any more.
  std::shared_ptr<std::uint8_t[]> record_buffer(std::size_t length);

  // A record whose header has been read and whose payload is being gathered: as shared pieces
  // or, once one was too small, copied into `buffer`.
  struct Gathering {
    FileRecord record;  // without its payload yet
    std::vector<SharedBytes> pieces;
    std::shared_ptr<std::uint8_t[]> buffer;
    std::size_t length = 0, filled = 0;
  };

  std::deque<SharedBytes> chunks_;  // unconsumed bytes, oldest first
  std::size_t available_ = 0;
  std::optional<Gathering> gathering_;
  std::shared_ptr<std::uint8_t[]> spare_;  // the last gathering buffer
  std::size_t spare_size_ = 0;
  std::uint32_t block_limit_;
  std::size_t min_shared_piece_;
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
