#pragma once
// Collects the log lines of the calling thread for the lifetime of the object.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zv/app/log.hpp"

namespace zv::host::agent::log_testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter)
      : dispatcher_(app::log::make_dispatcher(*app::log::Filter::parse(filter),
                                              [this](std::string_view l) {
                                                std::lock_guard g(mu_);
                                                while (!l.empty() && l.back() == '\n')
                                                  l.remove_suffix(1);
                                                lines_.emplace_back(l);
                                              })),
        scope_(dispatcher_) {}

  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Lines that contain `needle`.
  std::size_t count(std::string_view needle) const {
    std::lock_guard g(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The first line that contains `needle`, or "".
  std::string find(std::string_view needle) const {
    std::lock_guard g(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return l;
    return {};
  }
  // Routes the records of another thread here while the returned object lives.
  app::log::ScopedDispatch on_this_thread() const { return app::log::ScopedDispatch(dispatcher_); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<app::log::Dispatcher> dispatcher_;
  app::log::ScopedDispatch scope_;
};

}  // namespace zv::host::agent::log_testing
