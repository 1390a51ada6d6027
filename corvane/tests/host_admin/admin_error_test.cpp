#include "corvane/host_admin/admin_error.hpp"

#include <gtest/gtest.h>

#include "corvane/host_admin/admin_action.hpp"
#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"

namespace corvane::host_admin {
namespace {

using i18n::i18n_text;
using i18n::Lang;

TEST(AdminErrorTest, ActionsHaveTheirCommandLineAndJsonWords) {
  struct Case {
    AdminAction action;
    const char* command;
    const char* json;
  } const cases[] = {
      {AdminAction::ApplySettings, "settings", "settings"},
      {AdminAction::Pin, "pin", "pin"},
      {AdminAction::Restart, "restart", "restart"},
      {AdminAction::UnattendedOn, "unattended-on", "unattended-on"},
      {AdminAction::UnattendedOff, "unattended-off", "unattended-off"},
      {AdminAction::Install, "install", "install"},
      {AdminAction::InstallOpenH264, "install-openh264", "install-open-h264"},
      {AdminAction::RemoveOpenH264, "remove-openh264", "remove-open-h264"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_word(c.action), c.command);
    EXPECT_EQ(json_word(c.action), c.json);
    EXPECT_EQ(parse_admin_action(c.command), c.action);
  }
  for (const char* word : {"Settings", "install-open-h264", "pin ", ""})
    EXPECT_FALSE(parse_admin_action(word)) << word;
}

TEST(AdminErrorTest, EachFailureHasItsTextInnerOnesFirstAndItsExitCode) {
  for (Lang lang : {Lang::ru, Lang::en, Lang::de}) {
    const auto t = [&](std::string_view key, std::initializer_list<i18n::I18nArg> args = {}) {
      return i18n_text(lang, key, args);
    };
    const PlanError too_many{PlanError::Kind::TooMany, 40, {}};
    struct Case {
      AdminError error;
      std::string text;
      int code;
    } const cases[] = {
        {AdminError::not_installed(), t("admin.err.not_installed"), 10},
        {AdminError::unsafe_binary("why"), t("admin.err.unsafe_binary", {{"why", "why"}}), 11},
        {AdminError::invalid_pin(), t("admin.err.invalid_pin"), 12},
        {AdminError::timeout(true), t("admin.err.timeout_start"), 13},
        {AdminError::timeout(false), t("admin.err.timeout_stop"), 13},
        {AdminError::start_failed(), t("admin.err.start_failed"), 14},
        {AdminError::plan(too_many),
         t("admin.err.plan", {{"reason", t("admin.plan.too_many", {{"n", 40}, {"max", 32}})}}), 15},
        {AdminError::scm("x"), "SCM: x", 16},
        {AdminError::conflict(), t("admin.err.conflict"), 17},
        {AdminError::codec("d"), t("admin.err.codec", {{"detail", "d"}}), 18},
        {AdminError::restart_after_apply(AdminError::timeout(true)),
         t("admin.err.restart_after_apply", {{"detail", t("admin.err.timeout_start")}}), 19},
        {AdminError::codec_and_restart(AdminError::codec("d"), AdminError::scm("s")),
         t("admin.err.codec_and_restart",
           {{"codec", t("admin.err.codec", {{"detail", "d"}})}, {"restart", "SCM: s"}}),
         19},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(admin_failure_text(c.error, lang), c.text) << lang_code(lang);
      EXPECT_EQ(c.error.exit_code(), c.code) << c.text;
      EXPECT_EQ(c.text.find('{'), std::string::npos) << c.text;
    }
  }
  EXPECT_EQ(
      admin_failure_text(AdminError::restart_after_apply(AdminError::timeout(true)), Lang::en),
      "the change is written, but the service did not restart: the service did not start "
      "within 30 s");
  EXPECT_EQ(outcome_exit_code(AdminOutcome::Done), 0);
  EXPECT_EQ(outcome_exit_code(AdminOutcome::Cancelled), 6);
  EXPECT_EQ(outcome_exit_code(AdminOutcome::Restarted), 20);
}

TEST(AdminErrorTest, OutsideTheHelperTheTextsAreRussian) {
  if (i18n::process_language_set()) GTEST_SKIP() << "this process has set its dialog language";
  const auto e = AdminError::restart_after_apply(AdminError::timeout(true));
  EXPECT_EQ(plan_failure_text(e), admin_failure_text(e, Lang::ru));
  EXPECT_EQ(plan_failure_text(AdminError::scm("x")), "SCM: x");
}

}  // namespace
}  // namespace corvane::host_admin
