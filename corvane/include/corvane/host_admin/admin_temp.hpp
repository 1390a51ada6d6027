#pragma once
// The folder through which the application hands files to its elevated helper (the plan, the
// staged codec): "/run/user/<uid>/corvane", made 0700 by the application. Both sides compute
// it from the invoking user: the application from its own uid, the root helper from the uid
// that pkexec (or the tests' elevation stand-in) puts in PKEXEC_UID, its own uid without it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::host_admin {

inline constexpr std::string_view kStagedCodecName = "corvane-openh264.so";

// PKEXEC_UID in a root process when it is a decimal uid; the real uid otherwise.
std::uint32_t invoking_uid();
std::filesystem::path admin_temp_dir(std::uint32_t uid);
std::filesystem::path admin_temp_dir();
// The folder for the calling user, made when missing (0700, never through a link) and set to
// 0700; the path, or "<path>: <system error>".
std::expected<std::filesystem::path, std::string> prepare_admin_temp_dir();

std::filesystem::path plan_file_path();
std::filesystem::path staged_codec_path();

}  // namespace corvane::host_admin
