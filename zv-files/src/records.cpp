#include "zv/files/records.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "le_bytes.hpp"

namespace zv::files {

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

// ---- the parser ----

std::size_t RecordParser::buffered() const noexcept {
  return available_ + (gathering_ ? kRecordHeaderBytes + gathering_->filled : 0);
}

std::size_t RecordParser::gather(std::span<const std::uint8_t> bytes) {
  Gathering& g = *gathering_;
  const std::size_t n = std::min(bytes.size(), g.length - g.filled);
  std::memcpy(g.buffer.get() + g.filled, bytes.data(), n);
  g.filled += n;
  return n;
}

void RecordParser::append(SharedBytes chunk) {
  if (error_) return;
  if (gathering_) {
    const std::size_t taken = gather(chunk.span());
    chunk = chunk.slice(taken, chunk.size() - taken);
  }
  if (chunk.empty()) return;
  available_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

void RecordParser::append(std::span<const std::uint8_t> chunk) {
  if (error_) return;
  if (gathering_) chunk = chunk.subspan(gather(chunk));
  if (chunk.empty()) return;
  append(SharedBytes::filled(
      chunk.size(), [&](std::uint8_t* to) { std::memcpy(to, chunk.data(), chunk.size()); }));
}

ParseOutcome RecordParser::fail(RecordError e) {
  error_ = e;
  std::deque<SharedBytes>().swap(chunks_);
  available_ = 0;
  gathering_.reset();
  spare_.reset();
  spare_size_ = 0;
  return e;
}

void RecordParser::peek(std::uint8_t* out, std::size_t n) const {
  for (auto it = chunks_.begin(); n > 0; ++it) {
    const std::size_t k = std::min(n, it->size());
    std::memcpy(out, it->data(), k);
    out += k;
    n -= k;
  }
}

void RecordParser::take(std::size_t n, std::uint8_t* out) {
  available_ -= n;
  while (n > 0) {
    SharedBytes& front = chunks_.front();
    const std::size_t k = std::min(n, front.size());
    if (out) out = static_cast<std::uint8_t*>(std::memcpy(out, front.data(), k)) + k;
    n -= k;
    if (k == front.size())
      chunks_.pop_front();
    else
      front = front.slice(k, front.size() - k);
  }
}

std::shared_ptr<std::uint8_t[]> RecordParser::record_buffer(std::size_t length) {
  // Held only by the parser: the record cut from it last has been let go. The fence orders
  // this reuse after whatever the last holder did with the bytes before letting go.
  if (spare_ && spare_.use_count() == 1 && spare_size_ >= length) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return spare_;
  }
  spare_ = std::make_shared_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(length, 1));
  spare_size_ = length;
  return spare_;
}

namespace {

SharedBytes share(const std::shared_ptr<std::uint8_t[]>& buffer, std::size_t length) {
  return SharedBytes::adopt(std::shared_ptr<std::uint8_t>(buffer, buffer.get()), length);
}

}  // namespace

ParseOutcome parse_file_record(RecordParser& parser) {
  if (parser.error_) return *parser.error_;
  if (auto& g = parser.gathering_) {
    if (g->filled < g->length) return NeedMore{};
    FileRecord record = std::move(g->record);
    record.bytes = RecordBytes(share(g->buffer, g->length));
    g.reset();
    return record;
  }
  if (parser.available_ < kRecordHeaderBytes) return NeedMore{};
  std::uint8_t h[kRecordHeaderBytes];
  parser.peek(h, sizeof h);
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

  FileRecord record;
  record.kind = kind;
  record.id = id;
  record.last = kind == RecordKind::Data && (flags & kFlagLastBlock) != 0;
  parser.take(kRecordHeaderBytes, nullptr);
  auto& chunks = parser.chunks_;
  if (chunks.empty() ? length == 0 : chunks.front().size() >= length) {
    // The payload lies within one chunk: a slice of it.
    if (length > 0) {
      record.bytes = RecordBytes(chunks.front().slice(0, length));
      parser.take(length, nullptr);
    }
    return record;
  }
  // The payload goes on beyond this chunk: gathered into a buffer of its own, from what is
  // here and then from each chunk as it is appended.
  auto buffer = parser.record_buffer(length);
  const std::size_t here = std::min<std::size_t>(length, parser.available_);
  parser.take(here, buffer.get());
  if (here == length) {
    record.bytes = RecordBytes(share(buffer, length));
    return record;
  }
  parser.gathering_ = RecordParser::Gathering{std::move(record), std::move(buffer), length, here};
  return NeedMore{};
}

}  // namespace zv::files
