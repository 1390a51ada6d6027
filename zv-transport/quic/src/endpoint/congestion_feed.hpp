#pragma once
// Feeds a connection's congestion controller from what the QUIC library reports. The
// library has a fixed built-in controller and no hooks for another one, but its qlog
// output names every packet it sends (number, length, frames), every ACK frame it
// receives (acknowledged ranges) and every packet it declares lost. The feed keeps the
// packets in flight per packet-number space and turns those records, together with the
// library's statistics, into the controller's hooks:
//   packet_sent        for each ack-eliciting or padded packet sent;
//   packet_acked       for each such packet newly acknowledged, with the RTT estimator;
//   ack_batch_end      after the packets of one ACK-bearing packet;
//   congestion_event   once per run of lost packets (path-MTU probes are not congestion);
//   mtu_changed        when the path's datagram size moves;
//   library_window     with the library's own window before each run of hooks.
// Records are queued as the library writes them and handed over by `drain`, which the
// endpoint calls right after each library call, with that call's time.

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "zv/transport/congestion_controller.hpp"

namespace zv::transport::quic {

// The library's statistics at a drain.
struct LibraryStats {
  CcClock::duration latest_rtt{}, min_rtt{}, smoothed_rtt{}, initial_rtt{}, pto{};
  bool has_rtt_sample = false;
  std::uint64_t cwnd = 0, bytes_in_flight = 0;
  std::uint64_t ssthresh = UINT64_MAX;  // none
  double pacing_bytes_per_ns = 0;       // 0: none
  std::size_t max_udp_payload = 0;
  bool app_limited = false;  // the sender ran out of data when it last stopped writing
};

class CongestionFeed {
 public:
  CongestionFeed(std::unique_ptr<CongestionController> controller, std::uint16_t mtu);

  CongestionController& controller() { return *controller_; }
  const CongestionController& controller() const { return *controller_; }
  // Whether the library should write its records for this connection at all.
  bool wants_records() const { return controller_->observes_packets(); }

  // One qlog record as the library writes it.
  void on_record(std::string_view record);
  void drain(CcClock::time_point now, const LibraryStats& stats);

  // Packets still in flight as far as the feed knows (all spaces).
  std::size_t tracked() const;
  // Packets the library has declared lost (each once, path-MTU probes included).
  std::uint64_t lost_packets() const { return lost_packets_; }

 private:
  enum class Kind : std::uint8_t { Sent, Acked, Lost };
  struct Event {
    Kind kind;
    std::uint8_t space;
    bool in_flight = false, probe_shaped = false;
    std::uint64_t number = 0, length = 0;
    std::size_t ranges_begin = 0, ranges_end = 0;
  };
  struct Range {
    std::uint64_t lo, hi;
  };
  struct Tracked {
    std::uint64_t number, bytes;
    CcClock::time_point sent_at;
    bool probe = false, done = false;
  };
  static constexpr std::size_t kSpaces = 3;
  static constexpr std::size_t kMaxTracked = 1 << 16;

  Tracked* find(std::uint8_t space, std::uint64_t number);
  void prune(std::uint8_t space);

  std::unique_ptr<CongestionController> controller_;
  std::uint64_t lost_packets_ = 0;
  std::uint16_t mtu_;
  std::vector<Event> events_;
  std::vector<Range> ranges_;
  std::deque<Tracked> flight_[kSpaces];
  std::vector<Tracked*> acked_;
};

}  // namespace zv::transport::quic
