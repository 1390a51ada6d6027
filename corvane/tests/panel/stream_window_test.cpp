#include <gtest/gtest.h>

#include <vector>

#include "corvane/panel/stream_window.hpp"

namespace corvane::panel {
namespace {

TEST(StreamWindow, TheViewersAmongTheChildren) {
  constexpr std::uint32_t self = 100;
  const std::vector<ProcessInfo> processes = {
      {101, self, "zv-client"},  {102, self, "ZV-CLIENT"}, {103, 1, "zv-client"},
      {self, self, "zv-client"}, {104, self, "zv-host"},   {105, self, "zv-client2"},
      {106, self, "zv-clien"},
  };
  EXPECT_EQ(viewer_child_pids(processes, self), (std::vector<std::uint32_t>{101, 102}))
      << "a stranger's viewer, this process itself and other names do not count";
}

TEST(StreamWindow, TheFirstVisibleTitledWindowOfAViewer) {
  const std::vector<std::uint32_t> viewers = {101};
  struct Case {
    const char* what;
    std::vector<TopWindow> windows;
    std::optional<std::uint64_t> picked;
  };
  const Case cases[] = {
      {"an untitled visible window before a titled one", {{1, 0, 101, true}, {2, 9, 101, true}}, 2},
      {"no titled one: the first visible", {{1, 0, 101, false}, {3, 0, 101, true}}, 3},
      {"hidden ones and strangers are never picked",
       {{1, 9, 101, false}, {4, 9, 555, true}, {5, 9, std::nullopt, true}},
       std::nullopt},
      {"nothing listed", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_viewer_window(c.windows, viewers), c.picked) << c.what;
}

}  // namespace
}  // namespace corvane::panel
