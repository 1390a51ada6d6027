// The host's own files: ordinary calls by full path, links followed where an ordinary call
// follows them, opens that wait as ordinary opens do.
#include "fs_common.hpp"

namespace zv::files {
namespace {

using detail::fail;
namespace pf = zv::platform;
constexpr int kCwd = pf::kCurrentFolder;

bool exists_no_follow(const Path& p) {
  return pf::entry_info_at(kCwd, p.string()).has_value();
}

// Opens an existing file the ordinary way and refuses anything but a plain file on the
// descriptor.
IoResult<pf::UniqueFd> open_plain(const Path& path, pf::OpenMode mode) {
  auto fd = pf::open_at(kCwd, path.string(), mode, {.follow_links = true, .nonblocking = false});
  if (!fd) return fail<pf::UniqueFd>(fd.error());
  auto info = pf::entry_info(fd->get());
  if (!info) return fail<pf::UniqueFd>(info.error());
  if (info->kind == pf::EntryKind::folder)
    return fail<pf::UniqueFd>(std::make_error_code(std::errc::is_a_directory));
  if (info->kind != pf::EntryKind::file)
    return fail<pf::UniqueFd>(io_error(IoKind::InvalidInput, kReasonNotPlain));
  return std::move(*fd);
}

IoResult<void> copy_then_remove(const Path& from, const Path& to) {
  auto src = open_plain(from, pf::OpenMode::read);
  if (!src) return std::unexpected(src.error());
  auto dst = pf::open_at(kCwd, to.string(), pf::OpenMode::create_new);
  if (!dst) return fail<void>(dst.error());
  FileReader reader(std::move(*src));
  FileWriter writer(std::move(*dst));
  std::vector<std::uint8_t> buf(64 * 1024);
  IoResult<void> copied;
  for (;;) {
    auto n = reader.read(buf);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    if (copied = writer.write_all({buf.data(), *n}); !copied) break;
  }
  if (copied) copied = writer.sync();
  if (copied) {
    if (auto gone = pf::remove_at(kCwd, from.string(), false); !gone)
      copied = fail<void>(gone.error());
  }
  if (!copied) (void)pf::remove_at(kCwd, to.string(), false);
  return copied;
}

class PlainFs final : public FileSystemOps {
 public:
  IoResult<Path> resolve_link(const Path& path) override {
    auto info = pf::entry_info_at(kCwd, path.string());
    if (!info) return fail<Path>(info.error());
    if (info->kind != pf::EntryKind::link) return path;
    auto target = pf::read_link_at(kCwd, path.string());
    if (!target) return fail<Path>(target.error());
    Path t(*target);
    return t.is_absolute() ? t : path.parent_path() / t;
  }

  IoResult<FileMeta> metadata(const Path& path) override {
    auto info = pf::entry_info_at(kCwd, path.string());
    if (!info) return fail<FileMeta>(info.error());
    return detail::meta_of(*info, path.filename().string());
  }

  IoResult<std::vector<std::string>> list_folder(const Path& path) override {
    auto fd = pf::open_at(kCwd, path.string(), pf::OpenMode::folder, {.follow_links = true});
    if (!fd) return fail<std::vector<std::string>>(fd.error());
    auto names = pf::folder_names(fd->get());
    if (!names) return fail<std::vector<std::string>>(names.error());
    return std::move(*names);
  }

  IoResult<FileReader> open_read(const Path& path) override {
    auto fd = open_plain(path, pf::OpenMode::read);
    if (!fd) return std::unexpected(fd.error());
    return FileReader(std::move(*fd));
  }

  IoResult<std::optional<FileReader>> open_read_unchanged(const Path& path, std::uint64_t size,
                                                          std::uint64_t mtime_ns) override {
    auto info = pf::entry_info_at(kCwd, path.string(), true);
    if (!info) return fail<std::optional<FileReader>>(info.error());
    if (!detail::unchanged(*info, size, mtime_ns)) return std::optional<FileReader>();
    auto fd = open_plain(path, pf::OpenMode::read);
    if (!fd) return std::unexpected(fd.error());
    // Judged again on the open file: a file swapped after the first look is not read.
    auto now = pf::entry_info(fd->get());
    if (!now) return fail<std::optional<FileReader>>(now.error());
    if (!detail::unchanged(*now, size, mtime_ns)) return std::optional<FileReader>();
    return std::optional<FileReader>(FileReader(std::move(*fd)));
  }

  IoResult<void> create_folder(const Path& path) override {
    if (auto r = pf::make_folder_at(kCwd, path.string()); !r) return fail<void>(r.error());
    return {};
  }

  IoResult<FileWriter> create_new_file(const Path& path) override {
    auto fd = pf::open_at(kCwd, path.string(), pf::OpenMode::create_new, {.nonblocking = false});
    if (!fd) {
      if (fd.error() == std::errc::permission_denied && exists_no_follow(path))
        return fail<FileWriter>(std::make_error_code(std::errc::file_exists));
      return fail<FileWriter>(fd.error());
    }
    return FileWriter(std::move(*fd));
  }

  IoResult<FileWriter> open_resume(const Path& path, std::uint64_t offset) override {
    auto fd = open_plain(path, pf::OpenMode::write);
    if (!fd) return std::unexpected(fd.error());
    return resume_at(std::move(*fd), offset);
  }

  IoResult<void> rename(const Path& from, const Path& to) override {
    auto r = pf::rename_no_replace_at(kCwd, from.string(), kCwd, to.string());
    if (r) return {};
    if (r.error() == std::errc::permission_denied && exists_no_follow(from) && exists_no_follow(to))
      return fail<void>(std::make_error_code(std::errc::file_exists));
    // A file system that cannot rename without replacing: copy and remove the source.
    if (r.error() == std::errc::invalid_argument ||
        r.error() == std::errc::function_not_supported) {
      auto info = pf::entry_info_at(kCwd, from.string());
      if (info && info->kind == pf::EntryKind::file) return copy_then_remove(from, to);
    }
    return fail<void>(r.error());
  }

  IoResult<void> set_mtime(const Path& path, std::uint64_t mtime_ns) override {
    const auto t = detail::split_ns(mtime_ns);
    if (auto r = pf::set_mtime_at(kCwd, path.string(), t.sec, t.nsec); !r)
      return fail<void>(r.error());
    return {};
  }

  IoResult<void> apply_attr4(const Path&) override { return {}; }

  // A name that begins with '.' is hidden here; nothing else marks an entry hidden, so the
  // entry is left as it is.
  IoResult<void> set_hidden(const Path& path) override {
    if (auto info = pf::entry_info_at(kCwd, path.string(), true); !info)
      return fail<void>(info.error());
    return {};
  }

  IoResult<void> mark_downloaded(const Path& path, bool skip) override {
    if (skip) return {};
    auto fd = open_plain(path, pf::OpenMode::read);
    if (!fd) return std::unexpected(fd.error());
    return detail::write_mark(fd->get());
  }

  IoResult<void> remove_file(const Path& path) override {
    if (auto r = pf::remove_at(kCwd, path.string(), false); !r) return fail<void>(r.error());
    return {};
  }

  IoResult<void> remove_tree(const Path& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail<void>(ec);
    return {};
  }

  IoResult<void> sync_folder(const Path& path) override {
    auto fd = pf::open_at(kCwd, path.string(), pf::OpenMode::folder, {.follow_links = true});
    if (!fd) return fail<void>(fd.error());
    if (auto r = pf::sync_file(fd->get()); !r) return fail<void>(r.error());
    return {};
  }

  IoResult<std::optional<std::uint64_t>> free_space(const Path& path) override {
    auto fd = pf::open_at(kCwd, path.string(), pf::OpenMode::entry, {.follow_links = true});
    if (!fd) return fail<std::optional<std::uint64_t>>(fd.error());
    auto n = pf::free_bytes(fd->get());
    if (!n) return fail<std::optional<std::uint64_t>>(n.error());
    return std::optional<std::uint64_t>(*n);
  }

 public:
  static IoResult<FileWriter> resume_at(pf::UniqueFd fd, std::uint64_t offset) {
    auto info = pf::entry_info(fd.get());
    if (!info) return fail<FileWriter>(info.error());
    if (info->size < offset)
      return fail<FileWriter>(
          io_error(IoKind::InvalidData, "resume offset beyond the end of the file"));
    if (auto r = pf::truncate_file(fd.get(), offset); !r) return fail<FileWriter>(r.error());
    if (auto r = pf::seek_to(fd.get(), offset); !r) return fail<FileWriter>(r.error());
    return FileWriter(std::move(fd));
  }
};

}  // namespace

namespace detail {
IoResult<FileWriter> resume_writer(platform::UniqueFd fd, std::uint64_t offset) {
  return PlainFs::resume_at(std::move(fd), offset);
}
}  // namespace detail

std::shared_ptr<FileSystemOps> make_plain_fs() {
  return std::make_shared<PlainFs>();
}

}  // namespace zv::files
