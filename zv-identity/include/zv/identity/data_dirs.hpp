#pragma once
// Data folders of the host, owner-only access to files, and secret file replacement.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "zv/identity/error.hpp"

namespace zv::identity {

// The per-user data folder: ZV_DATA_DIR when set and not empty (taken unchanged),
// otherwise "$XDG_DATA_HOME/zv", otherwise "$HOME/.local/share/zv" (empty variables count
// as unset, as the XDG rules say); none when neither can be determined.
std::optional<std::filesystem::path> user_data_dir();

// The machine-wide data folder of the service: "/var/lib/zv". ZV_DATA_DIR is not consulted
// here; callers that honour it test it first.
std::optional<std::filesystem::path> service_data_dir();

// Outcome of limiting a file to its owner.
struct AccessRestriction {
  bool restricted = true;
  std::string warning;  // why the restriction failed; empty when restricted

  static AccessRestriction Restricted() { return {}; }
  static AccessRestriction NotRestricted(std::string why) { return {false, std::move(why)}; }
  friend bool operator==(const AccessRestriction&, const AccessRestriction&) = default;
};

// Limits an existing file to its owner (mode 0600; a symbolic link is refused, not
// followed). Never fails otherwise: a failure becomes a warning text.
AccessRestriction restrict_file_access(const std::filesystem::path& path);

// Replaces `target` atomically with `content`, which must not be readable by others: the
// new content goes to a temporary file beside the target, created owner-only at open
// (never through a symbolic link), written, flushed to the disk and renamed over the
// target. On any failure the target keeps its previous content and no temporary file is
// left behind.
std::expected<AccessRestriction, AuthError> write_secret_file(
    const std::filesystem::path& target, std::span<const std::uint8_t> content);

}  // namespace zv::identity
