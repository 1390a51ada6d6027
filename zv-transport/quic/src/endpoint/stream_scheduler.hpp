#pragma once
// Which stream of a connection writes next: the highest priority level with data to send
// goes first, its streams take turns (round-robin from the one served last), and while the
// connection's flow-control credit is used up only a stream with nothing but its FIN left
// may go.

#include <cstddef>
#include <cstdint>
#include <map>

#include <ngtcp2/ngtcp2.h>

namespace zv::transport::quic {

struct StreamState;

class StreamScheduler {
 public:
  // The stream to write next, or none; `conn_blocked`: the connection's credit is used up.
  StreamState* pick(std::map<std::int64_t, StreamState>& streams, bool conn_blocked);
  void forget() { cursor_.clear(); }

  static constexpr std::size_t kMaxVecs = 16;
  // The stream's unsent bytes as at most kMaxVecs pieces; `all` tells whether they reach
  // the end of what was written (so that the FIN may go with them).
  static std::size_t unsent(const StreamState& s, ngtcp2_vec (&vecs)[kMaxVecs], bool& all);

 private:
  std::map<std::uint8_t, std::int64_t> cursor_;  // last stream served per level
};

}  // namespace zv::transport::quic
