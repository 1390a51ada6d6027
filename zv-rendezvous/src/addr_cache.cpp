#include "zv/rendezvous/addr_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/rendezvous/servers.hpp"
#include "zv/transport/quic.hpp"

namespace zv::rendezvous {
namespace {

namespace fs = std::filesystem;

// Every read-modify-write of the cache in this process holds it, so that overlapping
// updates neither interleave in the temporary file nor lose one another's change.
std::mutex& update_lock() {
  static std::mutex mu;
  return mu;
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::expected<void, std::error_code> write_exclusive(const fs::path& tmp, std::string_view text) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    // Left by an earlier process that had this id and ended before its rename; no writer of
    // this process holds it (they run one at a time).
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd < 0) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

void save_logged(const fs::path& path, const AddrCache& cache, std::string_view failure) {
  if (auto saved = save_addr_cache(path, cache); !saved)
    ZV_DEBUG(kClientLog, failure, app::log::text("path", path.string()),
             app::log::text("error", saved.error().message()));
}

template <class Map>
void make_room(Map& map, std::string_view key) {
  if (!map.contains(std::string(key)) && map.size() >= kAddrCacheLimit) map.erase(map.begin());
}

}  // namespace

std::optional<fs::path> addr_cache_path(const fs::path& file) {
  const fs::path parent = file.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent / kAddrCacheFileName;
}

AddrCache load_addr_cache(const fs::path& path) {
  auto text = platform::read_whole_file(path);
  if (!text) return {};
  return parse_addr_cache(*text);
}

std::expected<void, std::error_code> save_addr_cache(const fs::path& path, const AddrCache& cache) {
  const std::string text = render_addr_cache(cache);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  const fs::path tmp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  if (auto written = write_exclusive(tmp, text); !written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto err = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::optional<sockaddr_storage> last_working_address(const fs::path& path, std::string_view name) {
  const auto cache = load_addr_cache(path);
  const auto it = cache.addrs.find(std::string(name));
  if (it == cache.addrs.end()) return std::nullopt;
  return parse_socket_address(it->second);
}

void remember_working_address(const fs::path& path, std::string_view name,
                              const sockaddr_storage& address) {
  if (is_local_or_unspecified(address)) return;
  const std::string value = transport::quic::address_text(address);
  std::lock_guard lock(update_lock());
  auto cache = load_addr_cache(path);
  const std::string key(name);
  if (auto it = cache.addrs.find(key); it != cache.addrs.end() && it->second == value) return;
  make_room(cache.addrs, key);
  cache.addrs[key] = value;
  save_logged(path, cache, "rendezvous: кэш адреса не записан");
}

void remember_relay_leg(const fs::path& path, std::string_view server, const LegEndpoint& leg) {
  std::lock_guard lock(update_lock());
  auto cache = load_addr_cache(path);
  const std::string key(server);
  if (auto it = cache.legs.find(key); it != cache.legs.end() && it->second == leg) return;
  make_room(cache.legs, key);
  cache.legs[key] = leg;
  save_logged(path, cache, "rendezvous: кэш плеча relay не записан");
}

void forget_relay_leg(const fs::path& path, std::string_view server) {
  std::lock_guard lock(update_lock());
  auto cache = load_addr_cache(path);
  if (cache.legs.erase(std::string(server)) == 0) return;
  save_logged(path, cache, "rendezvous: кэш плеча relay не записан");
}

runtime::Task<std::optional<sockaddr_storage>> async_last_working_address(fs::path path,
                                                                          std::string name) {
  co_return co_await runtime::run_blocking([&] { return last_working_address(path, name); });
}

runtime::Task<void> async_remember_working_address(fs::path path, std::string name,
                                                   sockaddr_storage address) {
  co_await runtime::run_blocking([&] { remember_working_address(path, name, address); });
}

}  // namespace zv::rendezvous
