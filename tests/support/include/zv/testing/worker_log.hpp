#pragma once
// Log records of tasks, collected from every worker of a test's run time (and from the test
// thread), with waits on their arrival.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "zv/app/log.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::testing {

class WorkerLog {
 public:
  // Routes the records of the test thread and of each of the run time's `workers` threads.
  WorkerLog(runtime::Runtime& rt, unsigned workers, std::string_view filter = "trace")
      : lines_(std::make_shared<Lines>()) {
    auto lines = lines_;
    dispatcher_ =
        app::log::make_dispatcher(*app::log::Filter::parse(filter), [lines](std::string_view line) {
          std::lock_guard lock(lines->mutex);
          lines->all.emplace_back(line);
          lines->cv.notify_all();
        });
    here_ = std::make_unique<app::log::ScopedDispatch>(dispatcher_);
    // Each worker takes one of these and holds it until every worker has one, so that each
    // installs the dispatch on a thread of its own; it stays until the thread ends.
    auto all_there = std::make_shared<std::latch>(workers);
    auto installed = std::make_shared<std::latch>(workers);
    for (unsigned i = 0; i < workers; ++i) {
      boost::asio::post(rt.context(), [d = dispatcher_, all_there, installed] {
        thread_local std::unique_ptr<app::log::ScopedDispatch> on_this_thread;
        all_there->arrive_and_wait();
        // The previous log's dispatch goes first: its end restores what was before it, which
        // would otherwise undo the new one.
        on_this_thread.reset();
        on_this_thread = std::make_unique<app::log::ScopedDispatch>(d);
        installed->count_down();
      });
    }
    installed->wait();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->all;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // The first line holding `text`, waiting for it at most `limit`; empty when none came.
  std::string wait_for(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    std::unique_lock lock(lines_->mutex);
    std::string found;
    lines_->cv.wait_for(lock, limit, [&] {
      for (const auto& l : lines_->all)
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }
  std::string dump() const {
    std::string s;
    for (const auto& l : lines()) s += l;
    return s;
  }

 private:
  struct Lines {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<app::log::Dispatcher> dispatcher_;
  std::unique_ptr<app::log::ScopedDispatch> here_;
};

}  // namespace zv::testing
