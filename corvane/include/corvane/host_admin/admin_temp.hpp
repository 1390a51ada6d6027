#pragma once
// The folder through which the application hands files to its elevated helper (the plan, the
// staged codec). It is chosen from the user's environment:
//
//   - "$XDG_RUNTIME_DIR/corvane" when the runtime folder is an absolute path to a folder (not a
//     link) of the user's own with mode 0700, as a login manager makes it;
//   - otherwise "<temporary folder>/corvane-<uid>" ($TMPDIR when absolute, else /tmp), a folder
//     made for the purpose.
//
// Either way the folder itself is the user's, mode 0700 and no link: the application makes it
// so (refusing a name another account holds), and the helper reads nothing from one that is not.
//
// Both sides choose with the same user and environment: the application its own, the root helper
// the uid that pkexec (or the tests' elevation stand-in) puts in PKEXEC_UID and the environment
// of the process that asked for the elevation. pkexec runs the helper in its own process, so
// that is the helper's parent, taken when it runs as the invoking user; otherwise (a root
// program started the helper itself) the helper's own environment.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host_admin {

inline constexpr std::string_view kStagedCodecName = "corvane-openh264.so";

// PKEXEC_UID in a root process when it is a decimal uid; the real uid otherwise.
std::uint32_t invoking_uid();

// The variables the folder is chosen by, as the invoking user has them.
struct HandoverEnv {
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> temp_dir;     // TMPDIR
  bool operator==(const HandoverEnv&) const = default;
};
// This process's own.
HandoverEnv own_handover_env();
// Those of `environment` ("NAME=value" entries).
HandoverEnv handover_env_of(const std::vector<std::string>& environment);
// The invoking user's: the parent's start environment when a root helper runs for another user
// (PKEXEC_UID) and its parent runs as that user, else this process's own.
HandoverEnv invoking_handover_env();

// The folder for `uid` by the rules above (the runtime folder is looked at; nothing is made).
std::filesystem::path admin_temp_dir(std::uint32_t uid, const HandoverEnv& env);
// The invoking user's.
std::filesystem::path admin_temp_dir();

// The calling user's folder, made when missing (0700, never through a link) and set to 0700; the
// path, or "<path>: <system error>" (a folder another account holds is EACCES).
std::expected<std::filesystem::path, std::string> prepare_admin_temp_dir();

// The invoking user's folder as the helper may read from it: a folder (no link) of that user's
// with mode 0700; else "<path>: <system error>" (one that is not the user's own is EACCES).
std::expected<std::filesystem::path, std::string> checked_admin_temp_dir();

std::filesystem::path plan_file_path();
std::filesystem::path staged_codec_path();

}  // namespace corvane::host_admin
