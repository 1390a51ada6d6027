#include "zv/clipboard/vfile_paste.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "zv/app/log.hpp"
#include "zv/files/fs_ops.hpp"
#include "zv/platform/session_records.hpp"

namespace zv::clipboard {

namespace lg = zv::app::log;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPasteTarget = "zv_host::clipboard::vfiles";
constexpr std::uint32_t kReadPiece = 1 << 20;

// One folder 0700 of our own: created, or an existing folder (not a link) of this user; a
// folder that is not made private must at least be writable by nobody else.
bool own_private_folder(const fs::path& p, bool make_private = true) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (!make_private) return (st.st_mode & 022) == 0;
  if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0) return false;
  return true;
}

std::string percent_encoded(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "<pid> <start time>": this process as its owner markers name it.
std::string owner_text() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return std::to_string(pid) + " " + std::to_string(platform::process_start_time(pid).value_or(0)) +
         "\n";
}

// Whether the marker names a process that runs now (the same process id started at the same
// time); a marker that cannot be read as ours counts as alive, so that it is left alone.
bool owner_alive(const fs::path& marker) {
  const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat st {};
  char buf[64] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  unsigned long long pid = 0, start = 0;
  if (std::sscanf(buf, "%llu %llu", &pid, &start) != 2 || pid == 0 || pid > 0xFFFFFFFFull)
    return true;
  const auto now = platform::process_start_time(static_cast<std::uint32_t>(pid));
  return now && *now == start;
}

// "<tid>-<n>" with both decimal.
bool is_paste_name(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
  return true;
}

}  // namespace

fs::path default_clip_root() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (!x || x[0] != '/') return {};
  return fs::path(x) / "zv" / "clip";
}

bool prepare_clip_root(const fs::path& root) {
  if (root.empty() || !root.is_absolute()) return false;
  // The parent is the user's run folder of other parts too: its mode is left as it is.
  if (!own_private_folder(root.parent_path(), false) || !own_private_folder(root)) return false;
  std::vector<fs::path> markers;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 7 && name.front() == '.' && name.ends_with(".owner") &&
        is_paste_name(std::string_view(name).substr(1, name.size() - 7)))
      markers.push_back(e.path());
  }
  for (const auto& m : markers) {
    if (owner_alive(m)) continue;
    const std::string name = m.filename().string();
    remove_paste_folder(root / name.substr(1, name.size() - 7));
  }
  return true;
}

fs::path paste_owner_marker(const fs::path& folder) {
  return folder.parent_path() / ("." + folder.filename().string() + ".owner");
}

std::optional<fs::path> claim_paste_folder(const fs::path& root, std::uint32_t tid) {
  static std::atomic<std::uint64_t> n{0};
  const std::string owner = owner_text();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path folder = root / (std::to_string(tid) + "-" + std::to_string(++n));
    const fs::path marker = paste_owner_marker(folder);
    const int fd =
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another process's
      return std::nullopt;
    }
    const bool written =
        ::write(fd, owner.data(), owner.size()) == static_cast<ssize_t>(owner.size());
    ::close(fd);
    if (written && ::mkdir(folder.c_str(), 0700) == 0) return folder;
    const int why = errno;
    ::unlink(marker.c_str());
    if (!written || why != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void remove_paste_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::remove(paste_owner_marker(folder), ec);
}

Bytes uri_list_bytes(const std::vector<fs::path>& paths) {
  std::string s;
  for (const auto& p : paths) s += "file://" + percent_encoded(p.string()) + "\r\n";
  return Bytes(s.begin(), s.end());
}

Bytes gnome_copied_files_bytes(const std::vector<fs::path>& paths) {
  std::string s = "copy";
  for (const auto& p : paths) s += "\nfile://" + percent_encoded(p.string());
  return Bytes(s.begin(), s.end());
}

PasteOutcome materialise_vfiles(VirtualFileDataObject& object, const fs::path& folder,
                                std::stop_token stop) {
  PasteOutcome out;
  object.StartOperation();
  std::uint32_t result = kS_OK;
  auto fail = [&](std::uint32_t code, std::string why) {
    result = code;
    out.error = std::move(why);
  };
  const VfileCaller caller{false, false};
  if (!own_private_folder(folder)) {
    fail(0x80070005, "paste folder not created");
  } else {
    auto fsys = files::make_rooted_fs(folder);
    auto d = object.get_vfile_descriptor(caller);
    if (!d) {
      fail(vfile_error_code(d.error()), "group not obtained");
    }
    std::set<std::string> tops;
    std::set<fs::path> made;
    Bytes buf(kReadPiece);
    Bytes piece;
    const std::size_t count = d ? descriptor_count((*d)->bytes) : 0;
    for (std::size_t i = 0; i < count && result == kS_OK; ++i) {
      if (stop.stop_requested()) {
        fail(kCancelledCode, "stopped");
        break;
      }
      const auto e = descriptor_entry((*d)->bytes, i);
      // Backslash-separated names, each already sanitised by the descriptor.
      std::vector<std::string> names;
      std::string all = utf16_to_utf8(e.name), cur;
      for (const char c : all) {
        if (c == '\\') {
          names.push_back(std::move(cur));
          cur.clear();
        } else {
          cur.push_back(c);
        }
      }
      names.push_back(std::move(cur));
      fs::path p = folder;
      for (std::size_t c = 0; c + 1 < names.size(); ++c) {
        p /= names[c];
        if (made.insert(p).second) {
          if (auto r = fsys->create_folder(p); !r && !fsys->metadata(p)) {
            fail(0x80070005, "folder not created at entry " + std::to_string(i));
            break;
          }
        }
      }
      if (result != kS_OK) break;
      p /= names.back();
      tops.insert(names.front());
      if ((e.attributes & kAttributeDirectory) != 0) {
        if (made.insert(p).second) {
          if (auto r = fsys->create_folder(p); !r) {
            fail(0x80070005, "folder not created at entry " + std::to_string(i));
          }
        }
        continue;
      }
      FormatEntry fe{0, kTymedIstream, static_cast<std::int32_t>(i)};
      // The contents format id is what the object was built with; ask for it by its entry.
      for (const auto& f : object.format_list()) {
        if (f.tymed == kTymedIstream) fe.format = f.format;
      }
      auto got = object.GetData(&fe, caller);
      auto* stream = std::get_if<std::shared_ptr<VirtualFileStream>>(&got.medium.data);
      if (got.code != kS_OK || !stream) {
        fail(got.code, "no contents at entry " + std::to_string(i));
        break;
      }
      auto w = fsys->create_new_file(p);
      if (!w) {
        fail(0x80070005, "file not created at entry " + std::to_string(i));
        break;
      }
      std::uint64_t total = 0;
      for (;;) {
        if (stop.stop_requested()) {
          fail(kCancelledCode, "stopped");
          break;
        }
        std::uint32_t n = 0;
        const std::uint32_t hr = (*stream)->ReadOwned(buf.data(), kReadPiece, &n, piece);
        if (hr == kS_FALSE) break;
        if (hr != kS_OK) {
          fail(hr, "read failed at entry " + std::to_string(i));
          break;
        }
        // A whole received chunk is written from where it arrived.
        const std::span<const std::uint8_t> bytes =
            piece.empty() ? std::span<const std::uint8_t>(buf).first(n)
                          : std::span<const std::uint8_t>(piece);
        if (!w->write_all(bytes)) {
          fail(0x80070070, "write failed at entry " + std::to_string(i));
          break;
        }
        total += n;
      }
      if (result == kS_OK && total != e.size) {
        fail(0x8007003B, "short file at entry " + std::to_string(i));
      }
    }
    for (const auto& t : tops) out.roots.push_back(folder / t);
  }
  object.EndOperation(result, result == kS_OK ? 1 : 0);
  out.ok = result == kS_OK;
  if (!out.ok) {
    out.roots.clear();
    remove_paste_folder(folder);
    ZV_WARN(kPasteTarget, "clipboard: файлы — вставка не удалась",
            lg::field("tid", object.group_id()), lg::field("error", out.error),
            lg::field("outcome", "failed"));
  }
  return out;
}

}  // namespace zv::clipboard
