#include <gtest/gtest.h>

#include <vector>

#include "corvane/panel/zorder.hpp"

namespace corvane::panel {
namespace {

using namespace zorder;
constexpr XWindowId kPanel = 0x500;
constexpr XWindowId kOther = 0x900;

TEST(PanelZOrder, TheElevenRowsAndTheirRestacks) {
  struct Row {
    std::optional<XWindowId> above;
    bool front, panel_topmost, above_topmost;
    ZOrderStep step;
    std::vector<InsertAfter> plan;
  };
  const Row rows[] = {
      {std::nullopt, true, true, false, Keep{}, {}},
      {std::nullopt, true, false, false, Topmost{}, {NoTopmost{}, Topmost{}}},
      {std::nullopt, false, false, false, NoTopmost{}, {NoTopmost{}}},
      {std::nullopt, false, true, true, NoTopmost{}, {NoTopmost{}}},
      {kPanel, true, true, false, Keep{}, {}},
      {kPanel, true, false, false, Topmost{}, {NoTopmost{}, Topmost{}}},
      {kPanel, false, true, false, NoTopmost{}, {NoTopmost{}}},
      {kPanel, false, false, false, Keep{}, {}},
      {kOther, true, true, false, Keep{}, {}},
      {kOther, true, false, true, Topmost{}, {NoTopmost{}, Topmost{}}},
      {kOther, false, false, true, NoTopmost{}, {NoTopmost{}}},
      {kOther, false, true, false, After{kOther}, {Window{kOther}}},
  };
  int i = 0;
  for (const auto& r : rows) {
    const ZOrderFacts facts{kPanel, r.above, r.front, r.panel_topmost, r.above_topmost};
    const ZOrderStep step = decide_zorder(facts);
    EXPECT_EQ(step, r.step) << "row " << i << ": " << zorder_step_text(step);
    EXPECT_EQ(zorder_plan(step), r.plan) << "row " << i;
    ++i;
  }
}

TEST(PanelZOrder, TheStepsTextForm) {
  EXPECT_EQ(zorder_step_text(Keep{}), "Keep");
  EXPECT_EQ(zorder_step_text(Topmost{}), "Topmost");
  EXPECT_EQ(zorder_step_text(NoTopmost{}), "NoTopmost");
  EXPECT_EQ(zorder_step_text(After{4194311}), "After(4194311)");
  EXPECT_EQ(zorder_step_text(After{~XWindowId{0}}), "After(-1)") << "signed, as the log has it";
}

}  // namespace
}  // namespace corvane::panel
