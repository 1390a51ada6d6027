#pragma once
// The media side of a live viewer session: the video sender on the session's QUIC connection
// and the control stream's real services around it.
//
// For one session the run starts, in this order: the session's congestion control, the media
// link (Video, CursorPosition and Audio datagram channels), the pacing thread "zv-pace" fed by
// the process's slice channel (FEC, repairs, frame reports), the sender's stop handle, and its
// own tasks: the control outbox writer (each frame's `FrameMeta` to the viewer), the forwarder
// of the pacing thread's encoder targets to the agent (SetBitrate, within the viewer's ceiling)
// and the receiver of the viewer's repair datagrams. The control-stream task gets the session's
// real services: activation tells the agent its commands and lets the pacing thread send, the
// viewer's `FrameReport`s are stitched into the frame metrics, its `CcFeedback` reaches the
// congestion controller, its Nacks become re-sends. `stop()` ends all of it in the reverse
// order. With `[diag] bulk_duration_s` not 0 the run also keeps the diagnostic bulk test
// (service/session/bulk_run.hpp), and every session has its input-latency task
// (service/session/input_window_run.hpp), whose summary and verdict `stop()` logs at the end.
//
//   SessionMediaProcess process{.slices = pipeline.slices, .metrics = hub, ...};
//   inputs.media = session_media_factory(std::move(process));

#include <cstdint>
#include <functional>
#include <memory>

#include "audio/frame_queue.hpp"
#include "service/clip/clip_link.hpp"
#include "service/control/playback.hpp"
#include "service/control/session_media.hpp"
#include "service/session/session_media_seam.hpp"
#include "service/video/pacing.hpp"
#include "service/video/pacing_thread.hpp"
#include "zv/app/metrics.hpp"
#include "zv/metrics/host_latency_histogram.hpp"

namespace zv::host::service {

// What belongs to the process rather than to one session: the encoder's slices and counters,
// the metrics hub, what the agent last announced, and the stream the encoder produces.
struct SessionMediaProcess {
  std::shared_ptr<SliceChannel> slices;
  // The media pipeline's audio frames and mode (none: the session carries no sound).
  std::shared_ptr<audio::AudioFrameQueue> audio;
  std::shared_ptr<app::MetricsHub> metrics;  // optional
  // The encoder's progress for the agent stall check (none: no check).
  std::function<AgentProgress()> agent_progress;
  // The encoder's long-term-reference statistics and forced key frames as the agent link
  // last reported them (none: no LTR records).
  std::function<LtrReading()> ltr_stats;
  // The in-process encode loop's output-queue report, which each session's pacing thread
  // writes (none: the encoder runs in the agent process).
  OutputQueueWriter output_queue;
  // Kept across sessions.
  std::shared_ptr<control::AgentAnnouncements> announcements =
      std::make_shared<control::AgentAnnouncements>();
  // The codec, chroma, frame rate and capture size of the encoder's stream.
  control::HostVideoConfig video;
  // The encoder streams only between SetStreaming on and off, which each session sends.
  bool streaming_per_session = true;
  // The pacing thread's tick source; the platform's unless a test gives one.
  PaceWaitFactory tick_source;
  // What the input injection collects for the input-latency windows: the host latency of
  // the injected input since the last call (taken, leaving zeros), and the count of input
  // ticks handled (both optional: without them the windows count nothing).
  std::function<metrics::HostLatencyHistogram::Snapshot()> host_latency;
  std::function<std::uint64_t()> input_ticks;
  // The platform's screen-capture and input state the viewer is told in PlatformStatus
  // (none: the mode has no source, and no PlatformStatus is sent).
  std::shared_ptr<control::PlatformStatusFeed> platform_status;
  // The clipboard link of the sessions' hubs: the service's supervised helper; none: the
  // process's own clipboard thread.
  std::shared_ptr<clip::ClipLinkState> clip_link;
};

// The factory the accept loop gives each session handler.
SessionMediaFactory session_media_factory(SessionMediaProcess process);

}  // namespace zv::host::service
