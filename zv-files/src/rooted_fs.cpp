// A receiver folder that nothing a peer names can leave: every operation opens the root by
// its path (refusing a link at it), walks down from that handle one folder at a time without
// following links or crossing into another file system, and judges the last entry on its own
// open descriptor before changing anything. Nothing stays open between calls.
#include "fs_common.hpp"

namespace zv::files {
namespace {

using detail::fail;
namespace pf = zv::platform;

// Each level of remove_tree_under keeps a descriptor open and a stack frame in use while it works
// on its children, so this bounds both. The named folder is depth 0; a folder at depth 64 is
// refused, while a file there is still removed.
constexpr std::size_t kMaxRemoveDepth = 64;

IoError outside_root() {
  return io_error(IoKind::PermissionDenied, "path outside the receiver root");
}

// The file system and the mount of the receiver root: an entry elsewhere is on "another
// volume" (a bind mount of the same file system inside the root included).
struct Volume {
  std::uint64_t device = 0;
  std::uint64_t mount_id = 0;  // 0: unknown
  // The device must match, but mount ids are compared only when both are known. Against device 5,
  // mount 30, an entry on device 5 with mount 31 is refused, and one with mount 0 is accepted on
  // the device alone.
  bool holds(const pf::EntryInfo& info) const {
    if (info.device != device) return false;
    return mount_id == 0 || info.mount_id == 0 || info.mount_id == mount_id;
  }
};

// An open folder together with the volume of the receiver root, which is handed down unchanged on
// the way so that deeper entries are compared with the root and not with their own parent.
struct Folder {
  pf::UniqueFd fd;
  Volume volume;
};

// The open folder that holds an entry, and the entry's name in it. The entry itself has not been
// looked at yet and may be missing, a link or a folder.
struct Parent {
  Folder folder;
  std::string name;
};

// The names of `path` below `root`; none when it is the root itself.
IoResult<std::optional<std::vector<std::string>>> split_under_root(const Path& root,
                                                                   const Path& path) {
  // The comparison is by whole components and purely on the text, without touching the disk. With
  // root /srv/in, the path /srv/in/a/b gives {"a", "b"}, while /srv/inbox/a fails at the second
  // name.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r)
      return fail<std::optional<std::vector<std::string>>>(outside_root());
    ++p;
  }
  std::vector<std::string> names;
  for (; p != path.end(); ++p) {
    const std::string name = p->string();
    if (name.empty()) continue;  // a trailing separator
    // A ".." would climb back out after the prefix matched, and a zero byte would end the name
    // early in a system call, so another entry than the one checked would be used.
    if (name == "/" || name == "." || name == ".." || name.find(':') != std::string::npos ||
        name.find('\0') != std::string::npos)
      return fail<std::optional<std::vector<std::string>>>(
          io_error(IoKind::InvalidInput, "not an ordinary name below the receiver root"));
    names.push_back(name);
  }
  if (names.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(names));
}

bool is_link_at(int folder, const std::string& name) {
  auto info = pf::entry_info_at(folder, name);
  return info && info->kind == pf::EntryKind::link;
}

// An open that did not give a folder: a link is refused as such, anything else keeps its error.
IoError folder_open_error(int folder, const std::string& name, const std::error_code& ec) {
  // Opening a link as a folder without following it can fail with either code, and a plain file
  // also gives not_a_directory. The entry is therefore looked at to tell the two apart; if that
  // look fails, the first error stands.
  if ((ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory) &&
      is_link_at(folder, name))
    return link_refused(kReasonFolderLink);
  return os_io_error(ec);
}

// Takes over the descriptor, which is closed again on any refusal. Without a volume, as for the
// root, the folder's own device and mount become the volume that later entries are held to.
IoResult<Folder> check_folder(pf::UniqueFd fd, std::optional<Volume> volume) {
  auto info = pf::entry_info(fd.get());
  if (!info) return fail<Folder>(info.error());
  if (info->kind == pf::EntryKind::link) return fail<Folder>(link_refused(kReasonFolderLink));
  if (info->kind != pf::EntryKind::folder)
    return fail<Folder>(std::make_error_code(std::errc::not_a_directory));
  if (volume && !volume->holds(*info)) return fail<Folder>(link_refused(kReasonOtherVolume));
  return Folder{std::move(fd), volume.value_or(Volume{info->device, info->mount_id})};
}

IoResult<Folder> open_child_folder(const Folder& parent, const std::string& name) {
  auto fd = pf::open_at(parent.fd.get(), name, pf::OpenMode::folder);
  if (!fd) return fail<Folder>(folder_open_error(parent.fd.get(), name, fd.error()));
  return check_folder(std::move(*fd), parent.volume);
}

// The plain-file check on an open descriptor, in this order: link, not a plain file, several
// names, another file system.
IoResult<void> check_plain(const pf::EntryInfo& info, const Volume& volume) {
  if (info.kind == pf::EntryKind::link) return fail<void>(link_refused(kReasonLink));
  if (info.kind != pf::EntryKind::file) return fail<void>(link_refused(kReasonNotPlain));
  // A file with a second name could be changed here and show the change under that other name,
  // perhaps outside the root. A count of 0, a file unlinked after it was opened, is refused too.
  if (info.links != 1) return fail<void>(link_refused(kReasonHardLink));
  if (!volume.holds(info)) return fail<void>(link_refused(kReasonOtherVolume));
  return {};
}

class RootedFs final : public FileSystemOps {
 public:
  RootedFs(Path root, RootedWalk walk) : root_(std::move(root)), walk_(walk) {}

  IoResult<Path> resolve_link(const Path&) override {
    return fail<Path>(io_error(IoKind::Unsupported, "the receiver does not resolve links"));
  }

  // Describes the last entry without opening it and without the plain-file or volume checks, so
  // callers must look at the kind they get back. Folders on the way to it are still checked by the
  // walk.
  IoResult<FileMeta> metadata(const Path& path) override {
    auto names = split_under_root(root_, path);
    if (!names) return std::unexpected(names.error());
    if (!*names) {
      auto info = pf::entry_info_at(pf::kCurrentFolder, root_.string());
      if (!info) return fail<FileMeta>(info.error());
      return detail::meta_of(*info, root_.filename().string());
    }
    auto parent = open_parent(**names);
    if (!parent) return std::unexpected(parent.error());
    auto info = pf::entry_info_at(parent->folder.fd.get(), parent->name);
    if (!info) return fail<FileMeta>(info.error());
    return detail::meta_of(*info, parent->name);
  }

  IoResult<std::vector<std::string>> list_folder(const Path& path) override {
    auto names = split_under_root(root_, path);
    if (!names) return std::unexpected(names.error());
    // A placeholder error, needed because the result must hold something before one of the two
    // branches replaces it.
    IoResult<Folder> folder = fail<Folder>(IoError{});
    if (!*names) {
      folder = open_root();
    } else {
      auto parent = open_parent(**names);
      if (!parent) return std::unexpected(parent.error());
      folder = open_child_folder(parent->folder, parent->name);
    }
    if (!folder) return std::unexpected(folder.error());
    auto listed = pf::folder_names(folder->fd.get());
    if (!listed) return fail<std::vector<std::string>>(listed.error());
    return std::move(*listed);
  }

  IoResult<FileReader> open_read(const Path& path) override {
    auto fd = open_plain_at(path, pf::OpenMode::read);
    if (!fd) return std::unexpected(fd.error());
    return FileReader(std::move(*fd));
  }

  IoResult<std::optional<FileReader>> open_read_unchanged(const Path& path, std::uint64_t size,
                                                          std::uint64_t mtime_ns) override {
    // A folder or other non-file ends here as an empty result, meaning "not the expected file",
    // where open_plain_at would report an error.
    auto meta = metadata(path);
    if (!meta) return std::unexpected(meta.error());
    if (meta->kind != EntryKind::File) return std::optional<FileReader>();
    auto fd = open_plain_at(path, pf::OpenMode::read);
    if (!fd) return std::unexpected(fd.error());
    auto info = pf::entry_info(fd->get());
    if (!info) return fail<std::optional<FileReader>>(info.error());
    // Size and time are compared on the descriptor that is handed out, so a file swapped in after
    // the metadata call cannot pass with the old file's values.
    if (!detail::unchanged(*info, size, mtime_ns)) return std::optional<FileReader>();
    return std::optional<FileReader>(FileReader(std::move(*fd)));
  }

  IoResult<void> create_folder(const Path& path) override {
    auto names = split_under_root(root_, path);
    if (!names) return std::unexpected(names.error());
    // The root is the one folder made by its path, since it has no parent handle to start from.
    // Below it, the root and the folders in between must already exist, or open_parent fails.
    if (!*names) {
      if (auto r = pf::make_folder_at(pf::kCurrentFolder, root_.string()); !r)
        return fail<void>(r.error());
      return {};
    }
    auto parent = open_parent(**names);
    if (!parent) return std::unexpected(parent.error());
    if (auto r = pf::make_folder_at(parent->folder.fd.get(), parent->name); !r)
      return fail<void>(r.error());
    return {};
  }

  IoResult<FileWriter> create_new_file(const Path& path) override {
    auto parent = open_parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    const int dir = parent->folder.fd.get();
    auto fd = pf::open_at(dir, parent->name, pf::OpenMode::create_new);
    if (!fd) {
      // A denied create where the name is already taken is reported as file_exists, so callers see
      // a clash of names and not a lack of rights. A denial with nothing there stays a denial.
      if (fd.error() == std::errc::permission_denied && pf::entry_info_at(dir, parent->name))
        return fail<FileWriter>(std::make_error_code(std::errc::file_exists));
      return fail<FileWriter>(fd.error());
    }
    return FileWriter(std::move(*fd));
  }

  IoResult<FileWriter> open_resume(const Path& path, std::uint64_t offset) override {
    auto fd = open_plain_at(path, pf::OpenMode::write);
    if (!fd) return std::unexpected(fd.error());
    return detail::resume_writer(std::move(*fd), offset);
  }

  IoResult<void> rename(const Path& from, const Path& to) override {
    auto src = open_parent_of(from);
    if (!src) return std::unexpected(src.error());
    auto dst = open_parent_of(to);
    if (!dst) return std::unexpected(dst.error());
    // Lets only a plain file with a single name on the root's volume be moved; folders and links
    // are refused. Both parents are opened first, so a bad target fails before the source is
    // touched.
    auto entry = open_plain(*src, pf::OpenMode::entry);
    if (!entry) return std::unexpected(entry.error());
    const int to_dir = dst->folder.fd.get();
    // An existing target is kept and reported as file_exists, with the same reading of a denial as
    // in create_new_file.
    auto r = pf::rename_no_replace_at(src->folder.fd.get(), src->name, to_dir, dst->name);
    if (!r) {
      if (r.error() == std::errc::permission_denied && pf::entry_info_at(to_dir, dst->name))
        return fail<void>(std::make_error_code(std::errc::file_exists));
      return fail<void>(r.error());
    }
    return {};
  }

  IoResult<void> set_mtime(const Path& path, std::uint64_t mtime_ns) override {
    auto fd = open_plain_at(path, pf::OpenMode::read);
    if (!fd) return std::unexpected(fd.error());
    const auto t = detail::split_ns(mtime_ns);
    if (auto r = pf::set_mtime(fd->get(), t.sec, t.nsec); !r) return fail<void>(r.error());
    return {};
  }

  IoResult<void> apply_attr4(const Path&) override { return {}; }

  // Hidden is a name that begins with '.': the entry is only checked, never changed.
  IoResult<void> set_hidden(const Path& path) override {
    auto parent = open_parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    auto info = pf::entry_info_at(parent->folder.fd.get(), parent->name);
    if (!info) return fail<void>(info.error());
    if (info->kind == pf::EntryKind::link) return fail<void>(link_refused(kReasonFolderLink));
    return {};
  }

  IoResult<void> mark_downloaded(const Path& path, bool skip) override {
    auto names = split_under_root(root_, path);
    if (!names) return std::unexpected(names.error());
    // The path has been checked by now, so a name outside the root is an error even when skip is
    // set. The root itself is not marked.
    if (!*names || skip) return {};
    auto fd = open_plain_at(path, pf::OpenMode::read);
    if (!fd) return std::unexpected(fd.error());
    return detail::write_mark(fd->get());
  }

  IoResult<void> remove_file(const Path& path) override {
    auto parent = open_parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    const int dir = parent->folder.fd.get();
    auto info = pf::entry_info_at(dir, parent->name);
    if (!info) return fail<void>(info.error());
    // Folders are refused, but a link or a file with several names is accepted, unlike in
    // open_plain: removing takes away this one name and leaves the link's target alone.
    if (info->kind == pf::EntryKind::folder)
      return fail<void>(std::make_error_code(std::errc::is_a_directory));
    if (auto r = pf::remove_at(dir, parent->name, false); !r) return fail<void>(r.error());
    return {};
  }

  // The root itself cannot be removed, as open_parent_of rejects it. A failure part way leaves the
  // tree partly deleted, and a later call can carry on with the rest.
  IoResult<void> remove_tree(const Path& path) override {
    auto parent = open_parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    return remove_tree_under(parent->folder, parent->name, 0);
  }

  // Syncing a file does not by itself make its name durable; syncing the folder that holds it
  // after a create or rename does.
  IoResult<void> sync_folder(const Path& path) override {
    auto names = split_under_root(root_, path);
    if (!names) return std::unexpected(names.error());
    auto root = open_root();
    if (!root) return std::unexpected(root.error());
    Folder folder = std::move(*root);
    if (*names) {
      auto walked = walk_down(folder, **names);
      if (!walked) return std::unexpected(walked.error());
      folder = std::move(*walked);
    }
    if (auto r = pf::sync_file(folder.fd.get()); !r) return fail<void>(r.error());
    return {};
  }

  IoResult<std::optional<std::uint64_t>> free_space(const Path& path) override {
    // The path is checked but need not exist. Space is measured at the root, which gives the
    // answer for the whole tree because entries on other volumes are refused.
    if (auto names = split_under_root(root_, path); !names) return std::unexpected(names.error());
    auto root = open_root();
    if (!root) return std::unexpected(root.error());
    auto n = pf::free_bytes(root->fd.get());
    if (!n) return fail<std::optional<std::uint64_t>>(n.error());
    return std::optional<std::uint64_t>(*n);
  }

 private:
  IoResult<Folder> open_root() const {
    auto fd = pf::open_at(pf::kCurrentFolder, root_.string(), pf::OpenMode::folder);
    if (!fd) return fail<Folder>(folder_open_error(pf::kCurrentFolder, root_.string(), fd.error()));
    return check_folder(std::move(*fd), std::nullopt);
  }

  // Needs at least one name. For {"a", "b", "f"} it walks to a/b and returns it with "f"; for
  // {"f"} the root itself is the parent and no walk is done.
  IoResult<Parent> open_parent(const std::vector<std::string>& names) const {
    auto root = open_root();
    if (!root) return std::unexpected(root.error());
    Folder folder = std::move(*root);
    if (names.size() > 1) {
      auto walked = walk_down(folder, {names.begin(), names.end() - 1});
      if (!walked) return std::unexpected(walked.error());
      folder = std::move(*walked);
    }
    return Parent{std::move(folder), names.back()};
  }

  IoResult<Parent> open_parent_of(const Path& path) const {
    auto names = split_under_root(root_, path);
    if (!names) return std::unexpected(names.error());
    if (!*names) return fail<Parent>(io_error(IoKind::InvalidInput, "the receiver root itself"));
    return open_parent(**names);
  }

  // Callers pass at least one name. An empty list would make walk_per_folder return a folder
  // without a descriptor.
  IoResult<Folder> walk_down(const Folder& root, std::span<const std::string> names) const {
    if (walk_ == RootedWalk::beneath) {
      std::string relative;
      for (const auto& n : names) {
        if (!relative.empty()) relative += '/';
        relative += n;
      }
      auto fd = pf::open_folder_beneath(root.fd.get(), relative);
      // One call covers the whole path, so the links and mounts on the way are left to the kernel,
      // and only the folder reached is checked here.
      if (fd) return check_folder(std::move(*fd), root.volume);
      // The kernel's answer does not say which folder on the way failed, nor always why (a
      // link as the last folder is ENOTDIR): the walk one folder at a time does. It is also
      // the way of kernels without openat2.
      auto walked = walk_per_folder(root, names);
      // If the second walk fails too, its error is the more exact one. If it succeeds, the
      // kernel's refusal still counts, since the tree may have changed in between; only the two
      // codes taken as "call not available" let the second walk's folder through.
      if (!walked) return walked;
      const auto& ec = fd.error();
      if (ec == std::errc::too_many_symbolic_link_levels)
        return fail<Folder>(link_refused(kReasonFolderLink));
      if (ec == std::errc::cross_device_link) return fail<Folder>(link_refused(kReasonOtherVolume));
      if (ec == std::errc::function_not_supported || ec == std::errc::operation_not_permitted)
        return walked;
      return fail<Folder>(ec);
    }
    return walk_per_folder(root, names);
  }

  static IoResult<Folder> walk_per_folder(const Folder& root, std::span<const std::string> names) {
    Folder current{pf::UniqueFd(), root.volume};
    const Folder* at = &root;
    for (const auto& name : names) {
      // The child is opened before current is replaced, because at may point to current, and the
      // move closes the old descriptor. A long path therefore does not pile up open folders.
      auto next = open_child_folder(*at, name);
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
      at = &current;
    }
    return current;
  }

  // Opens the last entry of `path` as a plain file: judged before the open (so a pipe or a
  // device is never opened) and again on the open descriptor.
  IoResult<pf::UniqueFd> open_plain_at(const Path& path, pf::OpenMode mode) const {
    auto parent = open_parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    return open_plain(*parent, mode);
  }

  static IoResult<pf::UniqueFd> open_plain(const Parent& parent, pf::OpenMode mode) {
    const int dir = parent.folder.fd.get();
    // A failed look is not reported here; the open below meets the same trouble and gives the
    // error.
    if (auto before = pf::entry_info_at(dir, parent.name)) {
      if (auto ok = check_plain(*before, parent.folder.volume); !ok)
        return std::unexpected(ok.error());
    }
    auto fd = pf::open_at(dir, parent.name, mode);
    if (!fd) {
      if (fd.error() == std::errc::too_many_symbolic_link_levels)
        return fail<pf::UniqueFd>(link_refused(kReasonLink));
      return fail<pf::UniqueFd>(fd.error());
    }
    auto info = pf::entry_info(fd->get());
    if (!info) return fail<pf::UniqueFd>(info.error());
    // The name may have been given to another entry between the look and the open, so the verdict
    // that counts is the one on the descriptor.
    if (auto ok = check_plain(*info, parent.folder.volume); !ok) return std::unexpected(ok.error());
    return std::move(*fd);
  }

  static IoResult<void> remove_tree_under(const Folder& parent, const std::string& name,
                                          std::size_t depth) {
    const int dir = parent.fd.get();
    auto fd = pf::open_at(dir, name, pf::OpenMode::folder);
    if (!fd) {
      // Not a folder (a file or a link, removed as itself), or an error of its own.
      const auto& ec = fd.error();
      if (ec != std::errc::too_many_symbolic_link_levels && ec != std::errc::not_a_directory)
        return fail<void>(ec);
      if (auto r = pf::remove_at(dir, name, false); !r) return fail<void>(r.error());
      return {};
    }
    auto info = pf::entry_info(fd->get());
    if (!info) return fail<void>(info.error());
    // Stops before the listing, so a file system mounted inside the tree is not emptied.
    if (!parent.volume.holds(*info)) return fail<void>(link_refused(kReasonOtherVolume));
    if (depth >= kMaxRemoveDepth)
      return fail<void>(io_error(IoKind::Other, "folder tree too deep to remove"));
    // The names are collected before the first removal, so deleting children does not disturb the
    // reading of the folder.
    auto names = pf::folder_names(fd->get());
    if (!names) return fail<void>(names.error());
    const Folder self{std::move(*fd), parent.volume};
    for (const auto& child : *names)
      if (auto r = remove_tree_under(self, child, depth + 1); !r) return r;
    // A folder can go only once it is empty, so this comes after the children. It is removed by
    // name from its parent; an entry added meanwhile makes it fail.
    if (auto r = pf::remove_at(dir, name, true); !r) return fail<void>(r.error());
    return {};
  }

  Path root_;
  RootedWalk walk_;
};

}  // namespace

// Does not look at the root, so a missing or refused root shows up at the first operation. That
// also lets create_folder make the root through the returned object.
std::shared_ptr<FileSystemOps> make_rooted_fs(Path root, RootedWalk walk) {
  return std::make_shared<RootedFs>(std::move(root), walk);
}

}  // namespace zv::files
