// The display-mode worker over scripted displays and an in-memory journal: changes, the
// journal they leave, and every way the originals come back.
#include "display_mode/worker.hpp"

#include "display_fakes.hpp"

namespace zv::host::display {
namespace {

using testing::lm;
using testing::LogCapture;
using testing::ms;
using testing::ScriptedDisplays;

// The rig reports this id as the running system's boot. kOtherBoot stands for a different one, so
// a journal carrying it reads as left by another boot.
const std::string kWorkerBoot = "0f5c6a9e-2b1d-4c3e-9a8f-7b6c5d4e3f21";
const std::string kOtherBoot = "11111111-2222-3333-4444-555555555555";

// 2560x1440 is listed at both 144 and 60 Hz, so a restore that matched on size alone could land on
// the wrong rate. 1280x720 has one rate, which is why requests for it without a refresh are
// answered with 60000 mHz.
std::vector<ListedMode> desktop_modes() {
  return {lm(2560, 1440, 144), lm(2560, 1440, 60), lm(1920, 1080, 60), lm(1280, 720, 60),
          lm(1024, 768, 60)};
}

// The test and the worker share the same fake display system and journal store. A test can
// therefore script a failure after the worker is built and read what it left behind without going
// through its answers.
struct WorkerRig {
  std::shared_ptr<ScriptedDisplays> api = std::make_shared<ScriptedDisplays>();
  std::shared_ptr<MemoryJournalStore> store = std::make_shared<MemoryJournalStore>();
  std::unique_ptr<DisplayModeWorker> worker;

  WorkerRig() {
    api->displays["DP-1"] = {ms(2560, 1440, 144), false, desktop_modes()};
    api->displays["DP-2"] = {ms(1920, 1080, 60), false, desktop_modes()};
    api->boot = kWorkerBoot;
    // The boot is set one hour (3,600,000 ms) before the fake clock's present, so a journal
    // stamped with the current time belongs to this boot by time as well as by id.
    api->boot_ms = api->now_unix_ms - 3'600'000;
    make();
  }
  // Builds a fresh worker over the same displays and store, as a restart would: what was
  // journalled remains, what the old object remembered does not.
  void make() { worker = std::make_unique<DisplayModeWorker>(WorkerSettings{api, store, {}, 60}); }
  // Returns a copy taken under the store's lock, so a later save or removal does not alter what a
  // test has already read; empty when there is no entry.
  std::optional<RestoreJournal> journal() {
    std::lock_guard lock(store->state()->mu);
    return store->state()->journal;
  }
  void set_journal(RestoreJournal j) {
    std::lock_guard lock(store->state()->mu);
    store->state()->journal = std::move(j);
  }
  // Reads the fake display itself, so a test compares the real state with the mode the worker's
  // answer claims.
  ModeSpec mode(const std::string& d) { return api->displays[d].current; }
};

// Mode 0 asks for the host's own mode and needs no size, hence the zero defaults. A refresh of 0
// leaves the rate to the worker.
ResolutionRequest req(std::uint32_t id, std::uint32_t mode, std::uint32_t w = 0,
                      std::uint32_t h = 0, std::uint32_t mhz = 0) {
  return ResolutionRequest{id, mode, w, h, mhz};
}

TEST(DisplayModeWorker, ChangeJournalsTheOriginalAndHostModePutsItBack) {
  LogCapture logs;
  WorkerRig rig;
  const ResolutionResult r = rig.worker->apply_request(req(5, 1, 1280, 720));
  // The fields are request id, mode, width, height, refresh in mHz, result and detail. The request
  // named no refresh, and the answer carries the rate really set: 60 Hz as 60000.
  EXPECT_EQ(r, (ResolutionResult{5, 1, 1280, 720, 60000, 0, ""}));
  EXPECT_TRUE(rig.worker->take_changed());
  EXPECT_EQ(rig.mode("DP-1"), ms(1280, 720, 60));
  const auto j = rig.journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->device, "DP-1");
  EXPECT_EQ(j->original, ms(2560, 1440, 144));
  EXPECT_EQ(j->applied, ms(1280, 720, 60));
  EXPECT_EQ(j->boot_id, kWorkerBoot);
  // The timestamp comes from the fake clock, so it can be compared exactly.
  EXPECT_EQ(j->written_unix_ms, rig.api->now_unix_ms);
  EXPECT_EQ(logs.count("resolution: журнал возврата записан"), 1u);
  EXPECT_EQ(logs.count("resolution: смена применена"), 1u);

  // Host mode with id 7 is the viewer's own request; with id 0 the session ended.
  const ResolutionResult back = rig.worker->apply_request(req(7, 0));
  EXPECT_EQ(back, (ResolutionResult{7, 0, 2560, 1440, 144000, 0, ""}));
  EXPECT_FALSE(rig.worker->changed());
  EXPECT_EQ(rig.mode("DP-1"), ms(2560, 1440, 144));
  EXPECT_FALSE(rig.journal());
  EXPECT_EQ(logs.with("resolution: исходный режим возвращён").size(), 1u);
  EXPECT_NE(logs.with("resolution: исходный режим возвращён")[0].find("trigger=request"),
            std::string::npos)
      << logs.all();

  // A second change is needed first: the previous restore emptied the journal, and the id 0
  // request would otherwise have nothing to put back.
  rig.worker->apply_request(req(8, 2, 1920, 1080, 60000));
  rig.worker->apply_request(req(0, 0));
  // The log already holds the restore made for id 7, so the last matching line is the one to
  // check.
  EXPECT_NE(logs.with("resolution: исходный режим возвращён").back().find("trigger=session_end"),
            std::string::npos);
}

TEST(DisplayModeWorker, WantedRefresh) {
  // Below 1000 mHz the stream's frame rate is wanted; 59940 mHz asks for 59 Hz.
  WorkerRig rig;
  rig.api->displays["DP-1"].modes = {lm(1280, 720, 50), lm(1280, 720, 59), lm(1280, 720, 75),
                                     lm(2560, 1440, 144)};
  rig.make();
  EXPECT_EQ(rig.worker->apply_request(req(1, 1, 1280, 720, 999)).refresh_mhz, 75000u);
  // 59940 mHz is cut down to whole hertz, giving 59, not rounded to 60. The display therefore
  // moves from 75 to 59 Hz at the same size.
  EXPECT_EQ(rig.worker->apply_request(req(2, 2, 1280, 720, 59940)).refresh_mhz, 59000u);
  // The size already matches, so a request without a refresh keeps the 59 Hz in force. Choosing
  // afresh, as for 999 mHz above, would have switched it back to 75.
  EXPECT_EQ(rig.worker->apply_request(req(3, 2, 1280, 720, 0)).refresh_mhz, 59000u);  // unchanged
}

TEST(DisplayModeWorker, SecondChangeKeepsTheFirstOriginal) {
  WorkerRig rig;
  rig.worker->apply_request(req(1, 1, 1280, 720));
  rig.worker->apply_request(req(2, 1, 1024, 768));
  const auto j = rig.journal();
  ASSERT_TRUE(j);
  // At the second change the display was at 1280x720. Journalling that as the original would make
  // the later host request return to the viewer's first mode instead of 2560x1440 at 144 Hz.
  EXPECT_EQ(j->original, ms(2560, 1440, 144));
  EXPECT_EQ(j->applied, ms(1024, 768, 60));
  rig.worker->apply_request(req(3, 0));
  EXPECT_EQ(rig.mode("DP-1"), ms(2560, 1440, 144));
}

TEST(DisplayModeWorker, ChangeOnAnotherDisplayPutsTheFirstOneBackFirst) {
  WorkerRig rig;
  rig.worker->apply_request(req(1, 1, 1280, 720));
  rig.api->target = "DP-2";
  // Drops the calls made by the first request, so indexes 0 and 1 below are the two steps of the
  // second one: DP-1 back first, then DP-2 changed.
  rig.api->sets.clear();
  rig.worker->apply_request(req(2, 1, 1024, 768));
  ASSERT_GE(rig.api->sets.size(), 2u);
  EXPECT_EQ(rig.api->sets[0], std::pair(std::string("DP-1"), ms(2560, 1440, 144)));
  EXPECT_EQ(rig.api->sets[1], std::pair(std::string("DP-2"), ms(1024, 768, 60)));
  const auto j = rig.journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->device, "DP-2");
  EXPECT_EQ(j->original, ms(1920, 1080, 60));
  // DP-1 was put back successfully, so nothing about it needs to be remembered.
  EXPECT_TRUE(j->others.empty());
}

TEST(DisplayModeWorker, DisplayThatCannotBePutBackStaysInTheJournal) {
  LogCapture logs;
  WorkerRig rig;
  rig.worker->apply_request(req(1, 1, 1280, 720));
  // Setting a mode fails on DP-1 alone. The request for DP-2 still succeeds, and the original DP-1
  // is owed moves to the journal's list of other displays.
  rig.api->displays["DP-1"].fail_set = DisplayModeError::os("отказ");
  rig.api->target = "DP-2";
  EXPECT_EQ(rig.worker->apply_request(req(2, 1, 1024, 768)).result, 0u);
  auto j = rig.journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->device, "DP-2");
  ASSERT_EQ(j->others.size(), 1u);
  EXPECT_EQ(j->others[0], (JournalEntry{"DP-1", ms(2560, 1440, 144)}));
  EXPECT_EQ(
      logs.count("resolution: прежний вывод не возвращён — его исходный режим остаётся в журнале"),
      1u);

  // The restore puts DP-2 back; DP-1 still refuses and stays as the only entry.
  const ResolutionResult back = rig.worker->apply_request(req(3, 0));
  // The answer speaks for DP-2, which did go back. DP-1's renewed refusal shows in the journal and
  // the log, not in the result.
  EXPECT_EQ(back.result, 0u);
  EXPECT_EQ(rig.mode("DP-2"), ms(1920, 1080, 60));
  j = rig.journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->device, "DP-1");
  // An entry in the list of others holds just a device and its original. When DP-1 becomes the
  // main entry there is no applied mode to carry over, and the field holds the original, although
  // the display is still at 1280x720.
  EXPECT_EQ(j->applied, ms(2560, 1440, 144));
  EXPECT_TRUE(j->others.empty());
  EXPECT_EQ(
      logs.count("resolution: исходный режим другого дисплея не возвращён — остаётся в журнале"),
      1u);
  // DP-1 recovers: the next trigger puts it back.
  rig.api->displays["DP-1"].fail_set.reset();
  EXPECT_EQ(rig.worker->restore(0, RestoreTrigger::AgentStop).result, 0u);
  EXPECT_EQ(rig.mode("DP-1"), ms(2560, 1440, 144));
  EXPECT_FALSE(rig.journal());
}

TEST(DisplayModeWorker, UnchangedModeLeavesTheJournalAlone) {
  WorkerRig rig;
  // No refresh is given and the size is the current one, so the display stays at 144 Hz. With
  // nothing to undo, the journal is not written even once.
  const ResolutionResult r = rig.worker->apply_request(req(1, 1, 2560, 1440));
  EXPECT_EQ(r, (ResolutionResult{1, 1, 2560, 1440, 144000, 0, "unchanged"}));
  EXPECT_FALSE(rig.worker->changed());
  EXPECT_EQ(rig.store->state()->saves, 0u);
  EXPECT_FALSE(rig.journal());
}

TEST(DisplayModeWorker, FailedChangeTakesANewEntryOutAgain) {
  WorkerRig rig;
  rig.api->displays["DP-1"].fail_set = DisplayModeError::os("XRRSetCrtcConfig(dynamic) = отказ");
  const ResolutionResult r = rig.worker->apply_request(req(1, 1, 1280, 720));
  // 3 means the system refused at the point of setting the mode; 2 is the answer when the worker
  // declines before touching the display.
  EXPECT_EQ(r.result, 3u);
  EXPECT_EQ(r.detail, "ОС отказала: XRRSetCrtcConfig(dynamic) = отказ");
  EXPECT_EQ(r.mode, 0u);
  EXPECT_FALSE(rig.journal());  // written before the change, removed after it failed

  // A display that already had an entry keeps it.
  rig.api->displays["DP-1"].fail_set.reset();
  rig.worker->apply_request(req(2, 1, 1280, 720));
  rig.api->displays["DP-1"].fail_set = DisplayModeError::os("отказ");
  // Request 2 is still in force when request 3 fails. Taking the entry out here, as for the first
  // failure, would lose the way back from 1280x720, so the journal and the client mode both stay.
  EXPECT_EQ(rig.worker->apply_request(req(3, 1, 1024, 768)).result, 3u);
  const auto j = rig.journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->original, ms(2560, 1440, 144));
  EXPECT_EQ(rig.worker->mode_in_force(), 1u);
}

// Refusals before anything is changed.
struct RefusalCase {
  // Used as the test's name suffix, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  // Runs on a finished rig, before the worker is rebuilt over the altered fakes.
  std::function<void(WorkerRig&)> arrange;
  std::string detail;
};

class WorkerRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WorkerRefusal, AnswersUnsupportedWithoutChanging) {
  LogCapture logs;
  WorkerRig rig;
  GetParam().arrange(rig);
  rig.make();
  const ResolutionResult r = rig.worker->apply_request(req(4, 1, 1280, 720));
  EXPECT_EQ(r.result, 2u);
  EXPECT_EQ(r.detail, GetParam().detail);
  EXPECT_EQ(r.mode, 0u);
  // This also covers the case where the journal cannot be written: a mode whose original could not
  // be recorded is not set at all.
  EXPECT_TRUE(rig.api->sets.empty());
  EXPECT_FALSE(rig.journal());
  ASSERT_EQ(logs.count("resolution: отказ"), 1u);
  EXPECT_NE(logs.with("resolution: отказ")[0].find("unsupported"), std::string::npos);
}

// The cases follow the request's path: finding the target, reading its mode, listing modes, then
// the journal. In "no_modes" the one listed mode has the requested size but 16 bits per pixel, so
// matching the size is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerRefusal,
    ::testing::Values(
        RefusalCase{
            "no_target",
            [](WorkerRig& r) { r.api->fail_target = DisplayModeError::no_device("вывод 3"); },
            "нет устройства: вывод 3"},
        RefusalCase{"no_current", [](WorkerRig& r) { r.api->target = "DP-9"; },
                    "нет устройства: DP-9"},
        RefusalCase{"rotated", [](WorkerRig& r) { r.api->displays["DP-1"].rotated = true; },
                    "rotation"},
        RefusalCase{
            "list_fails",
            [](WorkerRig& r) { r.api->displays["DP-1"].fail_list = DisplayModeError::os("x"); },
            "ОС отказала: x"},
        RefusalCase{"mac_single_mode",
                    [](WorkerRig& r) {
                      r.api->mac = true;
                      // One listed mode on a Mac gets its own explanation instead of the general
                      // "no modes".
                      r.api->displays["DP-1"].modes = {lm(2560, 1440, 144)};
                    },
                    "у дисплея Mac один режим (монитор не подключён к Mac?)"},
        RefusalCase{"no_modes",
                    [](WorkerRig& r) { r.api->displays["DP-1"].modes = {lm(1280, 720, 60, 16)}; },
                    "no modes"},
        RefusalCase{"journal_unreadable",
                    [](WorkerRig& r) { r.store->state()->fail_load = "битый"; }, "journal: битый"},
        RefusalCase{"journal_unwritable",
                    [](WorkerRig& r) { r.store->state()->fail_save = "только чтение"; },
                    "journal: только чтение"}),
    [](const auto& info) { return info.param.name; });

TEST(DisplayModeWorker, NoBackendAndNoJournal) {
  DisplayModeWorker none(WorkerSettings{});
  const ResolutionResult r = none.apply_request(req(1, 1, 1280, 720));
  EXPECT_EQ(r.result, 2u);
  EXPECT_EQ(r.detail, "нет устройства: нет бэкенда смены режима");
  // With no backend there is nothing to put back, so a restore succeeds where a change is refused.
  EXPECT_EQ(none.restore(0, RestoreTrigger::AgentStart).result, 0u);

  auto api = std::make_shared<ScriptedDisplays>();
  api->displays["DP-1"] = {ms(2560, 1440, 144), false, desktop_modes()};
  // A backend without a journal store is refused too, and the display keeps its mode.
  DisplayModeWorker no_journal(WorkerSettings{api, nullptr, {}, 60});
  EXPECT_EQ(no_journal.apply_request(req(1, 1, 1280, 720)).detail, "journal: журнал недоступен");
  EXPECT_EQ(api->displays["DP-1"].current, ms(2560, 1440, 144));
}

// --- Restores -----------------------------------------------------------------------------

RestoreJournal journal_of(std::string device, ModeSpec original, std::uint64_t written,
                          std::string boot) {
  // The applied mode is fixed at 1280x720, the mode tests give the display when they imitate a
  // change left in force.
  return RestoreJournal{.device = std::move(device),
                        .original = original,
                        .applied = ms(1280, 720, 60),
                        .written_unix_ms = written,
                        .boot_id = std::move(boot),
                        .others = {}};
}

// Whether a journal left behind is honoured or dropped as one of an earlier boot.
struct StaleCase {
  std::string name;
  // Empty when the journal recorded no boot id.
  std::string journal_boot;
  std::optional<std::string> system_boot;
  std::int64_t written_before_boot_ms;  // negative: after the boot
  bool stale;
};

class StaleJournal : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleJournal, DecidesByBootIdThenByTime) {
  LogCapture logs;
  const StaleCase& c = GetParam();
  WorkerRig rig;
  rig.api->boot = c.system_boot;
  rig.api->displays["DP-1"].current = ms(1280, 720, 60);
  const std::uint64_t boot = *rig.api->boot_ms;
  // The subtraction is done in signed numbers because the offset may be negative: -5000 gives a
  // journal written 5 s after the boot, 61'000 one written 61 s before it.
  rig.set_journal(journal_of(
      "DP-1", ms(2560, 1440, 144),
      static_cast<std::uint64_t>(static_cast<std::int64_t>(boot) - c.written_before_boot_ms),
      c.journal_boot));
  const ResolutionResult r = rig.worker->restore(0, RestoreTrigger::AgentStart);
  EXPECT_EQ(r.result, 0u);
  // The entry goes in both outcomes; what differs is whether the display was put back first.
  EXPECT_FALSE(rig.journal());
  if (c.stale) {
    EXPECT_EQ(r.detail, "stale journal");
    EXPECT_EQ(rig.mode("DP-1"), ms(1280, 720, 60));
    EXPECT_EQ(logs.count("resolution: журнал прежней загрузки — удалён без возврата"), 1u);
  } else {
    EXPECT_EQ(r.detail, "");
    EXPECT_EQ(rig.mode("DP-1"), ms(2560, 1440, 144));
  }
}

// Ids outrank time in both directions. "same_boot_clock_stepped" is written an hour before the
// boot, far beyond the allowance, yet is kept because the ids match; "other_boot" is written 5 s
// after it, yet is dropped because they differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleJournal,
    ::testing::Values(
        StaleCase{"same_boot", kWorkerBoot, kWorkerBoot, -5000, false},
        // The wall clock was set back after the boot: the time rule alone would drop a fresh
        // journal; the boot id keeps it.
        StaleCase{"same_boot_clock_stepped", kWorkerBoot, kWorkerBoot, 3'600'000, false},
        StaleCase{"other_boot", kOtherBoot, kWorkerBoot, -5000, true},
        // Without boot ids on both sides the time rule decides, with its 60 s allowance.
        StaleCase{"time_59s_before_boot", "", kWorkerBoot, 59'000, false},
        StaleCase{"time_61s_before_boot", "", kWorkerBoot, 61'000, true},
        StaleCase{"no_system_boot_id", kWorkerBoot, std::nullopt, 61'000, true},
        StaleCase{"no_written_time", "", kWorkerBoot,
                  static_cast<std::int64_t>(1'760'000'000'000 - 3'600'000), true}),
    [](const auto& info) { return info.param.name; });

// One log capture spans the four blocks, so each expected count relies on its message appearing in
// a single block.
TEST(DisplayModeWorker, RestoreOutcomes) {
  LogCapture logs;
  {
    // The device has gone: the entry is dropped, and that is not a failure.
    WorkerRig rig;
    // The rig has no DP-7, so this stands for a monitor unplugged since the change.
    rig.set_journal(journal_of("DP-7", ms(1920, 1080, 60), rig.api->now_unix_ms, kWorkerBoot));
    const ResolutionResult r = rig.worker->restore(0, RestoreTrigger::AgentStart);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.detail, "no device");
    EXPECT_FALSE(rig.journal());
  }
  {
    // The original is no longer listed: dropped, and answered failed.
    WorkerRig rig;
    rig.api->displays["DP-1"].current = ms(1280, 720, 60);
    // 3440x1440 at 100 Hz is not in desktop_modes, so the entry names a mode this display cannot
    // be given. Unlike a refusal by the system, this removes the entry.
    rig.set_journal(journal_of("DP-1", ms(3440, 1440, 100), rig.api->now_unix_ms, kWorkerBoot));
    const ResolutionResult r = rig.worker->apply_request(req(9, 0));
    EXPECT_EQ(r.result, 3u);
    EXPECT_EQ(r.detail, "original not listed");
    EXPECT_EQ(r.mode, 0u);
    EXPECT_FALSE(rig.journal());
    EXPECT_EQ(
        logs.count(
            "resolution: исходного режима нет в списке монитора — запись удалена без возврата"),
        1u);
  }
  {
    // The system refuses: the entry stays for the next trigger.
    WorkerRig rig;
    // The change goes through the worker, not set_journal, so the worker itself has client mode in
    // force and the failed restore can report it as mode 1.
    rig.worker->apply_request(req(1, 1, 1280, 720));
    rig.api->displays["DP-1"].fail_set = DisplayModeError::os("занят");
    const ResolutionResult r = rig.worker->restore(0, RestoreTrigger::AgentStop);
    EXPECT_EQ(r.result, 3u);
    EXPECT_EQ(r.detail, "ОС отказала: занят");
    EXPECT_EQ(r.mode, 1u);
    EXPECT_TRUE(rig.journal());
    EXPECT_EQ(logs.count("resolution: исходный режим не возвращён — журнал остаётся"), 1u);
    // A journal that cannot be read fails the restore and keeps the mode in force.
    rig.store->state()->fail_load = "EIO";
    EXPECT_EQ(rig.worker->restore(0, RestoreTrigger::AgentStop).detail, "journal: EIO");
  }
  {
    // Already at the original: the entry simply goes.
    WorkerRig rig;
    rig.set_journal(journal_of("DP-1", ms(2560, 1440, 144), rig.api->now_unix_ms, kWorkerBoot));
    EXPECT_EQ(rig.worker->restore(0, RestoreTrigger::AgentStart).result, 0u);
    // The display is compared with the original first, so no needless mode switch is made.
    EXPECT_TRUE(rig.api->sets.empty());
    EXPECT_FALSE(rig.journal());
    EXPECT_EQ(logs.count("resolution: режим уже исходный — запись удалена"), 1u);
  }
}

TEST(DisplayModeWorker, DisplayAtSixteenBitsGetsItsOriginalBack) {
  // The display ran at 16 bits per pixel when it was changed to a 32-bit mode.
  WorkerRig rig;
  auto& d = rig.api->displays["DP-1"];
  d.current = ms(1024, 768, 60, 16);
  // The 16-bit mode must be listed as well, or the restore would drop the entry as an original the
  // monitor no longer offers.
  d.modes.push_back(lm(1024, 768, 60, 16));
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run
  // with the same id may have left.
  auto file_dir =
      std::filesystem::temp_directory_path() / ("zv-worker-16-" + std::to_string(::getpid()));
  std::filesystem::remove_all(file_dir);
  // A file store is used here so that the 16-bit depth has to survive being written out and read
  // back.
  auto file = std::make_shared<FileRestoreJournalStore>(file_dir / std::string(kJournalFileName));
  DisplayModeWorker worker(WorkerSettings{rig.api, file, {}, 60});
  ASSERT_EQ(worker.apply_request(req(1, 1, 1280, 720)).result, 0u);
  // A new worker (the next start) reads the journal back and restores the 16-bit mode.
  DisplayModeWorker next(WorkerSettings{rig.api, file, {}, 60});
  EXPECT_EQ(next.restore(0, RestoreTrigger::AgentStart).result, 0u);
  EXPECT_EQ(d.current, ms(1024, 768, 60, 16));
  EXPECT_FALSE(std::filesystem::exists(file->path()));
  std::filesystem::remove_all(file_dir);
}

TEST(DisplayModeWorker, NoFramesAnswersFailedUnderItsOwnId) {
  WorkerRig rig;
  rig.worker->apply_request(req(1, 1, 1280, 720));
  ResolutionResult r = rig.worker->handle_no_frames_after_change();
  // The original is back in force, so mode is 0 with 2560x1440, yet the result is 3: it reports
  // the viewer's change as failed, not the restore.
  EXPECT_EQ(r, (ResolutionResult{kOwnRequestId, 0, 2560, 1440, 144000, 3, "no frames"}));
  EXPECT_EQ(rig.mode("DP-1"), ms(2560, 1440, 144));

  rig.worker->apply_request(req(2, 1, 1280, 720));
  rig.api->displays["DP-1"].fail_set = DisplayModeError::os("занят");
  r = rig.worker->handle_no_frames_after_change();
  EXPECT_EQ(r.result, 3u);
  // Both outcomes answer 3, so the detail tells them apart: the restore's own error is appended
  // after "no frames" when the original could not be put back.
  EXPECT_EQ(r.detail, "no frames: ОС отказала: занят");
}

}  // namespace
}  // namespace zv::host::display
