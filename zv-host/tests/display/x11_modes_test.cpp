// Display modes on a real X server whose output takes modes (Xorg with the dummy driver): the
// operations themselves, the display-mode thread changing a mode for a viewer and putting it
// back on every way out, and a process killed between the change and the restore.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

#include "display_mode/current_output.hpp"
#include "display_mode/journal.hpp"
#include "display_mode/x11_modes.hpp"
#include "display_switch/thread.hpp"
#include "display_table/table.hpp"
#include "xorg_dummy.hpp"

namespace zv::host::display {
namespace {

using testing::XorgDummy;
using namespace std::chrono_literals;

// The output's mode as the xrandr tool reads it ("1280x720"), independent of the code under
// test; "" when it cannot be read.
std::string xrandr_mode(const std::string& display) {
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + display};
  opt.pipes = true;
  auto c = zv::testing::ChildProcess::spawn({"xrandr", "--current"}, opt);
  if (!c) return "";
  while (auto line = c->read_line(10s)) {
    constexpr std::string_view kOutput = "DUMMY0 connected";
    if (line->rfind(kOutput, 0) != 0) continue;
    const auto start = line->find_first_of("0123456789", kOutput.size());
    const auto plus = line->find('+', start);
    if (start == std::string::npos || plus == std::string::npos) return "";
    return line->substr(start, plus - start);
  }
  return "";
}

// Waits for the resolution answer with that request id; the older answers are kept in
// `skipped`.
std::optional<ResolutionResult> wait_result(zv::Channel<DisplayEvent>& events, std::uint32_t id,
                                            std::vector<ResolutionResult>* skipped = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto r = events.recv(deadline);
    if (r.status != runtime::RecvStatus::value) return std::nullopt;
    if (const auto* res = std::get_if<ResolutionResult>(&*r)) {
      if (res->request_id == id) return *res;
      if (skipped != nullptr) skipped->push_back(*res);
    }
  }
}

bool journal_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

constexpr std::uint32_t kHost = 0, kClient = 1;

struct ThreadRig {
  std::filesystem::path journal;
  std::shared_ptr<zv::Channel<DisplayEvent>> events =
      std::make_shared<zv::Channel<DisplayEvent>>(64);
  std::shared_ptr<CaptureProgress> progress = std::make_shared<CaptureProgress>(0);
  std::optional<DisplayModeThreadHandle> thread;

  ThreadRig(const XorgDummy& x, std::shared_ptr<DisplayModeApi> api = nullptr,
            DisplayClock clock = {})
      : journal(x.dir() / "display-restore.json") {
    DisplayModeSettings s;
    s.worker.api = api ? std::move(api) : std::make_shared<X11DisplayModeApi>(x.display(), 0);
    s.worker.journal = std::make_shared<FileRestoreJournalStore>(journal);
    s.clock = std::move(clock);
    thread = spawn_display_mode_thread(std::move(s), std::make_shared<ChannelEventSink>(events),
                                       progress, nullptr);
  }
};

TEST(X11DisplayModes, ReadListAndChangeTheOutputsMode) {
  ZV_REQUIRE_XORG_DUMMY(x);
  set_current_output(std::nullopt);
  X11DisplayModeApi api(x.display(), 0);

  auto device = api.target_device();
  ASSERT_TRUE(device.has_value()) << device.error().message();
  EXPECT_EQ(*device, "DUMMY0");
  auto cur = api.current_mode("DUMMY0");
  ASSERT_TRUE(cur.has_value()) << cur.error().message();
  EXPECT_EQ(*cur, (CurrentMode{ModeSpec{1920, 1080, 60, 32}, false}));
  auto modes = api.list_modes("DUMMY0");
  ASSERT_TRUE(modes.has_value());
  EXPECT_NE(std::ranges::find(*modes, ListedMode{1280, 720, 60, 32, false}), modes->end());
  EXPECT_NE(std::ranges::find(*modes, ListedMode{1024, 768, 60, 32, false}), modes->end());

  ASSERT_TRUE(api.set_mode("DUMMY0", ModeSpec{1280, 720, 60, 32}).has_value());
  EXPECT_EQ(xrandr_mode(x.display()), "1280x720");
  EXPECT_EQ(api.current_mode("DUMMY0")->mode, (ModeSpec{1280, 720, 60, 32}));

  // What the output does not list is refused by the test step and nothing changes.
  for (const ModeSpec bad :
       {ModeSpec{1234, 567, 60, 32}, ModeSpec{1280, 720, 75, 32}, ModeSpec{1024, 768, 60, 16}}) {
    auto r = api.set_mode("DUMMY0", bad);
    ASSERT_FALSE(r.has_value()) << bad.width << "x" << bad.height << "@" << bad.refresh_hz;
    EXPECT_NE(r.error().message().find("XRRSetCrtcConfig(test)"), std::string::npos)
        << r.error().message();
  }
  EXPECT_EQ(xrandr_mode(x.display()), "1280x720");

  for (auto r : {api.current_mode("HDMI-9").error(), api.list_modes("HDMI-9").error(),
                 api.set_mode("HDMI-9", ModeSpec{1920, 1080, 60, 32}).error()})
    EXPECT_EQ(r.message(), "нет устройства: HDMI-9");

  // An output index capture does not have names no display.
  set_current_output(7);
  EXPECT_EQ(api.target_device().error().message(), "нет устройства: вывод 7");
  set_current_output(std::nullopt);
}

TEST(DisplayTableOnX, NumbersTheOutputAndPublishesItsNewModeOnce) {
  ZV_REQUIRE_XORG_DUMMY(x);
  const std::string display = x.display();
  DisplayTable table([display](bool full) { return enumerate_displays(display, full); });
  auto list = table.poll(false, CaptureMark{true, 0});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->generation, 1u);
  ASSERT_EQ(list->displays.size(), 1u);
  const proto::DisplayInfo& d = list->displays[0];
  EXPECT_EQ(d.display_id, 1u);
  EXPECT_EQ(std::tie(d.origin_x, d.origin_y, d.width, d.height, d.refresh_mhz),
            std::make_tuple(0, 0, 1920u, 1080u, 60000u));
  EXPECT_TRUE(d.virtual_display);  // a dummy output has no monitor EDID
  EXPECT_TRUE(d.captured);
  ASSERT_FALSE(d.modes.empty());
  EXPECT_EQ(std::tie(d.modes[0].width, d.modes[0].height), std::make_tuple(1920u, 1080u));
  EXPECT_NE(std::ranges::find(d.modes, proto::DisplayMode{1280, 720, {60000}}), d.modes.end());

  // Nothing changed: the light poll publishes nothing; after a mode change it publishes the
  // display under the same number with the next generation.
  EXPECT_FALSE(table.poll(true, CaptureMark{true, 0}));
  X11DisplayModeApi api(display, 0);
  ASSERT_TRUE(api.set_mode("DUMMY0", ModeSpec{1280, 720, 60, 32}).has_value());
  list = table.poll(true, CaptureMark{true, 0});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->generation, 2u);
  ASSERT_EQ(list->displays.size(), 1u);
  EXPECT_EQ(list->displays[0].display_id, 1u);
  EXPECT_EQ(std::tie(list->displays[0].width, list->displays[0].height),
            std::make_tuple(1280u, 720u));
  EXPECT_EQ(table.snapshot(),
            (std::vector<DisplaySnapshotEntry>{{"DUMMY0", 0, 0, 1280, 720, 60000, 0, 1}}));
}

TEST(DisplayModeThreadOnX, RequestChangesTheModeAndEveryWayOutPutsItBack) {
  ZV_REQUIRE_XORG_DUMMY(x);
  set_current_output(std::nullopt);
  ThreadRig rig(x);
  ASSERT_TRUE(rig.thread);

  ASSERT_TRUE(rig.thread->post_resolution({7, kClient, 1280, 720, 0}));
  auto r = wait_result(*rig.events, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ResolutionResult{7, kClient, 1280, 720, 60000, 0, ""}));
  EXPECT_EQ(xrandr_mode(x.display()), "1280x720");
  ASSERT_TRUE(journal_exists(rig.journal));
  struct stat st {};
  ASSERT_EQ(::stat(rig.journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The session's end (host mode with id 0) puts the original back and removes the journal.
  ASSERT_TRUE(rig.thread->post_resolution({0, kHost, 0, 0, 0}));
  r = wait_result(*rig.events, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ResolutionResult{0, kHost, 1920, 1080, 60000, 0, ""}));
  EXPECT_EQ(xrandr_mode(x.display()), "1920x1080");
  EXPECT_FALSE(journal_exists(rig.journal));

  // The thread's own end does the same for a change still in force.
  ASSERT_TRUE(rig.thread->post_resolution({8, kClient, 1024, 768, 0}));
  r = wait_result(*rig.events, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 0u);
  EXPECT_EQ(xrandr_mode(x.display()), "1024x768");
  rig.thread->close_resolution();
  rig.thread->join();
  EXPECT_EQ(xrandr_mode(x.display()), "1920x1080");
  EXPECT_FALSE(journal_exists(rig.journal));
}

// The X operations, with the first look for the target display held until the test lets it
// go: requests posted meanwhile reach the thread as one burst.
class GatedApi final : public DisplayModeApi {
 public:
  GatedApi(std::shared_ptr<DisplayModeApi> inner, std::shared_future<void> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::expected<std::string, DisplayModeError> target_device() override {
    gate_.wait();
    return inner_->target_device();
  }
  std::expected<CurrentMode, DisplayModeError> current_mode(std::string_view d) override {
    return inner_->current_mode(d);
  }
  std::expected<std::vector<ListedMode>, DisplayModeError> list_modes(std::string_view d) override {
    return inner_->list_modes(d);
  }
  std::expected<void, DisplayModeError> set_mode(std::string_view d, const ModeSpec& m) override {
    return inner_->set_mode(d, m);
  }
  std::optional<std::string> boot_id() override { return inner_->boot_id(); }

 private:
  std::shared_ptr<DisplayModeApi> inner_;
  std::shared_future<void> gate_;
};

TEST(DisplayModeThreadOnX, BurstCarriesOutTheNewestAndAnswersTheOthersSuperseded) {
  ZV_REQUIRE_XORG_DUMMY(x);
  set_current_output(std::nullopt);
  std::promise<void> open;
  auto api = std::make_shared<GatedApi>(std::make_shared<X11DisplayModeApi>(x.display(), 0),
                                        open.get_future().share());
  ThreadRig rig(x, api);
  ASSERT_TRUE(rig.thread);
  // The thread is held in its start-up restore while the burst arrives.
  ASSERT_TRUE(rig.thread->post_resolution({1, kClient, 1280, 720, 0}));
  ASSERT_TRUE(rig.thread->post_resolution({2, kClient, 1920, 1080, 0}));
  ASSERT_TRUE(rig.thread->post_resolution({3, kClient, 1024, 768, 0}));
  open.set_value();

  std::vector<ResolutionResult> older;
  auto r = wait_result(*rig.events, 3, &older);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ResolutionResult{3, kClient, 1024, 768, 60000, 0, ""}));
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0], (ResolutionResult{1, kHost, 1920, 1080, 60000, 4, "superseded"}));
  EXPECT_EQ(older[1], (ResolutionResult{2, kHost, 1920, 1080, 60000, 4, "superseded"}));
  EXPECT_EQ(xrandr_mode(x.display()), "1024x768");
}

TEST(DisplayModeThreadOnX, ChangeThatBringsNoFramesIsRolledBack) {
  ZV_REQUIRE_XORG_DUMMY(x);
  set_current_output(std::nullopt);
  auto now = std::make_shared<std::atomic<MonoNs>>(1000 * kSecNs);
  ThreadRig rig(x, nullptr, [now] { return now->load(); });
  ASSERT_TRUE(rig.thread);
  ASSERT_TRUE(rig.thread->post_resolution({4, kClient, 1280, 720, 0}));
  auto r = wait_result(*rig.events, 4);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result, 0u);
  EXPECT_EQ(xrandr_mode(x.display()), "1280x720");

  // Capture counted nothing and the check's 10 s have passed.
  now->store(now->load() + 11 * kSecNs);
  r = wait_result(*rig.events, kOwnRequestId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, static_cast<std::uint32_t>(ResolutionOutcome::Failed));
  EXPECT_EQ(r->mode, kHost);
  EXPECT_EQ(xrandr_mode(x.display()), "1920x1080");
  EXPECT_FALSE(journal_exists(rig.journal));
}

TEST(DisplayModeThreadOnX, KilledProcessLeavesAJournalTheNextStartRestores) {
  ZV_REQUIRE_XORG_DUMMY(x);
  set_current_output(std::nullopt);
  const auto journal = x.dir() / "display-restore.json";
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  auto child = zv::testing::ChildProcess::spawn(
      {ZV_TEST_DISPLAY_MODE_CHILD, x.display(), journal.string(), "1280", "720"}, opt);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_line(20s), std::optional<std::string>("result 0 1280x720"));
  child->stop(SIGKILL);
  EXPECT_EQ(xrandr_mode(x.display()), "1280x720");
  ASSERT_TRUE(journal_exists(journal));

  // The next capturing process puts the original back as its display-mode thread starts.
  DisplayModeSettings s;
  s.worker.api = std::make_shared<X11DisplayModeApi>(x.display(), 0);
  s.worker.journal = std::make_shared<FileRestoreJournalStore>(journal);
  auto events = std::make_shared<zv::Channel<DisplayEvent>>(64);
  DisplayModeLoop loop(std::move(s), std::make_shared<ChannelEventSink>(events),
                       std::make_shared<CaptureProgress>(0), nullptr);
  loop.start();
  EXPECT_EQ(xrandr_mode(x.display()), "1920x1080");
  EXPECT_FALSE(journal_exists(journal));
}

}  // namespace
}  // namespace zv::host::display
