#pragma once
// Replacing a settings file in one rename: the new text goes to a temporary file beside it, is
// flushed to the disk and renamed over the target, so a reader in this or another process sees
// the whole old file or the whole new one.
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace corvane::settings::detail {

enum class TempOpen : std::uint8_t {
  truncate,   // created, or an existing one truncated
  exclusive,  // created; a file already at the name fails
};

struct TempWriteFailure {
  std::error_code error;
  bool renaming = false;   // the rename failed (the temporary file was written whole)
  bool overtaken = false;  // `still_current` said no: nothing was renamed
};

// No link is followed at the temporary name. `still_current`, when given, is asked after the
// temporary file is on the disk and before the rename; false leaves the target alone. On failure
// the temporary file is removed when `remove_on_failure` (its removal's outcome ignored), and left
// otherwise.
std::expected<void, TempWriteFailure> write_via_temp(
    const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view text,
    TempOpen open, bool remove_on_failure, const std::function<bool()>& still_current = {});

}  // namespace corvane::settings::detail
