#pragma once
// zv-relay-test, the relay of our own, as a child process of a test: its key file, the event
// lines it prints ("listening udp=… quic=… control=…" first), its control port and tickets in
// its format (the 16-byte session id, the slot, the expiry, the holder's key, and the HMAC of
// the relay's key over those 56 bytes).

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "zv/testing/xvfb.hpp"

namespace zv::testing {

// "127.0.0.1:7400" or "[::1]:7400" as a socket address; none when it is not one.
inline std::optional<sockaddr_storage> parse_socket_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  const int port = std::atoi(text.c_str() + colon + 1);
  sockaddr_storage s{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a.sin6_addr) != 1)
      return std::nullopt;
    return s;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return s;
}

class RelayChild {
 public:
  // Starts `program` with `args`; `prefix` runs it inside something (a network namespace).
  // The key file goes into a folder of its own, removed with the relay.
  RelayChild(const std::string& program, std::vector<std::string> args,
             std::vector<std::string> prefix = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("zv-relay-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::create_directories(dir_);
    key_.resize(32);
    if (::getrandom(key_.data(), key_.size(), 0) != static_cast<ssize_t>(key_.size())) return;
    key_file = dir_ / "key";
    std::ofstream(key_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(key_.data()),
               static_cast<std::streamsize>(key_.size()));
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {program, "-key-file", key_file.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options opt;
    opt.pipes = true;
    opt.merge_stderr = true;
    if (auto c = ChildProcess::spawn(argv, opt)) child_ = std::move(*c);
    const auto line = event("listening", std::chrono::seconds(10));
    std::smatch m;
    static const std::regex re("udp=(\\S+) quic=(\\S+) control=(\\S+)");
    if (!line || !std::regex_search(*line, m, re)) return;
    udp_text = m[1];
    quic_text = m[2];
    control_text = m[3];
    ok = parse_socket_address(udp_text).has_value();
  }
  RelayChild(const RelayChild&) = delete;
  RelayChild& operator=(const RelayChild&) = delete;
  ~RelayChild() {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  sockaddr_storage udp_address() const { return parse_socket_address(udp_text).value(); }
  // None for a relay without QUIC port ("-no-quic").
  std::optional<sockaddr_storage> quic_address() const {
    return quic_text == "none" ? std::nullopt : parse_socket_address(quic_text);
  }
  // The --relay knob of the test rendezvous server for this relay.
  std::string rendezvous_knob() const {
    if (quic_text == "none") return udp_text;
    return udp_text + "/" + quic_text.substr(quic_text.rfind(':') + 1);
  }

  // The next event line that starts with `prefix` (earlier other lines are kept in `seen`).
  std::optional<std::string> event(const std::string& prefix,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = child_.read_line(left);
      if (!l) return std::nullopt;
      seen.push_back(*l);
      if (l->rfind(prefix, 0) == 0) return l;
    }
  }

  // A knob line to the relay's control port; its answer ("ok"), empty when none came within
  // 5 s. `open_socket` makes the UDP socket it goes from (one inside the relay's namespace), a
  // plain one otherwise.
  std::string control(const std::string& line, const std::function<int()>& open_socket = {}) const {
    const auto to = parse_socket_address(control_text);
    if (!to) return {};
    const int fd = open_socket ? open_socket() : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&*to),
             sizeof(sockaddr_in));
    pollfd p{fd, POLLIN, 0};
    char buf[256] = {};
    ssize_t n = 0;
    if (::poll(&p, 1, 5000) > 0) n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }

  // A ticket of this relay for `slot` (0 the initiator's, 1 the host's) of session `id`, held
  // by the key `holder`, expiring `expires_in` seconds from now.
  std::array<std::uint8_t, 88> ticket(const std::array<std::uint8_t, 16>& id, std::uint8_t slot,
                                      const std::array<std::uint8_t, 32>& holder,
                                      std::int64_t expires_in = 3600) const {
    std::array<std::uint8_t, 88> t{};
    std::memcpy(t.data(), id.data(), 16);
    t[16] = slot;
    const auto exp = static_cast<std::uint32_t>(::time(nullptr) + expires_in);
    for (int i = 0; i < 4; ++i) t[17 + i] = static_cast<std::uint8_t>(exp >> (8 * i));
    std::memcpy(t.data() + 24, holder.data(), 32);
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), t.data(), 56, t.data() + 56);
    return t;
  }

  bool ok = false;
  std::string udp_text, quic_text, control_text;  // as the relay printed them
  std::filesystem::path key_file;
  std::vector<std::string> seen;

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::vector<std::uint8_t> key_;
  ChildProcess child_;
};

// Skips the test without the relay program (no Go here); fails it when the relay did not start.
#define ZV_NEED_RELAY(program, relay)                                                 \
  if (std::string(program).empty() || !std::filesystem::exists(std::string(program))) \
    GTEST_SKIP() << "zv-relay-test is not built (no Go here)";                        \
  ASSERT_TRUE((relay).ok) << "zv-relay-test did not start"

}  // namespace zv::testing
