/*
 * Checks how the command line picks what the program does: run the application, open one
 * administration form, or report a malformed request for such a form. The decision is a value
 * compared whole, so action and language are checked together. Two smaller questions are tested
 * beside it: whether the start is hidden, and how the automation flag is removed before the rest
 * is judged.
 */
#include "corvane/core/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using host_admin::AdminAction;
using i18n::Lang;

// One command line, without the program's name, and the whole decision expected from it.
struct EntryCase {
  std::vector<std::string> args;
  EntryDecision want;
};

TEST(EntryTest, CommandLineTable) {
  // Intent is recognised loosely, the form strictly. /HOST-ADMINxyz counts as intent despite its
  // slash, capitals and tail, yet only the exact --host-admin with a known action opens a form.
  // --host alone is too short to count and runs the application.
  const EntryCase cases[] = {
      {{}, RunApplication{}},
      {{"--autostart"}, RunApplication{}},
      {{"--autostart", "x"}, RunApplication{}},
      {{"--lang", "ru"}, RunApplication{}},
      {{"--host"}, RunApplication{}},
      {{"--host-admin", "pin"}, AdminForm{AdminAction::Pin, std::nullopt}},
      {{"--host-admin", "settings", "--lang", "en"},
       AdminForm{AdminAction::ApplySettings, Lang::en}},
      {{"--host-admin", "install-openh264", "--lang", "de"},
       AdminForm{AdminAction::InstallOpenH264, Lang::de}},
      {{"--host-admin", "remove-openh264"}, AdminForm{AdminAction::RemoveOpenH264, std::nullopt}},
      // a language matched exactly, else the system's
      {{"--host-admin", "pin", "--lang", "EN"}, AdminForm{AdminAction::Pin, std::nullopt}},
      {{"--host-admin", "pin", "--lang", "xx"}, AdminForm{AdminAction::Pin, std::nullopt}},
      // intent anywhere, wrong form
      {{"/HOST-ADMINxyz"}, BadAdminForm{}},
      {{"x", "--host-admin"}, BadAdminForm{}},
      {{"--host-admin"}, BadAdminForm{}},
      {{"--host-admin", "pin", "--lang", "de", "x"}, BadAdminForm{}},
      {{"--host-admin", "--host-admin"}, BadAdminForm{}},
      {{"--host-admin", "pin", "--host-admin"}, BadAdminForm{}},
      {{"--HOST-ADMIN", "pin"}, BadAdminForm{}},
      {{"/host-admin", "pin"}, BadAdminForm{}},
      {{"--host-admin=pin"}, BadAdminForm{}},
      {{"--host-admin", "Pin"}, BadAdminForm{}},
      {{"--host-admin", "install-open-h264"}, BadAdminForm{}},
      {{"--host-admin", "pin", "--language", "en"}, BadAdminForm{}},
      {{"--host-admin", "pin", "\xff"}, BadAdminForm{}},
      {{"--host-admin", "pin", "--lang", "\xc3"}, BadAdminForm{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(decide_entry(c.args), c.want);
  }
}

TEST(EntryTest, HiddenOnlyForAutostartAlone) {
  EXPECT_TRUE(starts_hidden(std::vector<std::string>{"--autostart"}));
  EXPECT_FALSE(starts_hidden(std::vector<std::string>{}));
  // The flag must be the only argument, so even a second copy of it shows the window.
  EXPECT_FALSE(starts_hidden(std::vector<std::string>{"--autostart", "--autostart"}));
  EXPECT_FALSE(starts_hidden(std::vector<std::string>{"--Autostart"}));
}

TEST(EntryTest, AutomationFlagIsTakenOutBeforeTheLineIsJudged) {
  // Judged as it stands, this line has two arguments and would not start hidden; with the
  // automation flag taken out, --autostart is left alone.
  const std::vector<std::string> args = {"--automation", "--autostart"};
  EXPECT_TRUE(has_automation_flag(args));
  const auto rest = without_automation_flag(args);
  EXPECT_TRUE(starts_hidden(rest));
}

}  // namespace
}  // namespace corvane
