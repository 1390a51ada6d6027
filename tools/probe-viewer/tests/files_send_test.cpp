// Receive jobs over real QUIC on loopback: the in-process accept loop receives into a
// temporary folder what probe viewers, run as child processes, send with --send; a viewer
// killed with SIGKILL mid-transfer is resumed by the next one with the same key and resume key.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "host_loop.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"
#include "zv/transport/quic.hpp"

namespace zv::probe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace svc = host::service;

constexpr const char* kFilesPin = "482913";
constexpr const char* kResumeKey = "00112233445566778899aabbccddeeff";

std::string send_filler(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Every file and folder below `root` (".zvpart" left out) with its content; folders as "/".
std::map<std::string, std::string> tree_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".zvpart") {
      it.disable_recursion_pending();
      continue;
    }
    const auto rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "/" : zv::testing::read_file(it->path());
  }
  return out;
}

class FilesOverQuic : public testing::HostLoopTest {
 protected:
  zv::testing::TempDir dir;
  fs::path src() const { return dir / "src"; }
  fs::path root() const { return dir / "recv" / "Corvane"; }
  fs::path key() const { return dir / "viewer.key"; }
  std::string listen;

  void SetUp() override {
    fs::create_directories(src() / "Отчёт" / "вложенная" / "глубже");
    fs::create_directories(src() / "Отчёт" / "пустая");
    zv::testing::write_file(src() / "Отчёт" / "пустой.txt", "");
    zv::testing::write_file(src() / "Отчёт" / "данные.bin", send_filler(5 << 20, 1));
    zv::testing::write_file(src() / "Отчёт" / "вложенная" / "b.bin", send_filler(3 << 20, 2));
    zv::testing::write_file(src() / "Отчёт" / "вложенная" / "глубже" / "c.txt", "короткий");
    fs::create_directories(root().parent_path());  // the account's Downloads folder
    auto account = std::make_shared<zv::files::UserFileContext>();
    account->kind = zv::files::UserFileContext::Kind::OwnAccount;
    account->root_override = root();
    svc::AcceptLoopInputs in;
    in.receive_account = account;
    start_loop(std::move(in), kFilesPin);
    listen = transport::quic::address_text(host);
  }

  zv::testing::ProbeChild viewer(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--connect", listen,         "--fingerprint", fingerprint,
                                     "--key",     key().string(), "--no-audio"};
    args.insert(args.end(), extra.begin(), extra.end());
    return zv::testing::ProbeChild(ZV_PROBE_VIEWER_BIN, std::move(args),
                                   {std::string("ZV_CLIENT_PIN=") + kFilesPin});
  }

  static std::string story(const zv::testing::ProbeRun& run) {
    std::string s;
    for (const auto& l : run.lines) s += l + "\n";
    return s;
  }
  static std::optional<std::string> line_with(const zv::testing::ProbeRun& run,
                                              std::string_view text) {
    for (const auto& l : run.lines)
      if (l.find(text) != std::string::npos) return l;
    return std::nullopt;
  }
  static std::uint64_t field(const std::string& line, const std::string& name) {
    std::smatch m;
    const std::regex re("(^| )" + name + "=([0-9]+)");
    return std::regex_search(line, m, re) ? std::stoull(m[2]) : 0;
  }
  void expect_received() {
    auto sent = tree_below(src());
    auto got = tree_below(root());
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(!fs::exists(root() / ".zvpart") || fs::is_empty(root() / ".zvpart"))
        << "the part folder is gone";
  }
};

TEST_F(FilesOverQuic, AFolderTreeArrivesAndIsVerified) {
  auto v = viewer({"--send", (src() / "Отчёт").string(), "--block-size", "1048576"});
  const auto run = v.finish(60s);
  EXPECT_EQ(run.exit, 0) << story(run) << log.dump();
  EXPECT_TRUE(line_with(run, "файлы: принят job=1 resume_offset=0")) << story(run);
  EXPECT_TRUE(line_with(run, "файлы: подтверждено")) << story(run);
  EXPECT_TRUE(line_with(run, "файлы: готово job=1 ok=1 code=0x0000")) << story(run);
  expect_received();
}

// The stream is paced to last over a second, so that the host has acknowledged blocks before
// the reset: the viewer's next stream waits for the acknowledgement that follows the reset (the
// host lets the lost stream go first; a second stream while the first is attached ends the
// job with 0x010A).
TEST_F(FilesOverQuic, AStreamResetMidwayIsResumedFromTheAcknowledgedBlock) {
  auto v = viewer({"--send", (src() / "Отчёт").string(), "--block-size", "65536",
                   "--drop-stream-after", "2000000", "--send-kbps", "8000"});
  const auto run = v.finish(60s);
  EXPECT_EQ(run.exit, 0) << story(run) << log.dump();
  EXPECT_TRUE(line_with(run, "файлы: стрим сброшен")) << story(run);
  EXPECT_TRUE(line_with(run, "файлы: готово job=1 ok=1")) << story(run);
  expect_received();
}

TEST_F(FilesOverQuic, AViewerKilledMidwayResumesWithItsKeyAndResumeKey) {
  std::uint64_t acked_block = 0;
  {
    auto v = viewer({"--send", (src() / "Отчёт").string(), "--block-size", "65536", "--resume-key",
                     kResumeKey, "--send-kbps", "16000"});
    ASSERT_TRUE(v.wait_for_line("файлы: подтверждено", 30s)) << story(v.finish(1s)) << log.dump();
    ::kill(v.pid(), SIGKILL);
    const auto run = v.finish(10s);
    for (const auto& l : run.lines)
      if (l.starts_with("файлы: подтверждено")) acked_block = field(l, "block");
    ASSERT_GT(acked_block, 0u) << story(run);
  }
  // Nothing unfinished carries its final name.
  for (const auto& [rel, content] : tree_below(root())) {
    if (content == "/") continue;
    EXPECT_EQ(content, zv::testing::read_file(src() / rel)) << rel;
  }
  auto v = viewer(
      {"--send", (src() / "Отчёт").string(), "--block-size", "65536", "--resume-key", kResumeKey});
  const auto run = v.finish(90s);
  EXPECT_EQ(run.exit, 0) << story(run) << log.dump();
  const auto accepted = line_with(run, "файлы: принят job=1");
  ASSERT_TRUE(accepted) << story(run);
  EXPECT_GE(field(*accepted, "resume_offset"), acked_block * 65536) << *accepted;
  EXPECT_TRUE(line_with(run, "файлы: готово job=1 ok=1")) << story(run) << log.dump();
  expect_received();
}

TEST_F(FilesOverQuic, HandWrittenHostileNamesStayInsideTheFolder) {
  const fs::path manifest = dir / "hostile.txt";
  zv::testing::write_file(manifest, "F 10 ../x\n");
  auto v = viewer({"--send-manifest", manifest.string()});
  const auto run = v.finish(60s);
  EXPECT_TRUE(line_with(run, "файлы: готово job=1 ok=0 code=0x0106")) << story(run);
  EXPECT_FALSE(fs::exists(dir / "recv" / "x"));
}

// The host of the crash test as a child process: this test program again, running only the
// test below with the receiver folder in ZV_TEST_FILES_HOST_ROOT. It serves the accept loop
// (the same host key every time) until it is killed.
constexpr const char* kHostChildRoot = "ZV_TEST_FILES_HOST_ROOT";
class FilesHostChild : public testing::HostLoopTest {};
TEST_F(FilesHostChild, ServesUntilKilled) {
  const char* root = std::getenv(kHostChildRoot);
  if (!root) GTEST_SKIP() << "only as the host child of the crash test";
  auto account = std::make_shared<zv::files::UserFileContext>();
  account->kind = zv::files::UserFileContext::Kind::OwnAccount;
  account->root_override = fs::path(root);
  svc::AcceptLoopInputs in;
  in.receive_account = account;
  start_loop(std::move(in), kFilesPin);
  std::printf("host-child: listen=%s fingerprint=%s\n", transport::quic::address_text(host).c_str(),
              fingerprint.c_str());
  std::fflush(stdout);
  done.wait();
}

struct HostChildProcess {
  zv::testing::ChildProcess child;
  std::string listen, fingerprint;
  std::string lines;

  bool start(const fs::path& root) {
    zv::testing::ChildProcess::Options opt;
    opt.pipes = true;
    opt.quiet = true;
    opt.env = {std::string(kHostChildRoot) + "=" + root.string()};
    auto c = zv::testing::ChildProcess::spawn(
        {"/proc/self/exe", "--gtest_filter=FilesHostChild.ServesUntilKilled"}, opt);
    if (!c) return false;
    child = std::move(*c);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto l = child.read_line(200ms);
      if (!l) {
        if (child.wait(0ms)) return false;
        continue;
      }
      lines += *l + "\n";
      std::smatch m;
      static const std::regex re("host-child: listen=([^ ]+) fingerprint=([^ ]+)");
      if (std::regex_search(*l, m, re)) {
        listen = m[1];
        fingerprint = m[2];
        return true;
      }
    }
    return false;
  }
};

// The host is killed with SIGKILL after the viewer's first acknowledgement and started again
// on the same receiver folder: the viewer, again with its key and resume key, is accepted at
// least at the acknowledged point and the job completes. Right after the kill no unfinished
// file has its final name.
TEST_F(FilesOverQuic, AHostKilledMidwayResumesAfterItsRestart) {
  HostChildProcess first;
  ASSERT_TRUE(first.start(root())) << first.lines;
  const auto viewer_of = [&](const HostChildProcess& h, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--connect",    h.listen, "--fingerprint",
                                     h.fingerprint,  "--key",  key().string(),
                                     "--no-audio",   "--send", (src() / "Отчёт").string(),
                                     "--block-size", "65536",  "--resume-key",
                                     kResumeKey};
    args.insert(args.end(), extra.begin(), extra.end());
    return zv::testing::ProbeChild(ZV_PROBE_VIEWER_BIN, std::move(args),
                                   {std::string("ZV_CLIENT_PIN=") + kFilesPin});
  };
  std::uint64_t acked_block = 0;
  {
    auto v = viewer_of(first, {"--send-kbps", "16000"});
    ASSERT_TRUE(v.wait_for_line("файлы: подтверждено", 30s)) << story(v.finish(1s));
    first.child.stop(SIGKILL);
    // The viewer would wait for its connection's idle time-out; it goes too.
    const auto run = v.finish(2s);
    for (const auto& l : run.lines)
      if (l.starts_with("файлы: подтверждено")) acked_block = field(l, "block");
    ASSERT_GT(acked_block, 0u) << story(run);
  }
  for (const auto& [rel, content] : tree_below(root())) {
    if (content == "/") continue;
    EXPECT_EQ(content, zv::testing::read_file(src() / rel)) << rel;
  }
  HostChildProcess second;
  ASSERT_TRUE(second.start(root())) << second.lines;
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  auto v = viewer_of(second, {});
  const auto run = v.finish(90s);
  EXPECT_EQ(run.exit, 0) << story(run);
  const auto accepted = line_with(run, "файлы: принят job=1");
  ASSERT_TRUE(accepted) << story(run);
  EXPECT_GE(field(*accepted, "resume_offset"), acked_block * 65536) << *accepted;
  EXPECT_TRUE(line_with(run, "файлы: готово job=1 ok=1")) << story(run);
  second.child.stop(SIGKILL);
  expect_received();
}

}  // namespace
}  // namespace zv::probe
