#pragma once
// The rules every name passes before it touches a file system: relative paths as they travel
// on the wire (components separated by "/"), the sanitising of one received name into an
// ordinary file or folder name of the viewer's platform (the names are what the viewer is
// told, so the rules stay the same on every host), the key under which two names count as the
// same in one folder, the numbered form of a taken name and the check of a name read back from
// the host's own stores. Lengths are bytes of UTF-8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::files {

inline constexpr std::size_t kMaxWirePathBytes = 4096;
inline constexpr std::size_t kMaxComponentBytes = 255;
inline constexpr std::size_t kMaxPathDepth = 64;
inline constexpr std::size_t kMaxNumberedNameBytes = 255;

// Carried as this byte in the callers' error records.
enum class PathError : std::uint8_t {
  Empty = 0,
  DotComponent = 1,
  Absolute = 2,
  Nul = 3,
  InvalidUtf8 = 4,
  ComponentTooLong = 5,
  PathTooLong = 6,
  TooDeep = 7,
};

// The fixed text of each error ("empty path or component", …).
std::string_view path_error_text(PathError e) noexcept;

// Whether the raw bytes are an acceptable relative wire path; the first rule broken. The path
// need not be UTF-8 (this never returns InvalidUtf8).
std::optional<PathError> check_wire_path(std::string_view path) noexcept;

// One received component as an ordinary name: NFC, the characters the viewer's file systems
// refuse replaced by '_', trailing dots and spaces removed, device names made ordinary. Never
// empty; may be one byte longer than its input. Invalid UTF-8 is read as U+FFFD.
std::string sanitize_file_name(std::string_view name);

// Two names clash in one folder when their keys are equal (case and normalisation ignored).
std::string fold_name_key(std::string_view name);

// `name` with " (n)" before its extension (after the whole name for a folder), at most 255
// bytes, the stem cut at a character boundary.
std::string numbered_name(std::string_view name, std::uint32_t n, bool is_folder);

// Whether a single name read back from the host's own resume state is acceptable.
bool check_stored_name(std::string_view name);

}  // namespace zv::files
