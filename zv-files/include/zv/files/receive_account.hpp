#pragma once
// The account received files are written for, and the folder they land in.
//
// The service receives for the user of the session the session table names: every file-system
// call of a receive job then runs under that user's file-system identity, so nothing of the job
// is done with root's rights. Any other mode receives as the process's own account, root
// included (which mode it is decides, not the process's user). The folder is the account's
// Downloads folder with the subfolder "Corvane" (or, for a host receiving as itself,
// ZV_TEST_FILES_ROOT as given).
//
//   auto account = resolve_receive_account(/*is_service=*/true, {}, sessions);
//   auto root = user_downloads_dir(account, steady_clock::now());
//   if (!root) refuse(root.error());            // a text naming the cause
//   auto fs = DeadlineFs::create(root->fs, 5s);  // the identity is taken on the worker
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zv/files/fs_ops.hpp"
#include "zv/platform/fs_identity.hpp"
#include "zv/platform/sessions.hpp"

namespace zv::files {

inline constexpr std::string_view kReceiveSubfolder = "Corvane";
inline constexpr std::string_view kTestRootVariable = "ZV_TEST_FILES_ROOT";
inline constexpr std::string_view kAccountUnknownWarning =
    "files: учётная запись процесса не определена — приём только под токеном сеанса";
inline constexpr std::string_view kNoSessionYet =
    "агент ещё не запускался: нет сеанса пользователя";
inline constexpr std::chrono::milliseconds kUserCheckInterval{200};

// The session whose user receives; none when there is none at the moment.
using SessionSource = std::function<std::optional<platform::SessionId>()>;
// The user logged on to a session, or why there is none.
using SessionUserSource =
    std::function<std::expected<platform::UserAccount, std::string>(platform::SessionId)>;
// An account's Downloads folder (without the subfolder), or why it cannot be told.
using DownloadsSource =
    std::function<std::expected<Path, std::string>(const platform::UserAccount&)>;

struct UserFileContext {
  enum class Kind : std::uint8_t { SessionUser, OwnAccount };
  Kind kind = Kind::OwnAccount;
  // Session user:
  SessionSource session_source;
  SessionUserSource user_source;
  DownloadsSource downloads_source;
  // The last session the source named; used while it names none.
  struct LastSession {
    std::mutex mutex;
    std::optional<platform::SessionId> id;
  };
  std::shared_ptr<LastSession> last_session = std::make_shared<LastSession>();
  // Own account: the folder to write into as given, instead of Downloads/Corvane.
  std::optional<Path> root_override;
};

struct ReceiverRoot {
  Path root;
  std::optional<std::uint32_t> recorded_user;  // the session user's uid; none: own account
  std::chrono::steady_clock::time_point last_user_check;
  std::shared_ptr<FileSystemOps> fs;
  // Where make_receiver_folder() makes the folder: the account's home folder and its Downloads
  // folder (empty with a root override), and the session user's identity to make it as.
  Path home;
  Path downloads;
  std::optional<platform::FsIdentity> identity;
};

// The session source of a session table: its console session, none when there is none.
SessionSource console_session_source(std::shared_ptr<platform::SessionTable> table);
// The user of a session of the table, from the user database.
SessionUserSource table_user_source(std::shared_ptr<platform::SessionTable> table);

// `is_service`: whether the process runs as the service, or the error when that cannot be told
// (then the session user receives; the caller logs kAccountUnknownWarning). Without a session
// source, the console session of `table` is used.
UserFileContext resolve_receive_account(std::expected<bool, std::error_code> is_service,
                                        SessionSource source,
                                        std::shared_ptr<platform::SessionTable> table);
UserFileContext new_user_file_context(SessionSource source,
                                      std::shared_ptr<platform::SessionTable> table);

// The receiver root of one job; the folder is not created. Errors are texts.
std::expected<ReceiverRoot, std::string> user_downloads_dir(
    const UserFileContext& context, std::chrono::steady_clock::time_point now);

// Makes the receiver folder when it is missing, as the receiving account: the Downloads folder
// (mode 0755 before the umask, as xdg-user-dirs makes it) and the folders above it up to the
// home folder, then "Corvane" inside it. Below the home folder every folder is opened without
// following a link, so a link in the way refuses the folder and is never followed. A Downloads
// folder outside the home folder, and a root override, are not made: only the receiver folder
// itself is, inside its existing parent.
IoResult<void> make_receiver_folder(const ReceiverRoot& root);

// Whether the session still belongs to the user the job started with; asks at most once per
// 200 ms and answers true in between.
bool session_user_unchanged(const UserFileContext& context, ReceiverRoot& root,
                            std::chrono::steady_clock::time_point now);

// The download folder named by the text of a user-dirs.dirs file: "$HOME/…" or an absolute
// path, in double quotes, without any other expansion; none for anything else (a relative
// path, a ".." component, another variable, a command).
std::optional<Path> parse_download_dir(std::string_view user_dirs, const Path& home);

// The account's Downloads folder: ~/.config/user-dirs.dirs read under the account's own
// identity when `as_user`, else ~/Downloads.
std::expected<Path, std::string> downloads_folder_of(const platform::UserAccount& user,
                                                     bool as_user);

// Every call of `inner` under the file-system identity `as`, taken on the calling thread and
// given back before the call returns. Wrap it in a DeadlineFs so the identity lives on the
// worker.
std::shared_ptr<FileSystemOps> make_impersonating_fs(platform::FsIdentity as,
                                                     std::shared_ptr<FileSystemOps> inner);

}  // namespace zv::files
