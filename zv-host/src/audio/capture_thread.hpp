#pragma once
// The host's audio capture thread "zv-audio" and its device-open thread "zv-audio-open".
//
// The capture thread captures whenever the mode in the queue's AudioControl is on and the
// media pipeline's streaming flag is set: it asks the open thread for the default output
// device (opens may take seconds, so they never block it), runs one audio pipeline per capture
// run and pushes the frames into the queue. Every change of the mode word and every change of
// the default device ends the run and opens the device again. Failed opens are retried about
// once per second, with one warning per distinct error text every 30 s.
//
//   auto h = spawn_audio_capture(queue, streaming, [] { return audio::open_loopback_source(); });
//   ...
//   h->stop();   // the capture thread ends within a poll; a hung open finishes on its own
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/frame_queue.hpp"
#include "zv/app/log.hpp"
#include "zv/audio/error.hpp"
#include "zv/audio/pipeline.hpp"
#include "zv/audio/source.hpp"
#include "zv/proto/records/agent.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::audio {

using AudioOpener =
    std::function<std::expected<std::unique_ptr<zv::audio::AudioSource>, zv::audio::AudioError>()>;

// Muting of the host's own speakers while sound is captured, with its crash journal
// (speaker_mute_factory in audio/host_mute.hpp builds the real one).
class HostSpeakerMute {
 public:
  virtual ~HostSpeakerMute() = default;
  // Whether a state left by an earlier process was put back.
  virtual bool restore_after_crash() = 0;
  virtual void mute() = 0;
  virtual void restore() = 0;
  virtual void on_default_device_changed() = 0;
};
using MuteFactory = std::function<std::unique_ptr<HostSpeakerMute>()>;

// The pacing of the capture thread (the defaults are the product's), and for tests a log
// dispatcher that receives the records of both threads.
struct CaptureTiming {
  std::chrono::milliseconds poll{20};
  std::chrono::milliseconds request_gap{250};
  std::chrono::milliseconds retry{1000};
  std::chrono::milliseconds slow_open{5000};
  std::chrono::milliseconds warn_repeat{30000};
  std::shared_ptr<app::log::Dispatcher> log_to;
};

// The sink of one capture run: copies each packet once into a shared arena of at least
// 64 KiB (a new arena only when the current one is used up) and pushes it into the queue.
class ArenaFrameSink {
 public:
  static constexpr std::size_t kArenaBytes = 65536;
  explicit ArenaFrameSink(std::shared_ptr<AudioFrameQueue> queue) : queue_(std::move(queue)) {}
  void operator()(const zv::audio::EncodedAudioFrame& frame);
  // Arenas made so far.
  std::uint64_t arenas() const { return arenas_; }

 private:
  std::shared_ptr<AudioFrameQueue> queue_;
  SharedBytes arena_;
  std::size_t used_ = 0;
  std::uint64_t arenas_ = 0;
};

struct AudioCaptureHandle {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<AudioControl> control;
  runtime::EdgeThread capture;
  runtime::EdgeThread open;
  // Closed by the open thread as it ends.
  std::shared_ptr<runtime::Channel<char>> open_ended;

  AudioCaptureHandle() = default;
  AudioCaptureHandle(AudioCaptureHandle&&) noexcept = default;
  AudioCaptureHandle& operator=(AudioCaptureHandle&&) noexcept = default;
  ~AudioCaptureHandle() { stop(); }

  // Sets the stop flag and wakes the capture thread.
  void request_stop();
  // Request, then join the capture thread (within its 20 ms poll). The open thread is joined
  // only when it ends within 20 ms more: an open that hangs in the sound server is not waited
  // for; the thread owns what it uses and closes a device that comes too late itself.
  void stop();
};

// Starts both threads (with the run time's default stack, runtime::default_thread_stack_bytes).
// None when a thread cannot be created (logged); the caller goes on without sound.
std::optional<AudioCaptureHandle> spawn_audio_capture(std::shared_ptr<AudioFrameQueue> queue,
                                                      std::shared_ptr<std::atomic<bool>> streaming,
                                                      AudioOpener opener,
                                                      MuteFactory mute_factory = {},
                                                      CaptureTiming timing = {});

}  // namespace zv::host::audio
