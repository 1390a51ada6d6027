#pragma once
// The media side of a live viewer session: the video sender on the session's QUIC connection
// and the control stream's real services around it.
//
// For one session the run starts, in this order: the session's congestion control, the media
// link (Video, CursorPosition and Audio datagram channels), the pacing thread "zv-pace" fed by
// the process's slice channel (FEC, repairs, frame reports), the sender's stop handle, and
// its own tasks: the control outbox writer (each frame's `FrameMeta` to the viewer) and the
// receiver of the viewer's repair datagrams. The control-stream task gets the session's real
// services: activation tells the agent its commands and lets the pacing thread send, the
// viewer's `FrameReport`s are stitched into the frame metrics, its `CcFeedback` reaches the
// congestion controller, its Nacks become re-sends. `stop()` ends all of it in the reverse
// order.
//
//   SessionMediaProcess process{.slices = pipeline.slices, .metrics = hub, ...};
//   inputs.media = session_media_factory(std::move(process));

#include <cstdint>
#include <functional>
#include <memory>

#include "service/control/session_media.hpp"
#include "service/session/session_media_seam.hpp"
#include "service/video/pacing.hpp"
#include "service/video/pacing_thread.hpp"
#include "zv/app/metrics.hpp"

namespace zv::host::service {

// What belongs to the process rather than to one session: the encoder's slices and counters,
// the metrics hub, what the agent last announced, and the stream the encoder produces.
struct SessionMediaProcess {
  std::shared_ptr<SliceChannel> slices;
  std::shared_ptr<app::MetricsHub> metrics;  // optional
  // The encoder's progress for the agent stall check (none: no check).
  std::function<AgentProgress()> agent_progress;
  // The encoder's long-term-reference statistics and forced key frames as the agent link
  // last reported them (none: no LTR records).
  std::function<LtrReading()> ltr_stats;
  // Kept across sessions.
  std::shared_ptr<control::AgentAnnouncements> announcements =
      std::make_shared<control::AgentAnnouncements>();
  // The codec, chroma, frame rate and capture size of the encoder's stream.
  control::HostVideoConfig video;
  // The encoder streams only between SetStreaming on and off, which each session sends.
  bool streaming_per_session = true;
  // The pacing thread's tick source; the platform's unless a test gives one.
  PaceWaitFactory tick_source;
};

// The factory the accept loop gives each session handler.
SessionMediaFactory session_media_factory(SessionMediaProcess process);

}  // namespace zv::host::service
