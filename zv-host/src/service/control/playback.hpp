#pragma once
// Four small operations of the control stream: the viewer's VideoPlayback (pause the video
// while the viewer does not show it, resume with an entry point), the session's bit-rate
// ceiling with its log line, and the two status messages pushed to the viewer when their
// content changes, DisplayList and PlatformStatus.

#include <cstdint>
#include <optional>

#include "service/control/session_media.hpp"
#include "service/control/status_records.hpp"

namespace zv::host::service::control {

inline constexpr std::uint64_t kFeatMultiDisplay = 1ull << 23;

void handle_video_playback(SessionMedia& media, bool session_active, bool enabled,
                           bool decoder_kept);

// The ceiling the host, the viewer and the session agreed.
struct CeilingRequest {
  std::uint32_t host_cap_bps = 0;
  std::uint32_t client_cap_bps = 0;
  std::uint32_t session_cap_bps = 0;
};

// The session's bit-rate state: its rate control and the caps it keeps.
class SessionBitrate {
 public:
  virtual ~SessionBitrate() = default;
  virtual void apply_bitrate_ceiling(std::uint32_t ceiling_bps) = 0;
  virtual std::optional<std::uint32_t> session_bitrate_cap() = 0;
  virtual std::uint32_t ceiling() = 0;
};

void apply_session_ceiling(SessionBitrate& bitrate, const std::optional<CeilingRequest>& request);

// A copy of the display table when the viewer speaks of several displays and the table is
// newer than the generation last sent, which then becomes the table's.
std::optional<proto::DisplayList> display_list_if_newer(const AgentAnnouncements& cache,
                                                        std::uint64_t features,
                                                        std::uint32_t& last_generation);
void send_display_list(const AgentAnnouncements& cache, std::uint64_t features,
                       ControlOutput& output, std::uint32_t& last_generation);

// The session's platform-status source: its reading and a stamp that changes with it.
class PlatformStatusFeed {
 public:
  virtual ~PlatformStatusFeed() = default;
  virtual std::uint64_t stamp() = 0;
  virtual PlatformStatusSource read() = 0;
};

// A source that does not change while the process runs: on X11 nothing asks the user for
// screen capture or input, so what the process found at start-up holds for every session.
class FixedPlatformStatus final : public PlatformStatusFeed {
 public:
  explicit FixedPlatformStatus(PlatformStatusSource source) : source_(source) {}
  std::uint64_t stamp() override { return 1; }
  PlatformStatusSource read() override { return source_; }

 private:
  PlatformStatusSource source_;
};

// Sends PlatformStatus when the source changed since the last one queued; without a source
// nothing.
void send_platform_status(ControlOutput& output, PlatformStatusFeed* feed,
                          std::optional<std::uint64_t>& last_stamp);

}  // namespace zv::host::service::control
