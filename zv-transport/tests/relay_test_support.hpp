#pragma once
// zv-relay-test, the relay of our own, as a child process of a test: its key file, the event
// lines it prints, its control port and tickets in its format.

#include <gtest/gtest.h>

#include <gnutls/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "zv/testing/xvfb.hpp"
#include "zv/transport/path/relay_bind.hpp"
#include "zv/transport/quic.hpp"

#ifndef ZV_RELAY_TEST_BIN
#define ZV_RELAY_TEST_BIN ""
#endif

namespace zv::transport::path::relaytest {

using namespace std::chrono_literals;

inline sockaddr_storage parse_addr(const std::string& s) {
  const auto colon = s.rfind(':');
  return quic::make_address(s.substr(0, colon),
                            static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1))));
}

inline bool relay_built() {
  return !std::string(ZV_RELAY_TEST_BIN).empty() && std::filesystem::exists(ZV_RELAY_TEST_BIN);
}

// The relay process with its key file, its event lines and its control port.
class Relay {
 public:
  // `prefix` runs the relay inside something (a network namespace).
  explicit Relay(std::vector<std::string> args = {}, std::vector<std::string> prefix = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("zv-relay-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::create_directories(dir_);
    key_.resize(32);
    gnutls_rnd(GNUTLS_RND_RANDOM, key_.data(), key_.size());
    std::ofstream(dir_ / "key", std::ios::binary)
        .write(reinterpret_cast<const char*>(key_.data()),
               static_cast<std::streamsize>(key_.size()));
    std::vector<std::string> argv = std::move(prefix);
    for (const std::string a : {ZV_RELAY_TEST_BIN, "-key-file"}) argv.push_back(a);
    argv.push_back((dir_ / "key").string());
    argv.insert(argv.end(), args.begin(), args.end());
    zv::testing::ChildProcess::Options opt;
    opt.pipes = true;
    opt.merge_stderr = true;
    if (auto c = zv::testing::ChildProcess::spawn(argv, opt)) child_ = std::move(*c);
    const auto line = event("listening", 10s);
    std::smatch m;
    static const std::regex re("udp=(\\S+) quic=(\\S+) control=(\\S+)");
    if (!line || !std::regex_search(*line, m, re)) return;
    udp = parse_addr(m[1]);
    if (m[2] != "none") quic_port = parse_addr(m[2]);
    control_ = parse_addr(m[3]);
    ok = true;
  }
  ~Relay() {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The next event line that starts with `prefix` (earlier other lines are kept in `seen`).
  std::optional<std::string> event(const std::string& prefix,
                                   std::chrono::milliseconds limit = 5s) {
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

  void control(const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&control_),
             sizeof(sockaddr_in));
    pollfd p{fd, POLLIN, 0};
    char buf[256] = {};
    ASSERT_GT(::poll(&p, 1, 5000), 0) << line;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "ok") << line;
  }

  // A ticket of this relay for `slot` of session `id`, held by `holder`.
  std::array<std::uint8_t, kTicketSize> ticket(const std::array<std::uint8_t, 16>& id,
                                               RelaySlot slot,
                                               const std::array<std::uint8_t, 32>& holder,
                                               std::int64_t expires_in = 3600) const {
    std::array<std::uint8_t, kTicketSize> t{};
    std::memcpy(t.data(), id.data(), 16);
    t[16] = static_cast<std::uint8_t>(slot);
    const auto exp = static_cast<std::uint32_t>(::time(nullptr) + expires_in);
    for (int i = 0; i < 4; ++i) t[17 + i] = static_cast<std::uint8_t>(exp >> (8 * i));
    std::memcpy(t.data() + 24, holder.data(), 32);
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), t.data(), 56, t.data() + 56);
    return t;
  }

  bool ok = false;
  sockaddr_storage udp{};
  std::optional<sockaddr_storage> quic_port;
  std::vector<std::string> seen;

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::vector<std::uint8_t> key_;
  sockaddr_storage control_{};
  zv::testing::ChildProcess child_;
};

#define NEED_RELAY(r)                                                                        \
  if (std::string(ZV_RELAY_TEST_BIN).empty() || !std::filesystem::exists(ZV_RELAY_TEST_BIN)) \
    GTEST_SKIP() << "zv-relay-test is not built (no Go here)";                               \
  ASSERT_TRUE((r).ok) << "zv-relay-test did not start"

}  // namespace zv::transport::path::relaytest
