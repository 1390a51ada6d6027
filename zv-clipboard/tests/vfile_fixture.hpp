#pragma once
// The virtual files' test doubles: a clock the test moves, and a peer side that records what
// the registry asks of it and lets the test deliver the bytes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zv/clipboard/vfile_registry.hpp"

namespace zv::clipboard::test {

// Time moves only when the test says; a waiting reader looks again every millisecond.
class ManualClock final : public VfileClock {
 public:
  std::atomic<MonoNs> t{1'000'000'000'000};
  std::atomic<std::uint64_t> waits{0};
  MonoNs now() override { return t.load(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  MonoNs) override {
    ++waits;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  // Returns once some reader waits on this clock.
  void await_waiter() {
    while (waits.load() == 0) std::this_thread::yield();
  }
  void advance(MonoNs d) { t += d; }
};

class RecordingSource final : public VfileSource {
 public:
  struct Request {
    std::uint32_t group = 0;
    std::uint32_t index = 0;
    std::uint64_t offset = 0;
    std::shared_ptr<VfileFeed> feed;
    bool cancel_previous = false;
    std::uint32_t previous = 0;
    std::uint32_t job = 0;
  };

  std::mutex mu;
  VfileGroupRef group;                  // none: pending
  std::optional<std::uint32_t> refuse;  // status code of refused content jobs
  std::optional<std::uint32_t> poll_failure;
  std::vector<Request> requests;
  std::vector<std::uint32_t> cancels;  // jobs cancelled, also through cancel-previous
  int fetches = 0;
  int polls = 0;
  std::uint32_t next_job = 2;

  explicit RecordingSource(VfileGroup g = {}) {
    if (!g.empty()) group = std::make_shared<const VfileGroup>(std::move(g));
  }

  std::expected<VfileGroupRef, std::uint32_t> fetch_group(std::uint32_t, MonoNs) override {
    std::lock_guard lock(mu);
    ++fetches;
    if (!group) return std::unexpected(kVfileStatusGroupTimeout);
    return group;
  }
  std::expected<std::optional<VfileGroupRef>, std::uint32_t> poll_group(std::uint32_t) override {
    std::lock_guard lock(mu);
    ++polls;
    if (poll_failure) return std::unexpected(*poll_failure);
    if (!group) return std::optional<VfileGroupRef>();
    return std::optional<VfileGroupRef>(group);
  }
  std::expected<std::uint32_t, std::uint32_t> request_contents(std::uint32_t g, std::uint32_t index,
                                                               std::uint64_t offset,
                                                               std::shared_ptr<VfileFeed> feed,
                                                               bool cancel_previous,
                                                               std::uint32_t previous) override {
    std::lock_guard lock(mu);
    if (cancel_previous) cancels.push_back(previous);
    if (refuse) {
      requests.push_back({g, index, offset, feed, cancel_previous, previous, 0});
      return std::unexpected(*refuse);
    }
    const std::uint32_t job = next_job;
    next_job += 2;
    requests.push_back({g, index, offset, std::move(feed), cancel_previous, previous, job});
    return job;
  }
  void cancel_contents(std::uint32_t job) override {
    std::lock_guard lock(mu);
    cancels.push_back(job);
  }

  std::size_t request_count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  std::shared_ptr<VfileFeed> feed(std::size_t i) {
    std::lock_guard lock(mu);
    return requests.at(i).feed;
  }
  std::vector<std::uint32_t> cancelled_jobs() {
    std::lock_guard lock(mu);
    return cancels;
  }
};

inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A file's bytes and its end marker.
inline void push_whole(VfileFeed& feed, std::uint32_t index, const Bytes& bytes) {
  if (!bytes.empty()) (void)push_vfile_chunk(feed, index, 0, bytes);
  push_vfile_end(feed, index);
}

}  // namespace zv::clipboard::test
