// The clipboard end to end: zv-host on an Xvfb desktop with the clipboard both ways, the probe
// viewer as the other side, and xclip as the X program that copies and pastes; b3sum checks
// the bytes that crossed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e_rig.hpp"

namespace zv::e2e {
namespace {

// Runs `command` with the desktop's DISPLAY in a shell; its standard output, when it ended
// with status 0 in time.
std::optional<std::string> shell(const std::string& display, const std::string& command,
                                 const std::filesystem::path& out) {
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + display};
  auto c =
      zv::testing::ChildProcess::spawn({"sh", "-c", command + " > '" + out.string() + "'"}, opt);
  if (!c) return std::nullopt;
  const auto status = c->wait(10s);
  if (status != std::optional<int>(0)) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What `xclip -o` gives for `target`, asked until it equals `want` or 20 s have passed.
std::string paste_until(const std::string& display, const std::string& target,
                        const std::string& want, const std::filesystem::path& scratch) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    last = shell(display, "xclip -o -selection clipboard -t " + target, scratch).value_or("");
    if (last == want) break;
  }
  return last;
}

std::string b3sum(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  auto out = shell(":0", "b3sum --no-names '" + file.string() + "'", scratch).value_or("");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// `text` copied on the host's desktop by `xclip -i`, from the file `dir`/`name`.
bool host_copies(const std::string& display, const std::filesystem::path& dir,
                 const std::string& name, const std::string& text) {
  write_file(dir / name, text);
  return shell(display,
               "xclip -i -selection clipboard -t UTF8_STRING '" + (dir / name).string() + "'",
               dir / "o")
      .has_value();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An "HTML Format" block around `fragment`, as a viewer's clipboard holds HTML.
std::string html_format(const std::string& fragment) {
  const std::string pre = "<html><body>\r\n<!--StartFragment-->";
  const std::string post = "<!--EndFragment-->\r\n</body></html>";
  const auto header = [](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu"
                  "\r\nEndFragment:%010zu\r\n",
                  a, b, c, d);
    return std::string(buf);
  };
  const std::size_t n = header(0, 0, 0, 0).size();
  const std::size_t sf = n + pre.size(), ef = sf + fragment.size();
  return header(n, ef + post.size(), sf, ef) + pre + fragment + post;
}

TEST(E2eClipboard, TheViewersTextIsPastedByAnXProgram) {
  ZV_REQUIRE_VIEWER();
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  // The second transaction has 0 in its low 16 bits: its stream travels without a tag.
  for (const std::string tid : {"1", "65536"}) {
    SCOPED_TRACE("first tid " + tid);
    Host host(desk.display(), kE2ePin, {"ZV_CLIPBOARD_DIRECTION=both"});
    ASSERT_TRUE(host.start()) << host.child.output();
    const auto html = host.dir.path() / "copy.html";
    write_file(html, html_format("<b>жирный " + tid + "</b>"));
    zv::testing::ProbeChild viewer(
        kE2eViewer,
        host.viewer_args({"--seconds", "10", "--no-audio", "--clip-first-tid", tid, "--clip-text",
                          "привет " + tid, "--clip-data", "html", html.string()}),
        {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
    ASSERT_TRUE(viewer.wait_for_line("буфер: предложено", 20s));
    // Nothing is fetched from the viewer before a program pastes.
    EXPECT_FALSE(viewer.wait_for_line("буфер: отдано", 1500ms));
    EXPECT_EQ(paste_until(desk.display(), "UTF8_STRING", "привет " + tid, host.dir.path() / "out"),
              "привет " + tid);
    // The program gets the HTML document with its fragment, without the header.
    const auto pasted = paste_until(desk.display(), "text/html",
                                    "<html><body>\r\n<!--StartFragment--><b>жирный " + tid +
                                        "</b><!--EndFragment-->\r\n</body></html>",
                                    host.dir.path() / "out");
    EXPECT_NE(pasted.find("<!--StartFragment--><b>жирный " + tid + "</b><!--EndFragment-->"),
              std::string::npos)
        << pasted;
    const auto run = viewer.finish(30s);
    EXPECT_TRUE(printed(run, "буфер: отдано tid=" + tid + " format=text"))
        << story(run, host.child);
    EXPECT_TRUE(printed(run, "буфер: отдано tid=" + tid + " format=html"))
        << story(run, host.child);
  }
}

TEST(E2eClipboard, HostCopiesReachTheViewerByteForByte) {
  ZV_REQUIRE_VIEWER();
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display(), kE2ePin, {"ZV_CLIPBOARD_DIRECTION=both"});
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::TempDir got;
  const auto dir = host.dir.path();
  // A small PNG (the host reads local formats up to 1 MiB) and a text.
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 300000; ++i) png.push_back(static_cast<char>((i * 7919) & 0xFF));
  write_file(dir / "copy.png", png);
  write_file(dir / "copy.txt", "с хоста на клиент");
  write_file(dir / "copy.html", "<p>абзац <i>курсив</i></p>");
  zv::testing::ProbeChild viewer(
      kE2eViewer, host.viewer_args({"--seconds", "15", "--no-audio", "--clip-get", got.path()}),
      {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
  ASSERT_TRUE(viewer.wait_for_line("сессия: активна", 20s));
  struct Case {
    std::string command, file, kind;
  } cases[] = {
      {"xclip -i -selection clipboard -t UTF8_STRING", "copy.txt", "text"},
      {"xclip -i -selection clipboard -t image/png", "copy.png", "png"},
      {"xclip -i -selection clipboard -t text/html", "copy.html", "html"},
  };
  // Each copy is a new transaction of the host, numbered from 1.
  int tid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(shell(desk.display(), c.command + " '" + (dir / c.file).string() + "'", dir / "o"));
    ++tid;
    ASSERT_TRUE(viewer.wait_for_line(
        "буфер: данные tid=" + std::to_string(tid) + " format=" + c.kind, 20s));
  }
  const auto run = viewer.finish(30s);
  for (const auto& c : cases) {
    if (c.kind == "html") continue;  // checked below: it travels with its header
    const auto sum = b3sum(dir / c.file, dir / "sum");
    ASSERT_EQ(sum.size(), 64u);
    bool seen = false;
    for (const auto& l : run.lines)
      seen = seen || (l.find("format=" + c.kind) != std::string::npos &&
                      l.find("blake3=" + sum) != std::string::npos);
    EXPECT_TRUE(seen) << c.kind << "\n" << story(run, host.child);
  }
  // HTML reaches the viewer as an "HTML Format" block whose fragment is the copied document.
  std::string html;
  for (const auto& e : std::filesystem::directory_iterator(got.path()))
    if (e.path().extension() == ".html") html = read_file(e.path());
  EXPECT_NE(html.find("StartFragment:"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>абзац <i>курсив</i></p>"), std::string::npos) << html;
}

TEST(E2eClipboard, AViewerOfferAgainstTheDirectionClosesTheSession) {
  ZV_REQUIRE_VIEWER();
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display(), kE2ePin, {"ZV_CLIPBOARD_DIRECTION=to_client"});
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild viewer(
      kE2eViewer, host.viewer_args({"--seconds", "8", "--no-audio", "--clip-text", "x"}),
      {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
  const auto run = viewer.finish(30s);
  EXPECT_TRUE(printed(run, "закрыто: code=22 ")) << story(run, host.child);
  EXPECT_TRUE(printed(run, "ClipboardFormatList против направления: eff=to_client"))
      << story(run, host.child);
}

TEST(E2eClipboard, ClipboardSyncOffStopsBothDirections) {
  ZV_REQUIRE_VIEWER();
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display(), kE2ePin, {"ZV_CLIPBOARD_DIRECTION=both"});
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::TempDir got;
  zv::testing::ProbeChild viewer(
      kE2eViewer,
      host.viewer_args({"--seconds", "12", "--no-audio", "--clip-sync-off", "--clip-text",
                        "на паузе", "--clip-get", got.path()}),
      {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
  ASSERT_TRUE(viewer.wait_for_line("буфер: предложено", 20s));
  ASSERT_TRUE(host.child.read_output_holding(10s, "«Буфер» переключён клиентом"))
      << host.child.output();
  // The viewer's offer is not put on the host's clipboard...
  const auto dir = host.dir.path();
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(shell(desk.display(), "xclip -o -selection clipboard -t UTF8_STRING", dir / "o"),
              std::optional<std::string>("на паузе"));
  // ...and a copy on the host is not offered to the viewer.
  ASSERT_TRUE(host_copies(desk.display(), dir, "copy.txt", "с хоста"));
  const auto run = viewer.finish(30s);
  EXPECT_FALSE(printed(run, "буфер: предложение tid=")) << story(run, host.child);
  EXPECT_FALSE(printed(run, "буфер: отдано")) << story(run, host.child);
}

TEST(E2eClipboard, ALockedDesktopKeepsTheClipboardShutBothWays) {
  ZV_REQUIRE_VIEWER();
  if (std::system("command -v xset > /dev/null") != 0) GTEST_SKIP() << "xset missing";
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  Host host(desk.display(), kE2ePin, {"ZV_CLIPBOARD_DIRECTION=both"});
  ASSERT_TRUE(host.start()) << host.child.output();
  const auto dir = host.dir.path();
  // The screen saver covers the desktop, as a locker shows itself.
  ASSERT_TRUE(shell(desk.display(), "xset s activate", dir / "o"));
  zv::testing::TempDir got;
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 host.viewer_args({"--seconds", "14", "--no-audio", "--clip-text",
                                                   "за замком", "--clip-get", got.path()}),
                                 {"ZV_CLIENT_PIN=" + std::string(kE2ePin)});
  ASSERT_TRUE(viewer.wait_for_line("буфер: предложено", 20s));
  ASSERT_TRUE(host.child.read_output_holding(10s, "secure_desktop")) << host.child.output();
  EXPECT_NE(shell(desk.display(), "xclip -o -selection clipboard -t UTF8_STRING", dir / "o"),
            std::optional<std::string>("за замком"));
  ASSERT_TRUE(host_copies(desk.display(), dir, "copy.txt", "с хоста"));
  EXPECT_FALSE(viewer.wait_for_line("буфер: предложение tid=", 1500ms));
  // Shown again: the next copy is offered.
  ASSERT_TRUE(shell(desk.display(), "xset s reset", dir / "o"));
  ASSERT_TRUE(host_copies(desk.display(), dir, "copy2.txt", "снова видно"));
  EXPECT_TRUE(viewer.wait_for_line("буфер: предложение tid=", 10s));
  const auto run = viewer.finish(30s);
  EXPECT_FALSE(printed(run, "буфер: отдано")) << story(run, host.child);
}

}  // namespace
}  // namespace zv::e2e
