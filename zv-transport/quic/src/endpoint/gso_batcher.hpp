#pragma once
// The endpoint's only way out to the network: packets of one destination collect into a
// batch of equal-size segments (the last may be shorter), which leaves in one send of the
// socket layer where it can segment (UDP segmentation offload), and one packet per send
// where it cannot. A send that would block is kept, with every batch written after it, and
// they leave in order once the socket layer's poller reports writable; the endpoint stops
// writing packets meanwhile, so only what was already written waits.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "zv/transport/endpoint_socket.hpp"

namespace zv::transport::quic {

struct EndpointCounters;

class GsoBatcher {
 public:
  static constexpr std::size_t kMaxSegments = 16;
  static constexpr std::size_t kMaxBlockedBatches = 64;

  // `max_packet`: the largest packet written into the batch.
  explicit GsoBatcher(std::size_t max_packet);

  // Sends go through `socket` from now on, counted in `counters`; batches are built when
  // `segmentation` is allowed and the socket layer can send segments.
  void attach(std::shared_ptr<EndpointSocket> socket, EndpointCounters* counters,
              bool segmentation);
  // Lets the socket layer go (nothing is sent after this).
  void release_socket();
  bool gso() const { return gso_; }

  // Where the next packet of at most `max_packet` bytes is written (the batch is sent first
  // when it lacks room).
  std::uint8_t* next();
  // The packet of `len` bytes just written at `next()` goes to `to`.
  void add(const sockaddr_storage& to, std::size_t len);
  // Sends the batch collected so far.
  void flush();
  // One packet outside the batch (after what the batch holds).
  void send_single(const sockaddr_storage& to, std::span<const std::uint8_t> packet);

  // Sends the kept batches once the poller allows; true when sending may go on.
  bool retry_blocked(PollContext& cx);
  // Batches wait for the socket layer to become writable.
  bool blocked() const { return !blocked_.empty(); }

 private:
  void send(const sockaddr_storage& to, std::span<const std::uint8_t> data, std::size_t seg);
  // One send through the socket layer; false when it would block (nothing was sent).
  bool try_send(const sockaddr_storage& to, std::span<const std::uint8_t> data, std::size_t seg);

  struct Blocked {
    sockaddr_storage to{};
    std::vector<std::uint8_t> data;
    std::size_t seg = 0;
  };

  std::size_t max_packet_;
  std::shared_ptr<EndpointSocket> sock_;
  std::unique_ptr<WritablePoller> poller_;
  EndpointCounters* counters_ = nullptr;
  bool gso_ = false;
  std::size_t max_segments_ = 1;
  std::vector<std::uint8_t> batch_;
  std::size_t len_ = 0, count_ = 0, seg_ = 0;
  bool short_ = false;  // a shorter segment ended the batch
  sockaddr_storage to_{};
  // Batches waiting for the socket layer to become writable, oldest first.
  std::deque<Blocked> blocked_;
};

}  // namespace zv::transport::quic
