#pragma once
// libsodium for the updater: its one-time set-up and standard padded base64.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zv::update::detail {

// Initialises libsodium once per process (thread-safe); it then picks the fastest
// implementations of the hashes for this processor.
void ensure_sodium();

// Standard padded base64 (RFC 4648 alphabet with "+" and "/"), every character used, the
// unused bits of the last one zero; nothing for any other text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace zv::update::detail
