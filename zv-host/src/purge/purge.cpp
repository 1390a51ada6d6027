/*
 * Turns a purge request into a list of candidate folders, vets each by its spelling, then deletes
 * it through a parent folder that is held open. Environment variables only propose folders; in
 * user mode the home folder from the account database decides which are accepted. Both modes meet
 * in one removal step, which checks what is really on disk (link, folder, service folder, owner)
 * just before deleting. Refusals travel up as PurgeError values and become text only when the
 * command prints them. An absent folder is a normal result, not an error.
 */
#include "purge/purge.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/io_text.hpp"
#include "zv/platform/pinned_path.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;

// Must stay lower case: the candidate's last component is lowered before it is looked up here.
constexpr std::array<std::string_view, 3> kDataFolderNames{"zv", "corvane", "dev.zv.corvane"};

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// UTF-8 letters pass through unchanged.
std::string purge_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

PurgeError error_at(PurgeError::Kind kind, const fs::path& path) {
  return {kind, path, {}, {}, {}};
}
PurgeError io_at(const fs::path& path, std::error_code ec) {
  return {PurgeError::Kind::Io, path, {}, ec, {}};
}

PurgeError from_pinned(const platform::PinnedPathError& e) {
  switch (e.kind) {
    case platform::PinnedPathError::Kind::Link:
      return error_at(PurgeError::Kind::ReparsePoint, e.path);
    case platform::PinnedPathError::Kind::NotDirectory:
      return error_at(PurgeError::Kind::NotDirectory, e.path);
    // Leaves the switch so that the system error code is kept in an Io error.
    case platform::PinnedPathError::Kind::Os:
      break;
  }
  return io_at(e.path, e.source);
}

std::string user_sid(std::uint32_t uid) {
  return fmt::format("S-1-22-1-{}", uid);
}

// Removes `name` inside the pinned parent: false when it is not there.
std::expected<bool, PurgeError> remove_pinned(const platform::PinnedChain& parent,
                                              const std::string& name, const fs::path& path,
                                              const PurgeContext* user) {
  auto st = parent.entry_status(name);
  if (!st) return std::unexpected(io_at(path, st.error()));
  // The status has two layers: an outer error means the lookup failed, an empty inner value means
  // there is no such entry.
  if (!*st) return false;
  if ((*st)->link) return std::unexpected(error_at(PurgeError::Kind::ReparsePoint, path));
  if (!(*st)->directory) return std::unexpected(error_at(PurgeError::Kind::NotDirectory, path));
  // A null context means service mode, where neither the owner nor the service folder is compared.
  if (user) {
    if (user->service_dir) {
      if (platform::entry_status_no_follow(*user->service_dir)) {
        auto service = platform::file_identity(*user->service_dir);
        if (!service) return std::unexpected(io_at(*user->service_dir, service.error()));
        // Device and inode identify the folder itself, so a different spelling of the service path
        // is still recognised. The owner check alone would not do: a service folder that the same
        // user owns would pass it.
        if (service->device == (*st)->device && service->inode == (*st)->inode)
          return std::unexpected(error_at(PurgeError::Kind::ServiceDir, path));
      }
    }
    if ((*st)->owner_uid != user->uid) {
      PurgeError e = error_at(PurgeError::Kind::ForeignOwner, path);
      e.owner = user_sid((*st)->owner_uid);
      return std::unexpected(std::move(e));
    }
  }
  if (auto r = parent.remove_tree(name); !r) return std::unexpected(io_at(path, r.error()));
  return true;
}

// An empty or relative value counts as unset, so callers move on to their default:
// XDG_DATA_HOME=data with HOME=/home/u gives /home/u/.local/share.
std::optional<fs::path> absolute_env(const PurgeEnvironment& env, const char* name) {
  auto v = env.getenv(name);
  if (!v || v->empty()) return std::nullopt;
  fs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::string PurgeError::message() const {
  const std::string p = path.string();
  switch (kind) {
    case Kind::NotDataDir:
      return p + ": не каталог данных ZV";
    case Kind::ReparsePoint:
      return p + ": reparse point (ссылка) — не удаляется";
    case Kind::NotDirectory:
      return p + ": не каталог";
    case Kind::OutsideProfile:
      return p + ": вне профиля пользователя — не удаляется";
    case Kind::ForeignOwner:
      return p + ": владелец " + owner + ", не пользователь — не удаляется";
    case Kind::ServiceDir:
      return p + ": это каталог службы — не удаляется";
    case Kind::Io:
      // A ready-made text takes precedence over the system error code.
      return p + ": " + (error_text.empty() ? io_text(error) : error_text);
  }
  return p;
}

PurgeEnvironment PurgeEnvironment::process() {
  PurgeEnvironment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.uid = static_cast<std::uint32_t>(::getuid());
  // Elevation follows the effective uid, while the user's identity above is the real uid; the two
  // can differ in a set-uid process.
  env.elevated = ::geteuid() == 0;
  // The uid is captured by value, so the function does not depend on the local env object after it
  // is returned.
  env.user_profile =
      [uid = env.uid]() -> std::expected<std::pair<std::string, fs::path>, std::string> {
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    // The call returns its error number instead of setting errno; zero with a null result means
    // the account does not exist. A record too long for the buffer also ends as an error.
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr)
      return std::unexpected(
          rc != 0 ? io_text(std::error_code(rc, std::generic_category()))
                  : fmt::format("пользователь {} не найден в базе учётных записей", uid));
    // pw_dir points into the local buffer, so the text is copied into a path before the buffer
    // goes away.
    const fs::path home(pw.pw_dir);
    if (!home.is_absolute())
      return std::unexpected(fmt::format("домашний каталог не разобран: {}", pw.pw_dir));
    return std::pair{user_sid(uid), home};
  };
  return env;
}

fs::path purge_service_folder(const PurgeEnvironment& env) {
  if (!env.elevated)
    if (auto dir = absolute_env(env, "ZV_DATA_DIR")) return *dir;
  return "/var/lib/zv";
}

// HOME only supplies defaults here. If it points outside the account's real home, the resulting
// targets are later refused as OutsideProfile. With no usable variable the list is empty, which
// the command reports as an error.
std::vector<fs::path> purge_targets(bool user, const PurgeEnvironment& env) {
  if (!user) return {purge_service_folder(env)};
  std::vector<fs::path> out;
  const auto home = absolute_env(env, "HOME");
  auto data = absolute_env(env, "XDG_DATA_HOME");
  if (!data && home) data = *home / ".local" / "share";
  auto config = absolute_env(env, "XDG_CONFIG_HOME");
  if (!config && home) config = *home / ".config";
  if (data) {
    out.push_back(*data / "zv");
    out.push_back(*data / "corvane");
  }
  // If both XDG variables name the same folder, this repeats the earlier corvane target; once the
  // first is removed, the second is reported as absent.
  if (config) out.push_back(*config / "corvane");
  return out;
}

std::expected<void, PurgeError> check_purge_target(const fs::path& path) {
  // A trailing slash makes filename() empty, so "/srv/zv/" is refused while "/srv/zv" passes.
  const std::string last = purge_ascii_lower(path.filename().string());
  const bool named = std::ranges::find(kDataFolderNames, last) != kDataFolderNames.end();
  if (!named || !path.is_absolute())
    return std::unexpected(error_at(PurgeError::Kind::NotDataDir, path));
  return {};
}

std::optional<std::vector<std::string>> path_match_key(const fs::path& path) {
  std::vector<std::string> key;
  for (const auto& c : path.relative_path()) {
    const std::string s = c.string();
    // The comparison is purely textual, so ".." cannot be allowed: /home/u/../x/zv would begin
    // with /home/u yet lead out of it.
    if (s == "..") return std::nullopt;
    if (s == "." || s.empty()) continue;
    key.push_back(purge_ascii_lower(s));
  }
  return key;
}

std::expected<bool, PurgeError> purge_service_dir(const fs::path& path) {
  if (auto ok = check_purge_target(path); !ok) return std::unexpected(ok.error());
  auto key = path_match_key(path);
  if (!key || key->empty()) return std::unexpected(error_at(PurgeError::Kind::NotDataDir, path));
  // Every folder from the root down is held open without following links, so neither the
  // environment nor a link placed on the way can steer the removal elsewhere.
  std::vector<std::string> components;
  // Same filter as in path_match_key, so the non-empty key checked above guarantees a last
  // component. /var/lib/zv gives the parents var and lib and the name zv.
  for (const auto& c : path.relative_path()) {
    const std::string s = c.string();
    if (s != "." && !s.empty()) components.push_back(s);
  }
  const std::string name = components.back();
  components.pop_back();
  auto parent = platform::PinnedChain::open("/", components);
  if (!parent) {
    // A missing parent means the target cannot exist either, so there is nothing to remove.
    if (parent.error().kind == platform::PinnedPathError::Kind::Os &&
        parent.error().source == std::errc::no_such_file_or_directory)
      return false;
    return std::unexpected(from_pinned(parent.error()));
  }
  return remove_pinned(*parent, name, path, nullptr);
}

std::expected<bool, PurgeError> purge_user_dir(const fs::path& path, const PurgeContext& context) {
  if (auto ok = check_purge_target(path); !ok) return std::unexpected(ok.error());
  const auto key = path_match_key(path);
  const auto profile_key = path_match_key(context.profile);
  // The key must be strictly longer than the profile's: this refuses the home folder itself and
  // leaves at least one component for below.back().
  if (!key || !profile_key || key->size() <= profile_key->size() ||
      !std::equal(profile_key->begin(), profile_key->end(), key->begin()))
    return std::unexpected(error_at(PurgeError::Kind::OutsideProfile, path));
  // The components below the profile, in their own spelling.
  std::vector<std::string> below;
  for (const auto& c : path.relative_path()) {
    const std::string s = c.string();
    if (s != "." && !s.empty()) below.push_back(s);
  }
  // Both lists skip the same components, so the key's length is the right count to drop. With
  // profile /home/u, /home/u/.config/corvane leaves .config and corvane.
  below.erase(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(profile_key->size()));
  const std::string name = below.back();
  below.pop_back();
  auto parent = platform::PinnedChain::open(context.profile, below);
  if (!parent) {
    // A missing folder below the profile means nothing to remove, but a missing profile is
    // reported as an error.
    if (parent.error().kind == platform::PinnedPathError::Kind::Os &&
        parent.error().source == std::errc::no_such_file_or_directory &&
        parent.error().path != context.profile)
      return false;
    return std::unexpected(from_pinned(parent.error()));
  }
  return remove_pinned(*parent, name, path, &context);
}

int run_purge_data(bool user, const PurgeEnvironment& env, std::ostream& out, std::ostream& err) {
  const auto targets = purge_targets(user, env);
  if (targets.empty()) {
    err << "--purge-data: не заданы каталоги (переменные окружения)\n";
    return 1;
  }
  PurgeContext context;
  if (user) {
    // Without the profile no target can be checked for containment, so the run ends before
    // anything is removed.
    auto profile = env.user_profile();
    if (!profile) {
      err << "--purge-data user: профиль пользователя не определён: " << profile.error() << "\n";
      return 1;
    }
    context.sid = profile->first;
    context.profile = profile->second;
    context.uid = env.uid;
    context.service_dir = purge_service_folder(env);
  }
  int code = 0;
  // A refusal does not stop the loop: the remaining targets are still tried, and the exit code
  // stays 1 even if they succeed.
  for (const auto& target : targets) {
    auto r = user ? purge_user_dir(target, context) : purge_service_dir(target);
    if (!r) {
      err << "--purge-data: " << r.error().message() << "\n";
      code = 1;
    } else {
      out << (*r ? "удалён " : "нет ") << target.string() << "\n";
    }
  }
  return code;
}

}  // namespace zv::host
