#pragma once
// A gateway of the test's own on 127.0.0.1: NAT-PMP and PCP on one UDP port, SSDP on another,
// and one HTTP port, each answering as the test scripts it. It records what it was asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::host::portmap::testing {

enum class NatPmpMode { Answer, Refuse, Silent, ZeroLifetime };
enum class PcpMode { Answer, Refuse, WrongNonce, Silent };

class ScriptedGateway {
 public:
  ScriptedGateway() {
    udp_ = open_socket(SOCK_DGRAM, "127.0.0.1", &udp_port_);
    ssdp_ = open_socket(SOCK_DGRAM, "127.0.0.1", &ssdp_port_);
    other_ = open_socket(SOCK_DGRAM, "127.0.0.2", nullptr);
    http_ = open_socket(SOCK_STREAM, "127.0.0.1", &http_port_);
    ::listen(http_, 8);
    wake_ = eventfd(0, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedGateway() {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    for (int fd : {udp_, ssdp_, other_, http_, wake_}) close(fd);
  }

  std::uint16_t udp_port() const { return udp_port_; }
  std::uint16_t ssdp_port() const { return ssdp_port_; }
  std::uint16_t http_port() const { return http_port_; }
  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

  std::atomic<NatPmpMode> natpmp{NatPmpMode::Answer};
  std::atomic<PcpMode> pcp{PcpMode::Answer};
  std::atomic<std::uint32_t> lifetime{7200};
  std::atomic<bool> ssdp_on{false};
  std::uint8_t external[4] = {203, 0, 113, 7};

  // SSDP answers, each sent as one datagram to the searcher; those marked `foreign` come
  // from 127.0.0.2, another device.
  struct SsdpAnswer {
    std::string text;
    bool foreign = false;
  };
  void set_ssdp(std::vector<SsdpAnswer> answers) {
    std::lock_guard lk(mu_);
    ssdp_answers_ = std::move(answers);
    ssdp_on = true;
  }
  // The whole HTTP response to a request (its full text).
  void set_http(std::function<std::string(const std::string&)> f) {
    std::lock_guard lk(mu_);
    responder_ = std::move(f);
  }

  std::vector<std::vector<std::uint8_t>> natpmp_requests() const {
    std::lock_guard lk(mu_);
    return natpmp_;
  }
  std::vector<std::vector<std::uint8_t>> pcp_requests() const {
    std::lock_guard lk(mu_);
    return pcp_;
  }
  std::vector<std::string> http_requests() const {
    std::lock_guard lk(mu_);
    return http_log_;
  }
  std::size_t ssdp_searches() const {
    std::lock_guard lk(mu_);
    return searches_;
  }
  std::size_t count_http(std::string_view what) const {
    std::size_t n = 0;
    for (const auto& r : http_requests())
      if (r.find(what) != std::string::npos) ++n;
    return n;
  }

 private:
  static int open_socket(int type, const char* ip, std::uint16_t* port) {
    const int fd = socket(AF_INET, type, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (port) *port = ntohs(a.sin_port);
    return fd;
  }

  void run() {
    for (;;) {
      pollfd fds[4] = {
          {udp_, POLLIN, 0}, {ssdp_, POLLIN, 0}, {http_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 4, -1) < 0) continue;
      if (fds[3].revents) return;
      if (fds[0].revents) on_udp();
      if (fds[1].revents) on_ssdp();
      if (fds[2].revents) on_http();
    }
  }

  static void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  static void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
  }

  void on_udp() {
    std::uint8_t b[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(udp_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 2) return;
    const std::vector<std::uint8_t> req(b, b + n);
    std::vector<std::uint8_t> out;
    if (b[0] == 0) {
      {
        std::lock_guard lk(mu_);
        natpmp_.push_back(req);
      }
      const NatPmpMode mode = natpmp;
      if (mode == NatPmpMode::Silent) return;
      if (b[1] == 0) {
        out.assign(12, 0);
        out[1] = 128;
        if (mode == NatPmpMode::Refuse) out[3] = 2;
        std::memcpy(&out[8], external, 4);
      } else if (b[1] == 1 && n == 12) {
        out.assign(16, 0);
        out[1] = 129;
        std::memcpy(&out[8], &b[4], 2);   // internal port
        std::memcpy(&out[10], &b[6], 2);  // the suggested port
        const std::uint32_t asked = std::uint32_t{b[8]} << 24 | b[9] << 16 | b[10] << 8 | b[11];
        put32(&out[12], mode == NatPmpMode::ZeroLifetime ? 0 : (asked == 0 ? 0 : lifetime.load()));
        if (asked != 0 && out[10] == 0 && out[11] == 0) std::memcpy(&out[10], &b[4], 2);
      }
    } else if (b[0] == 2) {
      {
        std::lock_guard lk(mu_);
        pcp_.push_back(req);
      }
      const PcpMode mode = pcp;
      if (mode == PcpMode::Silent || n != 60) return;
      out.assign(60, 0);
      out[0] = 2;
      out[1] = 0x81;
      if (mode == PcpMode::Refuse) out[3] = 8;
      const std::uint32_t asked = std::uint32_t{b[4]} << 24 | b[5] << 16 | b[6] << 8 | b[7];
      put32(&out[4], asked == 0 ? 0 : lifetime.load());
      std::memcpy(&out[24], &b[24], 12);
      if (mode == PcpMode::WrongNonce) out[24] ^= 0xFF;
      out[36] = 17;
      std::memcpy(&out[40], &b[40], 2);
      std::memcpy(&out[42], (b[42] | b[43]) ? &b[42] : &b[40], 2);
      out[54] = 0xFF;
      out[55] = 0xFF;
      std::memcpy(&out[56], external, 4);
    }
    if (!out.empty())
      sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  void on_ssdp() {
    char b[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(ssdp_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    std::vector<SsdpAnswer> answers;
    {
      std::lock_guard lk(mu_);
      ++searches_;
      if (!ssdp_on) return;
      answers = ssdp_answers_;
    }
    for (const auto& a : answers)
      sendto(a.foreign ? other_ : ssdp_, a.text.data(), a.text.size(), 0,
             reinterpret_cast<sockaddr*>(&from), len);
  }

  void on_http() {
    const int c = accept(http_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char b[4096];
    for (;;) {
      const auto head = req.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto cl = req.find("Content-Length: ");
        const std::size_t body = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
        if (req.size() >= head + 4 + body) break;
      }
      const ssize_t n = recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      req.append(b, static_cast<std::size_t>(n));
    }
    std::function<std::string(const std::string&)> f;
    {
      std::lock_guard lk(mu_);
      http_log_.push_back(req);
      f = responder_;
    }
    const std::string resp = f ? f(req) : "HTTP/1.1 404 Not Found\r\n\r\n";
    std::size_t off = 0;
    while (off < resp.size()) {
      const ssize_t n = send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(c);
  }

  int udp_ = -1, ssdp_ = -1, other_ = -1, http_ = -1, wake_ = -1;
  std::uint16_t udp_port_ = 0, ssdp_port_ = 0, http_port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> natpmp_, pcp_;
  std::vector<std::string> http_log_;
  std::vector<SsdpAnswer> ssdp_answers_;
  std::function<std::string(const std::string&)> responder_;
  std::size_t searches_ = 0;
  std::thread thread_;
};

}  // namespace zv::host::portmap::testing
