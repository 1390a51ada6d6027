#pragma once
// `zv-host --purge-data service|user`: removes the service's data folder, or the calling
// user's data folders (the user-mode host's and the desktop application's), and nothing that
// lies behind a link. Only folders with one of the program's own folder names are removed;
// every folder on the way to one is opened without following links and held open while it
// is removed; in user mode the folder must lie inside the user's home folder and belong to
// the user, and it must not be the service's folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace zv::host {

struct PurgeError {
  enum class Kind : std::uint8_t {
    NotDataDir,
    ReparsePoint,
    NotDirectory,
    OutsideProfile,
    ForeignOwner,
    ServiceDir,
    Io
  };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  std::string owner;       // ForeignOwner: the owner's identity text
  std::error_code error;   // Io
  std::string error_text;  // Io, when the error is not a system one

  // The path, then what is wrong with it.
  std::string message() const;
};

// Where the purge looks; the product reads the process environment and the account database.
struct PurgeEnvironment {
  std::function<std::optional<std::string>(const char*)> getenv;
  // The calling user's identity text and home folder (from the account database, not from
  // the environment); an error text when it cannot be found.
  std::function<std::expected<std::pair<std::string, std::filesystem::path>, std::string>()>
      user_profile;
  std::uint32_t uid = 0;  // the calling user
  bool elevated = false;  // running as root: the service folder is the fixed one
  static PurgeEnvironment process();
};

struct PurgeContext {
  std::string sid;  // "S-1-22-1-<uid>"
  std::uint32_t uid = 0;
  std::filesystem::path profile;
  std::optional<std::filesystem::path> service_dir;
};

// The service's data folder: "/var/lib/zv"; ZV_DATA_DIR stands in for it only for a caller
// that is not elevated (a root purge is never steered by the environment).
std::filesystem::path purge_service_folder(const PurgeEnvironment& env);
// service: the service folder; user: $XDG_DATA_HOME/zv, $XDG_DATA_HOME/corvane (default
// ~/.local/share) and $XDG_CONFIG_HOME/corvane (default ~/.config). Unset or relative
// variables contribute nothing.
std::vector<std::filesystem::path> purge_targets(bool user, const PurgeEnvironment& env);
// The last component is one of the data-folder names ("zv", "corvane", "dev.zv.corvane",
// ASCII case ignored) and the path is absolute.
std::expected<void, PurgeError> check_purge_target(const std::filesystem::path& path);
// The lower-cased components below the root; none with a ".." component.
std::optional<std::vector<std::string>> path_match_key(const std::filesystem::path& path);

// true: removed; false: not there.
std::expected<bool, PurgeError> purge_service_dir(const std::filesystem::path& path);
std::expected<bool, PurgeError> purge_user_dir(const std::filesystem::path& path,
                                               const PurgeContext& context);

// The command: one line per target on `out` ("удалён …" / "нет …"), refusals on `err`;
// returns the exit code (0, or 1 when any target was refused or failed).
int run_purge_data(bool user, const PurgeEnvironment& env, std::ostream& out, std::ostream& err);

}  // namespace zv::host
