/*
 * Starts and stops the threads that turn an X display into encoded video and sound. Start-up runs
 * in one fixed sequence: capture opens first and yields the geometry and frame device, the encoder
 * stage is chosen for that device, then the helper threads are spawned, and the encode thread
 * comes last because it is handed nearly everything built before it. The threads meet through
 * shared channels, atomics and one streaming flag, all held by shared pointers. A failed start
 * returns early, and the destructor's stop() then winds down what already runs. The small
 * functions at the top derive timeouts, capacities and settings from the configuration.
 */
#include "run/media_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "agent/backend_choice.hpp"
#include "audio/host_mute.hpp"
#include "display_mode/capture_check.hpp"
#include "display_mode/current_output.hpp"
#include "display_mode/enumerate.hpp"
#include "display_mode/journal.hpp"
#include "display_mode/x11_modes.hpp"
#include "display_switch/follower.hpp"
#include "display_table/table.hpp"
#include "mode/error_severity.hpp"
#include "platform/tuning.hpp"
#include "zv/app/log.hpp"
#include "zv/input/pointer_mode_thread.hpp"
#include "zv/input/x11_desktop.hpp"
#include "zv/platform/desktop_lock.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host {
namespace {

namespace lg = app::log;
using namespace std::chrono_literals;

constexpr std::string_view kMediaPipelineLog = "zv_host::pipeline";
constexpr std::string_view kAgentLog = "zv_host::agent";

// An unsigned decimal integer with at most one leading "+"; none for anything else,
// including an overflow of 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" is empty after the strip and gives none; in "++5" the second sign fails the digit
  // check below.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. At 1844674407370955161 a next digit 5 is
    // accepted, giving the 64-bit maximum, while 6 lowers the limit to 1844674407370955160 and the
    // text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::uint64_t ms_to_ns(std::uint64_t ms) {
  return ms * 1'000'000;
}

// The display side's answers go into the agent's event queue, as the encode loop's do.
class AgentEventDisplaySink final : public display::DisplayEventSink {
 public:
  explicit AgentEventDisplaySink(std::shared_ptr<agent::EventChannel> ch) : ch_(std::move(ch)) {}
  // Returns false only when the event channel is closed. A full channel loses this answer with a
  // warning but still returns true, so the caller sees a drop as a live sink and is not held up
  // waiting for room.
  bool send(display::DisplayEvent event) override {
    ipc::AgentEvent out = std::visit(
        [](auto&& e) -> ipc::AgentEvent {
          using E = std::decay_t<decltype(e)>;
          // The two answer types are repacked field by field because the agent's event structs are
          // separate types.
          if constexpr (std::is_same_v<E, display::ResolutionResult>) {
            return ipc::agent_event::ResolutionResult{e.request_id,  e.mode,   e.width, e.height,
                                                      e.refresh_mhz, e.result, e.detail};
          } else if constexpr (std::is_same_v<E, display::SwitchOutcome>) {
            return ipc::agent_event::DisplaySwitchResult{e.request_id, e.display_id, e.result,
                                                         e.detail};
          } else {
            // Every remaining alternative lands here, so a new kind of DisplayEvent needs its own
            // branch above unless a DisplayTable can be built from it.
            return ipc::agent_event::DisplayTable{e};
          }
        },
        std::move(event));
    const auto r = ch_->try_send(std::move(out));
    if (r.status == runtime::SendStatus::closed) return false;
    if (r.status != runtime::SendStatus::sent)
      ZV_WARN(kMediaPipelineLog, "очередь событий агента полна — ответ дисплея отброшен");
    return true;
  }

 private:
  std::shared_ptr<agent::EventChannel> ch_;
};

}  // namespace

// A value that does not parse, such as "8ms", is not an error: control falls through to the
// frame-rate rule. "0" or "+0" parses and is raised to 1 ms, giving 1000 µs.
std::chrono::microseconds pipeline_acquire_timeout(std::uint32_t fps,
                                                   std::optional<std::string_view> env_value) {
  if (env_value && text::is_valid_utf8(*env_value)) {
    if (const auto ms = parse_u64(*env_value)) {
      // The wait is kept in nanoseconds of a signed 64-bit clock.
      constexpr std::uint64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
      // The upper bound keeps both this multiplication by 1000 and a later conversion to
      // nanoseconds inside a signed 64-bit count.
      const std::uint64_t v = std::clamp<std::uint64_t>(*ms, 1, kMaxMs);
      return std::chrono::microseconds(static_cast<std::int64_t>(v * 1000));
    }
  }
  const std::uint64_t f = fps == 0 ? 1 : fps;
  // At 60 fps the interval is 16666 µs and the wait 8333 µs. At 144 fps half the interval would be
  // 3472 µs, so the 4000 µs floor applies, as it does for rates above 125.
  return std::chrono::microseconds(std::max<std::uint64_t>(4000, (1'000'000 / f) / 2));
}

// With 4 slices, 4:4:4, a 50 ms pacer queue and 60 fps: s is 8, the product 3000 rounds up to n =
// 3 frames, and the capacity is 24 slices. So the queue is sized in whole frames' worth of slices.
std::size_t slice_queue_capacity(std::uint32_t slices, bool yuv444, std::uint32_t pacer_queue_ms,
                                 std::uint32_t fps) {
  std::uint64_t s = slices >= 2 ? slices : 1;
  if (yuv444) s *= 2;
  const std::uint64_t product = std::uint64_t{pacer_queue_ms} * fps;
  // Adding 999 makes the division round up: 1200 gives 2 frames and 2001 gives 3. The floor of two
  // frames also covers a pacer queue or frame rate of zero.
  const std::uint64_t n = std::max<std::uint64_t>(2, (product + 999) / 1000);
  const std::uint64_t capacity = std::min<std::uint64_t>(256, s * n);
  return static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 2));
}

// The enum value of video.warm is used as an index into the word table, and warm_path is cast
// straight to RepeatMode. Reordering either enum or the table without its counterpart would
// silently select another mode.
agent::WarmSettings pipeline_warm_settings(const app::ResolvedVideo& video) {
  return agent::WarmSettings::from_config(app::words::warm[static_cast<std::size_t>(video.warm)],
                                          video.warm_window_ms, video.warm_start_delay_ms,
                                          video.warm_skip_below_us, video.warm_on_battery,
                                          static_cast<agent::RepeatMode>(video.warm_path));
}

std::string warm_settings_line(const app::ResolvedVideo& video) {
  return fmt::format("прогрев GPU: режим warm={} path={}",
                     app::words::warm[static_cast<std::size_t>(video.warm)],
                     app::words::warm_path[static_cast<std::size_t>(video.warm_path)]);
}

agent::KeepaliveSettings pipeline_keepalive_settings(const app::ResolvedVideo& video) {
  return {.burst_ns = ms_to_ns(video.keepalive_burst_ms),
          .idle_ns = ms_to_ns(video.keepalive_idle_ms),
          .fps_divisor = video.keepalive_fps_divisor,
          .refine_bytes = video.keepalive_refine_bytes};
}

// Fails closed: an empty optional compares unequal to Unlocked, so a missing lock state refuses
// just as Locked and Unknown do.
bool clipboard_desktop_allows(InputDesktop desktop, std::optional<SessionLock> session) {
  return desktop == InputDesktop::Default && session == SessionLock::Unlocked;
}

// The lock probe is opened once, here, and read afresh on each call of the returned function. The
// answer is inverted against clipboard_desktop_allows: true means hold the clipboard back.
std::function<bool()> clipboard_secure_probe(std::string x_display) {
  struct Shared {
    explicit Shared(zv::platform::DesktopLockProbe p) : probe(std::move(p)) {}
    std::mutex mu;
    zv::platform::DesktopLockProbe probe;
  };
  // std::function needs a copyable target, and a mutex cannot be copied, so the state sits behind
  // a shared pointer. Copies of the function therefore use one probe and one lock, which is what
  // serialises reads from two threads.
  auto shared = std::make_shared<Shared>(
      zv::platform::DesktopLockProbe::open(x_display, zv::platform::logind_present()));
  return [shared] {
    std::lock_guard lock(shared->mu);
    const auto state = shared->probe.read();
    // Anything other than Shown or Locked becomes Unknown, which the rule above treats as closed.
    const SessionLock session = state == zv::platform::DesktopLock::Shown    ? SessionLock::Unlocked
                                : state == zv::platform::DesktopLock::Locked ? SessionLock::Locked
                                                                             : SessionLock::Unknown;
    return !clipboard_desktop_allows(InputDesktop::Default, session);
  };
}

MediaPipeline::~MediaPipeline() {
  stop();
}

// Each handle is cleared after its join, so a second call, or the destructor after an explicit
// stop, finds nothing left to do. The call blocks until each thread has ended.
void MediaPipeline::stop() {
  if (encode_thread) {
    encode_thread->request_stop();
    encode_thread->join();
    encode_thread.reset();
  }
  if (clipboard_agent) {
    clipboard_agent->stop_and_join();
    clipboard_agent.reset();
  }
  if (audio_capture) {
    audio_capture->stop();
    audio_capture.reset();
  }
  // Both request inlets are closed before the join. Capture is still running at this point, which
  // matters because display switches go through the capture thread's slot.
  if (display_mode_thread) {
    display_mode_thread->close_resolution();
    display_mode_thread->close_switch();
    display_mode_thread->join();
    display_mode_thread.reset();
  }
  if (pointer_mode_thread) {
    pointer_mode_thread->request_stop();
    pointer_mode_thread->join();
    pointer_mode_thread.reset();
  }
  if (capture) {
    capture->thread.request_stop();
    capture->thread.join();
    capture.reset();
  }
  // The probe gets no stop request, so this join waits for it to finish by itself.
  if (vpl_probe_thread) {
    vpl_probe_thread->join();
    vpl_probe_thread.reset();
  }
}

// The local pipeline owns each thread as soon as it is stored, so an early error return destroys
// it and joins those threads through stop(). Keep new threads owned by p before any later step
// that can fail.
std::expected<MediaPipeline, agent::StageError> open_media_pipeline(
    const app::ResolvedConfig& config, std::uint32_t first_frame_id, PipelineOptions options) {
  const app::ResolvedVideo& video = config.video;
  MediaPipeline p;

  // 1. The requested display; capture and display switching read it.
  display::set_current_output(config.host.display);

  // 2.-4. Capture settings and channels.
  const char* env = std::getenv("ZV_ACQUIRE_TIMEOUT_MS");
  capture::CaptureOpts opts;
  opts.x_display = options.x_display;
  opts.display = config.host.display;
  opts.acquire_timeout = pipeline_acquire_timeout(
      video.fps, env ? std::optional<std::string_view>(env) : std::nullopt);
  // A switch the capture thread has taken may take 10 s more to finish.
  opts.switch_slot = std::make_shared<capture::SwitchRequestSlot>();
  opts.raise_priority = true;
  opts.fine_timer = true;
  auto frames = capture::make_capture_channel();
  p.capture_shared = std::make_shared<capture::CaptureShared>();
  // One flag shared by the capture thread, the audio capture and the encode loop.
  auto streaming = std::make_shared<capture::StreamingFlag>();

  // 5.-6. The capture thread, and its first report within the bounded wait.
  auto started = capture::CaptureThread::start(opts, p.capture_shared, frames, streaming,
                                               options.capture_open_wait);
  // Nothing but channels and flags exists yet, so there is no thread in p to wind down.
  if (!started) return std::unexpected(agent::StageError::from_capture(std::move(started.error())));
  const capture::CaptureGeometry g = started->started.geometry;
  // Stored before the device and encoder checks, so that their error returns stop and join the
  // capture thread.
  p.capture.emplace(std::move(started->capture));
  p.width = g.width;
  p.height = g.height;
  p.refresh_mhz = g.refresh_mhz;
  p.captured_output = config.host.display;
  // The rate is kept in millihertz and the log truncates it: 59940 is written as 59.
  ZV_INFO(kMediaPipelineLog, "захват открыт", lg::field("width", g.width),
          lg::field("height", g.height), lg::field("refresh_hz", g.refresh_mhz / 1000));

  // 8. Every encoder stage works on the capture's frame device.
  if (!started->started.device) {
    // The frame channel is closed first; the capture thread is joined afterwards, when p is
    // destroyed on return.
    frames->close();
    return std::unexpected(agent::StageError::unavailable("бэкенд захвата без устройства кадров"));
  }

  // 9. The encoder stage.
  const agent::StageDevices devices{started->started.device, started->started.pool};
  // The choice depends on the captured size as well as the configuration, which is why capture
  // must be open first.
  auto chosen = agent::choose_encoder_stage(
      devices, agent::backend_choice_from_config(config, g.width, g.height),
      options.creators ? *options.creators : agent::StageCreators::system());
  if (!chosen) {
    frames->close();
    return std::unexpected(std::move(chosen.error()));
  }

  // 10. Settings, channels and the worker threads.
  const std::filesystem::path data_dir = options.data_dir ? *options.data_dir : data_dir_env();
  const std::filesystem::path journal = data_dir / "display-restore.json";
  const bool yuv444 = video.chroma == app::ConfigChroma::Yuv444;
  const std::size_t capacity =
      slice_queue_capacity(video.slices, yuv444, config.transport.pacer_queue_ms, video.fps);
  ZV_INFO(kMediaPipelineLog, warm_settings_line(video));

  p.slices = std::make_shared<agent::SliceChannel>(capacity);
  // The command and event channels are bounded (64 and 1024) on purpose: behind a reader that
  // stalls, channels without a bound would grow until the process runs out of memory. The
  // encode thread never waits for room in either: an event that finds none is dropped, counted
  // and warned about (EventSender), and a command that does not fit is the sender's to drop.
  p.events =
      std::make_shared<agent::EventChannel>(std::max<std::size_t>(options.event_capacity, 2));
  p.commands = std::make_shared<agent::CommandChannel>(agent::kCommandChannelCapacity);
  p.stats = std::make_shared<agent::AgentEncodeStats>();
  p.queue_report = std::make_shared<agent::OutputQueueCell>();
  p.input_activity = std::make_shared<agent::InputActivity>();
  // Written and read across threads: the encode loop and the injection thread share the mode word,
  // while the origin cell links the pointer-mode thread with injection.
  p.display_mode_word = std::make_shared<std::atomic<std::uint64_t>>(0);
  p.origin_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  p.pointer = std::make_shared<input::PointerModeState>(std::move(options.pointer_published));

  // Pointer mode.
  if (auto probes = input::x11_pointer_probes(options.x_display, p.pointer)) {
    if (auto t = input::spawn_pointer_mode_thread(p.pointer, p.origin_cell, std::move(*probes)))
      p.pointer_mode_thread.emplace(std::move(*t));
  } else {
    ZV_ERROR(kAgentLog, "опрос клипа курсора не запустился",
             lg::text("error", probes.error().message()));
  }

  // Display mode: mode changes on the session's X display, the restore journal, capture
  // following the viewer's pick through the capture thread's switch slot, and the capture
  // check counting the events the encode loop takes.
  {
    // The installed handle and the service below share this object, so the slot is filled in
    // before either can use it.
    auto handle = std::make_shared<display::DisplayModeHandle>();
    handle->slot = opts.switch_slot;
    display::install_display_mode_handle(handle);
    display::DisplayModeSettings s;
    s.worker.api =
        std::make_shared<display::X11DisplayModeApi>(options.x_display, config.host.display);
    s.worker.journal = std::make_shared<display::FileRestoreJournalStore>(journal);
    s.worker.default_refresh_hz = video.fps;
    // A mode change made while the session is locked is not taken back for want of frames:
    // logind's lock hint where logind runs, else the X screen saver of the session's display.
    {
      // A probe separate from the clipboard's, kept alive by the lambda that captures it. The
      // state crosses as a plain int, so the reader depends on the numeric values of DesktopLock.
      auto lock = std::make_shared<zv::platform::DesktopLockProbe>(
          zv::platform::DesktopLockProbe::open(options.x_display, zv::platform::logind_present()));
      s.desktop_state = [lock] { return static_cast<int>(lock->read()); };
    }
    s.service =
        std::make_shared<display::HandleDisplayService>(handle, display::process_display_table());
    // An aliasing pointer: it points at one field but shares ownership of the whole stats object,
    // so the word stays valid for as long as the display-mode thread holds it.
    const std::shared_ptr<const display::CaptureProgress> progress(p.stats,
                                                                   &p.stats->capture_event_word);
    if (auto t = display::spawn_display_mode_thread(
            std::move(s), std::make_shared<AgentEventDisplaySink>(p.events), progress,
            std::make_shared<display::DisplaySnapshot>()))
      p.display_mode_thread = std::make_shared<display::DisplayModeThreadHandle>(std::move(*t));
  }

  p.vpl_probe_thread = std::move(chosen->vpl_probe);
  // Read the name now, because the stage is moved into the encode thread's inputs below.
  p.backend = std::string(chosen->stage->backend_name());
  const auto codes = agent::stream_description_codes(chosen->stream);
  p.stream = StreamDescription{.codec = codes.codec,
                               .chroma = codes.chroma_format,
                               .width = g.width,
                               .height = g.height,
                               .fps = video.fps,
                               .slices = video.slices,
                               .rotation = static_cast<std::uint8_t>(g.rotation)};

  // Sound: captured while the session's mode is on and the encoder streams.
  p.audio = audio::new_audio_frame_queue();
  {
    // Aliases the atomic inside the shared flag, so the audio thread keeps the whole flag object
    // alive.
    const std::shared_ptr<std::atomic<bool>> flag(streaming, &streaming->streaming);
    audio::AudioOpener opener =
        options.audio_opener ? *options.audio_opener
                             : audio::AudioOpener([] { return zv::audio::open_loopback_source(); });
    p.audio_capture = audio::spawn_audio_capture(p.audio, flag, std::move(opener),
                                                 audio::speaker_mute_factory(data_dir));
  }

  // The clipboard thread, on the process's link that every session's hub uses.
  if (options.in_process_clipboard) {
    // The same probe is passed twice; the copies share one lock and one X or logind reader.
    auto probe = clipboard_secure_probe(options.x_display);
    p.clipboard_agent = service::clip::spawn_clipboard_agent_thread(
        service::clip::process_clip_link(), service::clip::clipboard_engine_factory(probe), probe);
  } else {
    ZV_INFO(kMediaPipelineLog, "буфер обмена — в помощнике пользователя, агент его не открывает");
  }

  // The encode thread, last; it takes the stage.
  agent::EncodeLoopInputs in;
  in.slices = p.slices;
  in.captures = frames;
  in.commands = p.commands;
  in.settings.keepalive = pipeline_keepalive_settings(video);
  in.settings.warm = pipeline_warm_settings(video);
  in.settings.fps = video.fps;
  in.settings.starting_bitrate_bps = config.transport.fixed_bitrate_bps;
  in.settings.first_frame_id = first_frame_id;
  in.stage = std::move(chosen->stage);
  in.events = p.events;
  in.pointer = p.pointer;
  in.stats = p.stats;
  in.streaming = streaming;
  in.queue_report = p.queue_report;
  in.input_activity = p.input_activity;
  in.display_mode_word = p.display_mode_word;
  in.capture_stats = p.capture_shared->stats;
  in.power = [] { return read_power_status(); };
  if (p.display_mode_thread) {
    // A weak pointer keeps the encode loop from prolonging the display-mode thread's life. Once
    // the handle is gone, lock() yields null and a post returns false; without a display-mode
    // thread both senders stay empty.
    const std::weak_ptr<display::DisplayModeThreadHandle> dm = p.display_mode_thread;
    in.send_resolution = [dm](const proto::ResolutionRequest& r) {
      const auto t = dm.lock();
      return t && t->post_resolution(r);
    };
    in.send_display_switch = [dm](const proto::SwitchRequest& r) {
      const auto t = dm.lock();
      return t && t->post_switch(r);
    };
  }
  if (auto t = agent::start_encode_thread(std::move(in))) {
    p.encode_thread.emplace(std::move(*t));
  } else {
    ZV_ERROR(kMediaPipelineLog, "поток энкода не запустился",
             lg::text("error", t.error().message()));
  }
  return p;
}

// Converts only the error; the pipeline itself is moved out unchanged, so its threads keep
// running.
std::expected<MediaPipeline, HostError> start_media_pipeline(const app::ResolvedConfig& config,
                                                             std::uint32_t first_frame_id,
                                                             PipelineOptions options) {
  auto p = open_media_pipeline(config, first_frame_id, std::move(options));
  if (!p) return std::unexpected(service_ctl::media_host_error(p.error()));
  return std::move(*p);
}

// Reads size, rotation and output once, as they were when capture opened. Later changes reach the
// thread only through the shared mode word and origin cell.
input::InjectionHandle start_pipeline_injection(const MediaPipeline& p,
                                                const std::string& x_display,
                                                std::shared_ptr<app::MetricsHub> metrics) {
  auto platform = input::x11_injection_platform(x_display);
  if (!platform) {
    ZV_ERROR(kMediaPipelineLog, "инъекция ввода недоступна: дисплей X не открылся",
             lg::text("error", platform.error().message()));
    return {};
  }
  input::InjectionConfig ic;
  ic.check_interval = std::chrono::milliseconds(250);
  ic.queue_capacity = 256;
  // A size of zero is raised to 1, so the injection thread is never given an empty area.
  ic.width = std::max<std::uint32_t>(p.width, 1);
  ic.height = std::max<std::uint32_t>(p.height, 1);
  // The capture's code counts quarter turns, so 1 becomes 90 and 3 becomes 270 degrees.
  ic.rotation = static_cast<std::uint32_t>(p.stream.rotation) * 90;
  ic.display_mode = p.display_mode_word;
  ic.host_display = p.captured_output;
  // Must precede the spawn, which moves the platform away and locate_output with it.
  ic = input::input_origin_for_capture(std::move(ic), p.captured_output, p.origin_cell,
                                       platform->locate_output);
  return input::spawn_input_injection_thread(std::move(ic), std::move(*platform),
                                             std::move(metrics));
}

}  // namespace zv::host
