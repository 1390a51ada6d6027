#pragma once
// The system random generator.

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace zv::platform {

// Fills `out` from the kernel's random generator. Fails only when the generator is
// unavailable (it then reports the system error).
std::expected<void, std::error_code> system_random(std::span<std::uint8_t> out) noexcept;

}  // namespace zv::platform
