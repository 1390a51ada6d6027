#pragma once
// The wall clock in Unix milliseconds and what the system knows of its last boot: when it
// happened, and the kernel's identifier of it, which is new at every boot and does not move
// when the wall clock is set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// Whole milliseconds since 1970 (UTC) on the wall clock; 0 for any time before 1970.
std::uint64_t unix_now_ms();

// The boot time in Unix milliseconds: the wall clock minus the time since boot (suspended
// time included); none when the wall clock is behind the time since boot.
std::optional<std::uint64_t> boot_unix_ms();

// The kernel's identifier of this boot (/proc/sys/kernel/random/boot_id): 36 characters,
// lower-case hexadecimal digits in groups of 8-4-4-4-12; none when it cannot be read.
std::optional<std::string> boot_id();

// Whether a text has the form of a boot identifier.
bool is_boot_id(std::string_view text);

}  // namespace zv::platform
