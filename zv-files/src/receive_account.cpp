// The receiving account, its Downloads folder and the identity-switching wrapper.
#include "zv/files/receive_account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "fs_common.hpp"
#include "zv/files/resume_state.hpp"
#include "zv/platform/handle_fs.hpp"
#include "zv/platform/unique_fd.hpp"

namespace zv::files {
namespace {

namespace pf = zv::platform;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxUserDirsBytes = 65536;

std::optional<pf::SessionId> session_id(const UserFileContext& c) {
  std::optional<pf::SessionId> fresh = c.session_source ? c.session_source() : std::nullopt;
  std::scoped_lock lock(c.last_session->mutex);
  if (fresh) c.last_session->id = fresh;
  return c.last_session->id;
}

std::string error_text(const std::error_code& ec) {
  return ec.message();
}

// The file under the identity of `user`, at most 64 KiB of it, not through a link.
std::expected<std::string, std::error_code> read_as(const pf::UserAccount& user, const Path& path,
                                                    bool as_user) {
  std::optional<pf::FsIdentityGuard> guard;
  if (as_user) {
    auto g = pf::FsIdentityGuard::take(user.identity());
    if (!g) return std::unexpected(g.error());
    guard.emplace(std::move(*g));
  }
  pf::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  const int open_errno = errno;
  if (guard) {
    if (auto back = guard->end(); !back) return std::unexpected(back.error());
  }
  if (!fd) return std::unexpected(std::error_code(open_errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string text(kMaxUserDirsBytes, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// A folder the user owns, not a link; a missing one passes (the job creates or fails on it).
std::expected<void, std::string> owned_folder(const Path& path, std::uint32_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(path.string() + ": " + error_text({errno, std::generic_category()}));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(path.string() + ": a link, not followed");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(path.string() + ": not a folder");
  if (st.st_uid != uid) return std::unexpected(path.string() + ": belongs to another user");
  return {};
}

class ImpersonatingFs final : public FileSystemOps {
 public:
  ImpersonatingFs(pf::FsIdentity as, std::shared_ptr<FileSystemOps> inner)
      : as_(std::move(as)), inner_(std::move(inner)) {}

  template <typename F>
  auto run(F&& body) -> decltype(body()) {
    auto guard = pf::FsIdentityGuard::take(as_);
    if (!guard) return std::unexpected(os_io_error(guard.error()));
    auto result = body();
    if (auto back = guard->end(); !back) return std::unexpected(os_io_error(back.error()));
    return result;
  }

  IoResult<Path> resolve_link(const Path& p) override {
    return run([&] { return inner_->resolve_link(p); });
  }
  IoResult<FileMeta> metadata(const Path& p) override {
    return run([&] { return inner_->metadata(p); });
  }
  IoResult<std::vector<std::string>> list_folder(const Path& p) override {
    return run([&] { return inner_->list_folder(p); });
  }
  IoResult<FileReader> open_read(const Path& p) override {
    return run([&] { return inner_->open_read(p); });
  }
  IoResult<std::optional<FileReader>> open_read_unchanged(const Path& p, std::uint64_t size,
                                                          std::uint64_t mtime) override {
    return run([&] { return inner_->open_read_unchanged(p, size, mtime); });
  }
  IoResult<void> create_folder(const Path& p) override {
    return run([&] { return inner_->create_folder(p); });
  }
  IoResult<FileWriter> create_new_file(const Path& p) override {
    return run([&] { return inner_->create_new_file(p); });
  }
  IoResult<FileWriter> open_resume(const Path& p, std::uint64_t offset) override {
    return run([&] { return inner_->open_resume(p, offset); });
  }
  IoResult<void> rename(const Path& from, const Path& to) override {
    return run([&] { return inner_->rename(from, to); });
  }
  IoResult<void> set_mtime(const Path& p, std::uint64_t ns) override {
    return run([&] { return inner_->set_mtime(p, ns); });
  }
  IoResult<void> apply_attr4(const Path& p) override {
    return run([&] { return inner_->apply_attr4(p); });
  }
  IoResult<void> set_hidden(const Path& p) override {
    return run([&] { return inner_->set_hidden(p); });
  }
  IoResult<void> mark_downloaded(const Path& p, bool skip) override {
    return run([&] { return inner_->mark_downloaded(p, skip); });
  }
  IoResult<void> remove_file(const Path& p) override {
    return run([&] { return inner_->remove_file(p); });
  }
  IoResult<void> remove_tree(const Path& p) override {
    return run([&] { return inner_->remove_tree(p); });
  }
  IoResult<void> sync_folder(const Path& p) override {
    return run([&] { return inner_->sync_folder(p); });
  }
  IoResult<std::optional<std::uint64_t>> free_space(const Path& p) override {
    return run([&] { return inner_->free_space(p); });
  }

 private:
  pf::FsIdentity as_;
  std::shared_ptr<FileSystemOps> inner_;
};

}  // namespace

SessionSource console_session_source(std::shared_ptr<pf::SessionTable> table) {
  return [table = std::move(table)]() -> std::optional<pf::SessionId> {
    const pf::SessionId id = table->active_console_session();
    if (id == 0 || id == pf::kNoConsoleSession) return std::nullopt;
    return id;
  };
}

SessionUserSource table_user_source(std::shared_ptr<pf::SessionTable> table) {
  return
      [table = std::move(table)](pf::SessionId id) -> std::expected<pf::UserAccount, std::string> {
        auto s = table->session(id);
        if (!s) return std::unexpected(std::string("no such session"));
        if (!s->uid) return std::unexpected(std::string("nobody logged on"));
        auto user = pf::lookup_user(*s->uid);
        if (!user) return std::unexpected(error_text(user.error()));
        return *user;
      };
}

UserFileContext new_user_file_context(SessionSource source,
                                      std::shared_ptr<pf::SessionTable> table) {
  UserFileContext c;
  c.kind = UserFileContext::Kind::SessionUser;
  c.session_source = source ? std::move(source) : console_session_source(table);
  c.user_source = table_user_source(std::move(table));
  c.downloads_source = [](const pf::UserAccount& u) { return downloads_folder_of(u, true); };
  return c;
}

UserFileContext resolve_receive_account(std::expected<bool, std::error_code> is_service,
                                        SessionSource source,
                                        std::shared_ptr<pf::SessionTable> table) {
  if (!is_service || *is_service) return new_user_file_context(std::move(source), std::move(table));
  UserFileContext c;
  c.kind = UserFileContext::Kind::OwnAccount;
  if (const char* v = std::getenv(std::string(kTestRootVariable).c_str()); v && *v) {
    c.root_override = Path(v);
  }
  return c;
}

std::optional<Path> parse_download_dir(std::string_view text, const Path& home) {
  std::optional<Path> found;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    found.reset();
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string_view value = line.substr(1, line.size() - 2);
    while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
    if (value.find_first_of("\"`\\") != std::string_view::npos) continue;
    Path path;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      value.remove_prefix(5);
      path = home;
      if (!value.empty()) path /= Path(value).relative_path();
    } else if (value.starts_with('/')) {
      path = Path(value);
    } else {
      continue;
    }
    if (std::string(path.string()).find('$') != std::string::npos) continue;
    bool dotdot = false;
    for (const auto& part : path) dotdot = dotdot || part == "..";
    if (dotdot) continue;
    // A download folder that is the home itself means "not set".
    if (path.lexically_normal() == home.lexically_normal()) continue;
    found = path.lexically_normal();
  }
  return found;
}

std::expected<Path, std::string> downloads_folder_of(const pf::UserAccount& user, bool as_user) {
  if (user.home.empty() || !user.home.is_absolute()) {
    return std::unexpected(std::string("the account has no home folder"));
  }
  auto text = read_as(user, user.home / ".config" / "user-dirs.dirs", as_user);
  if (text) {
    if (auto p = parse_download_dir(*text, user.home)) return *p;
  } else if (text.error() == std::errc::operation_not_permitted && pf::fs_identity_poisoned()) {
    return std::unexpected(error_text(text.error()));
  }
  return user.home / "Downloads";
}

std::expected<ReceiverRoot, std::string> user_downloads_dir(const UserFileContext& c,
                                                            Clock::time_point now) {
  if (c.kind == UserFileContext::Kind::OwnAccount) {
    Path root;
    if (c.root_override) {
      root = *c.root_override;
    } else {
      auto me = pf::lookup_user(static_cast<std::uint32_t>(::geteuid()));
      if (!me) return std::unexpected("папка «Загрузки»: " + error_text(me.error()));
      auto downloads = downloads_folder_of(*me, false);
      if (!downloads) return std::unexpected("папка «Загрузки»: " + downloads.error());
      ReceiverRoot r{*downloads / kReceiveSubfolder, std::nullopt, now, nullptr};
      r.fs = make_rooted_fs(r.root);
      r.home = me->home;
      r.downloads = *downloads;
      return r;
    }
    return ReceiverRoot{root, std::nullopt, now, make_rooted_fs(root)};
  }
  const auto id = session_id(c);
  if (!id) return std::unexpected(std::string(kNoSessionYet));
  auto user = c.user_source(*id);
  if (!user) {
    return std::unexpected("токен пользователя сеанса " + std::to_string(*id) + ": " +
                           user.error());
  }
  auto downloads = c.downloads_source(*user);
  if (!downloads) return std::unexpected("папка «Загрузки» пользователя: " + downloads.error());
  const Path root = *downloads / kReceiveSubfolder;
  for (const Path& p : {*downloads, root}) {
    if (auto ok = owned_folder(p, user->uid); !ok) {
      return std::unexpected("папка «Загрузки» пользователя: " + ok.error());
    }
  }
  ReceiverRoot r{root, user->uid, now,
                 make_impersonating_fs(user->identity(), make_rooted_fs(root))};
  r.home = user->home;
  r.downloads = *downloads;
  r.identity = user->identity();
  return r;
}

IoResult<void> make_receiver_folder(const ReceiverRoot& root) {
  // The names from the home folder down to the receiver folder, when it lies in the home folder.
  std::vector<std::string> names;
  if (!root.home.empty() && !root.downloads.empty() && root.root.parent_path() == root.downloads) {
    const Path below =
        root.downloads.lexically_normal().lexically_relative(root.home.lexically_normal());
    for (const auto& part : below) {
      const std::string name = part.string();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        names.clear();
        break;
      }
      names.push_back(name);
    }
  }
  if (!names.empty()) {
    names.push_back(root.root.filename().string());
    std::optional<pf::FsIdentityGuard> guard;
    if (root.identity) {
      auto g = pf::FsIdentityGuard::take(*root.identity);
      if (!g) return std::unexpected(os_io_error(g.error()));
      guard.emplace(std::move(*g));
    }
    const auto walk = [&]() -> IoResult<void> {
      // The home folder is the account's own, as the user database names it.
      auto at = pf::open_at(pf::kCurrentFolder, root.home.string(), pf::OpenMode::folder,
                            {.follow_links = true});
      if (!at) return std::unexpected(os_io_error(at.error()));
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto next = pf::open_at(at->get(), names[i], pf::OpenMode::folder);
        if (!next && next.error() == std::errc::no_such_file_or_directory) {
          // Downloads and the folders above it as xdg-user-dirs makes them; the receiver folder
          // as the receiver makes its own folders.
          const unsigned mode = i + 1 == names.size() ? 0777 : 0755;
          if (auto made = pf::make_folder_at(at->get(), names[i], mode);
              !made && made.error() != std::errc::file_exists)
            return std::unexpected(os_io_error(made.error()));
          next = pf::open_at(at->get(), names[i], pf::OpenMode::folder);
        }
        if (!next) {
          const auto info = pf::entry_info_at(at->get(), names[i]);
          if (info && info->kind == pf::EntryKind::link)
            return std::unexpected(link_refused(kReasonFolderLink));
          return std::unexpected(os_io_error(next.error()));
        }
        at = std::move(next);
      }
      return {};
    };
    auto walked = walk();
    if (guard) {
      if (auto back = guard->end(); !back) return std::unexpected(os_io_error(back.error()));
    }
    if (!walked) return walked;
  }
  return ensure_folder(*root.fs, root.root);
}

bool session_user_unchanged(const UserFileContext& c, ReceiverRoot& root, Clock::time_point now) {
  if (c.kind == UserFileContext::Kind::OwnAccount || !root.recorded_user) return true;
  if (now < root.last_user_check + kUserCheckInterval) return true;
  root.last_user_check = now;
  const auto id = session_id(c);
  if (!id) return true;
  auto user = c.user_source(*id);
  if (!user) return false;
  return user->uid == *root.recorded_user;
}

std::shared_ptr<FileSystemOps> make_impersonating_fs(pf::FsIdentity as,
                                                     std::shared_ptr<FileSystemOps> inner) {
  return std::make_shared<ImpersonatingFs>(std::move(as), std::move(inner));
}

}  // namespace zv::files
