// The peer's files pasted by X programs: a files offer from a scripted peer over a folder is
// put on CLIPBOARD, and xclip asking for the URIs makes the host write the files into a
// private folder, checked with b3sum against the sources.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vfile_folder_source.hpp"
#include "zv/clipboard/clip_formats.hpp"
#include "zv/clipboard/clip_sync.hpp"
#include "zv/clipboard/clip_window.hpp"
#include "zv/clipboard/vfile_descriptor.hpp"
#include "zv/clipboard/vfile_paste.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::ChildProcess;
using zv::testing::have_program;

void write_pattern(const fs::path& p, std::uint64_t size, std::uint8_t seed) {
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>(seed + i * 31 + i / 4096);
  for (std::uint64_t at = 0; at < size;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at));
    block[0] = static_cast<char>(at >> 20);
    out.write(block.data(), n);
    at += static_cast<std::uint64_t>(n);
  }
}

// b3sum's digest of the file, or empty when it could not run.
std::string b3sum_hex(const fs::path& p) {
  const std::string cmd = "b3sum --no-names --num-threads 1 '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  ::pclose(f);
  return std::string(buf, n);
}

Bytes vfile_test_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class VfileX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("xclip") || !have_program("b3sum")) {
      GTEST_SKIP() << "xclip and b3sum are not installed (Debian packages xclip, b3sum)";
    }
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    x_ = zv::testing::Xvfb::start(zv::testing::Xvfb::Options{.width = 64, .height = 64});
    ASSERT_TRUE(x_.has_value());
    dir_ = fs::temp_directory_path() / ("zv-vfilex11-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    root_ = dir_ / "run" / "zv" / "clip";
  }
  void start_window() {
    ClipSessionSettings st;
    st.files_enabled = true;
    auto w = ClipboardWindow::start(x_->display(), build_clipboard_state(st, new_owner_token()),
                                    nullptr, root_);
    ASSERT_TRUE(w.has_value()) << w.error();
    win_ = std::move(*w);
  }
  void TearDown() override {
    win_.reset();
    source_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The peer copies the folder `src` (or says it has `group`): text and files.
  void offer_files(std::uint32_t tid = 101, std::optional<VfileGroup> group = {}) {
    source_ = std::make_shared<test::FolderSource>(dir_ / "src", tid);
    if (group) source_->replace_group(std::move(*group));
    win_->set_file_source(source_);
    proto::ClipboardFormatList l;
    l.transaction_id = tid;
    l.entries.push_back({static_cast<std::int32_t>(kind::kText), {}, 10, false});
    l.entries.push_back({static_cast<std::int32_t>(kind::kFiles), {}, 1000, false});
    win_->submit_inbound(in::PeerOffer{l});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto r = win_->outbound().recv(deadline);
      ASSERT_TRUE(static_cast<bool>(r)) << "the offer was never announced";
      if (auto* n = std::get_if<out::ClipboardNotice>(&*r);
          n && n->kind == out::ClipboardNotice::Kind::Announced) {
        EXPECT_EQ(n->tid, tid);
        return;
      }
    }
  }

  // `program -o -selection clipboard -t target`: its output, or none when it failed.
  std::optional<Bytes> paste(std::string_view target, const std::string& program = "xclip") {
    const auto out = dir_ / "out";
    const std::string cmd = "'" + program + "' -o -selection clipboard -t '" + std::string(target) +
                            "' > '" + out.string() + "'";
    ChildProcess::Options o;
    o.env = {"DISPLAY=" + x_->display()};
    auto c = ChildProcess::spawn({"sh", "-c", cmd}, o);
    EXPECT_TRUE(c.has_value());
    if (!c) return std::nullopt;
    const auto rc = c->wait(240000ms);
    if (rc != 0) return std::nullopt;
    return vfile_test_bytes(out);
  }

  std::vector<fs::path> paste_folders() {
    std::vector<fs::path> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) {
      if (e.is_directory()) v.push_back(e.path());
    }
    return v;
  }

  std::optional<zv::testing::Xvfb> x_;
  fs::path dir_, root_;
  std::unique_ptr<ClipboardWindow> win_;
  std::shared_ptr<test::FolderSource> source_;
};

TEST_F(VfileX11, ATreeIsWrittenOnlyWhenAProgramPastesIt) {
  const fs::path src = dir_ / "src";
  fs::create_directories(src / "docs" / "deep" / "deeper");
  fs::create_directories(src / "empty folder");
  write_pattern(src / "big.bin", 200ull << 20, 3);
  write_pattern(src / "docs" / "report.txt", 12345, 5);
  write_pattern(src / "docs" / "deep" / "deeper" /
                    "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xE2\x84\x96"
                    "1.txt",
                70000, 7);
  write_pattern(src / "docs" / "empty.txt", 0, 0);
  // Left by a crash of an earlier run (its owner, beyond the largest process id, is gone):
  // removed at start-up.
  fs::create_directories(root_ / "5-1" / "old");
  std::ofstream(paste_owner_marker(root_ / "5-1")) << "4194304 1\n";
  start_window();
  EXPECT_TRUE(paste_folders().empty());
  offer_files();
  EXPECT_EQ(source_->requests(), 0) << "nothing fetched before a paste";

  // The clipboard monitor (a copy of xclip under its name) gets neither URIs nor descriptor.
  const fs::path monitor = dir_ / "crossdeviceservice.exe";
  fs::copy_file("/usr/bin/xclip", monitor);
  fs::permissions(monitor, fs::perms::owner_all);
  const auto refused = paste("text/uri-list", monitor.string());
  EXPECT_TRUE(!refused || refused->empty());
  const auto refused_d = paste("FileGroupDescriptorW", monitor.string());
  EXPECT_TRUE(!refused_d || refused_d->empty());
  EXPECT_EQ(source_->requests(), 0);
  EXPECT_TRUE(paste_folders().empty());

  const auto desc = paste("FileGroupDescriptorW");
  ASSERT_TRUE(desc.has_value());
  EXPECT_EQ(descriptor_count(*desc), source_->group().size());
  EXPECT_EQ(source_->requests(), 0) << "the descriptor fetches no bytes";

  const auto uris = paste("text/uri-list");
  ASSERT_TRUE(uris.has_value());
  auto paths = parse_uri_list(*uris);
  ASSERT_TRUE(paths.has_value());
  ASSERT_EQ(paths->size(), 3u) << std::string(uris->begin(), uris->end());
  const auto folders = paste_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename().string().rfind("101-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& p : *paths) EXPECT_EQ(fs::path(p).parent_path(), folders[0]);
  // Every entry as the source, byte for byte.
  for (const auto& e : source_->group()) {
    const fs::path pasted = folders[0] / e.path;
    if (e.directory) {
      EXPECT_TRUE(fs::is_directory(pasted)) << e.path;
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(pasted)) << e.path;
    EXPECT_EQ(fs::file_size(pasted), e.size) << e.path;
    EXPECT_EQ(b3sum_hex(pasted), b3sum_hex(src / e.path)) << e.path;
  }
  EXPECT_LE(source_->max_ahead(), kVfileResumeThreshold);
  const int requests = source_->requests();

  // The same paste asked again, as GNOME's form: the finished folder is reused.
  const auto gnome = paste("x-special/gnome-copied-files");
  ASSERT_TRUE(gnome.has_value());
  const std::string g(gnome->begin(), gnome->end());
  EXPECT_EQ(g.rfind("copy\nfile://", 0), 0u) << g;
  EXPECT_EQ(source_->requests(), requests);
  EXPECT_EQ(paste_folders().size(), 1u);

  // The session ends: the folder goes.
  win_.reset();
  EXPECT_TRUE(paste_folders().empty());
}

TEST_F(VfileX11, ACancelledPasteLeavesNoFolderAndNamesStayInside) {
  const fs::path src = dir_ / "src";
  write_pattern(src / "big.bin", 10 << 20, 1);
  write_pattern(src / "CON", 10, 2);
  write_pattern(src / "A.txt", 20, 3);
  write_pattern(src / "a.txt", 30, 4);
  start_window();
  // A canary beside the paste folders.
  write_pattern(root_ / "x", 5, 9);
  const auto canary = b3sum_hex(root_ / "x");
  offer_files();
  source_->cancel_after = 3 << 20;
  const auto cancelled = paste("text/uri-list");
  EXPECT_FALSE(cancelled.has_value())
      << "the transfer was cancelled: " << std::string(cancelled->begin(), cancelled->end());
  EXPECT_TRUE(paste_folders().empty());

  // A new offer whose names try to leave the paste folder.
  offer_files(102, VfileGroup{{"../x", 5, 0, 0, false},
                              {"/abs", 5, 0, 0, false},
                              {"a/../../b", 5, 0, 0, false},
                              {"C:x", 5, 0, 0, false},
                              {"CON", 10, 0, 0, false},
                              {"A.txt", 20, 0, 0, false},
                              {"a.txt", 30, 0, 0, false}});
  const auto uris = paste("text/uri-list");
  ASSERT_TRUE(uris.has_value());
  auto paths = parse_uri_list(*uris);
  ASSERT_TRUE(paths.has_value());
  std::vector<std::string> names;
  for (const auto& p : *paths) names.push_back(fs::path(p).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "CON_", "a (2).txt"}));
  EXPECT_EQ(b3sum_hex(fs::path((*paths)[2])), b3sum_hex(src / "a.txt"));
  EXPECT_EQ(b3sum_hex(root_ / "x"), canary);
  EXPECT_FALSE(fs::exists(root_ / "b"));
  EXPECT_FALSE(fs::exists("/abs"));

  // A newer files offer: the older folder goes, its paste having ended.
  const fs::path older = fs::path((*paths)[0]).parent_path();
  offer_files(103);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(older) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(older));
  win_.reset();
  EXPECT_TRUE(paste_folders().empty());
  EXPECT_TRUE(fs::exists(root_ / "x"));
}

}  // namespace
}  // namespace zv::clipboard
