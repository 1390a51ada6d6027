#pragma once
// The warnings of the application's own log target written on this thread while it lives.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zv/app/log.hpp"

namespace corvane::testlog {

struct ThreadWarnings {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<zv::app::log::Dispatcher> d = zv::app::log::make_dispatcher(
      *zv::app::log::Filter::parse("corvane_lib=warn"), [this](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      });
  zv::app::log::ScopedDispatch scope{d};

  std::size_t count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

}  // namespace corvane::testlog
