/*
 * Offers encoded frames to a bounded queue and stores the audio mode word, waking whoever waits on
 * the control.
 */
#include "audio/frame_queue.hpp"

#include "zv/app/log.hpp"

namespace zv::host::audio {

void AudioControl::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  const std::uint64_t seen = generation;
  cv.wait_until(lock, deadline, [&] { return generation != seen; });
}

void store_mode_word(AudioControl& control, std::uint32_t word) {
  // The word is stored before the generation moves, so a waiter woken by the new generation reads
  // the new word.
  control.mode_word.store(word, std::memory_order_release);
  {
    std::lock_guard lock(control.mu);
    ++control.generation;
  }
  control.cv.notify_all();
}

std::shared_ptr<AudioFrameQueue> new_audio_frame_queue() {
  return std::make_shared<AudioFrameQueue>();
}

void push_audio_frame(AudioFrameQueue& queue, ipc::AudioFrame frame) {
  const auto r = queue.channel->try_send(std::move(frame));
  // A closed channel gives another status and leaves here, uncounted.
  if (r.status != runtime::SendStatus::full) return;
  if (queue.dropped.fetch_add(1, std::memory_order_relaxed) == 0)
    ZV_WARN("zv_host::audio", "audio: очередь кадров полна — кадр выброшен");
}

}  // namespace zv::host::audio
