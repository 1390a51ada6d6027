#include "corvane/panel/stream_window.hpp"

#include <unistd.h>

#include <algorithm>

#include "zv/platform/process_list.hpp"
#include "zv/platform/x11_stacking.hpp"
#include "zv/text/ascii.hpp"

namespace corvane::panel {

namespace {

constexpr std::string_view kViewerName = "zv-client";

bool same_ascii_name(std::string_view a, std::string_view b) {
  return zv::text::ascii_iequals(a, b);
}

}  // namespace

std::vector<std::uint32_t> viewer_child_pids(std::span<const ProcessInfo> processes,
                                             std::uint32_t self) {
  std::vector<std::uint32_t> out;
  for (const auto& p : processes) {
    if (p.parent == self && p.pid != self && same_ascii_name(p.name, kViewerName))
      out.push_back(p.pid);
  }
  return out;
}

std::optional<std::uint64_t> pick_viewer_window(std::span<const TopWindow> windows,
                                                std::span<const std::uint32_t> viewers) {
  const auto ours = [&](const TopWindow& w) {
    return w.visible && w.pid && std::find(viewers.begin(), viewers.end(), *w.pid) != viewers.end();
  };
  for (const auto& w : windows)
    if (ours(w) && w.title_length > 0) return w.window;
  for (const auto& w : windows)
    if (ours(w)) return w.window;
  return std::nullopt;
}

std::expected<bool, std::string> show_viewer_window() {
  auto all = zv::platform::list_processes();
  if (!all) return std::unexpected(std::string("err.process_snapshot"));
  std::vector<ProcessInfo> processes;
  processes.reserve(all->size());
  for (auto& p : *all) processes.push_back({p.pid, p.parent, std::move(p.name)});
  const auto viewers = viewer_child_pids(processes, static_cast<std::uint32_t>(::getpid()));
  if (viewers.empty()) return false;
  auto st = zv::platform::x11::Stacking::open("");
  if (!st) return false;
  std::vector<TopWindow> windows;
  for (const auto& w : st->stacking_top_first())
    windows.push_back({w.window, w.title_length, w.pid, w.mapped || w.iconic});
  const auto chosen = pick_viewer_window(windows, viewers);
  if (!chosen) return false;
  st->restore_and_activate(*chosen);
  st->flush();
  return true;
}

}  // namespace corvane::panel
