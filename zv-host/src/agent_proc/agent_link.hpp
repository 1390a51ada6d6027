#pragma once
// What the service keeps of its agent for the session side: the agent's statistics as the
// last `AgentStats` brought them, the shared host-latency histogram they feed, and the
// session settings last sent to the agent, which a restarted agent is brought back to.
// Shared by the agent launch (writer), the pacing thread and the input-latency task
// (readers).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ipc/msg.hpp"
#include "zv/metrics/host_latency_histogram.hpp"
#include "zv/proto/records/agent.hpp"

namespace zv::host::agent_proc {

// The agent's long-term-reference statistics, all of one moment.
struct AgentLtrStats {
  std::uint64_t ltr_marks_total = 0;
  std::uint64_t encode_ltr_ack_total = 0;
  std::uint64_t ltr_ack_stale_total = 0;
  std::uint64_t encode_ltr_miss_total = 0;
  std::uint64_t recovery_p_frames_total = 0;
  std::uint64_t ltr_slots_acked = 0;
  std::uint64_t ack_latency_median_us = 0;
  std::uint64_t ack_latency_samples = 0;
  std::uint64_t ack_latency_p95_us = 0;
  std::uint64_t ack_latency_p99_us = 0;
  std::uint64_t ack_latency_max_us = 0;
  bool operator==(const AgentLtrStats&) const = default;
};

struct AgentLinkRecord {
  metrics::HostLatencyHistogram host_latency;

  // Counters of the last AgentStats (totals since the agent started).
  std::atomic<std::uint64_t> frames_encoded{0};
  std::atomic<std::uint64_t> keepalive_frames{0};
  std::atomic<std::uint64_t> skipped_backpressure{0};
  std::atomic<std::uint64_t> idr_frames{0};
  std::atomic<std::uint64_t> pool_misses{0};
  std::atomic<std::uint64_t> dropped_fps{0};
  std::atomic<std::uint64_t> forced_idr_no_ltr{0};
  std::atomic<std::uint64_t> forced_idr_refused{0};
  std::atomic<std::uint64_t> forced_idr_unrecoverable{0};
  mutable std::mutex ltr_mutex;
  AgentLtrStats ltr_stats;  // under ltr_mutex

  // Settings last sent to the agent.
  std::atomic<std::uint32_t> session_codec{0};  // 1 H.264, 2 HEVC; other values not replayed
  std::atomic<std::uint32_t> display_index{0};  // 0: no display switch to replay
  std::atomic<std::uint32_t> bitrate_bps{0};    // 0: none
  std::atomic<std::uint32_t> audio_mode{0};     // ipc::audio_mode_word
  std::atomic<bool> ltr{false};
  std::atomic<bool> avc444{false};
  std::atomic<bool> yuv420{false};
  std::atomic<bool> aux_paused{false};
  mutable std::mutex resolution_mutex;
  std::optional<proto::ResolutionRequest> resolution;  // under resolution_mutex; id unused

  AgentLtrStats ltr_snapshot() const {
    std::lock_guard g(ltr_mutex);
    return ltr_stats;
  }
};

// Agent: the compact form of its host-latency histogram for `AgentStats`: each bucket held
// at 65535, the maximum as it is, and the 32-bit sum of the held counts.
void pack_host_latency(const metrics::HostLatencyHistogram::Snapshot& h, ipc::AgentStats& out);

// Service: folds one AgentStats into the record. The histogram counts are added (each
// message carries only what is new since the agent's previous one) and the maximum raised;
// the counters are replaced, the eleven LTR values together under their lock.
void merge_agent_stats(const ipc::AgentStats& s, AgentLinkRecord& link);

// The next request identifier of a process-wide counter; 0, 0xFFFFFFFE and 0xFFFFFFFF are
// never handed out.
std::uint32_t next_request_id(std::atomic<std::uint32_t>& counter) noexcept;

// The base of the replay the launch chooses: streaming [RequestIdr, SetStreaming(true)],
// otherwise [SetStreaming(false)].
std::vector<proto::AgentCommand> replay_base(bool streaming);

// The commands that bring a new agent to the state of the session, in the order they must
// be sent; only the streaming base gets the full replay.
std::vector<proto::AgentCommand> replay_list(const std::vector<proto::AgentCommand>& base,
                                             const AgentLinkRecord& link, bool video_paused,
                                             std::atomic<std::uint32_t>& request_ids);

}  // namespace zv::host::agent_proc
