// The helper's guards and what its dialogs show and accept: the variables it removes, the one
// lock of the machine, the confirmation's text with its hidden characters spelt out, and the
// PIN window's rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvane/host_admin/dialog_content.hpp"
#include "corvane/host_admin/helper_guards.hpp"
#include "dialog_words.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::host_admin::helper_tests {
namespace {

namespace fs = std::filesystem;

TEST(HelperGuardsTest, VariablesThatLoadCodeAreRemoved) {
  struct Case {
    const char* name;
    bool removed;
  };
  // Case is ignored and the underscore belongs to the prefix: LD_ alone is removed, while LD, GTK
  // and WEBKIT are kept. The prefix has to open the name, so XLD_PRELOAD stays.
  const Case cases[] = {
      {"LD_PRELOAD", true},
      {"ld_library_path", true},
      {"GTK_MODULES", true},
      {"Gtk_Theme", true},
      {"GIO_EXTRA_MODULES", true},
      {"GDK_PIXBUF_MODULEDIR", true},
      {"WEBKIT_INSPECTOR_SERVER", true},
      {"webkit_x", true},
      {"LD_", true},
      {"LD", false},
      {"GTK", false},
      {"XLD_PRELOAD", false},
      {"WEBKIT", false},
      {"DISPLAY", false},
      {"PKEXEC_UID", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_scrubbed_variable(c.name), c.removed) << c.name;

  ::setenv("ld_preload", "/x.so", 1);
  ::setenv("GTK_MODULES", "evil", 1);
  ::setenv("GTKX_KEPT", "kept", 1);
  // This changes the test process's own environment. GTKX_KEPT survives because GTK_ is what
  // matches, not GTK; it is cleared by hand afterwards so that later tests do not see it.
  scrub_helper_environment();
  EXPECT_EQ(std::getenv("ld_preload"), nullptr);
  EXPECT_EQ(std::getenv("GTK_MODULES"), nullptr);
  ASSERT_NE(std::getenv("GTKX_KEPT"), nullptr);
  ::unsetenv("GTKX_KEPT");
}

TEST(HelperGuardsTest, OneHolderOfTheLockAndOnlyInAFolderOfItsOwn) {
  zv::testing::TempDir dir;
  const fs::path folder = dir / "corvane";
  {
    // The folder does not exist yet: the first call makes it along with the lock file, and the
    // modes are checked below. The result owns the lock, so it has to stay alive until the second
    // attempt has been refused.
    auto first = acquire_admin_lock(folder);
    ASSERT_TRUE(first) << first.error();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((folder / kAdminLockName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The refusal holds even inside one process, which a POSIX record lock would not give, since
    // those belong to the process as a whole.
    EXPECT_FALSE(acquire_admin_lock(folder)) << "a second helper is refused";
  }
  // This result is a temporary and lets go of the lock at once, so the refusals that follow come
  // from the state of the folder and not from a lock still held.
  EXPECT_TRUE(acquire_admin_lock(folder)) << "the lock goes with its holder";

  ::chmod(folder.c_str(), 0777);
  EXPECT_FALSE(acquire_admin_lock(folder)) << "a folder others may write";
  const fs::path link = dir / "link";
  fs::create_directory_symlink(folder, link);
  ::chmod(folder.c_str(), 0755);
  // The folder's mode is back at 0755 by now, so the link is the only thing left to refuse.
  EXPECT_FALSE(acquire_admin_lock(link)) << "a link in place of the folder";
  fs::remove(folder / kAdminLockName);
  // The link points at a file that does not exist. Opening it with creation would follow the link
  // and make that file, which is why the test also checks that nothing appeared there.
  fs::create_symlink(dir / "elsewhere", folder / kAdminLockName);
  EXPECT_FALSE(acquire_admin_lock(folder)) << "a link in place of the lock file";
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(HelperDialogContentTest, HiddenAndReorderingCharactersAreSpeltOut) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\u{a}b"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"\x1b[31m", "\\u{1b}[31m"},
      {"\x7f", "\\u{7f}"},
      {"\xc2\x9f", "\\u{9f}"},
      {"\xc2\xa0", "\xc2\xa0"},  // a no-break space is shown as it is
      {"\xd8\x9c", "\\u{61c}"},
      {"x\xe2\x80\x8bz", "x\\u{200b}z"},
      {"\xe2\x80\x8f", "\\u{200f}"},
      {"\xe2\x80\xa8", "\\u{2028}"},
      {"evil\xe2\x80\xaetxt.exe", "evil\\u{202e}txt.exe"},
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\u{2066}\\u{2069}"},
      {"\xef\xbb\xbf"
       "bom",
       "\\u{feff}bom"},
      {"\xe2\x80\x94 \xe2\x86\x92 \xd0\xaf", "\xe2\x80\x94 \xe2\x86\x92 \xd0\xaf"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_dialog(c.in), c.out) << c.in;
}

TEST(HelperDialogContentTest, TheConfirmationListsEveryChangeAfterTheWarnings) {
  const std::vector<SettingChange> changes = {
      {"video.fps", "60", "30"},
      {"rendezvous.server", "\xe2\x80\x94",
       "a\xe2\x80\xae"
       "b"},
  };
  const std::string question = testing::dialog("admin.dialog.settings.confirm");
  EXPECT_EQ(settings_confirmation_text(changes, ""),
            question +
                "\n\nvideo.fps:  60  \xe2\x86\x92  30\n"
                "rendezvous.server:  \xe2\x80\x94  \xe2\x86\x92  a\\u{202e}b\n");
  // The warnings keep their own blank line and come before the question. With no changes the text
  // simply ends after the blank line that would precede the list.
  EXPECT_EQ(settings_confirmation_text({}, "one\n\ntwo"), "one\n\ntwo\n\n" + question + "\n\n");
}

TEST(HelperDialogContentTest, OkTakesOnlyTwoEqualSixDigitEntries) {
  struct Case {
    std::string first, second;
    bool accepted;
  };
  // Equal entries are not enough. The last case holds the same six Arabic-Indic digits twice and
  // is refused, so only ASCII digits count.
  const Case cases[] = {
      {"123456", "123456", true},
      {"123456", "123457", false},
      {"12345", "12345", false},
      {"12345a", "12345a", false},
      {"1234567", "1234567", false},
      {"", "", false},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6",
       "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pin_entries_accepted(c.first, c.second), c.accepted) << c.first << "/" << c.second;

  // A field is read up to 31 characters, whole characters only.
  const std::string long_digits(40, '1');
  EXPECT_EQ(pin_field_text(long_digits), std::string(31, '1'));
  EXPECT_EQ(pin_field_text("123456"), "123456");
  // Each letter here takes two bytes, so 31 characters are 62 of the 64 bytes. A limit of 31 bytes
  // would instead cut through the sixteenth letter.
  std::string letters;
  for (int i = 0; i < 32; ++i) letters += "\xd0\xaf";
  EXPECT_EQ(pin_field_text(letters), letters.substr(0, 62));
}

}  // namespace
}  // namespace corvane::host_admin::helper_tests
