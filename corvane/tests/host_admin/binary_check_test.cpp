/*
 * Checks two steps of examining an installed service: taking the program's path out of a service
 * command line, and deciding whether another account could have changed that program. The second
 * part builds a real folder tree on disk, alters one thing in it with chmod, chown, setfacl or a
 * link, and compares the finding with the path and reason expected. A check gives two layers: an
 * error when it could not be made, otherwise an optional finding that is empty when nothing is
 * wrong. The tests that change owners need root and skip themselves without it.
 */
#include "corvane/host_admin/binary_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "corvane/host_admin/service_query.hpp"
#include "dialog_words.hpp"
#include "zv/codec_sys/runtime.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::host_admin {
namespace {

namespace fs = std::filesystem;

using testing::dialog;

TEST(ServiceQueryTest, TakesTheProgramOutOfTheCommandLine) {
  struct Case {
    std::string text;
    std::optional<fs::path> program;
  };
  // A quoted program runs to its closing quote, spaces included; an unquoted one ends at the first
  // space. A relative path, an unclosed quote and blank text each give no program.
  const Case cases[] = {
      {"\"/opt/zv host/zv-host\" --service", "/opt/zv host/zv-host"},
      {"  \"/opt/zv/zv-host\"  ", "/opt/zv/zv-host"},
      {"/opt/zv/zv-host --service", "/opt/zv/zv-host"},
      {"/opt/zv/zv-host", "/opt/zv/zv-host"},
      // What systemd_quote escapes comes back as it was.
      {zv::platform::systemd_quote("/opt/a\"b\\c%d$e") + " --service", "/opt/a\"b\\c%d$e"},
      {"zv-host --service", std::nullopt},
      {"\"zv-host\" --service", std::nullopt},
      {"\"/opt/zv/zv-host --service", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_image_path(c.text), c.program) << c.text;
}

// A program tree of root's under a fresh folder: <dir>/opt/zv/zv-host, 0755 everywhere.
class ProgramTree {
 public:
  ProgramTree() {
    fs::create_directories(bin());
    zv::testing::write_file(exe(), "#!/bin/sh\nexit 0\n");
    // Modes are set explicitly because the umask cuts what creation asks for, and each case must
    // start from the same rights.
    for (const auto& p : {dir_.path(), opt(), bin()}) ::chmod(p.c_str(), 0755);
    ::chmod(exe().c_str(), 0755);
  }
  fs::path opt() const { return dir_ / "opt"; }
  fs::path bin() const { return opt() / "zv"; }
  fs::path exe() const { return bin() / "zv-host"; }
  // A file beside the program.
  fs::path beside(const std::string& name, mode_t mode) const {
    const fs::path p = bin() / name;
    // The content is a single letter, so a finding on such a file can only come from its name and
    // rights.
    zv::testing::write_file(p, "x");
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  zv::testing::TempDir dir_;
};

// ASSERT_EQ returns only from this function, which must therefore be void; the calling test
// records the failure and runs on.
void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Single quotes keep spaces and shell characters literal; the path itself must not hold a single
// quote.
std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

TEST(BinaryCheckTest, FindsWhatAnotherAccountCouldHaveChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "the fixtures give files to other accounts: run as root";
  if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl is missing";
  std::string codec_name(zv::codec_sys::kOpenH264FileName);
  // The cast matters: toupper is undefined for a negative char.
  for (auto& c : codec_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::function<fs::path(const ProgramTree&)> setup;  // the path the finding names, or empty
    // The defaults serve rows whose setup returns an empty path; the loop moves on before reading
    // them.
    UnsafeReason reason = UnsafeReason::Missing;
    const char* text_key = nullptr;  // of unsafe_binary_text
  };
  const Case cases[] = {
      {"root's 0755 tree", [](const ProgramTree&) { return fs::path(); }},
      {"a program of another owner",
       [](const ProgramTree& t) {
         // Mode 0700 leaves group and others no rights, so the owner is the only possible reason.
         sh("chown 1001 " + q(t.exe()) + " && chmod 0700 " + q(t.exe()));
         return t.exe();
       },
       UnsafeReason::Owner, "admin.unsafe.service"},
      {"group write",
       [](const ProgramTree& t) {
         sh("chmod g+w " + q(t.exe()));
         return t.exe();
       },
       UnsafeReason::Dacl, "admin.unsafe.service"},
      {"other write",
       [](const ProgramTree& t) {
         sh("chmod o+w " + q(t.exe()));
         return t.exe();
       },
       UnsafeReason::Dacl, "admin.unsafe.service"},
      {"an ACL entry granting a user write",
       [](const ProgramTree& t) {
         // Adding the entry widens the ACL mask to include write, and with an ACL present chmod
         // g-w narrows that mask, not the group's entry. The mode bits then show no group write,
         // so the finding has to come from the entry for 1001 itself.
         sh("setfacl -m u:1001:w " + q(t.exe()) + " && chmod g-w " + q(t.exe()));
         return t.exe();
       },
       UnsafeReason::Dacl, "admin.unsafe.service"},
      {"a default ACL on the folder alone",
       [](const ProgramTree& t) {
         // A default ACL is only inherited by what is created in the folder later; it grants
         // nothing on the folder or the files already there.
         sh("setfacl -d -m u:1001:rwx " + q(t.bin()));
         return fs::path();
       }},
      {"a writable library beside it",
       [](const ProgramTree& t) { return t.beside("libextra.so", 0666); }, UnsafeReason::Dacl,
       "admin.unsafe.extra"},
      {"a writable versioned library beside it",
       [](const ProgramTree& t) { return t.beside("libextra.so.1", 0664); }, UnsafeReason::Dacl,
       "admin.unsafe.extra"},
      {"the codec file, its name in other case",
       [&](const ProgramTree& t) { return t.beside(codec_name, 0666); }, UnsafeReason::Dacl,
       "admin.unsafe.codec"},
      {"a writable text file beside it",
       [](const ProgramTree& t) {
         t.beside("notes.txt", 0666);
         return fs::path();
       }},
      {"a sticky world-writable folder further up",
       [](const ProgramTree& t) {
         ::chmod(t.opt().c_str(), 01777);
         // The sticky bit stops other accounts renaming or deleting entries they don't own, so the
         // root-owned folder below cannot be swapped.
         return fs::path();
       }},
      {"a world-writable folder further up",
       [](const ProgramTree& t) {
         ::chmod(t.opt().c_str(), 0777);
         // Without the sticky bit anyone could rename the folder below and put another in its
         // place.
         return t.opt();
       },
       UnsafeReason::Dacl, "admin.unsafe.service"},
      {"a sticky world-writable folder holding it",
       [](const ProgramTree& t) {
         ::chmod(t.bin().c_str(), 01777);
         // Sticky is not enough here: others could still add new files right beside the program.
         return t.bin();
       },
       UnsafeReason::Dacl, "admin.unsafe.service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps one setup's changes out of the next.
    ProgramTree tree;
    const fs::path named = c.setup(tree);
    auto found = check_binary_path(tree.exe());
    ASSERT_TRUE(found) << found.error();
    if (named.empty()) {
      EXPECT_FALSE(*found) << (*found)->path;
      continue;
    }
    ASSERT_TRUE(*found);
    // The first star opens the expected, the second the optional inside it.
    EXPECT_EQ(**found, (BinaryFinding{named, c.reason}));
    EXPECT_EQ(
        unsafe_binary_text(tree.exe(), **found),
        dialog(c.text_key, {{"reason", unsafe_reason_text(c.reason)}, {"path", named.string()}}));
  }
}

TEST(BinaryCheckTest, LinksAndMissingProgramsAreFoundBeforeAnyRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "the fixtures give files to other accounts: run as root";
  ProgramTree tree;
  // The folder on the way is a link, to a folder whose rights would fail too: the link is
  // what is reported.
  const fs::path link = tree.opt() / "link";
  fs::create_directory_symlink(tree.bin(), link);
  // The owner alone would give UnsafeReason::Owner, so getting Reparse below shows that links are
  // looked for first.
  sh("chown 1001 " + q(tree.exe()));
  auto via_link = check_binary_path(link / "zv-host");
  ASSERT_TRUE(via_link) << via_link.error();
  EXPECT_EQ(*via_link, (BinaryFinding{link, UnsafeReason::Reparse}));

  // Here the link is the last part of the path, not a folder on the way, and the finding names the
  // link, not its target.
  const fs::path program_link = tree.bin() / "zv-host-link";
  fs::create_symlink(tree.exe(), program_link);
  auto at_link = check_binary_path(program_link);
  ASSERT_TRUE(at_link);
  EXPECT_EQ(*at_link, (BinaryFinding{program_link, UnsafeReason::Reparse}));

  // A folder where the program should be counts as missing, just like a name that does not exist.
  fs::create_directory(tree.bin() / "folder");
  for (const auto& missing : {tree.bin() / "folder", tree.bin() / "absent"}) {
    auto found = check_binary_path(missing);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (BinaryFinding{missing, UnsafeReason::Missing}));
  }

  // Asked directly about an absent file, the rights check returns an error carrying ENOENT,
  // whereas check_binary_path above turns absence into a finding.
  auto unreadable = check_object_security(tree.bin() / "absent", ObjectRole::ProgramFile);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            dialog("admin.win.security_info",
                   {{"path", (tree.bin() / "absent").string()}, {"rc", ENOENT}}));
}

}  // namespace
}  // namespace corvane::host_admin
