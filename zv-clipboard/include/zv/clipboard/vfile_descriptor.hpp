#pragma once
// The shell's list of the peer's virtual files (FileGroupDescriptorW): a u32 count and one
// 592-byte descriptor per file or folder with its path, size, attributes and time, plus the
// map from descriptor index back to the group's file index. The peer's names are made safe
// here: paths that break the wire path rules are left out, names are sanitised, and names
// that clash in one folder (case and normalisation ignored) get a number from 2 to 9999.
#include <cstdint>
#include <span>
#include <vector>

#include "zv/clipboard/vfile_registry.hpp"

namespace zv::clipboard {

inline constexpr std::size_t kFileDescriptorBytes = 592;
inline constexpr std::size_t kFileDescriptorNameOffset = 72;
// UTF-16 units of a descriptor's name, its terminating 0 included.
inline constexpr std::size_t kFileDescriptorNameUnits = 260;
inline constexpr std::uint32_t kDescriptorFlagsWithTime = 0x80004064;
inline constexpr std::uint32_t kDescriptorFlagsNoTime = 0x80004044;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeNormal = 0x80;

struct VfileDescriptor {
  Bytes bytes;                           // count, then the descriptors
  std::vector<std::uint64_t> index_map;  // group index of each descriptor
  std::uint32_t skipped = 0;             // entries left out (not merged)
};

// Pure; always succeeds.
VfileDescriptor build_file_group_descriptor(std::span<const VfileInfo> entries);

// Read back: descriptor `i`'s fields, for the paste folder and tests.
struct DescriptorEntry {
  std::uint32_t flags = 0;
  std::uint32_t attributes = 0;
  std::uint64_t write_time = 0;  // 100 ns units since 1601
  std::uint64_t size = 0;
  std::u16string name;  // backslash-separated
};
std::uint32_t descriptor_count(std::span<const std::uint8_t> block) noexcept;
DescriptorEntry descriptor_entry(std::span<const std::uint8_t> block, std::size_t i);

// UTF-8 ↔ UTF-16 for the names (invalid input as U+FFFD).
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace zv::clipboard
