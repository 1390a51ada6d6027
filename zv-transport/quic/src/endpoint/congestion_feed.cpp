#include "endpoint/congestion_feed.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace zv::transport::quic {

namespace {

constexpr std::uint8_t kNoSpace = 0xFF;

std::optional<std::uint64_t> number_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

// The number following `key` (searched from `from`), or none.
std::optional<std::uint64_t> number_after(std::string_view s, std::string_view key,
                                          std::size_t from = 0) {
  const auto at = s.find(key, from);
  if (at == std::string_view::npos) return std::nullopt;
  return number_at(s, at + key.size());
}

// The text between `key` and the next quote.
std::string_view text_after(std::string_view s, std::string_view key, std::size_t from = 0) {
  const auto at = s.find(key, from);
  if (at == std::string_view::npos) return {};
  const auto begin = at + key.size();
  const auto end = s.find('"', begin);
  if (end == std::string_view::npos) return {};
  return s.substr(begin, end - begin);
}

std::uint8_t space_of(std::string_view packet_type) {
  if (packet_type == "1RTT" || packet_type == "0RTT") return 2;
  if (packet_type == "handshake") return 1;
  if (packet_type == "initial") return 0;
  return kNoSpace;  // retry, version negotiation, stateless reset
}

constexpr std::string_view kName = "\"name\":\"";
constexpr std::string_view kHeader = "\"header\":{\"packet_type\":\"";
constexpr std::string_view kNumber = "\"packet_number\":";
constexpr std::string_view kLength = "\"raw\":{\"length\":";
constexpr std::string_view kFrame = "\"frame_type\":\"";
constexpr std::string_view kAckFrame = "\"frame_type\":\"ack\"";
constexpr std::string_view kRanges = "\"acked_ranges\":[";

}  // namespace

CongestionFeed::CongestionFeed(std::unique_ptr<CongestionController> controller, std::uint16_t mtu)
    : controller_(std::move(controller)), mtu_(mtu) {}

std::size_t CongestionFeed::tracked() const {
  std::size_t n = 0;
  for (const auto& f : flight_)
    for (const auto& t : f) n += !t.done;
  return n;
}

void CongestionFeed::on_record(std::string_view r) {
  const std::string_view name = text_after(r, kName);
  Kind kind;
  if (name == "transport:packet_sent")
    kind = Kind::Sent;
  else if (name == "transport:packet_received")
    kind = Kind::Acked;
  else if (name == "recovery:packet_lost")
    kind = Kind::Lost;
  else
    return;

  const auto header = r.find(kHeader);
  if (header == std::string_view::npos) return;
  Event e{kind, space_of(text_after(r, kHeader, header))};
  const auto number = number_after(r, kNumber, header);
  if (e.space == kNoSpace || !number) return;
  e.number = *number;

  switch (kind) {
    case Kind::Sent: {
      const auto length = number_after(r, kLength, header);
      if (!length) return;
      e.length = *length;
      // In flight unless it holds nothing but ACK and CONNECTION_CLOSE frames; a packet of
      // PING and PADDING alone may be a path-MTU probe.
      bool any = false, ping = false, padding = false, other = false;
      for (auto at = r.find(kFrame); at != std::string_view::npos && at < header;
           at = r.find(kFrame, at + 1)) {
        const std::string_view type = text_after(r, kFrame, at);
        any = true;
        if (type == "ping")
          ping = true;
        else if (type == "padding")
          padding = true;
        else if (type != "ack" && type != "connection_close")
          other = true;
      }
      e.in_flight = !any || ping || padding || other;
      e.probe_shaped = ping && padding && !other;
      break;
    }
    case Kind::Acked: {
      e.ranges_begin = ranges_.size();
      for (auto at = r.find(kAckFrame); at != std::string_view::npos && at < header;
           at = r.find(kAckFrame, at + 1)) {
        auto pos = r.find(kRanges, at);
        if (pos == std::string_view::npos || pos > header) break;
        pos += kRanges.size();
        // [[hi,lo]...] or [[n]...], largest range first
        while (pos < r.size() && r[pos] == '[') {
          const auto first = number_at(r, pos + 1);
          const auto close = r.find(']', pos);
          if (!first || close == std::string_view::npos) break;
          std::uint64_t lo = *first, hi = *first;
          const auto comma = r.find(',', pos);
          if (comma != std::string_view::npos && comma < close) {
            const auto second = number_at(r, comma + 1);
            if (!second) break;
            lo = std::min(*first, *second);
            hi = std::max(*first, *second);
          }
          ranges_.push_back(Range{lo, hi});
          pos = close + 1;
          if (pos < r.size() && r[pos] == ',') ++pos;
        }
      }
      e.ranges_end = ranges_.size();
      if (e.ranges_begin == e.ranges_end) return;  // no ACK frame in this packet
      break;
    }
    case Kind::Lost:
      break;
  }
  events_.push_back(e);
}

CongestionFeed::Tracked* CongestionFeed::find(std::uint8_t space, std::uint64_t number) {
  auto& f = flight_[space];
  const auto it = std::lower_bound(f.begin(), f.end(), number,
                                   [](const Tracked& t, std::uint64_t n) { return t.number < n; });
  return it != f.end() && it->number == number ? &*it : nullptr;
}

void CongestionFeed::prune(std::uint8_t space) {
  auto& f = flight_[space];
  while (!f.empty() && (f.front().done || f.size() > kMaxTracked)) f.pop_front();
}

void CongestionFeed::drain(CcClock::time_point now, const LibraryStats& st) {
  if (events_.empty()) return;
  CongestionController& cc = *controller_;

  WindowMetrics lib{st.cwnd, std::nullopt, std::nullopt};
  if (st.ssthresh != UINT64_MAX) lib.ssthresh = st.ssthresh;
  if (st.pacing_bytes_per_ns > 0)
    lib.pacing_rate = static_cast<std::uint64_t>(st.pacing_bytes_per_ns * 1e9);
  cc.library_window(lib);
  if (st.max_udp_payload != 0 && st.max_udp_payload != mtu_) {
    mtu_ = static_cast<std::uint16_t>(std::min<std::size_t>(st.max_udp_payload, UINT16_MAX));
    cc.mtu_changed(mtu_);
  }

  RttEstimate rtt;
  if (st.has_rtt_sample) {
    rtt.latest = st.latest_rtt;
    rtt.min = st.min_rtt;
    rtt.smoothed = st.smoothed_rtt;
  } else {
    rtt.latest = rtt.min = st.initial_rtt;
  }

  // Consecutive losses make one congestion event.
  std::uint64_t lost_bytes = 0;
  std::optional<CcClock::time_point> lost_first, lost_last;
  auto end_losses = [&] {
    if (lost_bytes > 0) {
      // Persistent congestion: the losses span more than three probe time-outs.
      const bool persistent = st.pto.count() > 0 && *lost_last - *lost_first > 3 * st.pto;
      cc.congestion_event(now, *lost_last, persistent, lost_bytes);
    }
    lost_bytes = 0;
    lost_first.reset();
    lost_last.reset();
  };

  for (const Event& e : events_) {
    if (e.kind != Kind::Lost) end_losses();
    switch (e.kind) {
      case Kind::Sent: {
        if (!e.in_flight) break;
        auto& f = flight_[e.space];
        if (!f.empty() && f.back().number >= e.number) break;  // numbers only grow
        // A PING and PADDING packet larger than the path's current size probes the path MTU.
        const bool probe =
            e.probe_shaped && st.max_udp_payload != 0 && e.length > st.max_udp_payload;
        f.push_back(Tracked{e.number, e.length, now, probe, false});
        cc.packet_sent(now, e.length, e.number);
        break;
      }
      case Kind::Acked: {
        acked_.clear();
        std::uint64_t largest = 0;
        for (std::size_t i = e.ranges_end; i-- > e.ranges_begin;) {  // smallest range first
          const Range& rg = ranges_[i];
          largest = std::max(largest, rg.hi);
          auto& f = flight_[e.space];
          auto it =
              std::lower_bound(f.begin(), f.end(), rg.lo,
                               [](const Tracked& t, std::uint64_t n) { return t.number < n; });
          for (; it != f.end() && it->number <= rg.hi; ++it)
            if (!it->done) acked_.push_back(&*it);
        }
        if (acked_.empty()) break;  // nothing new: not a batch
        for (Tracked* t : acked_) {
          t->done = true;
          cc.packet_acked(now, t->sent_at, t->bytes, st.app_limited, rtt);
        }
        cc.ack_batch_end(now, st.bytes_in_flight, st.app_limited, largest);
        prune(e.space);
        break;
      }
      case Kind::Lost: {
        Tracked* t = find(e.space, e.number);
        if (!t || t->done) break;
        t->done = true;
        ++lost_packets_;
        if (!t->probe) {
          lost_bytes += t->bytes;
          lost_first = lost_first ? std::min(*lost_first, t->sent_at) : t->sent_at;
          lost_last = lost_last ? std::max(*lost_last, t->sent_at) : t->sent_at;
        }
        break;
      }
    }
  }
  end_losses();
  for (std::uint8_t s = 0; s < kSpaces; ++s) prune(s);
  events_.clear();
  ranges_.clear();
}

}  // namespace zv::transport::quic
