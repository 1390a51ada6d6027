#pragma once
// The log lines (zv::app::log) of the threads routed to a collector, for tests that look at
// what was logged:
//
//   zv::testing::LogLines log("info");
//   log.join_this_thread();                      // also from each worker that logs
//   EXPECT_EQ(log.count("канал службы"), 1u);
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/testing/eventually.hpp"

namespace zv::testing {

class LogLines {
 public:
  explicit LogLines(std::string_view filter)
      : collected_(std::make_shared<Collected>()),
        dispatcher_(app::log::make_dispatcher(*app::log::Filter::parse(filter),
                                              [c = collected_](std::string_view line) {
                                                std::lock_guard lock(c->mutex);
                                                c->lines.emplace_back(line);
                                              })) {}
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // The calling thread's routing ends with its collector. A worker that joined and outlives it
  // writes on into lines nobody reads: the sink holds them, not the collector.
  ~LogLines() {
    auto& j = joined();
    if (j.owner == this) {
      j.routing.reset();
      j.owner = nullptr;
    }
  }

  // Routes the calling thread's records here for the rest of its life (or until it joins
  // another collector).
  void join_this_thread() {
    auto& j = joined();
    j.routing.reset();  // the earlier routing ends before the new one begins
    j.routing = std::make_unique<app::log::ScopedDispatch>(dispatcher_);
    j.owner = this;
  }

  void clear() {
    std::lock_guard lock(collected_->mutex);
    collected_->lines.clear();
  }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(collected_->mutex);
    std::size_t n = 0;
    for (const auto& l : collected_->lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // The first line with `text`, empty when none.
  std::string line(std::string_view text) const {
    std::lock_guard lock(collected_->mutex);
    for (const auto& l : collected_->lines)
      if (l.find(text) != std::string::npos) return l;
    return {};
  }
  bool wait_for(std::string_view text, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return count(text) >= n; }, limit, std::chrono::milliseconds(5));
  }
  std::string all() const {
    std::lock_guard lock(collected_->mutex);
    std::string s;
    for (const auto& l : collected_->lines) s += l + "\n";
    return s;
  }

 private:
  struct Collected {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  struct Joined {
    const LogLines* owner = nullptr;
    std::unique_ptr<app::log::ScopedDispatch> routing;
  };
  static Joined& joined() {
    thread_local Joined j;
    return j;
  }

  std::shared_ptr<Collected> collected_;
  std::shared_ptr<app::log::Dispatcher> dispatcher_;
};

}  // namespace zv::testing
