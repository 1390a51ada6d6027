#pragma once
// A file job's manifest: the checks against fixed limits and against what the request
// announced, the plan of where every entry lands under the receiver root (parents must be
// earlier folder entries, names are sanitised, clashing names in one folder are numbered),
// the manifest digest both ends compute, and the entries' encoded size.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/blake3/blake3.hpp"
#include "zv/files/status.hpp"
#include "zv/files/wire_path.hpp"
#include "zv/proto/messages.hpp"

namespace zv::files {

using proto::FileEntry;

inline constexpr std::size_t kMaxManifestEntries = 100000;
inline constexpr std::uint64_t kMaxManifestBodyBytes = 16777216;
inline constexpr std::uint32_t kMaxClashNumber = 9999;

// The request's values the manifest is checked against.
struct ManifestRequest {
  std::uint64_t entry_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  blake3::Digest manifest_blake3{};
};

struct PlannedEntry {
  std::optional<std::uint32_t> parent;  // none: the receiver root; else the folder's index
  std::string name;                     // the final name on disk
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool merged = false;  // a folder entry naming the same folder as an earlier one
  bool operator==(const PlannedEntry&) const = default;
};

struct ManifestError {
  enum class Kind : std::uint8_t { Path, OverLimit, Invalid, NoFreeName };
  Kind kind = Kind::Invalid;
  std::uint32_t index = 0;                  // Path and NoFreeName
  PathError path_error = PathError::Empty;  // Path
  std::string_view reason;                  // OverLimit and Invalid

  // "entry 3: …", "manifest over limit: …", "manifest invalid: …".
  std::string text() const;
  // The job status a refused manifest is answered with.
  FilesStatusCode status_code() const noexcept;
  bool operator==(const ManifestError&) const = default;
};

inline constexpr std::string_view kTooManyEntries = "more than 100000 entries";
inline constexpr std::string_view kBodiesOver16MiB = "manifest bodies over 16 MiB";
inline constexpr std::string_view kEntryCountDiffers = "entry count differs from the request";
inline constexpr std::string_view kFolderWithSize = "folder with a size";
inline constexpr std::string_view kTotalOverflows = "total size overflows";
inline constexpr std::string_view kFileCountDiffers = "file count differs from the request";
inline constexpr std::string_view kTotalDiffers = "total size differs from the request";
inline constexpr std::string_view kDigestDiffers = "manifest hash differs from the request";
inline constexpr std::string_view kEmptyPath = "empty path";
inline constexpr std::string_view kParentMissing = "parent folder missing or not a folder";
inline constexpr std::string_view kTooManyClashes = "too many name clashes";

using ManifestResult = std::expected<std::vector<PlannedEntry>, ManifestError>;

ManifestResult check_manifest(std::span<const FileEntry> entries, const ManifestRequest& request);
ManifestResult plan_manifest(std::span<const FileEntry> entries);

blake3::Digest digest_manifest(std::span<const FileEntry> entries);

// The bytes one entry takes as an element of a FileManifest's entries (tag, length, body).
std::uint64_t entry_encoded_size(const FileEntry& entry) noexcept;
std::uint64_t manifest_encoded_size(std::span<const FileEntry> entries) noexcept;

// A wire path checked and split into sanitised names (only NFC with `keep_names`); a name of
// 256 bytes or more after sanitising is ComponentTooLong.
std::expected<std::vector<std::string>, PathError> join_checked_path(std::string_view path,
                                                                     bool keep_names = false);

}  // namespace zv::files
