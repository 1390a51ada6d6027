#pragma once
// The address cache "rendezvous-addr.toml": per server name the last socket address at which
// it answered (`addrs`), and per rendezvous server the relay QUIC leg used last (`legs`).
// Every operation reads the file afresh; a missing, unreadable or broken file reads as empty.
// Updates of one process run one at a time (one lock across each read-modify-write) and
// replace the file through a temporary file created exclusively, then renamed.

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zv/runtime/task.hpp"

namespace zv::rendezvous {

inline constexpr std::string_view kAddrCacheFileName = "rendezvous-addr.toml";
inline constexpr std::size_t kAddrCacheLimit = 8;

struct LegEndpoint {
  std::string host;
  std::uint16_t quic_port = 0;
  std::string server_name;
  bool operator==(const LegEndpoint&) const = default;
};

struct AddrCache {
  std::map<std::string, std::string> addrs;
  std::map<std::string, LegEndpoint> legs;
  bool operator==(const AddrCache&) const = default;
};

// The cache beside `file` (in its parent folder); none for a path without a parent.
std::optional<std::filesystem::path> addr_cache_path(const std::filesystem::path& file);

// The cache held by a text; entries of the wrong form are skipped one by one, and a text
// that is not TOML reads as empty.
AddrCache parse_addr_cache(std::string_view text);
std::string render_addr_cache(const AddrCache& cache);

AddrCache load_addr_cache(const std::filesystem::path& path);
std::expected<void, std::error_code> save_addr_cache(const std::filesystem::path& path,
                                                     const AddrCache& cache);

// The `addrs` entry of `name` as a socket address; none when absent or not an address.
std::optional<sockaddr_storage> last_working_address(const std::filesystem::path& path,
                                                     std::string_view name);
// Records that `name` answered at `address` (never a loopback or unspecified one). A write
// failure is logged at debug level only.
void remember_working_address(const std::filesystem::path& path, std::string_view name,
                              const sockaddr_storage& address);
void remember_relay_leg(const std::filesystem::path& path, std::string_view server,
                        const LegEndpoint& leg);
void forget_relay_leg(const std::filesystem::path& path, std::string_view server);

// The same on the run time's blocking pool.
runtime::Task<std::optional<sockaddr_storage>> async_last_working_address(
    std::filesystem::path path, std::string name);
runtime::Task<void> async_remember_working_address(std::filesystem::path path, std::string name,
                                                   sockaddr_storage address);

}  // namespace zv::rendezvous
