/*
 * Encodes file records to bytes and parses them back from a stream that arrives in chunks of any
 * size. A record is a header with id, length and flags, followed by a payload held as one shared
 * piece or several, so bytes can mostly pass from chunk to record without a copy. Callers append
 * chunks and then call parse_file_record until it returns NeedMore. A payload that runs past the
 * held chunks is gathered, and later chunks feed it directly. After an error the parser drops its
 * data and repeats that error.
 */
#include "zv/files/records.hpp"

#include <algorithm>
#include <array>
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

// ---- the payload ----

RecordBytes::RecordBytes(SharedBytes bytes) noexcept : size_(bytes.size()) {
  if (!bytes.empty()) one_ = std::move(bytes);
}

// Empty pieces are dropped and a single one goes to one_, so a non-empty many_ means at least two
// pieces with bytes in them. The other methods rely on this when they test many_.
RecordBytes::RecordBytes(std::vector<SharedBytes> pieces) {
  std::erase_if(pieces, [](const SharedBytes& p) { return p.empty(); });
  for (const SharedBytes& p : pieces) size_ += p.size();
  if (pieces.size() == 1)
    one_ = std::move(pieces.front());
  else if (pieces.size() > 1)
    many_ = std::move(pieces);
}

SharedBytes RecordBytes::joined() const {
  if (many_.empty()) return one_;
  return SharedBytes::filled(size_, [&](std::uint8_t* to) {
    for (const SharedBytes& p : many_) to = std::copy(p.data(), p.data() + p.size(), to);
  });
}

// Several pieces are first joined into one block, since a single span cannot cover separate
// memory.
std::span<std::uint8_t> RecordBytes::writable() {
  if (!many_.empty()) {
    one_ = joined();
    many_.clear();
  }
  return one_.make_writable();
}

// Out-of-range requests are cut to what exists, so an offset past the end gives an empty result.
// For pieces of 4 and 6 bytes, slice(5, 3) skips the first piece, leaving offset 1, and takes 3
// bytes from the second.
RecordBytes RecordBytes::slice(std::size_t offset, std::size_t n) const {
  offset = std::min(offset, size_);
  n = std::min(n, size_ - offset);
  if (many_.empty()) return RecordBytes(one_.slice(offset, n));
  std::vector<SharedBytes> out;
  for (const SharedBytes& p : many_) {
    if (n == 0) break;
    if (offset >= p.size()) {
      offset -= p.size();
      continue;
    }
    const std::size_t k = std::min(n, p.size() - offset);
    out.push_back(p.slice(offset, k));
    offset = 0;
    n -= k;
  }
  return RecordBytes(std::move(out));
}

std::vector<std::uint8_t> RecordBytes::to_vector() const {
  std::vector<std::uint8_t> out;
  out.reserve(size_);
  for (const SharedBytes& p : pieces()) out.insert(out.end(), p.data(), p.data() + p.size());
  return out;
}

std::uint8_t RecordBytes::operator[](std::size_t i) const noexcept {
  for (const SharedBytes& p : pieces()) {
    if (i < p.size()) return p[i];
    i -= p.size();
  }
  // An index past the end gives 0.
  return 0;
}

// Compares content, not how it is split. Each step covers the shorter rest of the two current
// pieces: 4 + 6 bytes against a single 10 compares 4, then 6.
bool operator==(const RecordBytes& a, const RecordBytes& b) noexcept {
  if (a.size() != b.size()) return false;
  auto pa = a.pieces(), pb = b.pieces();
  std::size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (ia < pa.size() && ib < pb.size()) {
    const std::size_t k = std::min(pa[ia].size() - oa, pb[ib].size() - ob);
    if (std::memcmp(pa[ia].data() + oa, pb[ib].data() + ob, k) != 0) return false;
    if ((oa += k) == pa[ia].size()) ++ia, oa = 0;
    if ((ob += k) == pb[ib].size()) ++ib, ob = 0;
  }
  return true;
}

// Hashes the pieces as one stream, in runs that are multiples of 16384 bytes up to the final rest,
// because BLAKE3 is faster on long inputs; the digest does not depend on the split. For two pieces
// of 20000 bytes it hashes 16384, keeps 3616, fills up with 12768, hashes 16384, and ends with the
// last 7232.
void hash_payload(blake3::Hasher& hasher, const RecordBytes& bytes) noexcept {
  const auto pieces = bytes.pieces();
  if (pieces.size() == 1) {
    hasher.update(pieces.front().span());
    return;
  }
  constexpr std::size_t kRun = 16384;
  std::array<std::uint8_t, kRun> seam;
  std::size_t held = 0;  // bytes in `seam`
  for (const SharedBytes& piece : pieces) {
    std::span<const std::uint8_t> s = piece.span();
    if (held > 0) {
      const std::size_t k = std::min(kRun - held, s.size());
      std::memcpy(seam.data() + held, s.data(), k);
      held += k;
      s = s.subspan(k);
      // The piece was used up without filling the run, so the next piece goes on filling it.
      if (held < kRun) continue;
      hasher.update(seam);
      held = 0;
    }
    const std::size_t body = s.size() - s.size() % kRun;
    if (body > 0) hasher.update(s.first(body));
    s = s.subspan(body);
    // The seam is empty at this point and the rest is shorter than one run, so it fits and
    // overwrites nothing.
    std::memcpy(seam.data(), s.data(), s.size());
    held = s.size();
  }
  if (held > 0) hasher.update(std::span(seam).first(held));
}

bool encode_file_record(const FileRecord& record, std::vector<std::uint8_t>& out) {
  // The length field has 32 bits. A longer payload is refused before `out` is touched.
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
  // Taken after the resize, which may move the vector's storage. The record is added behind
  // whatever `out` already held.
  std::uint8_t* p = out.data() + at;
  detail::put_le<std::uint64_t>(p, record.id);
  detail::put_le<std::uint32_t>(p + 8, static_cast<std::uint32_t>(record.bytes.size()));
  detail::put_le<std::uint32_t>(p + 12, flags);
  p += kRecordHeaderBytes;
  for (const SharedBytes& piece : record.bytes.pieces())
    p = std::copy(piece.data(), piece.data() + piece.size(), p);
  return true;
}

// ---- the parser ----

std::size_t RecordParser::buffered() const noexcept {
  // The header of a record being gathered has already left available_, so it is added back along
  // with the payload bytes collected so far.
  return available_ + (gathering_ ? kRecordHeaderBytes + gathering_->filled : 0);
}

std::size_t RecordParser::gather(std::span<const std::uint8_t> bytes) {
  Gathering& g = *gathering_;
  // Takes no more than the record still lacks; the caller keeps the rest, which belongs to the
  // next record. The buffer must exist already.
  const std::size_t n = std::min(bytes.size(), g.length - g.filled);
  std::memcpy(g.buffer.get() + g.filled, bytes.data(), n);
  g.filled += n;
  return n;
}

void RecordParser::collect(const SharedBytes& chunk) {
  Gathering& g = *gathering_;
  const std::size_t n = std::min(chunk.size(), g.length - g.filled);
  if (n == 0) return;
  if (g.buffer) {
    gather(chunk.span().first(n));
    return;
  }
  // The first piece and the one that completes the record may be small, as there are at most two
  // of those. Only small pieces in between can pile up.
  const bool middle = !g.pieces.empty() && g.filled + n < g.length;
  if (middle && n < min_shared_piece_) {
    // Pieces this small would be many and slow to write and hash: from here on the record
    // is copied, starting with the pieces kept so far.
    g.buffer = record_buffer(g.length);
    std::uint8_t* to = g.buffer.get();
    // `filled` stays as it is, because these bytes were counted when their pieces were added.
    for (const SharedBytes& p : g.pieces) to = std::copy(p.data(), p.data() + p.size(), to);
    g.pieces.clear();
    gather(chunk.span().first(n));
    return;
  }
  g.pieces.push_back(chunk.slice(0, n));
  g.filled += n;
}

void RecordParser::append(SharedBytes chunk) {
  if (error_) return;
  // While a record still lacks bytes, chunks_ is empty, so feeding it from the new chunk first
  // keeps the stream in order. What is left over waits in chunks_.
  if (gathering_) {
    const std::size_t before = gathering_->filled;
    collect(chunk);
    const std::size_t taken = gathering_->filled - before;
    chunk = chunk.slice(taken, chunk.size() - taken);
  }
  if (chunk.empty()) return;
  available_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

void RecordParser::append(std::span<const std::uint8_t> chunk) {
  if (error_) return;
  // When a record is already being copied, the bytes go straight into its buffer, which saves the
  // copy into a shared block made below.
  if (gathering_ && gathering_->buffer) chunk = chunk.subspan(gather(chunk));
  if (chunk.empty()) return;
  append(SharedBytes::filled(
      chunk.size(), [&](std::uint8_t* to) { std::memcpy(to, chunk.data(), chunk.size()); }));
}

ParseOutcome RecordParser::fail(RecordError e) {
  error_ = e;
  // Swapping with an empty deque gives the memory back as well, which clear() need not do.
  std::deque<SharedBytes>().swap(chunks_);
  available_ = 0;
  gathering_.reset();
  spare_.reset();
  spare_size_ = 0;
  return e;
}

// Copies without consuming, across chunk borders if needed. The caller must have checked that n
// bytes are available, as the loop does not test for the end; the same holds for skip.
void RecordParser::peek(std::uint8_t* out, std::size_t n) const {
  for (auto it = chunks_.begin(); n > 0; ++it) {
    const std::size_t k = std::min(n, it->size());
    std::memcpy(out, it->data(), k);
    out += k;
    n -= k;
  }
}

void RecordParser::skip(std::size_t n) {
  available_ -= n;
  while (n > 0) {
    SharedBytes& front = chunks_.front();
    const std::size_t k = std::min(n, front.size());
    n -= k;
    if (k == front.size())
      chunks_.pop_front();
    else
      front = front.slice(k, front.size() - k);
  }
}

// Returns a buffer of at least `length` bytes, reusing the last one when no record holds it any
// more. If one still does, a new buffer is made and the old one lives on with that record.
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

ParseOutcome parse_file_record(RecordParser& parser) {
  auto& g = parser.gathering_;
  // The gathered record, its payload in the pieces or in the buffer it was copied into.
  const auto gathered = [&g] {
    FileRecord record = std::move(g->record);
    if (g->buffer) {
      std::uint8_t* first = g->buffer.get();
      // The shared pointer to the first byte keeps the whole array alive and takes over the
      // gathering's reference. Once the record is let go, only spare_ is left and record_buffer
      // can use the array again.
      record.bytes = RecordBytes(SharedBytes::adopt(
          std::shared_ptr<std::uint8_t>(std::move(g->buffer), first), g->length));
    } else {
      record.bytes = RecordBytes(std::move(g->pieces));
    }
    g.reset();
    return record;
  };
  if (parser.error_) return *parser.error_;
  if (g) {
    if (g->filled < g->length) return NeedMore{};
    return gathered();
  }
  // Nothing is consumed until the whole header is there, so a later call can start over from the
  // same byte.
  if (parser.available_ < kRecordHeaderBytes) return NeedMore{};
  std::uint8_t h[kRecordHeaderBytes];
  parser.peek(h, sizeof h);
  const std::uint64_t id = detail::get_le<std::uint64_t>(h);
  const std::uint32_t length = detail::get_le<std::uint32_t>(h + 8);
  const std::uint32_t flags = detail::get_le<std::uint32_t>(h + 12);

  RecordKind kind = RecordKind::Data;
  // Flags and length are checked before the payload is touched, so a length over the limit leads
  // to no allocation. The order of the checks decides which error is reported when several apply.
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
  parser.skip(kRecordHeaderBytes);
  auto& chunks = parser.chunks_;
  // With no chunk left, only an empty payload is complete at this point. A payload of exactly the
  // front chunk's size still takes the direct way.
  if (chunks.empty() ? length == 0 : chunks.front().size() >= length) {
    // The payload lies within one chunk: a slice of it.
    if (length > 0) {
      record.bytes = RecordBytes(chunks.front().slice(0, length));
      parser.skip(length);
    }
    return record;
  }
  // The payload goes on beyond this chunk: collected from the chunks held, then from each
  // chunk as it is appended.
  g = RecordParser::Gathering{std::move(record), {}, {}, length, 0};
  while (!chunks.empty() && g->filled < g->length) {
    SharedBytes front = std::move(chunks.front());
    chunks.pop_front();
    const std::size_t before = g->filled;
    parser.collect(front);
    const std::size_t taken = g->filled - before;
    // Bytes move from the available count to the gathering's `filled`, so buffered() gives the
    // same total before and after.
    parser.available_ -= taken;
    if (taken < front.size()) chunks.push_front(front.slice(taken, front.size() - taken));
  }
  if (g->filled < g->length) return NeedMore{};
  return gathered();
}

}  // namespace zv::files
