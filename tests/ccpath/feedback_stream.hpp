#pragma once
// The QUIC stream that carries the viewer's congestion feedback to the host, behind a narrow
// face: the stream channel's header cannot be read together with the pacer's (both name a
// byte type `transport::SharedBytes`), so it is used from its own file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zv/transport/channel/datagram_channel.hpp"

namespace zv::transport {
class StreamChannel;
}

namespace zv::ccpath {

class FeedbackStream {
 public:
  FeedbackStream();
  FeedbackStream(FeedbackStream&&) noexcept;
  FeedbackStream& operator=(FeedbackStream&&) noexcept;
  ~FeedbackStream();

  // The viewer's end: a Control stream it opens. Empty on success, else why not.
  std::string open(transport::TransportConnection& conn);
  // The host's end: the next stream the viewer opened, within `timeout`.
  std::string accept(transport::TransportConnection& conn, std::chrono::milliseconds timeout);

  // Queues bytes for the peer; never waits.
  bool send(std::vector<std::uint8_t> bytes);
  // The next bytes that came, waiting up to `timeout`: nothing yet (empty vector), or the end
  // of the stream (none).
  std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds timeout,
                                                std::stop_token stop);

 private:
  std::unique_ptr<transport::StreamChannel> ch_;
};

}  // namespace zv::ccpath
