// The sending side of file-job records: a job's files read block by block through
// FileSystemOps, each hashed on the way, its digest right after its last block.
#include <algorithm>
#include <bit>
#include <limits>

#include "zv/files/records.hpp"

namespace zv::files {

std::expected<BlockReader, FilesError> open_block_reader(std::shared_ptr<FileSystemOps> fs,
                                                         std::vector<GroupFileSource> files,
                                                         BlockJob job, std::uint32_t block_size) {
  std::erase_if(files, [](const GroupFileSource& f) { return f.size == 0; });
  if (block_size < 65536 || block_size > 4194304 || !std::has_single_bit(block_size)) {
    return std::unexpected(FilesError{PlanError::Invalid});
  }
  BlockReader r;
  r.layout_.reserve(files.size());
  std::uint64_t block = 0;
  std::uint64_t offset = 0;
  for (const auto& f : files) {
    r.layout_.push_back({block, offset, f.size});
    const std::uint64_t blocks = f.size / block_size + (f.size % block_size != 0 ? 1 : 0);
    if (block > std::numeric_limits<std::uint64_t>::max() - blocks ||
        offset > std::numeric_limits<std::uint64_t>::max() - f.size) {
      return std::unexpected(FilesError{PlanError::TooLarge});
    }
    block += blocks;
    offset += f.size;
  }
  if (block > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::unexpected(FilesError{PlanError::TooLarge});
  }
  if (job.first_block > block || block != job.block_total) {
    return std::unexpected(FilesError{JobInvalid{}});
  }
  r.fs_ = std::move(fs);
  r.files_ = std::move(files);
  r.total_blocks_ = block;
  r.total_bytes_ = offset;
  r.block_size_ = block_size;
  r.current_block_ = job.first_block;
  r.end_block_ = job.end_block;
  return r;
}

std::expected<std::optional<FileRecord>, FilesError> next_file_record(BlockReader& reader) {
  if (!reader.digest_due_ && reader.current_block_ >= reader.end_block_) {
    return std::optional<FileRecord>{};
  }
  if (reader.pending_digest_) {
    FileRecord digest;
    digest.kind = RecordKind::Digest;
    digest.id = reader.pending_digest_->first;
    digest.bytes = std::vector<std::uint8_t>(reader.pending_digest_->second.begin(),
                                             reader.pending_digest_->second.end());
    reader.pending_digest_.reset();
    reader.digest_due_ = false;
    return digest;
  }
  if (reader.current_block_ >= reader.total_blocks_) return std::optional<FileRecord>{};
  auto block = reader.read_block();
  if (!block) return std::unexpected(std::move(block.error()));
  return std::optional<FileRecord>(std::move(*block));
}

std::expected<FileRecord, FilesError> BlockReader::read_block() {
  const std::uint64_t index = current_block_;
  auto after = std::upper_bound(layout_.begin(), layout_.end(), index,
                                [](std::uint64_t b, const Span& s) { return b < s.first_block; });
  if (after == layout_.begin()) return std::unexpected(FilesError{JobInvalid{}});
  const std::size_t file = static_cast<std::size_t>(after - layout_.begin()) - 1;
  const Span& span = layout_[file];
  const std::uint64_t in_file = index - span.first_block;
  if (in_file > std::numeric_limits<std::uint64_t>::max() / block_size_ ||
      in_file * block_size_ >= span.size) {
    return std::unexpected(FilesError{JobInvalid{}});
  }
  const std::uint64_t offset = in_file * block_size_;
  const std::uint64_t left = span.size - offset;
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, left));
  const bool last = block_size_ >= left;
  const GroupFileSource& source = files_[file];

  auto read_error = [](const IoError& e) -> FilesError {
    if (e.kind == IoKind::UnexpectedEof) return SourceChanged{};
    return e;
  };

  if (open_ && open_->file != file) open_.reset();
  if (!open_) {
    auto opened = fs_->open_read_unchanged(source.path, source.size, source.mtime_unix_ns);
    if (!opened) return std::unexpected(FilesError{std::move(opened.error())});
    if (!*opened) return std::unexpected(FilesError{SourceChanged{}});
    open_.emplace(Open{std::move(**opened), file, blake3::Hasher{}});
    // A job resumed inside this file: the digest still covers the whole file.
    std::vector<std::uint8_t> prefix(
        static_cast<std::size_t>(std::min<std::uint64_t>(offset, block_size_)));
    for (std::uint64_t done = 0; done < offset;) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, offset - done));
      std::span<std::uint8_t> into(prefix.data(), piece);
      if (auto r = open_->reader.read_exact(into); !r) {
        FilesError e = read_error(r.error());
        open_.reset();
        return std::unexpected(std::move(e));
      }
      open_->hasher.update(into);
      done += piece;
    }
  }

  FileRecord record;
  record.kind = RecordKind::Data;
  record.id = index;
  record.last = last;
  // Not zeroed first: a read that does not fill it is an error and the buffer goes unused.
  IoResult<void> read;
  record.bytes = RecordBytes(SharedBytes::filled(length, [&](std::uint8_t* into) {
    read = open_->reader.read_exact({into, length});
  }));
  if (!read) {
    FilesError e = read_error(read.error());
    open_.reset();
    return std::unexpected(std::move(e));
  }
  hash_payload(open_->hasher, record.bytes);

  if (last) {
    auto meta = fs_->metadata(source.path);
    if (!meta) {
      open_.reset();
      return std::unexpected(FilesError{std::move(meta.error())});
    }
    if (meta->size != source.size ||
        (source.mtime_unix_ns != 0 && meta->mtime_ns != source.mtime_unix_ns)) {
      open_.reset();
      return std::unexpected(FilesError{SourceChanged{}});
    }
    pending_digest_.emplace(index, open_->hasher.finalize());
    open_.reset();
  }
  ++current_block_;
  if (last) digest_due_ = true;
  return record;
}

}  // namespace zv::files
