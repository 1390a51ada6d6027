#include "zv/files/records.hpp"

#include <cstring>
#include <limits>

#include "le_bytes.hpp"

namespace zv::files {
namespace {

// Consumed bytes at the front are dropped once more than this many have piled up.
constexpr std::size_t kCompactAfter = 1048575;

}  // namespace

std::string_view record_error_name(RecordError e) noexcept {
  switch (e) {
    case RecordError::UnknownFlags:
      return "unknown flags";
    case RecordError::DigestAndManifest:
      return "digest and manifest flags together";
    case RecordError::ReservedBit:
      return "reserved flag bit set";
    case RecordError::LastNotOnData:
      return "last-block flag on a digest or manifest record";
    case RecordError::DigestLength:
      return "digest record not 32 bytes";
    case RecordError::ManifestTooLong:
      return "manifest record over 262144 bytes";
    case RecordError::BlockTooLong:
      return "data record over the block limit";
  }
  return "unknown record error";
}

bool encode_file_record(const FileRecord& record, std::vector<std::uint8_t>& out) {
  if (record.bytes.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  std::uint32_t flags = 0;
  switch (record.kind) {
    case RecordKind::Data:
      flags = record.last ? kFlagLastBlock : 0;
      break;
    case RecordKind::Digest:
      flags = kFlagDigest;
      break;
    case RecordKind::Manifest:
      flags = kFlagManifest;
      break;
  }
  const std::size_t at = out.size();
  out.resize(at + kRecordHeaderBytes + record.bytes.size());
  std::uint8_t* p = out.data() + at;
  detail::put_le<std::uint64_t>(p, record.id);
  detail::put_le<std::uint32_t>(p + 8, static_cast<std::uint32_t>(record.bytes.size()));
  detail::put_le<std::uint32_t>(p + 12, flags);
  if (!record.bytes.empty())
    std::memcpy(p + kRecordHeaderBytes, record.bytes.data(), record.bytes.size());
  return true;
}

void RecordParser::append(std::span<const std::uint8_t> chunk) {
  if (error_) return;
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

ParseOutcome RecordParser::fail(RecordError e) {
  error_ = e;
  std::vector<std::uint8_t>().swap(buffer_);
  position_ = 0;
  return e;
}

ParseOutcome parse_file_record(RecordParser& parser) {
  if (parser.error_) return *parser.error_;
  const std::size_t available = parser.buffer_.size() - parser.position_;
  if (available < kRecordHeaderBytes) return NeedMore{};
  const std::uint8_t* h = parser.buffer_.data() + parser.position_;
  const std::uint64_t id = detail::get_le<std::uint64_t>(h);
  const std::uint32_t length = detail::get_le<std::uint32_t>(h + 8);
  const std::uint32_t flags = detail::get_le<std::uint32_t>(h + 12);

  RecordKind kind = RecordKind::Data;
  if (flags > 15) return parser.fail(RecordError::UnknownFlags);
  if (flags & kFlagDigest) {
    if (flags & kFlagManifest) return parser.fail(RecordError::DigestAndManifest);
    if (flags & 1) return parser.fail(RecordError::ReservedBit);
    if (flags & kFlagLastBlock) return parser.fail(RecordError::LastNotOnData);
    if (length != blake3::digest_size) return parser.fail(RecordError::DigestLength);
    kind = RecordKind::Digest;
  } else {
    if (flags & 1) return parser.fail(RecordError::ReservedBit);
    if (!(flags & kFlagManifest)) {
      if (length > parser.block_limit_) return parser.fail(RecordError::BlockTooLong);
      kind = RecordKind::Data;
    } else {
      if (flags & kFlagLastBlock) return parser.fail(RecordError::LastNotOnData);
      if (length > kMaxManifestRecordBytes) return parser.fail(RecordError::ManifestTooLong);
      kind = RecordKind::Manifest;
    }
  }
  if (available - kRecordHeaderBytes < length) return NeedMore{};

  FileRecord record;
  record.kind = kind;
  record.id = id;
  record.last = kind == RecordKind::Data && (flags & kFlagLastBlock) != 0;
  record.bytes.assign(h + kRecordHeaderBytes, h + kRecordHeaderBytes + length);
  parser.position_ += kRecordHeaderBytes + length;

  if (parser.position_ == parser.buffer_.size()) {
    parser.buffer_.clear();
    parser.position_ = 0;
  } else if (parser.position_ > kCompactAfter) {
    parser.buffer_.erase(parser.buffer_.begin(),
                         parser.buffer_.begin() + static_cast<std::ptrdiff_t>(parser.position_));
    parser.position_ = 0;
  }
  return record;
}

}  // namespace zv::files
