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
      : dispatcher_(app::log::make_dispatcher(*app::log::Filter::parse(filter),
                                              [this](std::string_view line) {
                                                std::lock_guard lock(mutex_);
                                                lines_.emplace_back(line);
                                              })) {}
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Routes the calling thread's records here for the rest of its life (or until it joins
  // another collector).
  void join_this_thread() {
    thread_local std::unique_ptr<app::log::ScopedDispatch> joined;
    joined.reset();  // the earlier routing ends before the new one begins
    joined = std::make_unique<app::log::ScopedDispatch>(dispatcher_);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // The first line with `text`, empty when none.
  std::string line(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return l;
    return {};
  }
  bool wait_for(std::string_view text, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return count(text) >= n; }, limit, std::chrono::milliseconds(5));
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<app::log::Dispatcher> dispatcher_;
};

}  // namespace zv::testing
