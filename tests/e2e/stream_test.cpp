// The first stream end to end: zv-host serving an Xvfb desktop as a child process, the probe
// viewer connecting to it as another; the picture that arrives against the screen, input
// coming back to the desktop, the host's refusals as the viewer sees them, receive-side loss,
// and a shaped link between two network namespaces.
//
// Every figure is a ratio of frames or a generous bound: these tests run on a loaded 2-core
// machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_rig.hpp"
#include "e2e_viewer.hpp"
#include "zv/testing/host_child.hpp"
#include "zv/testing/picture_check.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/x_pattern.hpp"
#include "zv/testing/xkeys.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::e2e::Desktop;
using zv::e2e::frame_share;
using zv::e2e::Host;
using zv::e2e::printed;
using zv::e2e::story;
using zv::testing::ProbeExit;

// ---------------------------------------------------------------------------------------------
// Refusals: the Parts' close codes and reasons reach the viewer.

TEST(E2eClose, RefusedViewersLearnTheCodeAndReason) {
  ZV_REQUIRE_VIEWER();
  Desktop desk;
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  ASSERT_EQ(desk.start(320, 240, {"--scene", "clock"}), "");
  struct Case {
    const char* name;
    std::string host_pin;
    std::string viewer_pin;
    ProbeExit exit;
    std::string code, reason;
  };
  const Case cases[] = {
      {"wrong PIN", kE2ePin, "000000", ProbeExit::PinRefused, "32", "неверный PIN"},
      {"no PIN on the host", "", kE2ePin, ProbeExit::NoPin, "37", "На хосте не задан PIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(desk.display(), c.host_pin);
    ASSERT_TRUE(host.start()) << host.child.output();
    zv::testing::ProbeChild viewer(kE2eViewer, host.viewer_args({"--seconds", "5"}),
                                   {"ZV_CLIENT_PIN=" + c.viewer_pin});
    const auto run = viewer.finish(40s);
    EXPECT_EQ(run.exit, static_cast<int>(c.exit)) << story(run, host.child);
    EXPECT_TRUE(printed(run, "закрыто: code=" + c.code + " reason=\"" + c.reason + "\" by=host"))
        << story(run, host.child);
    EXPECT_EQ(run.figure("код_закрытия"), std::stod(c.code)) << story(run, host.child);
    EXPECT_EQ(run.figure("декодировано"), 0) << story(run, host.child);
  }
}

TEST(E2eClose, ASecondViewerIsBusyWhileASessionIsActive) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "typing", "--fps", std::to_string(kE2eFps)}), "");
  Host host(desk.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild first(kE2eViewer, host.viewer_args({"--seconds", "8"}),
                                {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  ASSERT_TRUE(first.wait_for_line("сессия: активна", 30s)) << host.child.output();
  zv::testing::ProbeChild second(kE2eViewer, host.viewer_args({"--seconds", "3"}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto refused = second.finish(40s);
  EXPECT_EQ(refused.exit, static_cast<int>(ProbeExit::Busy)) << story(refused, host.child);
  EXPECT_TRUE(printed(refused, "закрыто: code=0 reason=\"busy\" by=host"))
      << story(refused, host.child);
  // The session that ran is not disturbed.
  const auto kept = first.finish(40s);
  EXPECT_EQ(kept.exit, static_cast<int>(ProbeExit::Ok)) << story(kept, host.child);
  EXPECT_GT(kept.figure("декодировано"), 0) << story(kept, host.child);
}

// ---------------------------------------------------------------------------------------------
// The stream.

// A still, known picture (the ticker in its corner keeps frames coming): over 5 s nearly every
// frame sent is decoded, and the last decoded frame matches the screen.
TEST(E2eStream, TheScreenArrivesAndNearlyEveryFrameIsDecoded) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  constexpr std::uint32_t w = 640, h = 480;
  zv::testing::TempDir out;
  const fs::path dump = out.path() / "screen.ppm", y4m = out.path() / "stream.y4m";
  Desktop desk;
  ASSERT_EQ(
      desk.start(w, h,
                 {"--scene", "picture", "--fps", std::to_string(kE2eFps), "--dump", dump.string()}),
      "");
  Host host(desk.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild viewer(kE2eViewer,
                                 host.viewer_args({"--seconds", "5", "--y4m", y4m.string()}),
                                 {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << story(run, host.child);
  const auto share = frame_share(run);
  // At least a second's worth of frames came, even on a slow machine.
  EXPECT_GE(share.decoded, kE2eFps) << story(run, host.child);
  EXPECT_GE(share.ratio(), 0.95) << story(run, host.child);
  // The host told the viewer its platform: X11, with capture and input at hand.
  EXPECT_NE(run.output().find("платформа: platform=3 capture="), std::string::npos)
      << story(run, host.child);
  EXPECT_NE(run.output().find(" screen=3 input=3 "), std::string::npos) << story(run, host.child);
  // The session's end records in the host's log.
  EXPECT_TRUE(host.child.read_output_holding(30s, "итог сведения цепочки меток"))
      << story(run, host.child);
  EXPECT_TRUE(host.child.holds("приём датаграмм: итог сессии (transport_recv_dropped_total)"))
      << story(run, host.child);

  const auto screen = zv::testing::read_ppm(dump);
  ASSERT_TRUE(screen);
  const auto last = zv::testing::read_y4m_last(y4m);
  ASSERT_TRUE(last) << "no whole frame in " << y4m << "\n" << story(run, host.child);
  ASSERT_EQ(last->frame.width, w);
  ASSERT_EQ(last->frame.height, h);
  // The ticker changes in every frame; leave it out with a margin of one macroblock.
  const std::uint32_t t = zv::testing::kTickerSize + 16;
  const auto q =
      zv::testing::psnr(zv::testing::i420_from_rgb(*screen), last->frame, {w - t, h - t, t, t});
  EXPECT_GE(q.all, 38.0) << "PSNR Y " << q.y << " U " << q.u << " V " << q.v << " dB";
}

// The viewer's script moves the pointer and types; the X server sees both.
TEST(E2eInput, PointerAndTypedTextReachTheDesktop) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  Desktop desk;
  ASSERT_EQ(desk.start(640, 480, {"--scene", "clock", "--region", "200x60+400+400"}), "");
  zv::testing::XKeys keys(desk.display());
  ASSERT_TRUE(keys.ready());
  zv::testing::XPaint paint(desk.display());
  ASSERT_TRUE(paint.ready());
  Host host(desk.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild viewer(
      kE2eViewer, host.viewer_args({"--seconds", "4", "--script", "move 123 234; type \"abc\""}),
      {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << story(run, host.child);
  EXPECT_EQ(paint.command("pointer"), "ok 123 234") << story(run, host.child);
  for (const char* key : {"press 61 a", "press 62 b", "press 63 c"})
    EXPECT_TRUE(keys.expect(key, 10s)) << key << "\n" << keys.seen() << story(run, host.child);
}

// ---------------------------------------------------------------------------------------------
// The diagnostic bulk test.

// The index of the first host line from `from` on that holds every one of `texts`; none when
// no line does.
std::optional<std::size_t> host_line(const zv::testing::HostChild& host,
                                     std::initializer_list<std::string_view> texts,
                                     std::size_t from = 0) {
  const auto& lines = host.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (auto t : texts) all = all && lines[i].find(t) != std::string::npos;
    if (all) return i;
  }
  return std::nullopt;
}

double field_of(const std::string& line, const std::string& name) {
  const std::regex re("(^| )" + name + "=\"?([-0-9.]+)");
  std::smatch m;
  return std::regex_search(line, m, re) ? std::stod(m[2]) : -1;
}

// A bulk test of 3 s after 1 s: the phases, the stream's opening and closing, the bulk records
// of the pacing thread and the input verdicts come in their order, the viewer receives the
// filler of 9/0xFFFF beside the video, and the input it sends is counted by the input windows
// (the script types as soon as the first frame is in, often before the input task's next tick).
TEST(E2eBulk, TheBulkPhaseSendsFillerBesideTheVideoAndIsJudged) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  Desktop desk;
  ASSERT_EQ(desk.start(320, 240, {"--scene", "typing", "--fps", std::to_string(kE2eFps)}), "");
  Host host(desk.display(), kE2ePin, {"ZV_DIAG_BULK_START_AFTER_S=1", "ZV_DIAG_BULK_DURATION_S=3"});
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild viewer(
      kE2eViewer, host.viewer_args({"--seconds", "7", "--script", "move 10 10; type \"abc\""}),
      {std::string("ZV_CLIENT_PIN=") + kE2ePin});
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << story(run, host.child);
  host.child.stop(SIGINT, 20s);
  const auto& h = host.child;

  const auto to_bulk = host_line(h, {"bulk: фаза base → bulk", "elapsed_s=1"});
  ASSERT_TRUE(to_bulk) << story(run, h);
  const auto opened = host_line(h, {"bulk: стрим 9/0xFFFF открыт, P7 через pacer"}, *to_bulk);
  ASSERT_TRUE(opened) << story(run, h);
  const auto bulk_window = host_line(h, {"bulk: окно 2 с", "phase=\"bulk\""}, *opened);
  ASSERT_TRUE(bulk_window) << story(run, h);
  EXPECT_GT(field_of(h.lines()[*bulk_window], "p7_bytes"), 0) << h.lines()[*bulk_window];
  EXPECT_TRUE(host_line(h, {"поток пейсинга: окно 2 с", "phase=\"bulk\""})) << story(run, h);
  const auto to_after = host_line(h, {"bulk: фаза bulk → after", "elapsed_s=4"}, *bulk_window);
  ASSERT_TRUE(to_after) << story(run, h);
  const auto stopped = host_line(
      h, {"bulk: остановлен, стрим 9/0xFFFF закрывается (finish)", "reason=\"время\""}, *to_after);
  ASSERT_TRUE(stopped) << story(run, h);
  ASSERT_TRUE(host_line(h, {"bulk: итог отправлено=", "остановлен=время"}, *stopped))
      << story(run, h);

  // The verdict when the phase left base, and once more at the session's end.
  const auto first_verdict = host_line(h, {"A10:", "verdict="}, *to_bulk);
  ASSERT_TRUE(first_verdict) << story(run, h);
  const auto summary = host_line(h, {"ввод: итог сессии"}, *first_verdict);
  ASSERT_TRUE(summary) << story(run, h);
  // The script's input was injected and its host latency counted.
  EXPECT_GT(field_of(h.lines()[*summary], "n"), 0) << story(run, h);
  EXPECT_GT(field_of(h.lines()[*summary], "input_ticks"), 0) << story(run, h);
  EXPECT_TRUE(host_line(h, {"A10:", "verdict="}, *summary)) << story(run, h);
  // Without 200 input samples in base and in bulk there is no verdict to give.
  EXPECT_NE(h.lines()[*first_verdict].find("verdict=\"NO_DATA\""), std::string::npos)
      << h.lines()[*first_verdict];

  // The viewer read the filler: no more than the host wrote to the stream.
  double received = -1;
  for (const auto& l : run.lines)
    if (l.starts_with("bulk: принято")) received = field_of(l, "bytes");
  EXPECT_GT(received, 0) << story(run, h);
  EXPECT_LE(received, field_of(h.lines()[*stopped], "issued_bytes")) << h.lines()[*stopped];
  EXPECT_GT(frame_share(run).decoded, 0) << story(run, h);
}

// ---------------------------------------------------------------------------------------------
// Loss.

// 5 % of the video datagrams dropped on arrival: the stream goes on, nearly every frame is
// decoded, and what was lost was answered (rebuilt from parity, sent again, or a key frame
// asked for) so that decoding goes on to the end.
TEST(E2eLoss, FivePercentDroppedOnArrivalKeepsTheStreamGoing) {
  ZV_REQUIRE_VIEWER();
  if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
  Desktop desk;
  ASSERT_EQ(desk.start(640, 480, {"--scene", "typing", "--fps", std::to_string(kE2eFps)}), "");
  Host host(desk.display());
  ASSERT_TRUE(host.start()) << host.child.output();
  zv::testing::ProbeChild viewer(
      kE2eViewer, host.viewer_args({"--seconds", "6", "--per-frame"}),
      {std::string("ZV_CLIENT_PIN=") + kE2ePin, "ZV_TEST_RX_DROP_PCT=5"});
  const auto run = viewer.finish(60s);
  ASSERT_EQ(run.exit, static_cast<int>(ProbeExit::Ok)) << story(run, host.child);
  const auto share = frame_share(run);
  EXPECT_GE(share.decoded, kE2eFps) << story(run, host.child);
  EXPECT_GE(share.ratio(), 0.90) << story(run, host.child);
  // The drop was real and was repaired.
  EXPECT_GT(run.figure("по_чётности") + run.figure("переслано"), 0) << story(run, host.child);
  // A frame that could not be repaired was answered with a key frame request, and no decoder
  // error outlasts the next key frame.
  if (run.figure("потеряно") > 0) {
    EXPECT_GT(run.figure("запросов_idr"), 0) << story(run, host.child);
  }
  std::optional<std::size_t> last_error;
  for (std::size_t i = 0; i < run.lines.size(); ++i)
    if (run.lines[i].starts_with("ошибка_декодера:")) last_error = i;
  if (last_error) {
    bool key_after = false;
    for (std::size_t i = *last_error; i < run.lines.size(); ++i)
      if (run.lines[i].starts_with("кадр:") && run.lines[i].find(" key=1") != std::string::npos)
        key_after = true;
    EXPECT_TRUE(key_after) << story(run, host.child);
  }
}

}  // namespace
