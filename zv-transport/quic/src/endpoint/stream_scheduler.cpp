#include "endpoint/stream_scheduler.hpp"

#include "endpoint/engine.hpp"

namespace zv::transport::quic {

StreamState* StreamScheduler::pick(std::map<std::int64_t, StreamState>& streams,
                                   bool conn_blocked) {
  auto eligible = [&](const StreamState& s) {
    return s.can_send() && s.has_data() && (!conn_blocked || s.sent == s.written);
  };
  int best_level = -1;
  for (auto& [id, s] : streams)
    if (eligible(s) && s.priority > best_level) best_level = s.priority;
  if (best_level < 0) return nullptr;
  const auto level = static_cast<std::uint8_t>(best_level);
  const auto cur = cursor_.find(level);
  const std::int64_t after = cur == cursor_.end() ? -1 : cur->second;
  StreamState* first = nullptr;
  StreamState* best = nullptr;
  for (auto& [id, s] : streams) {
    if (!eligible(s) || s.priority != level) continue;
    if (!first) first = &s;
    if (id > after) {
      best = &s;
      break;
    }
  }
  if (!best) best = first;
  cursor_[level] = best->id;
  return best;
}

std::size_t StreamScheduler::unsent(const StreamState& s, ngtcp2_vec (&vecs)[kMaxVecs], bool& all) {
  std::size_t nv = 0;
  std::uint64_t off = s.send_base;
  for (const auto& ch : s.chunks) {
    const std::uint64_t end = off + ch.size();
    if (end > s.sent && nv < kMaxVecs) {
      const std::size_t skip = s.sent > off ? static_cast<std::size_t>(s.sent - off) : 0;
      vecs[nv++] = ngtcp2_vec{const_cast<std::uint8_t*>(ch.data()) + skip, ch.size() - skip};
    }
    off = end;
  }
  all = off == s.written && (nv < kMaxVecs || s.chunks.size() <= kMaxVecs);
  return nv;
}

}  // namespace zv::transport::quic
