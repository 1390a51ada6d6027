/*
 * Applies playback changes and bit-rate ceilings to a session and pushes display and platform
 * status to the viewer. Each push compares a marker held by the caller, a generation or a stamp,
 * with the source's current one and stays silent when there is nothing new. The two markers
 * advance at different moments: the display generation before the send, the platform stamp after a
 * successful one.
 */
#include "service/control/playback.hpp"

#include "zv/app/log.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kPlaybackTarget = "zv_host::service::control";
namespace log = app::log;

}  // namespace

void handle_video_playback(SessionMedia& media, bool session_active, bool enabled,
                           bool decoder_kept) {
  if (!session_active) {
    ZV_DEBUG(kPlaybackTarget, "video: VideoPlayback вне активной сессии пропущен",
             log::field("enabled", enabled));
    return;
  }
  auto& paused = media.video.video_paused;
  const bool agent_process = media.session.agent_process_link;
  // The shared flag makes repeated messages harmless: showing video that is not paused, or pausing
  // it twice, matches neither branch and sends nothing.
  if (enabled && paused.load()) {
    // A viewer that kept its decoder gets ResumeVideo, otherwise an IDR is requested so that
    // decoding can start afresh. This goes out before the pause is lifted.
    if (decoder_kept) {
      media.agent.send(proto::agent_cmd::ResumeVideo{});
    } else {
      media.agent.send(proto::agent_cmd::RequestIdr{});
    }
    if (agent_process) media.agent.send(proto::agent_cmd::SetVideoPaused{false});
    paused.store(false);
    ZV_INFO(kPlaybackTarget, "video: клиент снова показывает видео — точка входа и кадры",
            log::field("decoder_kept", decoder_kept));
  } else if (!enabled && !paused.load()) {
    paused.store(true);
    if (agent_process) media.agent.send(proto::agent_cmd::SetVideoPaused{true});
    ZV_INFO(kPlaybackTarget, "video: клиент не показывает видео — кадры не кодируются и не шлются");
  }
}

void apply_session_ceiling(SessionBitrate& bitrate, const std::optional<CeilingRequest>& request) {
  if (!request) return;
  // Only the session cap is applied; the host and viewer caps are just logged. The log line reads
  // the state back after this call, so it shows the resulting ceiling, with 0 standing for no
  // session cap.
  bitrate.apply_bitrate_ceiling(request->session_cap_bps);
  ZV_INFO(kPlaybackTarget, "потолок сеанса", log::field("host_cap_bps", request->host_cap_bps),
          log::field("client_cap_bps", request->client_cap_bps),
          log::field("session_cap_bps", request->session_cap_bps),
          log::field("session_bitrate_cap_bps", bitrate.session_bitrate_cap().value_or(0)),
          log::field("ceiling_bps", bitrate.ceiling()));
}

std::optional<proto::DisplayList> display_list_if_newer(const AgentAnnouncements& cache,
                                                        std::uint64_t features,
                                                        std::uint32_t& last_generation) {
  if ((features & kFeatMultiDisplay) == 0) return std::nullopt;
  const auto cell = cache.display_table.get();
  // A poisoned or missing table counts as generation 0, which can never exceed the unsigned
  // last_generation. The early return below therefore also protects the dereference of cell.table.
  // With 4 last sent, generation 4 is withheld and 5 is returned.
  const std::uint32_t generation = cell.poisoned || !cell.table ? 0 : cell.generation;
  if (generation <= last_generation) return std::nullopt;
  // Advanced before the caller sends anything, so a list whose send fails is not offered again
  // under the same generation.
  last_generation = generation;
  auto list = *cell.table;
  list.generation = generation;
  return list;
}

void send_display_list(const AgentAnnouncements& cache, std::uint64_t features,
                       ControlOutput& output, std::uint32_t& last_generation) {
  auto list = display_list_if_newer(cache, features, last_generation);
  if (!list) return;
  ZV_INFO(kPlaybackTarget, "display: таблица дисплеев клиенту",
          log::field("displays", list->displays.size()),
          log::field("generation", list->generation));
  if (!output.send(proto::ControlMessage{std::move(*list)})) {
    ZV_WARN(kPlaybackTarget, "DisplayList не отправлен: канал закрыт");
  }
}

void send_platform_status(ControlOutput& output, PlatformStatusFeed* feed,
                          std::optional<std::uint64_t>& last_stamp) {
  if (feed == nullptr) return;
  // The stamp is taken before the reading. If the source changes in between, the older stamp is
  // stored and the next call sends again, rather than missing the change.
  const auto stamp = feed->stamp();
  if (last_stamp == stamp) return;
  auto status = platform_status_text(feed->read());
  // Both values are copied for the log line because `status` is moved into the message.
  const auto screen = status.screen_capture_perm;
  const auto input = status.input_perm;
  if (!output.send(proto::ControlMessage{std::move(status)})) return;
  ZV_INFO(kPlaybackTarget, "PlatformStatus клиенту", log::field("screen", screen),
          log::field("input", input));
  // Stored only once the message was accepted, so a failed send is tried again on the next call.
  // An empty last_stamp equals no stamp, so the first call gets past the comparison.
  last_stamp = stamp;
}

}  // namespace zv::host::service::control
