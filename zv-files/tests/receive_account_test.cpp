/*
 * Checks where received files go and under which user they are written. The first tests run under
 * any account: they parse the user-dirs text, resolve an account from the environment, and drive
 * the session lookup with scripted answers and made-up times. The ones named AsRoot create a real
 * user, find that user's downloads folder through a simulated console session, and look at the
 * owners of what was written. Those skip themselves without root or when no user can be created.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "b3sum_peer.hpp"
#include "zv/files/deadline_fs.hpp"
#include "zv/files/receive_account.hpp"
#include "zv/files/receive_writer.hpp"
#include "zv/files/resume_state.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::files {
namespace {

namespace fs = std::filesystem;
namespace pf = zv::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The value must be in double quotes and start with $HOME/ or /, and one with "..", another
// variable, a command substitution or nothing after $HOME/ is refused. Leading spaces, comments,
// other keys and a CR at the line end do no harm. The last assignment decides even when it is bad:
// "$HOME/a" followed by "rel" gives nothing, not the earlier folder.
TEST(ParseDownloadDir, AcceptsOnlyHomeRelativeOrAbsoluteValuesWithoutShell) {
  const fs::path home = "/home/ann";
  struct Case {
    const char* text;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\r\n",
       "/home/ann/Загрузки"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/ann/b"},
      {"XDG_DOWNLOAD_DIR=\"../../etc\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/../../etc\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/srv/../etc\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$(touch /tmp/x)\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/`id`\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$OTHER/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/$USER\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"rel\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_download_dir(c.text, home), c.want) << c.text;
  }
}

TEST(ReceiveAccount, OwnAccountUsesTheTestRootAsGivenAndAServiceIgnoresIt) {
  zv::testing::TempDir dir;
  ::setenv(std::string(kTestRootVariable).c_str(), dir.path().c_str(), 1);
  // The variable is read while the account is resolved, so these calls must sit between setenv and
  // unsetenv. The folders are asked for only after it is gone, which shows that the context keeps
  // the value.
  auto own = resolve_receive_account(false, {}, std::make_shared<pf::SimulatedSessionTable>());
  auto service = resolve_receive_account(true, {}, std::make_shared<pf::SimulatedSessionTable>());
  // When it cannot be told whether the process is a service, the result is the same as for a
  // service: the session user, not the process's own account.
  auto unknown = resolve_receive_account(std::unexpected(std::make_error_code(std::errc::io_error)),
                                         {}, std::make_shared<pf::SimulatedSessionTable>());
  ::setenv(std::string(kTestRootVariable).c_str(), "", 1);
  // An empty value counts as no override, so this context leads to the real home below.
  auto empty = resolve_receive_account(false, {}, std::make_shared<pf::SimulatedSessionTable>());
  ::unsetenv(std::string(kTestRootVariable).c_str());

  EXPECT_EQ(own.kind, UserFileContext::Kind::OwnAccount);
  auto root = user_downloads_dir(own, Clock::now());
  ASSERT_TRUE(root) << root.error();
  // The override is the receiver folder itself; no subfolder is added to it, unlike in the
  // ordinary case further down.
  EXPECT_EQ(root->root, dir.path());
  EXPECT_FALSE(root->recorded_user);
  ASSERT_TRUE(ensure_folder(*root->fs, root->root / "x"));
  EXPECT_TRUE(fs::is_directory(dir / "x"));

  EXPECT_EQ(service.kind, UserFileContext::Kind::SessionUser);
  EXPECT_FALSE(service.root_override);
  EXPECT_EQ(unknown.kind, UserFileContext::Kind::SessionUser);

  // The user comes from the effective uid. Only the last component and the home prefix are
  // compared, because the name of the downloads folder in between depends on the machine.
  auto me = pf::lookup_user(static_cast<std::uint32_t>(::geteuid()));
  ASSERT_TRUE(me);
  auto mine = user_downloads_dir(empty, Clock::now());
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(mine->root.filename(), "Corvane");
  EXPECT_TRUE(mine->root.string().starts_with(me->home.string()));
}

// A session-user context over a simulated table whose users are looked up in a map.
struct ScriptedSessions {
  // What the session source reports next; empty stands for no session.
  std::optional<pf::SessionId> answer;
  // The session ids passed to the user lookup, in order, so a test can count lookups and see which
  // session was asked about.
  std::vector<pf::SessionId> asked;
  std::map<pf::SessionId, std::uint32_t> users;
  // The callbacks hold a pointer to this object, so it must outlive the context and stay where it
  // is. In return, changes to answer and users take effect at the next call without building a new
  // context.
  UserFileContext context() {
    UserFileContext c;
    c.kind = UserFileContext::Kind::SessionUser;
    c.session_source = [this] { return answer; };
    c.user_source = [this](pf::SessionId id) -> std::expected<pf::UserAccount, std::string> {
      asked.push_back(id);
      auto it = users.find(id);
      if (it == users.end()) return std::unexpected(std::string("nobody logged on"));
      return pf::UserAccount{.uid = it->second, .gid = it->second, .name = "u", .home = "/h"};
    };
    // The folder does not exist, and the lookup must still name it: a missing downloads folder is
    // no error at this stage.
    c.downloads_source = [](const pf::UserAccount&) -> std::expected<fs::path, std::string> {
      return fs::path("/nonexistent-zv/Downloads");
    };
    return c;
  }
};

// Follows one context through no session, a session without a user, a known user, a changed user
// and a logged-off one. The steps depend on each other, since the context carries the session id
// from call to call.
TEST(ReceiveAccount, SessionIdIsRememberedAndTheUserCheckedAtMostEvery200ms) {
  ScriptedSessions s;
  auto c = s.context();
  auto none = user_downloads_dir(c, Clock::now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoSessionYet);

  // This call fails for want of a user, but it still leaves session 3 in the context for the next
  // step.
  s.answer = 3;
  auto nobody = user_downloads_dir(c, Clock::now());
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "токен пользователя сеанса 3: nobody logged on");

  s.users[3] = 1234;
  // The source now reports no session at all, so the success below can only come from the
  // remembered id.
  s.answer.reset();
  const auto t0 = Clock::now();
  auto root = user_downloads_dir(c, t0);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->root, "/nonexistent-zv/Downloads/Corvane");
  EXPECT_EQ(root->recorded_user, 1234u);
  EXPECT_EQ(s.asked.back(), 3u) << "the remembered session";

  s.asked.clear();
  // The successful lookup at t0 starts the interval. At 100 ms, and at a time before t0, the
  // earlier answer is reused, so the list of lookups stays empty.
  EXPECT_TRUE(session_user_unchanged(c, *root, t0 + 100ms));
  EXPECT_TRUE(session_user_unchanged(c, *root, t0 - 1s));
  EXPECT_TRUE(s.asked.empty()) << "no lookup within 200 ms";
  // The limit is inclusive: at exactly 200 ms the user is looked up again, and the interval now
  // runs from here.
  EXPECT_TRUE(session_user_unchanged(c, *root, t0 + 200ms));
  EXPECT_EQ(s.asked.size(), 1u);
  s.users[3] = 99;  // another user on the same session
  // Only 100 ms after the last lookup, the change to user 99 is not noticed yet. At 400 ms the
  // next lookup is due and finds a uid other than the recorded 1234.
  EXPECT_TRUE(session_user_unchanged(c, *root, t0 + 300ms));
  EXPECT_FALSE(session_user_unchanged(c, *root, t0 + 400ms));
  s.users.erase(3);  // logged off
  // 300 ms after the last lookup another one is due; with nobody on the session the answer stays
  // no.
  EXPECT_FALSE(session_user_unchanged(c, *root, t0 + 700ms));
}

TEST(ReceiveAccount, ConsoleSessionZeroOrNoneIsNoSession) {
  auto table = std::make_shared<pf::SimulatedSessionTable>();
  // The source shares the table and reads it on each call, so one source follows the console
  // through none, 0 and 5.
  auto source = console_session_source(table);
  EXPECT_EQ(source(), std::nullopt);
  table->set_console(0);
  EXPECT_EQ(source(), std::nullopt);
  table->set_console(5);
  EXPECT_EQ(source(), 5u);
}

// Error output is dropped and the exit status ignored, so a command that fails without printing
// looks like one with empty output. Trailing newlines are removed, which a caller comparing exact
// bytes has to allow for.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A throwaway user of the machine with its home in a temporary folder, removed with the test.
struct ReceivingUser {
  zv::testing::TempDir dir;
  // The process id keeps test runs at the same time on one machine from asking for the same user
  // name.
  std::string name = "zvrecv" + std::to_string(::getpid());
  // Built from dir, so dir has to be declared before it.
  fs::path home = dir / "home";
  std::optional<pf::UserAccount> account;
  // Leaves account empty when the user cannot be made or found, and the tests take that as the
  // sign to skip. The temporary folder is opened to 0755 first, because the new user has to pass
  // through it to reach the home. useradd does not create the home; that happens here as root, and
  // the tree is then handed over.
  ReceivingUser() {
    ::chmod(dir.path().c_str(), 0755);
    const std::string cmd = "useradd -M -N -d '" + home.string() + "' -s /usr/sbin/nologin " +
                            name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (auto a = pf::lookup_user(name)) account = *a;
    if (!account) return;
    fs::create_directories(home / ".config");
    chown_tree(home);
  }
  // Must be called again after a test creates something in the home, since the test runs as root
  // and new entries belong to root. Only the owner changes, not the group.
  void chown_tree(const fs::path& p) const {
    (void)std::system(("chown -R " + name + " '" + p.string() + "'").c_str());
  }
  // The value goes between the quotes as it is, so a caller can pass "$HOME/..." or an absolute
  // path.
  void user_dirs(const std::string& value) const {
    zv::testing::write_file(home / ".config" / "user-dirs.dirs",
                            "XDG_DOWNLOAD_DIR=\"" + value + "\"\n");
    chown_tree(home);
  }
  // Runs before the members are destroyed, so the user goes first and the temporary folder with
  // the home after it.
  ~ReceivingUser() {
    if (account) (void)std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
  }
};

// Puts the user on session 2 and makes that session the console, so the lookup goes the way it
// does for a service, with a real account but no real login.
UserFileContext context_for(std::uint32_t uid) {
  auto table = std::make_shared<pf::SimulatedSessionTable>();
  table->put({.id = 2, .uid = uid, .display = ":0"});
  table->set_console(2);
  return new_user_file_context({}, table);
}

TEST(ReceiveAccountAsRoot, TheSessionUsersDownloadsAsXdgUserDirNamesItWrittenAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  ReceivingUser user;
  if (!user.account) GTEST_SKIP() << "useradd (Debian package passwd) could not make a user";
  // A space and letters outside ASCII in the folder name show that the value is carried through
  // whole.
  user.user_dirs("$HOME/Мои загрузки");
  fs::create_directories(user.home / "Мои загрузки");
  user.chown_tree(user.home);

  auto root = user_downloads_dir(context_for(user.account->uid), Clock::now());
  ASSERT_TRUE(root) << root.error();
  // Where the xdg-user-dir tool exists, its answer for the same user is the reference. It runs as
  // that user with HOME set, since it reads the settings below HOME.
  if (std::system("command -v xdg-user-dir >/dev/null 2>&1") == 0) {
    const std::string peer = output_of("runuser -u " + user.name + " -- env HOME='" +
                                       user.home.string() + "' xdg-user-dir DOWNLOAD");
    EXPECT_EQ(root->root, fs::path(peer) / "Corvane");
  }
  EXPECT_EQ(root->recorded_user, user.account->uid);

  auto fs = DeadlineFs::create(root->fs, 5s);
  ASSERT_TRUE(ensure_folder(*fs, root->root));
  auto w = fs->create_new_file(root->root / "a.txt");
  ASSERT_TRUE(w) << w.error().message();
  // The process is root, so an owner equal to the user's uid shows that the file and its folder
  // were created under the user's identity.
  struct stat st {};
  ASSERT_EQ(::stat((root->root / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.account->uid);
  ASSERT_EQ(::stat(root->root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.account->uid);
}

// A one-file job for the receiver root: "report.pdf" over two blocks and an empty "sub/x".
struct SmallJob {
  std::vector<FileEntry> manifest = {{.relative_path = "report.pdf", .size = 100000},
                                     {.relative_path = "sub", .is_dir = true},
                                     {.relative_path = "sub/x"}};
  // One repeated byte is enough here, since the content is only compared through its hash.
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(100000, 0x5a);
  // The manifest is known to be valid, so the result of plan_manifest is used without a check.
  ReceivePlan plan(const fs::path& root) const {
    return {.root = root,
            .scope = {7},
            .manifest = manifest,
            .plan = *plan_manifest(manifest),
            .manifest_digest = digest_manifest(manifest),
            .block_size = 65536};
  }
  // 100000 bytes make block 0 of 65536 and block 1 of 34464. The digest follows the last block and
  // carries its id, 1. The folder and the empty file have no records; they come from the manifest
  // alone.
  std::vector<FileRecord> records() const {
    const auto d = blake3::hash(data);
    return {{.bytes = {data.begin(), data.begin() + 65536}, .id = 0},
            {.bytes = {data.begin() + 65536, data.end()}, .last = true, .id = 1},
            {.bytes = {d.begin(), d.end()}, .kind = RecordKind::Digest, .id = 1}};
  }
};

TEST(ReceiveAccountAsRoot, AJobLandsInTheUsersDownloadsOwnedByTheUserWithTheMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  ReceivingUser user;
  if (!user.account) GTEST_SKIP() << "useradd (Debian package passwd) could not make a user";
  user.user_dirs("$HOME/Downloads");
  fs::create_directories(user.home / "Downloads");
  user.chown_tree(user.home);
  auto root = user_downloads_dir(context_for(user.account->uid), Clock::now());
  ASSERT_TRUE(root) << root.error();
  const SmallJob job;
  auto opened =
      open_receive_writer(DeadlineFs::create(root->fs, 5s), job.plan(root->root), Clock::now());
  ASSERT_TRUE(opened) << opened.error().text();
  for (const auto& r : job.records()) ASSERT_TRUE(accept_record(opened->first, r));
  auto summary = commit_job(std::move(opened->first), Clock::now());
  ASSERT_TRUE(summary) << summary.error().error.text();
  const fs::path file = user.home / "Downloads" / "Corvane" / "report.pdf";
  // The folder for partial files stays after the commit and must belong to the user as well, like
  // the subfolder's empty file, for which no record was sent.
  for (const fs::path& p : {file.parent_path(), file, file.parent_path() / ".zvpart",
                            file.parent_path() / "sub" / "x"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, user.account->uid) << p;
  }
  // output_of strips the final newline that the mark ends with, so one is put back before
  // comparing.
  EXPECT_EQ(output_of("getfattr --only-values -n user.zv.zone '" + file.string() + "'") + "\n",
            std::string(kZoneMark));
  // Compares with the separate b3sum program where it is installed, so the file on disk is not
  // judged only by the library that hashed it.
  if (b3peer::have_b3sum()) {
    EXPECT_EQ(b3peer::b3sum_hex(file), b3peer::hex_of(blake3::hash(job.data)));
  }
}

TEST(ReceiveAccountAsRoot, AMissingDownloadsIsMadeAsTheUserAndALinkInItsPlaceIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  ReceivingUser user;
  if (!user.account) GTEST_SKIP() << "useradd (Debian package passwd) could not make a user";
  // A fresh account: nothing has made ~/Downloads yet.
  auto root = user_downloads_dir(context_for(user.account->uid), Clock::now());
  ASSERT_TRUE(root) << root.error();
  ASSERT_TRUE(make_receiver_folder(*root)) << "the folder is made";
  struct stat st {};
  // lstat does not follow links, so a link in this place would not pass for a folder.
  ASSERT_EQ(::lstat((user.home / "Downloads").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, user.account->uid);
  // No permission bit outside 0755 may be set. Modes 0755 and 0700 pass, while 0775 leaves 0020
  // and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u) << std::oct << (st.st_mode & 0777);
  ASSERT_EQ(::lstat(root->root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.account->uid);
  EXPECT_TRUE(make_receiver_folder(*root)) << "a second job finds it made";

  // A link put in the place of Downloads after the lookup is refused, and nothing is made where
  // it points.
  const fs::path elsewhere = user.dir / "elsewhere";
  fs::create_directories(elsewhere);
  user.chown_tree(elsewhere);
  // root was obtained while Downloads was a real folder and is used again after the swap, so the
  // refusal has to come from the moment of making the folder, not from the lookup.
  fs::remove_all(user.home / "Downloads");
  fs::create_directory_symlink(elsewhere, user.home / "Downloads");
  auto linked = make_receiver_folder(*root);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), link_refused(kReasonFolderLink).message());
  // The target belongs to the user, so permissions would not have stopped a write there; its being
  // empty shows that the link was not followed.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(ReceiveAccountAsRoot, ARootOnlyFolderOnTheWayRefusesTheJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  ReceivingUser user;
  if (!user.account) GTEST_SKIP() << "useradd (Debian package passwd) could not make a user";
  const fs::path locked = user.dir / "locked";
  // The inner folder is given to the user, but the 0700 folder above it stays with root. Root can
  // reach the inner one and the user cannot, so only work done as the user fails.
  fs::create_directories(locked / "dl");
  ::chmod(locked.c_str(), 0700);
  ::chown((locked / "dl").c_str(), user.account->uid, user.account->gid);
  user.user_dirs((locked / "dl").string());
  auto root = user_downloads_dir(context_for(user.account->uid), Clock::now());
  // The lookup still succeeds; the refusal comes when the writer opens its folder.
  ASSERT_TRUE(root) << root.error();
  const SmallJob job;
  auto opened =
      open_receive_writer(DeadlineFs::create(root->fs, 5s), job.plan(root->root), Clock::now());
  ASSERT_FALSE(opened) << "root could have written it, the user cannot";
  EXPECT_EQ(opened.error().tag, WriteError::Tag::ReceiverRoot);
  EXPECT_EQ(opened.error().io.kind, IoKind::PermissionDenied) << opened.error().text();
  EXPECT_EQ(opened.error().status_code(), FilesStatusCode::FileReceiverUnavailable);
  // The check runs as root, which can look inside the locked folder, so a missing folder here
  // really was not made.
  EXPECT_FALSE(fs::exists(locked / "dl" / "Corvane"));
}

TEST(ReceiveAccountAsRoot, ALinkedOrForeignDownloadsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  ReceivingUser user;
  if (!user.account) GTEST_SKIP() << "useradd (Debian package passwd) could not make a user";
  const fs::path elsewhere = user.dir / "elsewhere";
  fs::create_directories(elsewhere);
  user.chown_tree(elsewhere);
  struct Case {
    const char* what;
    // Each step changes what the one before it left, so the cases must run in this order.
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"Downloads a link",
       [&] {
         user.user_dirs("$HOME/Downloads");
         fs::create_directory_symlink(elsewhere, user.home / "Downloads");
       }},
      {"Corvane a link",
       [&] {
         // Removes the link from the first case, not its target, and puts a real folder there, so
         // that the link now sits one level deeper.
         fs::remove(user.home / "Downloads");
         fs::create_directories(user.home / "Downloads");
         user.chown_tree(user.home);
         fs::create_directory_symlink(elsewhere, user.home / "Downloads" / "Corvane");
       }},
      {"Corvane belongs to root",
       [&] {
         fs::remove(user.home / "Downloads" / "Corvane");
         // Created by root and left that way: running chown_tree here would remove the very
         // condition under test.
         fs::create_directory(user.home / "Downloads" / "Corvane");
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto root = user_downloads_dir(context_for(user.account->uid), Clock::now());
    // Here the lookup itself refuses, before a file system for the user is handed out.
    ASSERT_FALSE(root) << c.what;
    EXPECT_TRUE(root.error().starts_with("папка «Загрузки» пользователя: ")) << root.error();
  }
}

}  // namespace
}  // namespace zv::files
