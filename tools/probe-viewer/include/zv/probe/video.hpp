#pragma once
// The probe viewer's video side: the Video datagrams of one session are put back together,
// decoded and answered. A thread runs `VideoReceiver::run` over the session's Video channel;
// what the host must hear goes out through the links it is given: `FrameReport`,
// `CcFeedback` and `IdrRequest` on the Control stream, `Nack` as Repair datagrams (or on the
// Control stream when the host does not take them as datagrams).
//
// The frames are decoded on a thread of their own: the receiving thread only takes the
// datagrams in, asks for repairs and reports arrivals every 25 ms, so that a slow decode (a
// busy machine, a large key frame) never holds back the feedback the host's rate control
// lives on, nor the repair requests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zv/probe/assembler.hpp"
#include "zv/probe/decoder.hpp"
#include "zv/probe/hooks.hpp"
#include "zv/probe/picture_files.hpp"
#include "zv/probe/summary.hpp"
#include "zv/proto/messages.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/transport/channel/datagram_channel.hpp"

namespace zv::probe {

// The session's time line as the viewer knows it: the host's epoch (host clock) and the
// offset of the host's clock from ours, from clock probes (the answer with the shortest
// round trip wins).
class SessionClock {
 public:
  void set_epoch(std::uint64_t host_ns) { epoch_ns_.store(host_ns); }
  std::uint64_t epoch() const { return epoch_ns_.load(); }
  // One answered probe: sent at `t1` and answered at `t4` on our clock, taken at `t2` and
  // answered at `t3` on the host's.
  void probe(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4);
  // The host's clock minus ours; none before the first answer.
  std::optional<std::int64_t> offset() const;
  // Our instant `ns` on the host's clock (ours while the offset is unknown).
  std::int64_t host_ns(std::uint64_t ns) const;
  // Our instant `ns` in microseconds since the session epoch (0 before it).
  std::uint32_t session_us(std::uint64_t ns) const;

 private:
  std::atomic<std::uint64_t> epoch_ns_{0};
  std::atomic<std::int64_t> offset_ns_{0};
  std::atomic<bool> known_{false};
  std::mutex mu_;
  std::int64_t best_rtt_ns_ = INT64_MAX;
};

struct VideoOptions {
  bool per_frame = false;
  std::optional<std::filesystem::path> y4m;
  std::uint32_t png_every = 0;
  std::filesystem::path png_dir;
  DecodedCodec codec = DecodedCodec::H264;
  // Long-term references (--ltr): every decoded frame the host marked in slot 0 or 1 is
  // acknowledged (LtrAck), and a lost frame is answered with a RecoveryRequest instead of an
  // IdrRequest; decoding goes on from the first frame predicted from an acknowledged one, and
  // an IdrRequest goes out only when none comes within 500 ms.
  bool ltr = false;
  // An AVC444 session (--avc444): the main picture is decoded; each frame's line tells whether
  // its aux picture came (and whether that was a key frame).
  bool avc444 = false;
  // Every packet of this frame is thrown away on arrival, re-sent copies too (--drop-frame).
  std::optional<std::uint32_t> drop_frame;
};

struct VideoLinks {
  // One hot-path message on the Control stream.
  std::function<bool(std::vector<std::uint8_t>)> control;
  // One Repair datagram.
  std::function<bool(std::span<const std::uint8_t>)> repair;
  // The connection's smoothed round trip and its variation.
  std::function<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>()> rtt;
  // One output line.
  std::function<void(std::string_view)> say;
  // After each decoded frame, with the number decoded so far.
  std::function<void(std::uint64_t)> decoded;
  // Each decoded picture with its frame (optional), on the decoding thread.
  std::function<void(const Picture&, const DecodedFrame&)> picture;
};

// What the receiver has taken in so far, readable from any thread while it runs.
struct VideoCounters {
  std::uint64_t bytes = 0;    // Video datagram bytes
  std::uint64_t last_ns = 0;  // arrival of the last Video datagram (0: none yet)
  std::uint64_t decoded = 0;
  std::uint64_t lost = 0;  // lost, refused and skipped frames
};

class VideoReceiver {
 public:
  static std::expected<std::unique_ptr<VideoReceiver>, std::string> create(
      VideoOptions options, VideoLinks links, std::shared_ptr<SessionClock> clock);

  // Reads the channel until `stop` or the end of the connection.
  void run(transport::DatagramChannel& video, std::stop_token stop);

  // Whether the host takes Nacks as Repair datagrams (else they go on the Control stream).
  void use_nack_datagrams(bool on) { nack_datagrams_.store(on); }
  // The parameter sets the host announced, for key frames that do not carry their own.
  void set_sequence_header(std::vector<std::uint8_t> bytes);
  // The host's record of a frame (FrameMeta): its capture stamp and long-term references.
  void note_meta(const proto::FrameMeta& meta);

  // After `run` returned: the video figures of the summary.
  void finish(ProbeSummary& summary);
  VideoCounters counters() const;

 private:
  VideoReceiver(VideoOptions options, VideoLinks links, std::shared_ptr<SessionClock> clock,
                VideoDecoder decoder);
  void decode_loop(std::stop_token stop);
  void handle(const AssembledFrame& f, std::uint64_t now);
  void ask_idr(std::uint64_t now, std::string_view why);
  void send_nacks(std::uint64_t now);
  void feedback(std::uint64_t now);
  void note_decoded(std::uint32_t frame_id, std::uint64_t done_ns, std::string line);
  void finish_pending(bool all);  // with lat_mu_ held
  // Long-term references: a decoded frame, the acknowledgement of a marked one (with ltr_mu_
  // held), the request for a recovery frame, and whether a frame refers to an acknowledged one
  // (waiting a little for its FrameMeta).
  void ltr_decoded(std::uint32_t frame_id);
  void ack_if_marked(std::uint32_t frame_id);
  bool ask_recovery(std::uint32_t lost, std::uint64_t now);
  bool predicted_from_acked(std::uint32_t frame_id);

  VideoOptions o_;
  VideoLinks links_;
  std::shared_ptr<SessionClock> clock_;
  std::atomic<bool> nack_datagrams_{false};

  std::mutex header_mu_;
  std::vector<std::uint8_t> sequence_header_;

  // The receiving thread's own.
  FrameAssembler assembler_;
  std::uint16_t nack_id_ = 0;
  std::uint64_t next_feedback_ns_ = 0;
  std::uint64_t last_datagram_ns_ = 0;
  // The first datagram's arrival (0 before it): written by the receiving thread, read by
  // the decoding one.
  std::atomic<std::uint64_t> first_datagram_ns_{0};
  // The running counts of `counters()`.
  std::atomic<std::uint64_t> rx_bytes_{0}, last_datagram_at_{0}, decoded_count_{0}, lost_count_{0};

  // Whole and lost frames in their order, from the receiving thread to the decoding one.
  // It holds several seconds of frames: a decoder that falls that far behind holds the
  // receiving thread back rather than lose frames.
  static constexpr std::size_t kDecodeQueue = 256;
  runtime::Channel<AssembledFrame> to_decode_{kDecodeQueue};

  // The decoding thread's own (read by `finish` after both threads ended).
  VideoDecoder decoder_;
  Picture picture_;  // the latest decoded picture; its planes are reused
  std::optional<Y4mWriter> y4m_;
  bool await_key_ = true;
  std::uint32_t last_good_ = 0;
  std::optional<std::uint64_t> idr_asked_ns_;
  std::optional<std::uint32_t> first_frame_, last_frame_;
  ProbeSummary sum_;

  // Frames between their decode and the host's FrameMeta, for the latency.
  struct Pending {
    std::optional<std::uint32_t> t_capture_us;
    std::optional<std::uint64_t> done_ns;
    std::string line;  // the per-frame line without its latency
  };
  std::mutex lat_mu_;
  std::map<std::uint32_t, Pending> pending_;
  std::vector<double> latency_ms_;

  // What the host said of each recent frame's long-term references, and the frames
  // acknowledged (frame id → slot); shared by the decoding and the control thread.
  struct FrameLtr {
    bool known = false;  // its FrameMeta came
    bool decoded = false;
    bool acked = false;
    std::optional<std::uint8_t> marked_slot;
    std::optional<std::uint32_t> predicted_from;
  };
  std::mutex ltr_mu_;
  std::condition_variable ltr_cv_;
  std::map<std::uint32_t, FrameLtr> ltr_frames_;
  std::map<std::uint32_t, std::uint8_t> acked_;
  // The decoding thread's recovery in progress.
  bool await_recovery_ = false;
  std::uint32_t recovery_lost_ = 0, recovery_good_ = 0;
  std::uint64_t recovery_asked_ns_ = 0;
};

}  // namespace zv::probe
