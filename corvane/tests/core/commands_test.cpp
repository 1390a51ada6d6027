/*
 * Holds the command table to its lookup, its kinds and its window permissions. Every entry must be
 * found by its own name without a heap allocation, and texts that differ slightly must find
 * nothing. The tallies are written out as numbers, so adding, removing or renaming a command can
 * mean changing them here as well.
 */
#include "corvane/core/commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zv/testing/counting_alloc.hpp"

namespace corvane {
namespace {

TEST(CommandsTest, EveryNameIsFoundAsItselfWithoutAllocating) {
  ASSERT_EQ(all_commands().size(), kCommandCount);
  // Equal names collapse in the set, so its size at the end proves that no two commands share one.
  std::set<std::string_view> names;
  for (const auto& c : all_commands()) {
    names.insert(c.name);
    // Counting covers the lookup alone, because the set and the test macros may allocate
    // themselves.
    zv::testing::g_allocations = 0;
    zv::testing::g_counting = true;
    const auto found = find_command(c.name);
    zv::testing::g_counting = false;
    EXPECT_EQ(zv::testing::g_allocations, 0u) << c.name;
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, c.id);
  }
  EXPECT_EQ(names.size(), kCommandCount);
}

TEST(CommandsTest, NearMissesAreNoCommand) {
  // The explicit length of 10 keeps the trailing NUL in the view; without it the view would end at
  // the NUL and be the real name get_state.
  for (std::string_view miss : std::initializer_list<std::string_view>{
           "", "Get_state", "get_state ", " get_state", "get_stat", "get_statee", "GET_STATE",
           "status\n", "statu", "panel_actio", "mac_host_permission", "save_client_settingss",
           std::string_view("get_state\0", 10), "get-state", "shell:emit"}) {
    zv::testing::g_allocations = 0;
    zv::testing::g_counting = true;
    const auto found = find_command(miss);
    zv::testing::g_counting = false;
    EXPECT_EQ(zv::testing::g_allocations, 0u);
    EXPECT_FALSE(found) << miss;
  }
}

TEST(CommandsTest, KindsAndLengthsAsTabulated) {
  // The kinds' enum values are used as indexes, so they must stay within 0 to 3.
  std::size_t count[4] = {};
  std::set<std::size_t> lengths;
  for (const auto& c : all_commands()) {
    ++count[static_cast<int>(c.kind)];
    lengths.insert(c.name.size());
  }
  EXPECT_EQ(count[static_cast<int>(CommandKind::inline_body)], 11u);
  EXPECT_EQ(count[static_cast<int>(CommandKind::inline_task)], 5u);
  EXPECT_EQ(count[static_cast<int>(CommandKind::wrapper)], 19u);
  EXPECT_EQ(count[static_cast<int>(CommandKind::wrapper_task)], 19u);
  // No name has 8 characters, so one of that length, or one longer than 20, needs a change here.
  EXPECT_EQ(lengths, (std::set<std::size_t>{6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_TRUE(runs_as_task(command_info(CommandId::status).kind));
  EXPECT_FALSE(runs_as_task(command_info(CommandId::get_state).kind));
}

TEST(CommandsTest, AclMatrix) {
  // Every command against both windows and a label no window has: the panel's four are the
  // "panel_" ones, the main window's every other.
  std::size_t panel_count = 0;
  for (const auto& c : all_commands()) {
    const bool is_panel = c.name.starts_with("panel_");
    panel_count += is_panel;
    EXPECT_EQ(c.window == CommandWindow::panel, is_panel) << c.name;
    EXPECT_EQ(acl_permits("main", c.id), !is_panel) << c.name;
    EXPECT_EQ(acl_permits("panel", c.id), is_panel) << c.name;
    EXPECT_FALSE(acl_permits("", c.id)) << c.name;
    // The overload that takes a name must agree with the one that takes an id.
    EXPECT_EQ(acl_permits("main", c.name), !is_panel) << c.name;
    EXPECT_EQ(acl_permits("panel", c.name), is_panel) << c.name;
    EXPECT_FALSE(acl_permits("Main", c.name));
    EXPECT_FALSE(acl_permits("", c.name));
  }
  EXPECT_EQ(panel_count, 4u);
  EXPECT_FALSE(acl_permits("main", "Get_state"));
  EXPECT_FALSE(acl_permits("main", "get_state "));
  // The emit call is no entry of the table, so it is judged by name only.
  EXPECT_TRUE(acl_permits("main", kEmitCall));
  EXPECT_FALSE(acl_permits("panel", kEmitCall));
  EXPECT_EQ(acl_refusal_text("panel_action"), "Command panel_action not allowed by ACL");
  EXPECT_EQ(not_found_text("get_state"), "Command get_state not found");
}

}  // namespace
}  // namespace corvane
