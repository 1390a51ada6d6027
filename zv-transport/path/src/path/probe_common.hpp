#pragma once
// What the probing rules, the timetable and the path task share: their log target, the
// address text of their log lines and the probe window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zv/transport/path/path_table.hpp"
#include "zv/transport/relay_errors.hpp"

namespace zv::transport::path::probing {

inline constexpr const char* kLogTarget = "zv_transport::path::socket";
inline constexpr Duration kProbeWindow = std::chrono::seconds(10);

// Microseconds for logs and published values: 0 for none, at least 1 otherwise.
inline std::uint64_t micros(std::optional<Duration> d) {
  if (!d) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*d).count();
  return us <= 0 ? 1 : static_cast<std::uint64_t>(us);
}

inline std::string addr_text(const sockaddr_storage& a) {
  return socket_address_text(a);
}

}  // namespace zv::transport::path::probing
