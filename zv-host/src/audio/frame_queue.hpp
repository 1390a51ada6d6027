#pragma once
// Encoded audio frames on their way from the capture to the session's pacing thread: the
// bounded queue, its drop counter, and the audio mode in force with the wake-up of the
// capture thread.
//
//   auto q = new_audio_frame_queue();
//   store_mode_word(*q->control, ipc::audio_mode_word(mode));   // session side
//   push_audio_frame(*q, std::move(frame));                      // capture side, never waits
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ipc/msg.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::audio {

// Audio off, no keepalive, no speaker muting, 5 ms frames, 128 kbit/s.
inline constexpr std::uint32_t kInitialAudioModeWord = 0x800500;
inline constexpr std::size_t kAudioQueueCapacity = 64;

// The mode word (ipc::audio_mode_word's layout), read without the lock; writers go through
// `store_mode_word`, which wakes every waiter.
struct AudioControl {
  std::atomic<std::uint32_t> mode_word{kInitialAudioModeWord};
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // under `mu`: one more per stored word

  // Waits until a word is stored or `deadline` passes.
  void wait_until(std::chrono::steady_clock::time_point deadline);
  void wait_for(std::chrono::nanoseconds d) { wait_until(std::chrono::steady_clock::now() + d); }
};

void store_mode_word(AudioControl& control, std::uint32_t word);

using AudioFrameChannel = runtime::Channel<ipc::AudioFrame>;

struct AudioFrameQueue {
  std::shared_ptr<AudioFrameChannel> channel =
      std::make_shared<AudioFrameChannel>(kAudioQueueCapacity);
  std::shared_ptr<AudioControl> control = std::make_shared<AudioControl>();
  std::atomic<std::uint64_t> dropped{0};  // frames refused by a full queue; never reset
};

std::shared_ptr<AudioFrameQueue> new_audio_frame_queue();

// Offers the frame without waiting. A full queue drops it (counted; the first drop in the
// queue's life is warned); a queue nobody reads any more drops it silently.
void push_audio_frame(AudioFrameQueue& queue, ipc::AudioFrame frame);

}  // namespace zv::host::audio
