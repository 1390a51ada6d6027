/*
 * Captures the default output through PulseAudio and hands it to the pipeline as f32 blocks with a
 * capture time. `LoopbackSource::reopen` opens the device and learns its format; `read` then
 * converts each packet by that format, so it depends on a successful `reopen`. While the device is
 * being opened, `StepLog` publishes the current step in one process-wide label, which
 * `current_open_step` can read from another thread.
 */
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "zv/app/log.hpp"
#include "zv/audio/source.hpp"
#include "zv/base/clock.hpp"
#include "zv/platform/audio_loopback.hpp"

namespace zv::audio {
namespace {

// The capture's log records keep the target and texts the host logs on its other platform, so
// that one text finds them in either's logs.
constexpr std::string_view kLoopbackTarget = "zv_audio::wasapi";
constexpr std::chrono::seconds kSlowStep{1};
constexpr std::uint64_t kMaxStampAge = 1'000'000'000;

struct OpenStep {
  std::mutex mutex;
  std::string label = "-";
};
// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
OpenStep& open_step() {
  static OpenStep step;
  return step;
}

// Publishes each step's label before the call and warns of a step that took 1 s or more.
class StepLog final : public platform::OpenStepObserver {
 public:
  // The label is copied under the lock, so a reader never sees it half written. It is not cleared
  // when the step ends, so the last step's label remains.
  void step_started(std::string_view label) override {
    OpenStep& s = open_step();
    std::lock_guard lock(s.mutex);
    s.label.assign(label);
  }
  void step_finished(std::string_view label, bool ok, std::chrono::nanoseconds elapsed) override {
    if (elapsed < kSlowStep) return;
    ZV_WARN(kLoopbackTarget, "audio: шаг открытия PulseAudio шёл долго",
            app::log::field("step", label),
            app::log::field("ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
            app::log::field("ok", ok ? "true" : "false"));
  }
};

AudioError device_error(const platform::LoopbackError& e) {
  return e.busy ? AudioError::busy(e.message()) : AudioError::device(e.message());
}

class LoopbackSource final : public AudioSource {
 public:
  std::expected<ReadOutcome, AudioError> read(std::chrono::nanoseconds timeout,
                                              CapturedBlock& block) override {
    // No device is open, either before the first `reopen` or after a failed one; the answer asks
    // the caller to open again.
    if (!device_) return ReadOutcome::DeviceChanged;
    auto r = device_->read(timeout, packet_);
    if (!r) return std::unexpected(device_error(r.error()));
    // The cast relies on `LoopbackRead` and `ReadOutcome` giving equal numbers to equal meanings;
    // change them together.
    if (*r != platform::LoopbackRead::Data) return static_cast<ReadOutcome>(*r);
    block.samples.clear();
    if (packet_.hole) {
      // A hole carries a length but no sound, so zeros keep the timeline whole. With 8-byte stereo
      // frames, 3840 bytes are 480 frames and give 960 zeros.
      block.samples.resize(packet_.bytes.size() / format_.block_align * format_.channels, 0.0f);
    } else {
      append_converted(format_.sample, packet_.bytes, block.samples);
    }
    block.sample_rate = format_.sample_rate;
    block.channel_mask = format_.channel_mask;
    block.channels = format_.channels;
    block.silent = false;
    block.discontinuity = packet_.discontinuity;
    std::optional<std::uint64_t> age;
    // A negative age is treated as unknown; cast to unsigned it would become a huge number.
    if (packet_.age && packet_.age->count() >= 0)
      age = static_cast<std::uint64_t>(packet_.age->count());
    block.timestamp_ns = capture_stamp(mono_now_ns(), age);
    return ReadOutcome::Data;
  }

  // The old device is closed before the new one is opened, and `device_` is filled last. A failure
  // on the way therefore leaves it empty, and `read` answers `DeviceChanged`.
  std::expected<void, AudioError> reopen() override {
    device_.reset();
    StepLog log;
    auto dev = platform::LoopbackDevice::open(&log);
    if (!dev) return std::unexpected(device_error(dev.error()));
    auto format = parse_mix_format(dev->format());
    if (!format) return std::unexpected(format.error());
    format_ = *format;
    device_id_ = dev->device_id();
    ZV_INFO(kLoopbackTarget, "audio: loopback PulseAudio открыт, тихий рендер-поток запущен",
            app::log::field("device", device_id_), app::log::field("rate", format_.sample_rate),
            app::log::field("channels", format_.channels),
            app::log::field("sample", sample_format_name(format_.sample)),
            app::log::field("capture_buffer_frames", dev->capture_buffer_frames()));
    device_ = std::move(*dev);
    return {};
  }

  bool reopens_on_new_thread() const override { return true; }
  std::string device_id() const override { return device_id_; }

 private:
  std::optional<platform::LoopbackDevice> device_;
  platform::LoopbackPacket packet_;
  MixFormat format_;
  std::string device_id_;
};

}  // namespace

std::expected<std::unique_ptr<AudioSource>, AudioError> open_loopback_source() {
  auto source = std::make_unique<LoopbackSource>();
  if (auto opened = source->reopen(); !opened) return std::unexpected(opened.error());
  return source;
}

std::string current_open_step() {
  OpenStep& s = open_step();
  std::lock_guard lock(s.mutex);
  return s.label;
}

std::expected<ComApartmentGuard, AudioError> enter_com_apartment() {
  return ComApartmentGuard{};
}

// With now = 5 000 000 000 and an age of 20 000 000 the stamp is 4 980 000 000. The comparison
// before the subtraction keeps the unsigned result from wrapping when the age exceeds the clock.
std::uint64_t capture_stamp(std::uint64_t now_ns, std::optional<std::uint64_t> age_ns) {
  if (!age_ns || *age_ns > kMaxStampAge) return now_ns;
  return now_ns > *age_ns ? now_ns - *age_ns : 0;
}

}  // namespace zv::audio
