#pragma once
// Socket helpers shared by the tests that drive an EndpointSocket by hand, the way the
// endpoint's I/O thread polls it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "zv/transport/endpoint_socket.hpp"

namespace zv::transport::testing {

using Clock = std::chrono::steady_clock;

inline sockaddr_storage loopback() {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}
inline std::uint16_t port_of(const sockaddr_storage& a) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

struct Cx : PollContext {
  int fd = -1;
  std::shared_ptr<Waker> waker() const override { return nullptr; }
  void wait_readable(int f) override { fd = f; }
  void wait_writable(int) override {}
  void wake_at(Clock::time_point) override {}
};

// A waker that counts its calls and lets a thread wait for a given count.
struct SignalWaker final : Waker {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  void wake() override {
    std::lock_guard lk(mu);
    ++calls;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return calls;
  }
  bool wait_calls(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return calls >= n; });
  }
};

// A poll context whose only means of wake-up is its waker.
struct WakerContext final : PollContext {
  std::shared_ptr<SignalWaker> w = std::make_shared<SignalWaker>();
  std::shared_ptr<Waker> waker() const override { return w; }
  void wait_readable(int) override {}
  void wait_writable(int) override {}
  void wake_at(Clock::time_point) override {}
};

// Polls for up to `wait`, as the endpoint's driver would; answers the datagrams handed up.
inline std::size_t receive_for(EndpointSocket& s, std::chrono::milliseconds wait) {
  std::vector<std::uint8_t> storage(2048);
  std::vector<std::span<std::uint8_t>> bufs{storage};
  std::vector<RecvMeta> meta(1);
  const auto end = Clock::now() + wait;
  std::size_t got = 0;
  while (Clock::now() < end) {
    Cx cx;
    auto r = s.poll_receive(cx, bufs, meta);
    if (r.ready && !r.error) {
      got += r.count;
      continue;
    }
    pollfd p{cx.fd, POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  return got;
}

}  // namespace zv::transport::testing
