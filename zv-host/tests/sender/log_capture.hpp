/*
 * Gathers the log lines that pass a filter into a vector, which tests then search by substring,
 * count or print whole.
 */
#pragma once
// The log lines of the calling thread while the capture lives.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zv/app/log.hpp"

namespace zv::host::service::testing {

struct LogCapture {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d;
  // Declared last so it is destroyed first, while the dispatcher and the lines its callback
  // appends to still exist.
  std::unique_ptr<app::log::ScopedDispatch> scope;

  explicit LogCapture(std::string_view filter = "zv_host::service=trace") {
    // The callback holds this object's address, so a capture must not be copied or moved.
    d = app::log::make_dispatcher(*app::log::Filter::parse(filter),
                                  [this](std::string_view l) { lines.emplace_back(l); });
    scope = std::make_unique<app::log::ScopedDispatch>(d);
  }
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Counts matching lines, not occurrences: a line with the text twice adds one.
  std::size_t count(std::string_view text) const { return with(text).size(); }
  void clear() { lines.clear(); }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

}  // namespace zv::host::service::testing
