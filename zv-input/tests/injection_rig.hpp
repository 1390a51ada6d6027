#pragma once
// An injection worker over scripted desktop parts: a recording sender, a binder that answers
// with a chosen desktop name, outputs by display number, the system's virtual screen and a
// clock the test sets. Log lines of the input targets are kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recording_sender.hpp"
#include "zv/app/log.hpp"
#include "zv/app/metrics.hpp"
#include "zv/input/injection.hpp"

namespace zv::input::testing {

using namespace std::chrono_literals;

struct LogLines {
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d = app::log::make_dispatcher(
      *app::log::Filter::parse(
          "zv_host::agent::input=trace,zv_host::agent::pointer_mode=trace,zv_input=trace"),
      [this](std::string_view l) { lines.emplace_back(l); });
  app::log::ScopedDispatch scope{d};

  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  void clear() { lines.clear(); }
};

inline constexpr std::uint64_t ns(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(d.count());
}

struct Rig {
  LogLines log;
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::uint64_t now_ns = ns(1h);
  std::string desktop = "Default";
  bool bind_fails = false;
  int binds = 0;
  VirtualScreen system_screen{0, 0, 1920, 1080};
  std::map<std::uint32_t, OutputPlace> outputs;
  std::uint32_t captured = 256;
  std::shared_ptr<InjectionStats> stats = std::make_shared<InjectionStats>();
  std::shared_ptr<InjectionFlags> flags = std::make_shared<InjectionFlags>();
  std::shared_ptr<app::MetricsHub> hub = app::metrics_new({.ring_capacity = 64});
  std::string attached;

  InjectionPlatform platform() {
    InjectionPlatform p;
    p.send = recording_sender(rec);
    p.system_virtual_screen = [this] { return system_screen; };
    p.bind_input_desktop = [this]() -> std::expected<DesktopBinding, InjectError> {
      ++binds;
      if (bind_fails)
        return std::unexpected(InjectError{InjectError::Kind::Win32, 0, 0, 0x80070005,
                                           "OpenInputDesktop", "отказано в доступе"});
      const bool changed = attached != desktop;
      attached = desktop;
      return DesktopBinding{desktop, changed};
    };
    p.locate_output = [this](std::uint32_t n) -> std::optional<OutputPlace> {
      auto it = outputs.find(n);
      if (it == outputs.end()) return std::nullopt;
      return it->second;
    };
    p.captured_display_number = [this] { return captured; };
    p.clock_ns = [this] { return now_ns; };
    return p;
  }

  static InjectionConfig config() {
    InjectionConfig c;
    c.width = 1920;
    c.height = 1080;
    return c;
  }

  std::unique_ptr<InjectionWorker> start(InjectionConfig c = config()) {
    auto w = std::make_unique<InjectionWorker>(std::move(c), platform(), stats, flags, hub);
    w->start();
    return w;
  }

  InputBatch batch(std::vector<InjectEvent> events, std::uint64_t arrival_ns = 0) {
    return InputBatch{std::move(events), arrival_ns == 0 ? now_ns : arrival_ns, 0};
  }
  void advance(std::chrono::nanoseconds d) { now_ns += ns(d); }
};

}  // namespace zv::input::testing
