#pragma once
// The core's way to the windows in tests: records what it was asked, runs posted tasks when told.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/core/application.hpp"

namespace corvane::fakes {

class RecordingShell : public Shell {
 public:
  struct Emitted {
    std::string event;
    std::string json;
    std::optional<std::string> label;
  };
  void emit(std::string_view event, std::string payload_json,
            std::optional<std::string_view> label) override {
    emitted.push_back({std::string(event), std::move(payload_json),
                       label ? std::optional<std::string>(*label) : std::nullopt});
  }
  void post(std::move_only_function<void()> task) override { posted.push_back(std::move(task)); }
  void show_main_window() override { ++shown; }
  void exit_app(int code) override { exits.push_back(code); }
  void apply_theme(Theme theme) override { themes.push_back(theme); }

  void run_posted() {
    auto tasks = std::exchange(posted, {});
    for (auto& t : tasks) t();
  }

  std::vector<Emitted> emitted;
  std::vector<std::move_only_function<void()>> posted;
  int shown = 0;
  std::vector<int> exits;
  std::vector<Theme> themes;
};

}  // namespace corvane::fakes
