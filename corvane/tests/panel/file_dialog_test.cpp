/*
 * Runs the file chooser flow against a fake environment whose callbacks stand in for the chooser,
 * the session and the user's notice. The chosen paths go from choose to send, and not_sent is
 * called when a choice or a chooser failure leads to nothing being delivered. Both tests raise the
 * shared open flag before each call, as the flow itself is what lowers it.
 */
#include "corvane/panel/file_dialog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"
#include "zv/testing/log_lines.hpp"

namespace corvane::panel {
namespace {

using Choice = std::expected<std::vector<std::string>, std::string>;

// Each way out of the dialog: what was sent, whether the notice came, what was logged; the open
// flag is clear after every one.
TEST(FileDialog, EachWayOutClearsTheFlagAndNoticesOnlyWhatWasNotSent) {
  struct Row {
    const char* name;
    // An empty list means the user cancelled, which is silent; an error means the chooser itself
    // failed.
    Choice choice;
    bool accepted;
    // sends says that send was called, not that it succeeded: the refused row has both sends and
    // notice true. One path that is not UTF-8 drops the whole selection, including /tmp/ok.
    bool sends, notice;
    const char* logged;  // nullptr: nothing
  };
  const Row rows[] = {
      {"cancelled", std::vector<std::string>{}, true, false, false, nullptr},
      {"picked and sent", std::vector<std::string>{"/tmp/a b.txt", "/tmp/папка"}, true, true, false,
       "files: выбрано в диалоге count=2 folders=true"},
      {"picked, session refused", std::vector<std::string>{"/tmp/a"}, false, true, true,
       "files: выбрано в диалоге count=1"},
      {"chooser failed", std::unexpected(std::string("no display")), true, false, true,
       "files: диалог не открылся error=\"no display\""},
      {"a name not in UTF-8", std::vector<std::string>{"/tmp/ok", "/tmp/\xff"}, true, false, true,
       "files: диалог не открылся error=\"path is not UTF-8: /tmp/\xEF\xBF\xBD\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zv::testing::LogLines log("info");
    log.join_this_thread();
    // The optional tells a send that never happened from one with an empty list.
    std::optional<std::vector<std::string>> sent;
    std::string title;
    bool folders_asked = false;
    int notices = 0;
    FileDialogEnv env;
    env.choose = [&](bool folders, const std::string& t) {
      folders_asked = folders;
      title = t;
      return row.choice;
    };
    env.send = [&](std::span<const std::string> paths) {
      sent.emplace(paths.begin(), paths.end());
      return row.accepted;
    };
    env.not_sent = [&] { ++notices; };
    file_dialog_open().store(true);
    pick_files_dialog(true, env);
    EXPECT_FALSE(file_dialog_open().load());
    EXPECT_TRUE(folders_asked);
    // env.language is left unset here, so the title falls back to the process language.
    EXPECT_EQ(title, i18n::i18n_text(i18n::process_language(), "files.pick_title"));
    EXPECT_FALSE(title.empty());
    EXPECT_EQ(sent.has_value(), row.sends);
    if (row.sends && row.choice) {
      EXPECT_EQ(*sent, *row.choice);
    }
    EXPECT_EQ(notices, row.notice ? 1 : 0);
    if (row.logged) {
      EXPECT_EQ(log.count(row.logged), 1u);
    } else {
      EXPECT_EQ(log.count("files:"), 0u);
    }
  }
}

// The title follows the application's language, whatever the process's own is: a Corvane set to
// German shows a German chooser in a Russian session.
TEST(FileDialog, TitleIsInTheApplicationsLanguage) {
  for (const auto lang : {i18n::Lang::ru, i18n::Lang::en, i18n::Lang::de}) {
    std::string title;
    FileDialogEnv env;
    env.language = [lang] { return lang; };
    env.choose = [&](bool, const std::string& t) {
      title = t;
      // A cancelled choice reaches neither send nor not_sent, so both can stay unset here.
      return Choice{std::vector<std::string>{}};
    };
    file_dialog_open().store(true);
    pick_files_dialog(false, env);
    EXPECT_EQ(title, i18n::i18n_text(lang, "files.pick_title"));
  }
  // Without this difference the loop would also pass if the title ignored the language.
  EXPECT_NE(i18n::i18n_text(i18n::Lang::de, "files.pick_title"),
            i18n::i18n_text(i18n::Lang::ru, "files.pick_title"));
}

}  // namespace
}  // namespace corvane::panel
