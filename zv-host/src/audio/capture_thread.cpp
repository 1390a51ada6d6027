#include "audio/capture_thread.hpp"

#include <fmt/format.h>

#include <cstring>

#include "zv/app/log.hpp"

namespace zv::host::audio {

namespace {

constexpr std::string_view kTarget = "zv_host::audio";
// How long a stop waits for the open thread after the capture thread has ended.
constexpr auto kOpenEndWait = std::chrono::milliseconds(20);
namespace log = app::log;
namespace za = zv::audio;
using Clock = std::chrono::steady_clock;

std::uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count()));
}

struct OpenRequest {};
// Shared ownership only because channel items are copyable; one side holds it at a time.
struct OpenResult {
  std::expected<std::shared_ptr<za::AudioSource>, za::AudioError> source;
  std::chrono::nanoseconds took{0};
};
using RequestChannel = runtime::Channel<OpenRequest>;
using ResultChannel = runtime::Channel<OpenResult>;

std::string mode_text(const proto::AudioMode& m) {
  return fmt::format(
      "AudioMode {{ on: {}, keepalive: {}, frame_ms: {}, bitrate_kbps: {}, "
      "mute_host: {} }}",
      m.on, m.keepalive, unsigned{m.frame_ms}, m.bitrate_kbps, m.mute_host);
}

void run_device_open_thread(const AudioOpener& opener, RequestChannel& requests,
                            ResultChannel& results) {
  for (;;) {
    auto req = requests.recv();
    if (!req) return;
    const auto start = Clock::now();
    auto opened_source = opener();
    OpenResult r;
    if (opened_source) {
      r.source = std::shared_ptr<za::AudioSource>(std::move(*opened_source));
    } else {
      r.source = std::unexpected(std::move(opened_source.error()));
    }
    r.took = Clock::now() - start;
    const std::uint64_t open_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count());
    const bool opened = r.source.has_value();
    // Capacity 1 and one open at a time: the slot is free unless the capture thread is gone.
    if (!results.try_send(std::move(r))) {
      if (opened)
        ZV_INFO(kTarget, "audio: устройство открылось после остановки захвата — закрыто",
                log::field("open_ms", open_ms));
      return;  // the result (and its device) is released here
    }
  }
}

struct OpenFailureStreak {
  std::string last_text;
  std::optional<Clock::time_point> first, last_log;
  std::uint32_t count = 0;
};

void end_open_failure_streak(OpenFailureStreak& s) {
  if (!s.first) return;
  const std::uint64_t since = ms_between(*s.first, Clock::now());
  const std::uint32_t failures = s.count;
  s = OpenFailureStreak{};
  ZV_WARN(kTarget, "audio: устройство так и не открылось — захват больше не нужен",
          log::field("failures", failures), log::field("since_ms", since));
}

class CaptureLoop {
 public:
  CaptureLoop(std::shared_ptr<AudioFrameQueue> queue, std::shared_ptr<std::atomic<bool>> streaming,
              std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<RequestChannel> requests,
              std::shared_ptr<ResultChannel> results, MuteFactory mute_factory,
              CaptureTiming timing)
      : queue_(std::move(queue)),
        control_(*queue_->control),
        streaming_(std::move(streaming)),
        stop_(std::move(stop)),
        requests_(std::move(requests)),
        results_(std::move(results)),
        mute_factory_(std::move(mute_factory)),
        t_(timing) {}

  void run() {
    if (mute_factory_) mute_ = mute_factory_();
    if (mute_) mute_->restore_after_crash();
    while (turn()) {
    }
    end_open_failure_streak(streak_);
    restore();
    mute_.reset();
    requests_->close();
    results_->close();
  }

 private:
  bool stopped() const { return stop_->load(std::memory_order_acquire); }
  proto::AudioMode mode() const {
    return ipc::audio_mode_from_word(control_.mode_word.load(std::memory_order_acquire));
  }
  bool wanted() const { return mode().on && streaming_->load(std::memory_order_acquire); }
  void restore() {
    if (mute_) mute_->restore();
  }

  // One turn of the loop; false ends the thread.
  bool turn() {
    if (stopped()) return false;
    if (in_flight_) {
      auto r = results_->recv(t_.poll);
      if (r.status == runtime::RecvStatus::closed) {
        ZV_ERROR(kTarget, "audio: поток открытия завершился — звука не будет");
        return false;
      }
      if (!r) {
        if (!wanted()) restore();
        const auto now = Clock::now();
        if (!slow_warned_ && now - *in_flight_ >= t_.slow_open) {
          ZV_WARN(kTarget, "audio: открытие устройства идёт дольше 5 с — жду в фоне",
                  log::text("step", za::current_open_step()),
                  log::field("waited_ms", ms_between(*in_flight_, now)));
          slow_warned_ = true;
        }
        return true;
      }
      in_flight_.reset();
      const std::uint64_t open_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(r->took).count());
      if (!r->source) {
        failed_open(r->source.error(), open_ms);
        return true;
      }
      opened(std::move(*r->source), open_ms);
      return true;
    }
    if (wanted()) {
      const auto now = Clock::now();
      if (last_request_ && now - *last_request_ < t_.request_gap) {
        control_.wait_until(*last_request_ + t_.request_gap);
        return true;
      }
      if (!requests_->try_send(OpenRequest{})) {
        ZV_ERROR(kTarget, "audio: поток открытия завершился — звука не будет");
        return false;
      }
      last_request_ = now;
      in_flight_ = now;
      slow_warned_ = false;
      return true;
    }
    restore();
    end_open_failure_streak(streak_);
    control_.wait_for(t_.poll);
    return true;
  }

  void failed_open(const za::AudioError& error, std::uint64_t open_ms) {
    restore();
    const std::string text = error.message();
    const auto now = Clock::now();
    ++streak_.count;
    if (!streak_.first) streak_.first = now;
    if (!(streak_.last_log && text == streak_.last_text &&
          now - *streak_.last_log < t_.warn_repeat)) {
      streak_.last_log = now;
      streak_.last_text = text;
      ZV_WARN(kTarget, "audio: устройство не открылось — повтор раз в 1 с",
              log::text("error", text), log::field("attempt", streak_.count),
              log::field("open_ms", open_ms));
    }
    control_.wait_for(t_.retry);
  }

  void opened(std::shared_ptr<za::AudioSource> source, std::uint64_t open_ms) {
    if (streak_.first) {
      ZV_INFO(kTarget, "audio: устройство открыто после повтора",
              log::field("failures", streak_.count),
              log::field("since_ms", ms_between(*streak_.first, Clock::now())),
              log::field("open_ms", open_ms));
      streak_ = OpenFailureStreak{};
    }
    if (stopped() || !wanted()) {
      source.reset();
      ZV_INFO(kTarget, "audio: устройство открылось после конца захвата — закрыто",
              log::field("open_ms", open_ms));
      return;
    }
    capture_run(std::move(source), open_ms);
  }

  void capture_run(std::shared_ptr<za::AudioSource> source, std::uint64_t open_ms) {
    const std::uint32_t word = control_.mode_word.load(std::memory_order_acquire);
    const proto::AudioMode snapshot = ipc::audio_mode_from_word(word);
    if (mute_) {
      if (snapshot.mute_host) {
        mute_->mute();
      } else {
        mute_->restore();
      }
    }
    auto pipeline = za::AudioPipeline::create({.frame_ms = snapshot.frame_ms,
                                               .bitrate_bps = snapshot.bitrate_kbps * 1000u,
                                               .inband_fec = true,
                                               .keepalive = snapshot.keepalive});
    if (!pipeline) {
      ZV_ERROR(kTarget, "audio: пайплайн не создан", log::text("error", pipeline.error().message()),
               log::text("mode", mode_text(snapshot)));
      control_.wait_for(t_.retry);
      return;  // the device closes here
    }
    ZV_INFO(kTarget, "audio: захват запущен", log::text("device", source->device_id()),
            log::field("frame_ms", unsigned{snapshot.frame_ms}),
            log::field("bitrate_kbps", unsigned{snapshot.bitrate_kbps}),
            log::field("keepalive", snapshot.keepalive), log::field("open_ms", open_ms));
    ArenaFrameSink arena(queue_);
    const za::AudioFrameSink sink = [&arena](const za::EncodedAudioFrame& f) { arena(f); };
    const std::function<bool()> keep = [&] {
      return !stopped() && streaming_->load(std::memory_order_acquire) &&
             ipc::audio_mode_from_word(control_.mode_word.load(std::memory_order_acquire)) ==
                 snapshot;
    };
    const std::function<void()> changed = [&] {
      if (mute_) mute_->on_default_device_changed();
    };
    auto end = pipeline->run(*source, sink, keep, changed);
    source.reset();
    const auto& s = *pipeline->stats();
    ZV_INFO(kTarget, "audio: захват остановлен, устройство закрыто",
            log::field("packets", s.packets.load()), log::field("bytes", s.bytes.load()),
            log::field("silent_skipped", s.silent_skipped.load()),
            log::field("keepalives", s.keepalives.load()),
            log::field("discontinuities", s.discontinuities.load()),
            log::field("dropped", queue_->dropped.load()),
            log::field("device_changed", end.has_value() && end->device_changed));
    if (!end) {
      ZV_WARN(kTarget, "audio: захват прервался — повтор через 1 с",
              log::text("error", end.error().message()));
      control_.wait_for(t_.retry);
    }
  }

  std::shared_ptr<AudioFrameQueue> queue_;
  AudioControl& control_;
  std::shared_ptr<std::atomic<bool>> streaming_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<RequestChannel> requests_;
  std::shared_ptr<ResultChannel> results_;
  MuteFactory mute_factory_;
  CaptureTiming t_;
  std::unique_ptr<HostSpeakerMute> mute_;
  std::optional<Clock::time_point> in_flight_, last_request_;
  bool slow_warned_ = false;
  OpenFailureStreak streak_;
};

}  // namespace

void ArenaFrameSink::operator()(const za::EncodedAudioFrame& frame) {
  const std::size_t n = frame.data.size();
  if (arena_.empty() || used_ + n > arena_.size()) {
    arena_ = SharedBytes::filled(std::max(kArenaBytes, n), [](std::uint8_t*) {});
    used_ = 0;
    ++arenas_;
  }
  // The arena's bytes past `used_` belong to no handed-out slice yet.
  auto* at = const_cast<std::uint8_t*>(arena_.data()) + used_;
  if (n != 0) std::memcpy(at, frame.data.data(), n);
  SharedBytes bytes = arena_.slice(used_, n);
  used_ += n;
  push_audio_frame(*queue_, ipc::AudioFrame{frame.stamp_ns, frame.flags, std::move(bytes)});
}

void AudioCaptureHandle::request_stop() {
  if (stop_flag) stop_flag->store(true, std::memory_order_release);
  if (control) store_mode_word(*control, control->mode_word.load());
}

void AudioCaptureHandle::stop() {
  request_stop();
  if (capture.joinable()) capture.join();
  if (!open.joinable()) return;
  // The capture thread has closed the request channel: an idle open thread ends at once.
  if (!open_ended || open_ended->recv(kOpenEndWait).status == runtime::RecvStatus::closed) {
    open.join();
    return;
  }
  ZV_INFO(kTarget, "audio: открытие устройства ещё идёт — поток открытия закончит его сам");
  open.detach();
}

std::optional<AudioCaptureHandle> spawn_audio_capture(std::shared_ptr<AudioFrameQueue> queue,
                                                      std::shared_ptr<std::atomic<bool>> streaming,
                                                      AudioOpener opener, MuteFactory mute_factory,
                                                      CaptureTiming timing) {
  AudioCaptureHandle h;
  h.stop_flag = std::make_shared<std::atomic<bool>>(false);
  h.control = queue->control;
  auto requests = std::make_shared<RequestChannel>(1);
  auto results = std::make_shared<ResultChannel>(1);
  h.open_ended = std::make_shared<runtime::Channel<char>>(1);
  auto open = runtime::EdgeThread::start(
      {.name = "zv-audio-open", .stack_bytes = runtime::default_thread_stack_bytes()},
      [opener = std::move(opener), requests, results, to = timing.log_to, ended = h.open_ended] {
        struct Ended {
          std::shared_ptr<runtime::Channel<char>> channel;
          ~Ended() { channel->close(); }
        } closes{ended};
        std::optional<log::ScopedDispatch> scope;
        if (to) scope.emplace(to);
        run_device_open_thread(opener, *requests, *results);
      });
  if (!open) {
    ZV_ERROR(kTarget, "audio: поток открытия не запустился — звука не будет",
             log::text("error", open.error().message()));
    return std::nullopt;
  }
  h.open = std::move(*open);
  auto capture = runtime::EdgeThread::start(
      {.name = "zv-audio", .stack_bytes = runtime::default_thread_stack_bytes()},
      [loop = std::make_shared<CaptureLoop>(std::move(queue), std::move(streaming), h.stop_flag,
                                            requests, results, std::move(mute_factory), timing),
       to = timing.log_to] {
        std::optional<log::ScopedDispatch> scope;
        if (to) scope.emplace(to);
        loop->run();
      });
  if (!capture) {
    ZV_ERROR(kTarget, "audio: поток захвата не запустился",
             log::text("error", capture.error().message()));
    requests->close();
    return std::nullopt;
  }
  h.capture = std::move(*capture);
  return h;
}

}  // namespace zv::host::audio
