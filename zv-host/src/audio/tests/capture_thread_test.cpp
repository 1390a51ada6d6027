/*
 * Drives the real capture and open threads against a fake opener and a tone device, and judges
 * them by their log lines, the frames that reach the queue and the number of opens. Most thread
 * tests start the rig, set the streaming flag and then store a mode word, whose wake-up lets the
 * capture thread see both at once. Timings are shortened through CaptureTiming, while the texts of
 * the log lines stay fixed. Two tests at the top cover the queue's drop rule and the sink's arenas
 * without any thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "audio/capture_thread.hpp"
#include "audio/frame_queue.hpp"
#include "zv/app/log.hpp"

namespace zv::host::audio {
namespace {

namespace za = zv::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Log records of every thread that installs `d`, with a wait for a line.
struct Logs {
  // Guards `lines`: the sink runs on whichever thread logs, so the test thread and both audio
  // threads meet here.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d = app::log::make_dispatcher(
      *app::log::Filter::parse("zv_host::audio=debug,zv_audio=debug"), [this](std::string_view l) {
        {
          std::lock_guard lock(mu);
          lines.emplace_back(l);
        }
        cv.notify_all();
      });
  // Covers only the thread that builds Logs; the audio threads get the same dispatcher through
  // CaptureTiming::log_to. It is built from `d`, so it has to be declared after it.
  app::log::ScopedDispatch scope{d};

  std::size_t count(std::string_view text) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  // The first matching line, or an empty string when there is none, in which case a later find()
  // gives npos and the expectation fails.
  std::string with(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return l;
    return {};
  }
  // Counts matches since the Logs was made, not since the call: to wait for a second start, ask
  // for 2. False when the limit passes first.
  bool wait_count(std::string_view text, std::size_t n, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    std::unique_lock lock(mu);
    return cv.wait_until(lock, until, [&] {
      std::size_t c = 0;
      for (const auto& l : lines) c += l.find(text) != std::string::npos;
      return c >= n;
    });
  }
};

TEST(AudioFrameQueue, FullQueueDropsTheNewestAndWarnsOnce) {
  Logs logs;
  auto q = new_audio_frame_queue();
  EXPECT_EQ(q->control->mode_word.load(), 0x800500u);
  // The queue holds 64, so stamps 0 to 63 stay and 64 and 65 are refused: two drops, but only the
  // first finds the counter at 0 and warns.
  for (std::uint64_t i = 0; i < 66; ++i) push_audio_frame(*q, ipc::AudioFrame{i, 0, {}});
  EXPECT_EQ(q->dropped.load(), 2u);
  EXPECT_EQ(logs.count("audio: очередь кадров полна — кадр выброшен"), 1u);
  EXPECT_EQ(q->channel->try_recv()->stamp_ns, 0u);  // the oldest stayed
  // Nobody reads any more: dropped silently, not counted.
  q->channel->close();
  push_audio_frame(*q, ipc::AudioFrame{});
  EXPECT_EQ(q->dropped.load(), 2u);
}

TEST(ArenaFrameSink, TenSmallPacketsShareOneArena) {
  auto q = new_audio_frame_queue();
  ArenaFrameSink sink(q);
  std::vector<std::uint8_t> packet(160);
  for (std::uint8_t i = 0; i < 10; ++i) {
    // The same buffer is overwritten for each packet, so the bytes checked below are right only if
    // the sink copied them.
    packet.assign(160, i);
    sink(za::EncodedAudioFrame{packet, 1000u + i, 0x10});
  }
  EXPECT_EQ(sink.arenas(), 1u);
  for (std::uint8_t i = 0; i < 10; ++i) {
    auto f = q->channel->try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stamp_ns, 1000u + i);
    EXPECT_EQ(f->flags, 0x10);
    ASSERT_EQ(f->opus.size(), 160u);
    EXPECT_EQ(f->opus[0], i);
    EXPECT_EQ(f->opus[159], i);
  }
  // A packet larger than the room left starts a new arena.
  std::vector<std::uint8_t> big(65536 - 1600 + 1, 7);
  // Ten packets of 160 bytes leave 65536 - 1600 = 63936 bytes; this one has 63937 and misses by a
  // single byte.
  sink(za::EncodedAudioFrame{big, 0, 0});
  EXPECT_EQ(sink.arenas(), 2u);
}

// A device that delivers 10 ms of a 48 kHz stereo tone per read, as fast as it is asked.
class ToneSource final : public za::AudioSource {
 public:
  explicit ToneSource(std::string id, int change_after = -1, std::uint32_t rate = 48000)
      : id_(std::move(id)), change_after_(change_after), rate_(rate) {}
  std::expected<za::ReadOutcome, za::AudioError> read(std::chrono::nanoseconds,
                                                      za::CapturedBlock& b) override {
    // The count starts at 0, so with change_after_ = 20 reads 1 to 20 give data and read 21
    // reports the change. It is reported once; a negative value turns it off.
    if (change_after_ >= 0 && reads_++ == change_after_) return za::ReadOutcome::DeviceChanged;
    b.sample_rate = rate_;
    b.channels = 2;
    b.channel_mask = 0;
    // Time comes from the sample position, not a clock: at_ = 480 gives 10,000,000 ns. The divisor
    // is the fixed 48000 because rate_ may be 0.
    b.timestamp_ns = at_ * 1'000'000'000ull / 48000;
    b.samples.resize(960);
    for (std::size_t i = 0; i < 480; ++i)
      b.samples[2 * i] = b.samples[2 * i + 1] =
          0.2f * static_cast<float>(std::sin(static_cast<double>(at_ + i) * 0.13));
    // Counts samples per channel, so the sine goes on without a jump from one block to the next.
    at_ += 480;
    return za::ReadOutcome::Data;
  }
  std::expected<void, za::AudioError> reopen() override { return {}; }
  bool reopens_on_new_thread() const override { return true; }
  std::string device_id() const override { return id_; }

 private:
  std::string id_;
  int change_after_ = -1;
  std::uint32_t rate_ = 48000;
  int reads_ = 0;
  std::uint64_t at_ = 0;
};

// An opener that fails `failures` times with one text, then opens tone devices; optionally
// held until released.
struct FakeOpener {
  // Guards the fields below once the threads run; the open thread writes `calls` and `times`.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int failures = 0;
  bool hold = false;
  int change_after = -1;  // the first device reports a default-device change after this many reads
  bool zero_rate_first = false;  // the first device delivers blocks at rate 0
  std::vector<Clock::time_point> times;

  AudioOpener opener() {
    // Holds a plain pointer to this object, so the FakeOpener must outlive the open thread that
    // calls it.
    return [this]() -> std::expected<std::unique_ptr<za::AudioSource>, za::AudioError> {
      std::unique_lock lock(mu);
      const int n = ++calls;
      times.push_back(Clock::now());
      // Announced before the hold, so wait_calls() also sees an open that is still hanging.
      cv.notify_all();
      // Waiting gives up the mutex, which lets wait_calls() and release() work while the open
      // hangs.
      cv.wait(lock, [&] { return !hold; });
      // With failures = 3, calls 1 to 3 fail and call 4 returns the first device, named "tone-4".
      if (n <= failures) return std::unexpected(za::AudioError::device("нет устройства"));
      const bool first = n == failures + 1;
      return std::make_unique<ToneSource>("tone-" + std::to_string(n), first ? change_after : -1,
                                          first && zero_rate_first ? 0 : 48000);
    };
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  bool wait_calls(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return calls >= n; });
  }
};

// Bit 0 is on, bits 8 to 15 the frame length, bits 16 and up the bitrate: (true, 10, 128) gives
// 0x800A01.
constexpr std::uint32_t mode_word(bool on, std::uint8_t frame_ms, std::uint16_t kbps) {
  return (std::uint32_t{kbps} << 16) | (std::uint32_t{frame_ms} << 8) | (on ? 1u : 0u);
}

struct Rig {
  Logs logs;
  FakeOpener open;
  std::shared_ptr<AudioFrameQueue> queue = new_audio_frame_queue();
  std::shared_ptr<std::atomic<bool>> streaming = std::make_shared<std::atomic<bool>>(false);
  // Declared last so that it is destroyed first: its stop() runs while the logs, the opener and
  // the queue still exist.
  std::optional<AudioCaptureHandle> handle;

  void start(CaptureTiming t = {}, MuteFactory mute = {}) {
    t.log_to = logs.d;
    handle = spawn_audio_capture(queue, streaming, open.opener(), std::move(mute), t);
    // A failed assertion leaves only start(); the calling test would go on with an empty handle.
    ASSERT_TRUE(handle);
  }
  // Takes the frames out of the queue as it counts them, so each call waits for further ones.
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    std::size_t got = 0;
    while (got < n && Clock::now() < until)
      if (queue->channel->recv(50ms)) ++got;
    return got >= n;
  }
};

TEST(AudioCaptureThread, IdlesWhileOffOrNotStreamingAndOpensOnceBothAreSet) {
  Rig r;
  r.start();
  store_mode_word(*r.queue->control, mode_word(true, 10, 128));
  // On, but not streaming: no open within several polls.
  EXPECT_FALSE(r.open.wait_calls(1, 150ms));
  r.streaming->store(true);
  // The word is unchanged, but storing it still raises the generation and wakes the capture
  // thread, which then finds the streaming flag set.
  store_mode_word(*r.queue->control, mode_word(true, 10, 128));
  ASSERT_TRUE(r.open.wait_calls(1));
  ASSERT_TRUE(r.wait_frames(5));
  EXPECT_TRUE(r.logs.wait_count("audio: захват запущен", 1));
  EXPECT_NE(r.logs.with("audio: захват запущен").find("bitrate_kbps=128"), std::string::npos);
}

TEST(AudioCaptureThread, RepeatedFailuresWarnOnceThenReportTheStreakAtSuccess) {
  Rig r;
  r.open.failures = 3;
  // The retry is shorter than the default request gap of 250 ms, so the gap is what spaces the
  // opens checked at the end.
  r.start({.retry = 50ms});
  r.streaming->store(true);
  store_mode_word(*r.queue->control, mode_word(true, 10, 128));
  ASSERT_TRUE(r.logs.wait_count("audio: устройство открыто после повтора", 1));
  // All three failures carry the same text and fall within the 30 s repeat time, hence one
  // warning.
  EXPECT_EQ(r.logs.count("audio: устройство не открылось — повтор раз в 1 с"), 1u);
  const std::string done = r.logs.with("audio: устройство открыто после повтора");
  EXPECT_NE(done.find("failures=3"), std::string::npos) << done;
  ASSERT_TRUE(r.wait_frames(3));
  // Requests were at least 250 ms apart.
  std::lock_guard lock(r.open.mu);
  // The bound is 10 ms under the gap, as the times are taken in the opener and not where the
  // request is made.
  for (std::size_t i = 1; i < r.open.times.size(); ++i)
    EXPECT_GE(r.open.times[i] - r.open.times[i - 1], 240ms);
}

TEST(AudioCaptureThread, SwitchingOffDuringAStreakEndsItOnce) {
  Rig r;
  // More failures than the test can reach, so only switching off can end the streak.
  r.open.failures = 1000;
  r.start({.retry = 50ms});
  r.streaming->store(true);
  store_mode_word(*r.queue->control, mode_word(true, 10, 128));
  ASSERT_TRUE(r.open.wait_calls(2));
  store_mode_word(*r.queue->control, mode_word(false, 10, 128));
  ASSERT_TRUE(r.logs.wait_count("audio: устройство так и не открылось", 1));
  const std::string line = r.logs.with("audio: устройство так и не открылось");
  EXPECT_NE(line.find("failures="), std::string::npos);
  // Joins the capture thread, so no second line can follow and the count below is final.
  r.handle->stop();
  EXPECT_EQ(r.logs.count("audio: устройство так и не открылось"), 1u);
}

TEST(AudioCaptureThread, ABitrateChangeEndsTheRunAndReopensAtTheNewRate) {
  Rig r;
  r.start();
  r.streaming->store(true);
  store_mode_word(*r.queue->control, mode_word(true, 10, 128));
  ASSERT_TRUE(r.wait_frames(5));
  const auto changed = Clock::now();
  store_mode_word(*r.queue->control, mode_word(true, 10, 96));
  ASSERT_TRUE(r.logs.wait_count("audio: захват остановлен, устройство закрыто", 1));
  // The current read (at most 100 ms) and one turn.
  EXPECT_LT(Clock::now() - changed, 400ms);
  EXPECT_NE(r.logs.with("audio: захват остановлен").find("device_changed=false"),
            std::string::npos);
  ASSERT_TRUE(r.logs.wait_count("audio: захват запущен", 2));
  // The first run logged 128, so only the second start carries the new rate.
  EXPECT_EQ(r.logs.count("bitrate_kbps=96"), 1u);
  EXPECT_EQ(r.open.calls, 2);
}

TEST(AudioCaptureThread, AModeTheEncoderRefusesIsRetriedWithAFreshOpen) {
  Rig r;
  r.start({.retry = 60ms});
  r.streaming->store(true);
  // The encoder takes no 7 ms frames: the open succeeds, but the pipeline cannot be made.
  store_mode_word(*r.queue->control, mode_word(true, 7, 128));
  ASSERT_TRUE(r.logs.wait_count("audio: пайплайн не создан", 3));
  // Each refused pipeline costs one open, so three refusals need at least three calls.
  EXPECT_GE(r.open.calls, 3);
  EXPECT_NE(r.logs.with("audio: пайплайн не создан").find("frame_ms: 7"), std::string::npos);
  EXPECT_EQ(r.logs.count("audio: захват запущен"), 0u);
}

TEST(AudioCaptureThread, AStopDuringAHungOpenEndsTheThreadAndTheLateDeviceIsClosed) {
  Rig r;
  r.open.hold = true;
  r.start();
  r.streaming->store(true);
  store_mode_word(*r.queue->control, mode_word(true, 10, 128));
  // The open must be under way before the stop, or there would be nothing hanging to leave behind.
  ASSERT_TRUE(r.open.wait_calls(1));
  const auto t0 = Clock::now();
  // The whole stop: the capture thread within its 20 ms poll, and no wait for the open that
  // hangs (20 ms more at most), with room for a loaded machine.
  r.handle->stop();
  EXPECT_LT(Clock::now() - t0, 200ms);
  // Not joinable although the opener is still held: the handle has let go of the thread instead of
  // waiting for it.
  EXPECT_FALSE(r.handle->open.joinable());
  EXPECT_EQ(r.logs.count("audio: открытие устройства ещё идёт — поток открытия закончит его сам"),
            1u);
  // The open comes back late: the thread closes the device, says so and ends by itself.
  r.open.release();
  auto ended = r.handle->open_ended;
  // Closing the channel is the open thread's last sign. Waiting for it also keeps the rig, whose
  // opener that thread uses, alive until then.
  EXPECT_EQ(ended->recv(5s).status, runtime::RecvStatus::closed);
  EXPECT_EQ(r.logs.count("audio: устройство открылось после остановки захвата — закрыто"), 1u);
}

// A stop while nothing is being opened joins both threads.
TEST(AudioCaptureThread, AStopWithoutAnOpenInFlightJoinsBothThreads) {
  Rig r;
  r.start();
  r.handle->stop();
  EXPECT_FALSE(r.handle->capture.joinable());
  EXPECT_FALSE(r.handle->open.joinable());
  // A thread left to itself is not joinable either, so only the absence of this line shows that
  // the open thread was really joined.
  EXPECT_EQ(r.logs.count("audio: открытие устройства ещё идёт"), 0u);
}

TEST(AudioCaptureThread, ADefaultDeviceChangeEndsTheRunAndOpensTheNewDevice) {
  Rig r;
  r.open.change_after = 20;
  r.start();
  r.streaming->store(true);
  store_mode_word(*r.queue->control, mode_word(true, 10, 128));
  ASSERT_TRUE(r.logs.wait_count("audio: захват запущен", 2));
  // Only the first device reports a change; the second gets -1 and runs until the rig ends.
  EXPECT_EQ(r.logs.count("device_changed=true"), 1u);
  EXPECT_NE(r.logs.with("audio: захват запущен").find("tone-1"), std::string::npos);
  EXPECT_EQ(r.logs.count("tone-2"), 1u);
}

TEST(AudioCaptureThread, ABrokenRunIsLoggedAndTheDeviceOpenedAgainAfterTheRetryPause) {
  Rig r;
  // Call 1 returns a device whose blocks carry rate 0, which breaks the run after a successful
  // open; call 2 returns one at 48000.
  r.open.zero_rate_first = true;
  r.start({.retry = 100ms});
  r.streaming->store(true);
  store_mode_word(*r.queue->control, mode_word(true, 10, 128));
  ASSERT_TRUE(r.logs.wait_count("audio: захват прервался — повтор через 1 с", 1));
  EXPECT_NE(r.logs.with("захват прервался").find("частота устройства 0"), std::string::npos);
  ASSERT_TRUE(r.wait_frames(3));  // the second device works
  EXPECT_EQ(r.open.calls, 2);
}

TEST(AudioCaptureThread, ASlowOpenIsWarnedOnceWithItsStep) {
  Rig r;
  r.open.hold = true;
  // The limit is 100 ms here; the "5 с" in the expected line is fixed text.
  r.start({.slow_open = 100ms});
  r.streaming->store(true);
  store_mode_word(*r.queue->control, mode_word(true, 10, 128));
  ASSERT_TRUE(r.logs.wait_count("audio: открытие устройства идёт дольше 5 с", 1));
  // Several polls later still one warning for this request.
  ASSERT_TRUE(r.open.wait_calls(1));
  // Expected to time out: the open is held for 200 ms more, twice the limit, and must not be
  // warned about again.
  EXPECT_FALSE(r.logs.wait_count("audio: открытие устройства идёт дольше 5 с", 2, 200ms));
  EXPECT_NE(r.logs.with("дольше 5 с").find("step="), std::string::npos);
  // A slow open is not given up: once released, its device still starts the capture.
  r.open.release();
  ASSERT_TRUE(r.logs.wait_count("audio: захват запущен", 1));
}

// The speakers are muted at each capture start with mute_host and restored when audio goes
// off and at the end.
class RecordingMute final : public HostSpeakerMute {
 public:
  explicit RecordingMute(std::shared_ptr<std::vector<std::string>> calls)
      : calls_(std::move(calls)) {}
  bool restore_after_crash() override {
    note("crash");
    return false;
  }
  void mute() override { note("mute"); }
  void restore() override { note("restore"); }
  void on_default_device_changed() override { note("changed"); }

 private:
  void note(const char* what) {
    std::lock_guard lock(mu_);
    if (calls_->empty() || calls_->back() != what) calls_->push_back(what);  // runs collapsed
  }
  std::mutex mu_;
  // Shared with the test, so the record survives the mute object, which belongs to the capture
  // side.
  std::shared_ptr<std::vector<std::string>> calls_;
};

TEST(AudioCaptureThread, MuteHostMutesAtTheStartAndRestoresWhenOff) {
  Rig r;
  auto calls = std::make_shared<std::vector<std::string>>();
  r.start({}, [calls] { return std::make_unique<RecordingMute>(calls); });
  r.streaming->store(true);
  // Bit 2 asks for the speakers to be muted, which makes the word 0x800A05.
  store_mode_word(*r.queue->control, mode_word(true, 10, 128) | 4u);
  ASSERT_TRUE(r.wait_frames(3));
  store_mode_word(*r.queue->control, mode_word(false, 10, 128));
  ASSERT_TRUE(r.logs.wait_count("audio: захват остановлен", 1));
  // The list is read below without the mutex, so the capture thread has to be joined first.
  r.handle->stop();
  // The shortest right record is crash, mute, restore. The crash check has to come first, before
  // this run mutes anything itself.
  ASSERT_GE(calls->size(), 3u);
  EXPECT_EQ((*calls)[0], "crash");
  EXPECT_NE(std::find(calls->begin(), calls->end(), "mute"), calls->end());
  EXPECT_EQ(calls->back(), "restore");
}

}  // namespace
}  // namespace zv::host::audio
