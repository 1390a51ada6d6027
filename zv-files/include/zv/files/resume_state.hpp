#pragma once
// A resumable receive job keeps its unfinished state in a part folder inside the hidden
// partial area ".zvpart" of the receiver root: the partial data files and two alternating
// state files "state.0" and "state.1" saying how far the job has safely come. A state file is
// a "ZVPS" version-1 record closed by the BLAKE3 of everything before it, so a torn, damaged
// or foreign file is simply no state; a crash during a write loses at most the newest
// commit, because the other file keeps the previous one.
//
// Layout (little-endian): magic "ZVPS", u32 version 1, u64 seq, 32-byte manifest digest,
// u32 block size, u64 commit block, u64 commit bytes, u64 reserved, u32 count, then `count`
// name records (u32 manifest index, u16 length, the name) and the 32-byte digest. The
// reserved field is written as 0 by a new job, carried over by a resumed one, and any value
// is accepted when loading: the record never leaves this machine.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/blake3/blake3.hpp"
#include "zv/files/fs_ops.hpp"

namespace zv::files {

inline constexpr std::string_view kPartialArea = ".zvpart";
inline constexpr std::string_view kStateFile0 = "state.0";
inline constexpr std::string_view kStateFile1 = "state.1";
inline constexpr std::size_t kMaxStateFileBytes = 41943040;  // read at most this much
inline constexpr std::uint32_t kMaxStateNames = 100000;
inline constexpr std::size_t kMinStateFileBytes = 112;
inline constexpr std::uint64_t kResumeMaxAgeSeconds = 604800;  // 7 days
inline constexpr std::string_view kRootNotAFolder = "receiver root is not a folder";

// The name chosen for the entry with this manifest index.
struct StoredName {
  std::uint32_t index = 0;
  std::string name;
  bool operator==(const StoredName&) const = default;
};

struct StoreState {
  std::uint64_t seq = 0;  // write counter; its lowest bit names the file
  blake3::Digest manifest_digest{};
  std::uint32_t block_size = 0;
  std::uint64_t commit_block = 0;  // blocks safely committed from the job's start
  std::uint64_t commit_bytes = 0;  // the byte position of that point in the job's data
  std::uint64_t reserved = 0;
  std::vector<StoredName> names;
  bool operator==(const StoreState&) const = default;
};

std::vector<std::uint8_t> encode_store_state(const StoreState& state);
// None for anything `encode_store_state` would not have written.
std::optional<StoreState> decode_store_state(std::span<const std::uint8_t> bytes);
// The state in folder/name (at most 40 MiB of it read); none on any failure.
std::optional<StoreState> read_store_state(FileSystemOps& fs, const Path& folder,
                                           std::string_view name);

// "state.0" for an even seq, "state.1" for an odd one.
std::string_view state_file_name(std::uint64_t seq) noexcept;
// Replaces the file of the state's seq with the state, forced to the disk.
IoResult<void> write_state(FileSystemOps& fs, const Path& part_folder, const StoreState& state);
// The valid state with the greater seq (state.1 on a tie); none when neither is valid.
std::optional<StoreState> load_state(FileSystemOps& fs, const Path& part_folder);

// 32 lower-case hex digits: the first 16 bytes of BLAKE3 over the owner bytes' length (u64),
// the owner bytes and the key.
std::string part_folder_name(std::span<const std::uint8_t> owner,
                             std::span<const std::uint8_t> key);

struct ResumePoint {
  std::uint64_t commit_block = 0;
  std::uint64_t commit_bytes = 0;
  bool operator==(const ResumePoint&) const = default;
};
// Where a job with this key, manifest and block size may resume: its part folder at most
// 7 days old, a valid state of the same manifest and block size with a commit.
std::optional<ResumePoint> probe_resume(FileSystemOps& fs, const Path& root,
                                        std::span<const std::uint8_t> owner,
                                        std::span<const std::uint8_t> key,
                                        const blake3::Digest& manifest_digest,
                                        std::uint32_t block_size, std::uint64_t now_unix_ns);

// Removes the part folders whose modification time is known and older than the maximum age;
// the number removed.
std::size_t sweep_part_folders(FileSystemOps& fs, const Path& root, std::uint64_t now_unix_ns,
                               std::uint64_t max_age_seconds, std::uint32_t max_age_nanos = 0);

// Creates the folder, or accepts an existing folder; anything else there is an invalid-input
// error "receiver root is not a folder".
IoResult<void> ensure_folder(FileSystemOps& fs, const Path& path);

}  // namespace zv::files
