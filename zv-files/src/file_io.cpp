/*
 * Reads and writes open files through their descriptors and holds the helpers that turn platform
 * entry data into the form the file code uses. Single reads and writes may move fewer bytes than
 * asked, and the exact, to-end and write-all methods loop over them until the work is done or
 * fails. Platform error codes pass through fail(), which turns them into IoError. The descriptor's
 * position is shared by all calls on one reader or writer, so their order decides which bytes they
 * touch.
 */
#include <algorithm>
#include <vector>

#include "fs_common.hpp"
#include "zv/platform/open_unchanged.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/text/utf8.hpp"

namespace zv::files {

using detail::fail;

// May fill just part of the buffer. Zero bytes for a buffer that is not empty means the end of the
// file.
IoResult<std::size_t> FileReader::read(std::span<std::uint8_t> into) {
  auto n = platform::read_some(fd_.get(), into);
  if (!n) return fail<std::size_t>(n.error());
  return *n;
}

IoResult<std::size_t> FileReader::read_vectored(std::span<const std::span<std::uint8_t>> into) {
  auto n = platform::read_vectored(fd_.get(), into);
  if (!n) return fail<std::size_t>(n.error());
  return *n;
}

// Appends to what the vector already holds and returns the number of new bytes. After an error,
// the bytes read up to then stay in the vector.
IoResult<std::size_t> FileReader::read_to_end(std::vector<std::uint8_t>& into) {
  std::size_t total = 0;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    auto n = platform::read_some(fd_.get(), buf);
    if (!n) return fail<std::size_t>(n.error());
    if (*n == 0) return total;
    into.insert(into.end(), buf, buf + *n);
    total += *n;
  }
}

// Reads from the current position, not from the start. The text is checked as a whole, since a
// character may span two reads.
IoResult<std::string> FileReader::read_to_text() {
  std::vector<std::uint8_t> bytes;
  if (auto r = read_to_end(bytes); !r) return std::unexpected(r.error());
  std::string s(bytes.begin(), bytes.end());
  if (!text::is_valid_utf8(s))
    return fail<std::string>(io_error(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return s;
}

// Fails if the file ends early. The front of the buffer has then been overwritten and the file
// position has moved on.
IoResult<void> FileReader::read_exact(std::span<std::uint8_t> into) {
  while (!into.empty()) {
    auto n = platform::read_some(fd_.get(), into);
    if (!n) return fail<void>(n.error());
    if (*n == 0) return fail<void>(io_error(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    into = into.subspan(*n);
  }
  return {};
}

IoResult<std::size_t> FileWriter::write(std::span<const std::uint8_t> bytes) {
  auto n = platform::write_some(fd_.get(), bytes);
  if (!n) return fail<std::size_t>(n.error());
  return *n;
}

IoResult<std::size_t> FileWriter::write_vectored(
    std::span<const std::span<const std::uint8_t>> bytes) {
  auto n = platform::write_vectored(fd_.get(), bytes);
  if (!n) return fail<std::size_t>(n.error());
  return *n;
}

IoResult<void> FileWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = platform::write_some(fd_.get(), bytes);
    if (!n) return fail<void>(n.error());
    // Without this, a write that takes nothing would leave the span unchanged and the loop would
    // spin forever.
    if (*n == 0) return fail<void>(io_error(IoKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoResult<void> FileWriter::write_all_vectored(
    std::span<const std::span<const std::uint8_t>> parts) {
  constexpr std::size_t kMaxParts = 1024;  // what one call may take (IOV_MAX)
  // Copies the spans, not their bytes: the loop shortens them as data goes out, and the caller's
  // list stays as it was.
  std::vector<std::span<const std::uint8_t>> left(parts.begin(), parts.end());
  std::size_t first = 0;
  while (first < left.size()) {
    // Leading empty parts are passed over, so each batch holds at least one byte and a result of
    // zero can be treated as a failure.
    if (left[first].empty()) {
      ++first;
      continue;
    }
    const auto batch = std::span(left).subspan(first, std::min(kMaxParts, left.size() - first));
    auto n = platform::write_vectored(fd_.get(), batch);
    if (!n) return fail<void>(n.error());
    if (*n == 0) return fail<void>(io_error(IoKind::WriteZero, "failed to write whole buffer"));
    // Moves past the bytes that were taken. With parts of 3 and 5 bytes and 4 written, the first
    // is used up and the second keeps its last 4 bytes for the next call.
    for (std::size_t k = *n; k > 0;) {
      auto& part = left[first];
      const std::size_t t = std::min(k, part.size());
      part = part.subspan(t);
      k -= t;
      if (part.empty()) ++first;
    }
  }
  return {};
}

IoResult<void> FileWriter::sync() {
  if (auto r = platform::sync_file(fd_.get()); !r) return fail<void>(r.error());
  return {};
}

// Gives the name that DeadlineFs puts into its error texts. A value outside the enum falls out of
// the switch and gives "?".
std::string_view fs_op_name(FsOp op) noexcept {
  switch (op) {
    case FsOp::resolve_link:
      return "resolve_link";
    case FsOp::metadata:
      return "metadata";
    case FsOp::list_folder:
      return "list_folder";
    case FsOp::open_read:
      return "open_read";
    case FsOp::open_read_unchanged:
      return "open_read_unchanged";
    case FsOp::create_folder:
      return "create_folder";
    case FsOp::create_new_file:
      return "create_new_file";
    case FsOp::open_resume:
      return "open_resume";
    case FsOp::rename:
      return "rename";
    case FsOp::set_mtime:
      return "set_mtime";
    case FsOp::apply_attr4:
      return "apply_attr4";
    case FsOp::set_hidden:
      return "set_hidden";
    case FsOp::mark_downloaded:
      return "mark_downloaded";
    case FsOp::remove_file:
      return "remove_file";
    case FsOp::remove_tree:
      return "remove_tree";
    case FsOp::free_space:
      return "free_space";
    case FsOp::sync_folder:
      return "sync_folder";
  }
  return "?";
}

namespace detail {

std::uint64_t mtime_ns_of(const platform::EntryInfo& info) noexcept {
  return platform::mtime_ns_since_1970(info.mtime_sec, info.mtime_nsec);
}

FileMeta meta_of(const platform::EntryInfo& info, std::string_view name) {
  FileMeta m;
  switch (info.kind) {
    case platform::EntryKind::folder:
      m.kind = EntryKind::Folder;
      break;
    case platform::EntryKind::link:
      m.kind = EntryKind::Link;
      break;
    // Whatever is neither a folder nor a link counts as a file, special entries included.
    default:
      m.kind = EntryKind::File;
      break;
  }
  // Folders and links report 0, whatever size the platform gives for them.
  m.size = m.kind == EntryKind::File ? info.size : 0;
  m.mtime_ns = mtime_ns_of(info);
  m.readonly = !info.owner_writable;
  // Hidden goes by the name alone: ".cache" is hidden, "cache" and an empty name are not.
  m.hidden = !name.empty() && name.front() == '.';
  return m;
}

// Asks for the exact file kind, so a special entry that meta_of() reports as a file does not count
// as one here.
bool unchanged(const platform::EntryInfo& info, std::uint64_t size, std::uint64_t mtime_ns) {
  // A time of 0 is not compared.
  return platform::file_is_unchanged(
      info.kind == platform::EntryKind::file, info.size, mtime_ns_of(info),
      platform::FileExpectation{size, mtime_ns == 0 ? std::nullopt : std::optional(mtime_ns)});
}

// 1,500,000,007 ns becomes 1 second and 500,000,007 ns. Even the largest 64-bit input gives
// seconds that fit the signed type.
SplitTime split_ns(std::uint64_t ns) noexcept {
  return {static_cast<std::int64_t>(ns / 1'000'000'000ULL),
          static_cast<std::int64_t>(ns % 1'000'000'000ULL)};
}

IoResult<void> write_mark(int fd) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kZoneMark.data());
  if (auto r = platform::set_attribute(fd, std::string(kZoneAttribute), {bytes, kZoneMark.size()});
      !r)
    return fail<void>(r.error());
  return {};
}

}  // namespace detail
}  // namespace zv::files
