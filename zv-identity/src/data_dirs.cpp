#include "zv/identity/data_dirs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "text.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/private_file.hpp"

namespace zv::identity {
namespace {

std::optional<std::string_view> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string_view(v);
}

std::string restriction_warning(const std::filesystem::path& path, const std::error_code& ec) {
  return "права доступа 0600 не установлены: " + path.string() + ": " + platform::os_error_text(ec);
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  if (auto dir = env_nonempty("ZV_DATA_DIR")) return std::filesystem::path(*dir);
  if (auto xdg = env_nonempty("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "zv";
  if (auto home = env_nonempty("HOME"))
    return std::filesystem::path(*home) / ".local" / "share" / "zv";
  return std::nullopt;
}

std::optional<std::filesystem::path> service_data_dir() {
  return std::filesystem::path("/var/lib/zv");
}

AccessRestriction restrict_file_access(const std::filesystem::path& path) {
  if (auto r = platform::restrict_file_to_owner(path); !r) {
    return AccessRestriction::NotRestricted(restriction_warning(path, r.error()));
  }
  return AccessRestriction::Restricted();
}

std::expected<AccessRestriction, AuthError> write_secret_file(
    const std::filesystem::path& target, std::span<const std::uint8_t> content) {
  namespace fs = std::filesystem;
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(parent, ec));
  }

  std::string name = target.filename().string();
  if (name.empty() || !detail::is_valid_utf8(name)) name = "zv-file";
  name += ".tmp-" + std::to_string(::getpid());
  const fs::path temp = parent / name;

  // A file left here by an earlier attempt of a process with our id is stale.
  {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }

  auto file = platform::PrivateFile::create_new(temp);
  if (!file) return std::unexpected(io_error(temp, file.error()));

  // The file was created owner-only; make sure no umask or file system widened it.
  AccessRestriction restriction = AccessRestriction::Restricted();
  if (auto r = file->restrict_to_owner(); !r) {
    restriction = AccessRestriction::NotRestricted(restriction_warning(temp, r.error()));
  }

  auto discard = [&](const fs::path& named, const std::error_code& ec) {
    (void)file->close();
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(io_error(named, ec));
  };

  if (auto r = file->write_all(content); !r) return discard(temp, r.error());
  if (auto r = file->sync(); !r) return discard(temp, r.error());
  if (auto r = file->close(); !r) return discard(temp, r.error());

  // rename() replaces the target atomically: either the old or the new content is there,
  // never neither. A failed rename leaves the target as it was.
  if (auto r = platform::replace_file(temp, target); !r) return discard(target, r.error());

  // The target is the very file restricted above; report that outcome.
  return restriction;
}

}  // namespace zv::identity
