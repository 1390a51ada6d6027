/*
 * Exercises the file system objects from make_rooted_fs and make_plain_fs on a real directory
 * tree. The rooted one must keep each call below the receiver root, so the fixture sets a root
 * beside an outside folder, and tests plant links, pipes and deep trees in the root, make calls,
 * then check that the outside folder is unchanged. The parameterized tests run once for each way
 * of walking a path, and both must give the same errors. The plain object is tested by itself,
 * since it follows links. Mount points need root and a private namespace, so one test starts this
 * program again to run another inside it.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "zv/files/fs_ops.hpp"
#include "zv/platform/handle_fs.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Builds the full error text from its reason, so refused("another volume") is "another volume in
// the receiver folder: not followed". The tests compare whole messages, so a change of wording has
// to be made here as well.
std::string refused(std::string_view reason) {
  return std::string(reason) + " in the receiver folder: not followed";
}

// A view without a copy: the text must outlive the call that uses it, which string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The output of a command (its standard error dropped).
std::string run(const std::string& command) {
  // If popen fails, the result is empty, just as for a command that prints nothing. The added
  // redirection binds to the last command of a list only, so in "a; b" the errors of a are not
  // dropped.
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool have_tool(const std::string& name) {
  // The shell's own "command -v" looks the name up without running the tool, and an exit status of
  // 0 means it was found.
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& p) {
  // Single quotes keep spaces and dollar signs literal for the shell. The path itself must not
  // contain a single quote.
  return "'" + p.string() + "'";
}

// A receiver root with a folder outside it that nothing may reach.
class RootedFsTest : public ::testing::TestWithParam<RootedWalk> {
 protected:
  // The root has to exist before the rooted object is made. GetParam() picks the walk, so each
  // test body stays the same for both.
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_ / "dir");
    write_file(outside_ / "secret.txt", "secret");
    write_file(outside_ / "dir" / "inner.txt", "inner");
    fs_ = make_rooted_fs(root_, GetParam());
  }

  // The outside folder is exactly as the fixture made it.
  void expect_outside_untouched() {
    EXPECT_EQ(read_file(outside_ / "secret.txt"), "secret");
    EXPECT_EQ(read_file(outside_ / "dir" / "inner.txt"), "inner");
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(outside_)) ++n;
    // The three entries are secret.txt, dir and dir/inner.txt. A file created outside by mistake
    // raises the count even if no test knows its name.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(run("getfattr -d " + quoted(outside_ / "secret.txt")), "");
  }

  // Must stay above root_ and outside_, whose initializers use it; members are initialized in the
  // order of their declaration.
  testing::TempDir tmp_;
  fs::path root_ = tmp_ / "root";
  fs::path outside_ = tmp_ / "outside";
  std::shared_ptr<FileSystemOps> fs_;
};

// Runs a table of calls that must each fail with a given kind and text. The links, the pipe and
// the device are planted first, because the calls are made only in the loop at the end.
TEST_P(RootedFsTest, RefusesEveryWayOut) {
  fs::create_directory_symlink(outside_, root_ / "mid");
  fs::create_symlink(outside_ / "secret.txt", root_ / "leaf");
  // A hard link cannot be told from an ordinary file by its path or type; only the file's count of
  // names gives it away. The count applies to the file, so secret.txt outside now has two names as
  // well.
  fs::create_hard_link(outside_ / "secret.txt", root_ / "hard");
  // An ordinary open of a pipe for reading waits until someone writes. A walk that opened it that
  // way would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // A device node (root only): refused before it is ever opened.
  const bool device = ::mknod((root_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  write_file(root_ / "file", "x");
  fs::create_directory_symlink(root_, tmp_ / "rootlink");
  // Making the object on a linked root succeeds; the refusal is expected from the first call that
  // uses it.
  auto via_link_root = make_rooted_fs(tmp_ / "rootlink", GetParam());

  // The call is stored and not yet made, so the loop can run it under a trace that names the case.
  struct Case {
    std::string what;
    std::function<IoResult<void>()> call;
    IoKind kind;
    std::string text;  // empty: a system error
  };
  // The calls return different types. This keeps the error and discards the value, so all of them
  // fit one function type.
  auto drop = [](auto r) -> IoResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const fs::path r = root_;
  auto& f = *fs_;
  // The text shows where the walk stopped: "(junction or link)" for a folder on the way, a listed
  // folder or set_hidden, "(link)" for a last name used as a file. "rootx" begins with the letters
  // of "root", so a check by string prefix would wrongly take it as inside. "sub/../../outside"
  // would climb out, and the colon is refused in a name on this platform too. Without the right to
  // create a device node, that case repeats the pipe.
  const Case cases[] = {
      {"root is a link", [&] { return drop(via_link_root->open_read(tmp_ / "rootlink" / "file")); },
       IoKind::Other, refused("reparse point (junction or link)")},
      {"list a link root", [&] { return drop(via_link_root->list_folder(tmp_ / "rootlink")); },
       IoKind::Other, refused("reparse point (junction or link)")},
      {"middle folder is a link", [&] { return drop(f.open_read(r / "mid" / "secret.txt")); },
       IoKind::Other, refused("reparse point (junction or link)")},
      {"create below a linked folder",
       [&] { return drop(f.create_new_file(r / "mid" / "new.txt")); }, IoKind::Other,
       refused("reparse point (junction or link)")},
      {"folder below a linked folder", [&] { return f.create_folder(r / "mid" / "newdir"); },
       IoKind::Other, refused("reparse point (junction or link)")},
      {"list a linked folder", [&] { return drop(f.list_folder(r / "mid")); }, IoKind::Other,
       refused("reparse point (junction or link)")},
      {"remove a tree below a linked folder", [&] { return f.remove_tree(r / "mid" / "dir"); },
       IoKind::Other, refused("reparse point (junction or link)")},
      {"read a linked file", [&] { return drop(f.open_read(r / "leaf")); }, IoKind::Other,
       refused("reparse point (link)")},
      {"resume a linked file", [&] { return drop(f.open_resume(r / "leaf", 0)); }, IoKind::Other,
       refused("reparse point (link)")},
      {"date a linked file", [&] { return f.set_mtime(r / "leaf", 0); }, IoKind::Other,
       refused("reparse point (link)")},
      {"mark a linked file", [&] { return f.mark_downloaded(r / "leaf", false); }, IoKind::Other,
       refused("reparse point (link)")},
      {"rename a linked file", [&] { return f.rename(r / "leaf", r / "moved"); }, IoKind::Other,
       refused("reparse point (link)")},
      {"hide a link", [&] { return f.set_hidden(r / "leaf"); }, IoKind::Other,
       refused("reparse point (junction or link)")},
      {"read a hard link", [&] { return drop(f.open_read(r / "hard")); }, IoKind::Other,
       refused("a file with several names (hard link)")},
      {"resume a hard link", [&] { return drop(f.open_resume(r / "hard", 0)); }, IoKind::Other,
       refused("a file with several names (hard link)")},
      {"mark a hard link", [&] { return f.mark_downloaded(r / "hard", false); }, IoKind::Other,
       refused("a file with several names (hard link)")},
      {"read a pipe", [&] { return drop(f.open_read(r / "fifo")); }, IoKind::Other,
       refused("not a plain file")},
      {"resume a pipe", [&] { return drop(f.open_resume(r / "fifo", 0)); }, IoKind::Other,
       refused("not a plain file")},
      {"write a device",
       [&] { return device ? drop(f.open_resume(r / "null", 0)) : drop(f.open_read(r / "fifo")); },
       IoKind::Other, refused("not a plain file")},
      {"read a folder", [&] { return drop(f.open_read(r / "sub")); }, IoKind::Other,
       refused("not a plain file")},
      {"outside the root", [&] { return drop(f.open_read(outside_ / "secret.txt")); },
       IoKind::PermissionDenied, "path outside the receiver root"},
      {"a sibling named like the root", [&] { return drop(f.metadata(tmp_ / "rootx" / "a")); },
       IoKind::PermissionDenied, "path outside the receiver root"},
      {"a parent component",
       [&] { return drop(f.open_read(r / "sub" / ".." / ".." / "outside" / "secret.txt")); },
       IoKind::InvalidInput, "not an ordinary name below the receiver root"},
      {"a stream name", [&] { return drop(f.create_new_file(r / "a:stream")); },
       IoKind::InvalidInput, "not an ordinary name below the receiver root"},
      {"the root as a file", [&] { return drop(f.create_new_file(r)); }, IoKind::InvalidInput,
       "the receiver root itself"},
      {"a file as a folder", [&] { return drop(f.open_read(r / "file" / "x")); },
       IoKind::NotADirectory, ""},
      {"no such folder", [&] { return drop(f.open_read(r / "nope" / "x")); }, IoKind::NotFound, ""},
      {"links are never resolved", [&] { return drop(f.resolve_link(r / "leaf")); },
       IoKind::Unsupported, "the receiver does not resolve links"},
      {"not even the root", [&] { return drop(f.resolve_link(r)); }, IoKind::Unsupported,
       "the receiver does not resolve links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = c.call();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, c.kind) << res.error().message();
    // System errors carry the platform's own wording, so for those only the kind is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(res.error().message(), c.text);
    }
  }
  expect_outside_untouched();
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "newdir"));
  // The refused rename and the other calls on the link have left it in place.
  EXPECT_TRUE(fs::is_symlink(root_ / "leaf"));
}

// A path that was good in one call must be checked anew in the next, because another process can
// replace a folder between the two.
TEST_P(RootedFsTest, FolderSwappedForALinkBetweenCalls) {
  fs::create_directory(root_ / "a");
  // The outside folder holds a file of the same name with the text "secret", so following the link
  // would succeed and return the wrong content instead of failing.
  write_file(root_ / "a" / "secret.txt", "mine");
  auto first = fs_->open_read(root_ / "a" / "secret.txt");
  ASSERT_TRUE(first) << first.error().message();
  fs::rename(root_ / "a", root_ / "a.old");
  fs::create_directory_symlink(outside_, root_ / "a");
  auto second = fs_->open_read(root_ / "a" / "secret.txt");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), refused("reparse point (junction or link)"));
  // The file opened before the swap is still the one inside the root.
  std::vector<std::uint8_t> content;
  // An open file stays bound to the file itself and not to its path, so the rename and the new
  // link do not affect it.
  ASSERT_TRUE(first->read_to_end(content));
  EXPECT_EQ(std::string(content.begin(), content.end()), "mine");
  expect_outside_untouched();
}

TEST_P(RootedFsTest, WritesResumesAndRenames) {
  auto w = fs_->create_new_file(root_ / "sub" / "f.part");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->write_all(bytes("hello world")));
  // With this the file is "hello world 42", 14 bytes, which the offsets below depend on.
  ASSERT_TRUE(w->write_fmt(" {}", 42));
  ASSERT_TRUE(w->sync());
  // The file exists by now, so creating it again must fail and not empty it. The assignment also
  // closes the first writer.
  w = fs_->create_new_file(root_ / "sub" / "f.part");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoKind::AlreadyExists);

  // Offset 100 lies beyond the 14 bytes. Resuming there would leave a gap, so it is an error, and
  // the file is still whole for the next call.
  auto beyond = fs_->open_resume(root_ / "sub" / "f.part", 100);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, IoKind::InvalidData);
  // Resuming at 5 cuts the file to "hello" before writing. Without the cut, "!!" would overwrite
  // two bytes and leave "hello!!orld 42".
  auto resumed = fs_->open_resume(root_ / "sub" / "f.part", 5);
  ASSERT_TRUE(resumed) << resumed.error().message();
  ASSERT_TRUE(resumed->write_all(bytes("!!")));
  // Offset 7 equals the file's size, which is allowed and cuts nothing.
  resumed = fs_->open_resume(root_ / "sub" / "f.part", 7);  // closes the first writer
  ASSERT_TRUE(resumed);
  EXPECT_EQ(read_file(root_ / "sub" / "f.part"), "hello!!");

  write_file(root_ / "taken.txt", "taken");
  // A rename never replaces an existing file. Both files are read afterwards to show that neither
  // was lost in the refused call.
  auto onto = fs_->rename(root_ / "sub" / "f.part", root_ / "taken.txt");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(read_file(root_ / "taken.txt"), "taken");
  EXPECT_EQ(read_file(root_ / "sub" / "f.part"), "hello!!");
  // Source and target lie in different folders, so the rename has two folders to walk to.
  ASSERT_TRUE(fs_->rename(root_ / "sub" / "f.part", root_ / "f.txt"));
  EXPECT_EQ(read_file(root_ / "f.txt"), "hello!!");
  EXPECT_FALSE(fs::exists(root_ / "sub" / "f.part"));

  auto reader = fs_->open_read(root_ / "f.txt");
  ASSERT_TRUE(reader);
  auto text = reader->read_to_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello!!");
}

TEST_P(RootedFsTest, MetadataTimesAndUnchangedOpens) {
  write_file(root_ / "f.bin", "12345");
  write_file(root_ / ".dot", "");
  // Taking the owner's write permission away is what makes the file read as readonly; the leading
  // dot makes it hidden.
  fs::permissions(root_ / ".dot", fs::perms::owner_read);
  // The target does not exist, so metadata can answer only by looking at the link itself.
  fs::create_symlink("nowhere", root_ / "link");

  ASSERT_TRUE(fs_->set_mtime(root_ / "f.bin", 1'700'000'000'123'456'789ULL));
  auto m = fs_->metadata(root_ / "f.bin");
  ASSERT_TRUE(m) << m.error().message();
  // The fields left out keep their defaults, so this also checks that the file is neither hidden
  // nor readonly.
  EXPECT_EQ(
      *m, (FileMeta{.size = 5, .mtime_ns = 1'700'000'000'123'456'789ULL, .kind = EntryKind::File}));
  auto dot = fs_->metadata(root_ / ".dot");
  ASSERT_TRUE(dot);
  EXPECT_TRUE(dot->hidden);
  EXPECT_TRUE(dot->readonly);
  ASSERT_TRUE(fs_->set_hidden(root_ / "f.bin"));
  // set_hidden reports success but changes nothing here, as a name without a leading dot stays
  // visible.
  EXPECT_FALSE(fs_->metadata(root_ / "f.bin")->hidden);
  EXPECT_EQ(fs_->metadata(root_ / "link")->kind, EntryKind::Link);
  EXPECT_EQ(fs_->metadata(root_ / "sub")->kind, EntryKind::Folder);
  EXPECT_EQ(fs_->metadata(root_)->kind, EntryKind::Folder);

  ASSERT_TRUE(fs_->set_mtime(root_ / "f.bin", 0));
  EXPECT_EQ(fs_->metadata(root_ / "f.bin")->mtime_ns, 0u);
  ASSERT_TRUE(platform::set_mtime_at(platform::kCurrentFolder, (root_ / "f.bin").string(),
                                     -11644473600, 0));
  EXPECT_EQ(fs_->metadata(root_ / "f.bin")->mtime_ns, 0u);  // 1601 reads as 0
  // Gives the file the time of 5 seconds that the table below compares with.
  ASSERT_TRUE(fs_->set_mtime(root_ / "f.bin", 5'000'000'000ULL));

  struct Case {
    fs::path path;
    std::uint64_t size, mtime_ns;
    bool opened;
  };
  // A file opens only if its size and time are as expected, and an expected time of 0 means the
  // time is not compared: the second case opens although the file's time is 5 seconds. A folder
  // and a link have no file to give.
  const Case cases[] = {
      {root_ / "f.bin", 5, 5'000'000'000ULL, true},
      {root_ / "f.bin", 5, 0, true},
      {root_ / "f.bin", 4, 0, false},
      {root_ / "f.bin", 5, 6'000'000'000ULL, false},
      {root_ / "sub", 0, 0, false},
      {root_ / "link", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto r = fs_->open_read_unchanged(c.path, c.size, c.mtime_ns);
    // The result has two layers. A changed file, a folder or a link is a success without a file
    // inside, while an error would mean that the check itself failed.
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->has_value(), c.opened) << c.path;
  }
  // Succeeds even for a name that does not exist, so callers cannot use it to learn whether the
  // file is there.
  EXPECT_TRUE(fs_->apply_attr4(root_ / "does-not-exist"));
  auto space = fs_->free_space(root_ / "sub");
  ASSERT_TRUE(space);
  EXPECT_TRUE(space->has_value());
}

TEST_P(RootedFsTest, ListsAndRemoves) {
  write_file(root_ / "sub" / "a", "");
  write_file(root_ / "sub" / "b", "");
  auto names = fs_->list_folder(root_ / "sub");
  ASSERT_TRUE(names);
  // The order of a listing is up to the file system, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  // Only "sub" is counted; the listing is neither recursive nor does it include "." and "..".
  EXPECT_EQ(fs_->list_folder(root_)->size(), 1u);

  fs::create_directory_symlink(outside_ / "dir", root_ / "dirlink");
  // The link leads to a folder, yet it is removed like a file, as the link itself is what the name
  // stands for.
  ASSERT_TRUE(fs_->remove_file(root_ / "dirlink"));
  // symlink_status looks at the link itself; a plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dirlink")));
  auto folder = fs_->remove_file(root_ / "sub");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, IoKind::IsADirectory);

  // A tree with links inside: the links go, their targets stay.
  fs::create_directory_symlink(outside_ / "dir", root_ / "sub" / "inner-link");
  fs::create_symlink(outside_ / "secret.txt", root_ / "sub" / "file-link");
  fs::path deep = root_ / "deep";
  // A file on each level makes the removal handle files and folders mixed, all the way down.
  for (int i = 0; i < 63; ++i) {
    deep /= "d";
    fs::create_directories(deep);
    write_file(deep / "f", "x");
  }
  ASSERT_TRUE(fs_->remove_tree(root_ / "sub"));
  ASSERT_TRUE(fs_->remove_tree(root_ / "deep")) << "63 levels below the named folder";
  EXPECT_FALSE(fs::exists(root_ / "deep"));
  fs::create_directories(root_ / "deeper");
  deep = root_ / "deeper";
  // One level more than the tree above. The limit thus lies exactly between 63 and 64 levels below
  // the named folder, and going past it is an error.
  for (int i = 0; i < 64; ++i) deep /= "d";
  fs::create_directories(deep);
  auto too_deep = fs_->remove_tree(root_ / "deeper");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "folder tree too deep to remove");
  expect_outside_untouched();
}

TEST_P(RootedFsTest, DownloadMarkReadBack) {
  if (!have_tool("getfattr")) GTEST_SKIP() << "getfattr (Debian attr) is not installed";
  write_file(root_ / "got.txt", "data");
  ASSERT_TRUE(fs_->mark_downloaded(root_ / "got.txt", false));
  ASSERT_TRUE(fs_->mark_downloaded(root_ / "got.txt", false));  // replaces the first
  // --only-values prints the raw value without name or quoting, so the line ends are compared byte
  // for byte.
  EXPECT_EQ(run("getfattr --only-values -n user.zv.zone " + quoted(root_ / "got.txt")),
            "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_NE(run("getfattr -d " + quoted(root_ / "got.txt")).find("user.zv.zone="),
            std::string::npos);
  write_file(root_ / "skipped.txt", "data");
  // With true the call succeeds and leaves no attribute behind.
  ASSERT_TRUE(fs_->mark_downloaded(root_ / "skipped.txt", true));
  EXPECT_EQ(run("getfattr -d " + quoted(root_ / "skipped.txt")), "");
  // The root is a folder, not a downloaded file, and marking it still reports success.
  EXPECT_TRUE(fs_->mark_downloaded(root_, false));
}

// Runs each TEST_P of the fixture once per walk. The suffix shows in the test name, as in
// Walks/RootedFsTest.ListsAndRemoves/PerFolder, and gtest allows only letters, digits and
// underscores in it.
INSTANTIATE_TEST_SUITE_P(Walks, RootedFsTest,
                         ::testing::Values(RootedWalk::beneath, RootedWalk::per_folder),
                         [](const auto& info) {
                           return info.param == RootedWalk::beneath ? std::string("Beneath")
                                                                    : std::string("PerFolder");
                         });

TEST(PlainFs, OrdinaryCallsByPath) {
  testing::TempDir tmp;
  auto fs_ = make_plain_fs();
  write_file(tmp / "t.txt", "target");
  // The target is relative, so resolving it has to start from the link's folder, not from the
  // working directory of the test.
  fs::create_symlink("t.txt", tmp / "l");
  auto target = fs_->resolve_link(tmp / "l");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, tmp / "t.txt");
  EXPECT_EQ(*fs_->resolve_link(tmp / "t.txt"), tmp / "t.txt");
  EXPECT_EQ(fs_->metadata(tmp / "l")->kind, EntryKind::Link);
  auto via_link = fs_->open_read(tmp / "l");  // the host's own files: links are followed
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link->read_to_text(), "target");

  auto exists = fs_->create_new_file(tmp / "t.txt");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, IoKind::AlreadyExists);
  // Offset 3 keeps "tar" of "target", and "ZZ" then makes "tarZZ". The file is now 5 bytes long,
  // which is why offset 9 is refused below.
  auto resumed = fs_->open_resume(tmp / "t.txt", 3);
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(resumed->write_all(bytes("ZZ")));
  EXPECT_EQ(read_file(tmp / "t.txt"), "tarZZ");
  EXPECT_EQ(fs_->open_resume(tmp / "t.txt", 9).error().kind, IoKind::InvalidData);

  write_file(tmp / "u.txt", "u");
  // The refused rename must leave u.txt in place, as the next line renames it again.
  EXPECT_EQ(fs_->rename(tmp / "u.txt", tmp / "t.txt").error().kind, IoKind::AlreadyExists);
  ASSERT_TRUE(fs_->rename(tmp / "u.txt", tmp / "v.txt"));
  EXPECT_EQ(read_file(tmp / "v.txt"), "u");
  EXPECT_EQ(fs_->remove_file(tmp.path()).error().kind, IoKind::IsADirectory);
  fs::create_directories(tmp / "tree" / "a");
  ASSERT_TRUE(fs_->remove_tree(tmp / "tree"));
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_EQ(fs_->metadata(tmp / "gone").error().kind, IoKind::NotFound);
  // Only this last check needs the tool, so it is left out alone instead of skipping the whole
  // test.
  if (have_tool("getfattr")) {
    ASSERT_TRUE(fs_->mark_downloaded(tmp / "v.txt", false));
    EXPECT_EQ(run("getfattr --only-values -n user.zv.zone " + quoted(tmp / "v.txt")),
              "[ZoneTransfer]\r\nZoneId=3\r\n");
  }
}

// Mount points inside the receiver root need a private mount namespace: the test starts
// itself again under `unshare -m` as root, and the copy inside does the mounting.
constexpr const char* kInsideEnv = "ZV_FILES_TEST_IN_MOUNT_NS";

TEST(RootedFsMounts, RefusedInsideAPrivateMountNamespace) {
  // The variable marks the copy started below. This check keeps that copy from starting another
  // one.
  if (std::getenv(kInsideEnv) != nullptr) GTEST_SKIP() << "runs outside the namespace only";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace (unshare -m)";
  if (!have_tool("unshare")) GTEST_SKIP() << "unshare (util-linux) is not installed";
  // The copy must be this very program, whatever name or folder it was started from.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter matches only InsideTheNamespace. Error output is merged into the text before run()
  // can drop it, and the echo adds the exit status, which popen's reader would otherwise not see.
  // Private propagation keeps the mounts from showing outside.
  const std::string out = run(std::string(kInsideEnv) + "=1 unshare -m --propagation private '" +
                              self + "' --gtest_filter='RootedFsMounts.Inside*' 2>&1; echo rc=$?");
  // An exit status of 0 is not enough: gtest also returns 0 when a filter matches no test or when
  // the test was skipped. So the output must name one passed test and no skipped one.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// Builds the mounts first and then makes the same calls with both walks. Started directly, without
// the variable, it skips, because the mounts would land in the system's own namespace.
TEST(RootedFsMounts, InsideTheNamespace) {
  if (std::getenv(kInsideEnv) == nullptr)
    GTEST_SKIP() << "started by RefusedInsideAPrivateMountNamespace";
  testing::TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "tmpfs");
  fs::create_directories(root / "real");
  fs::create_directories(root / "bind");
  fs::create_directories(root / "ramfs");
  ASSERT_EQ(::mount("none", (root / "tmpfs").c_str(), "tmpfs", 0, nullptr), 0)
      << std::strerror(errno);
  // Written after the mount, so the file lies on the tmpfs and not in the folder beneath it.
  write_file(root / "tmpfs" / "f", "on tmpfs");
  write_file(root / "real" / "f", "real");
  // A bind mount shows a folder of the same file system, so both sides report the same device
  // number. Comparing device numbers would miss it, unlike the tmpfs above.
  ASSERT_EQ(::mount((root / "real").c_str(), (root / "bind").c_str(), nullptr, MS_BIND, nullptr),
            0);
  write_file(root / "plain", "plain");
  write_file(tmp / "over", "over");
  // A single file can be a mount point as well. Here the last name of the path, not a folder on
  // the way, leads elsewhere.
  ASSERT_EQ(::mount((tmp / "over").c_str(), (root / "plain").c_str(), nullptr, MS_BIND, nullptr),
            0);

  for (RootedWalk walk : {RootedWalk::beneath, RootedWalk::per_folder}) {
    SCOPED_TRACE(walk == RootedWalk::beneath ? "beneath" : "per folder");
    auto rooted = make_rooted_fs(root, walk);
    const std::string other = refused("another volume");
    EXPECT_EQ(rooted->open_read(root / "tmpfs" / "f").error().message(), other);
    EXPECT_EQ(rooted->create_new_file(root / "tmpfs" / "new").error().message(), other);
    EXPECT_EQ(rooted->list_folder(root / "tmpfs").error().message(), other);
    EXPECT_EQ(rooted->remove_tree(root / "tmpfs").error().message(), other);
    EXPECT_EQ(rooted->open_read(root / "bind" / "f").error().message(), other);
    EXPECT_EQ(rooted->open_resume(root / "plain", 0).error().message(), other);
    // The counterpart to the bind case: the same file opens through its own folder, so it is the
    // mount that is refused.
    EXPECT_TRUE(rooted->open_read(root / "real" / "f"));
  }
  EXPECT_EQ(read_file(root / "tmpfs" / "f"), "on tmpfs");
  EXPECT_FALSE(fs::exists(root / "tmpfs" / "new"));
  // Resuming at 0 would have emptied this file, so its full text shows that the refusal came
  // before any cut.
  EXPECT_EQ(read_file(tmp / "over"), "over");

  // A file system without user attributes: the file is written, only the mark fails.
  ASSERT_EQ(::mount("none", (root / "ramfs").c_str(), "ramfs", 0, nullptr), 0)
      << std::strerror(errno);
  // Here the mount is the root itself, which is allowed; only crossing into another mount below
  // the root is refused.
  auto ramfs = make_rooted_fs(root / "ramfs");
  auto w = ramfs->create_new_file(root / "ramfs" / "got.txt");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->write_all(bytes("kept")));
  ASSERT_TRUE(w->sync());
  auto mark = ramfs->mark_downloaded(root / "ramfs" / "got.txt", false);
  // The kind Unsupported lets a caller tell a file system without such attributes from a real
  // failure and keep the finished file.
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().kind, IoKind::Unsupported) << mark.error().message();
  EXPECT_EQ(read_file(root / "ramfs" / "got.txt"), "kept");

  // The mounts must go before the temporary folder is deleted, as a mount point cannot be removed.
  // MNT_DETACH works even while a file is open, as the writer on the ramfs still is.
  for (const char* m : {"ramfs", "plain", "bind", "tmpfs"})
    ::umount2((root / m).c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace zv::files
