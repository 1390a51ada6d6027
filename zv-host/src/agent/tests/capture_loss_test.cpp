/*
 * Checks how a lost capture is reported: at once as a warning, later with the details of its
 * recovery, or as an expected desktop switch. handle_capture_loss either answers with the final
 * text or puts the loss into PendingLosses; poll_pending_losses settles a waiting entry when a
 * record for its id turns up, when it grows too old or at the final poll. The records come from a
 * LossRegistry, for which Registry supplies a map the test controls. Times are passed in as
 * nanoseconds, so no test has to sleep.
 */
#include "agent/capture_loss.hpp"

#include <gtest/gtest.h>

#include <map>

#include "log_capture.hpp"

namespace zv::host::agent {
namespace {

constexpr std::uint64_t kCaptureLossMs = 1'000'000;
using capture::CaptureLoss;
using capture::LossKind;
using capture::StreamingState;

// A registry the test fills; records are taken out once, like the process-wide one.
struct Registry {
  std::map<std::uint64_t, CaptureLoss> records;
  // Starts from the process-wide registry and swaps only the take function. The lambda keeps a
  // pointer to this object, so the Registry must outlive the view and stay where it is.
  LossRegistry view() {
    LossRegistry r = LossRegistry::process();
    r.take = [this](std::uint64_t id) -> std::optional<CaptureLoss> {
      auto it = records.find(id);
      if (it == records.end()) return std::nullopt;
      CaptureLoss l = it->second;
      records.erase(it);
      return l;
    };
    return r;
  }
};

// Builds a loss whose text carries the two words that let it wait: an id to look the record up by
// and capture_loss_streaming=false.
capture::LostEvent idle_loss(std::uint64_t id, LossKind kind = LossKind::AccessLost) {
  return {kind, fmt::format("AcquireNextFrame: доступ потерян capture_loss_id={} "
                            "capture_loss_streaming=false",
                            id)};
}

// A successful return from winlogon to the default desktop. With one attempt and 5 or 20 ms it
// passes as an expected switch; with two attempts and 37.5 ms it does not.
CaptureLoss winlogon_switch(std::uint64_t id, std::uint32_t attempts, std::uint64_t ns) {
  return {.id = id,
          .desktop_before = "winlogon",
          .desktop_after = "default",
          .recovery_time_ns = ns,
          .attempts = attempts,
          .recovered = true,
          .streaming = StreamingState::False};
}

TEST(CaptureLoss, ReasonNamesTheKind) {
  EXPECT_EQ(loss_reason({LossKind::AccessLost, "x"}), "доступ к захвату потерян: x");
  EXPECT_EQ(loss_reason({LossKind::DeviceLost, "x"}), "GPU-устройство потеряно: x");
  EXPECT_EQ(loss_reason({LossKind::Unavailable, "x"}), "источник захвата недоступен: x");
}

TEST(CaptureLoss, ReportedAtOnceWhenStreamingOrWhenTheTextGivesNothingToWaitFor) {
  Registry reg;
  const auto r = reg.view();
  PendingLosses pending;
  log_testing::LogCapture log("zv_host::agent=warn");
  struct Case {
    capture::LostEvent loss;
    bool streaming;
  };
  // Each case has its own reason not to wait: the streaming argument is true although the text
  // says false, the text itself says true, the key is only the tail of a longer word, or there is
  // no id to find a record by.
  const Case cases[] = {
      {idle_loss(1), true},
      {{LossKind::AccessLost, "capture_loss_id=2 capture_loss_streaming=true"}, false},
      {{LossKind::AccessLost, "capture_loss_id=3 xcapture_loss_streaming=false"}, false},
      {{LossKind::AccessLost, "capture_loss_streaming=false"}, false},  // no loss id
  };
  for (const auto& c : cases)
    EXPECT_EQ(handle_capture_loss(c.loss, c.streaming, pending, r, 0), loss_reason(c.loss));
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_EQ(log.count("захват потерян"), 4u);
}

TEST(CaptureLoss, IdleLossWhoseRecordArrivesLaterIsDetailedAtTheNextPoll) {
  Registry reg;
  const auto r = reg.view();
  PendingLosses pending;
  log_testing::LogCapture log("zv_host::agent=info");
  const auto loss = idle_loss(7);
  EXPECT_EQ(handle_capture_loss(loss, false, pending, r, 1000 * kCaptureLossMs),
            "capture_loss_pending " + loss_reason(loss));
  ASSERT_EQ(pending.size(), 1u);
  poll_pending_losses(pending, false, r, 1030 * kCaptureLossMs);
  EXPECT_EQ(pending.size(), 1u) << "still young, no record";
  // The record appears between two polls, so the one 50 ms after the loss finds it. 37'500'000 ns
  // is printed as 37.500 ms.
  reg.records[7] = winlogon_switch(7, 2, 37'500'000);
  poll_pending_losses(pending, false, r, 1050 * kCaptureLossMs);
  EXPECT_EQ(pending.size(), 0u);
  const auto line = log.find("захват потерян");
  EXPECT_NE(line.find("desktop_before=winlogon desktop_after=default attempts=2 "
                      "capture_recover_ms=37.500 recovered=true"),
            std::string::npos)
      << line;
  EXPECT_EQ(log.count("ожидаемо"), 0u) << "two attempts: not the expected switch";
}

TEST(CaptureLoss, RecordThatNeverArrivesIsUnconfirmedAfter100Ms) {
  Registry reg;
  const auto r = reg.view();
  PendingLosses pending;
  log_testing::LogCapture log("zv_host::agent=warn");
  handle_capture_loss(idle_loss(8), false, pending, r, 1000 * kCaptureLossMs);
  poll_pending_losses(pending, false, r, 1100 * kCaptureLossMs);
  EXPECT_EQ(pending.size(), 1u) << "exactly 100 ms old is still waited for";
  // One nanosecond past 100 ms is enough to give up on the record.
  poll_pending_losses(pending, false, r, 1100 * kCaptureLossMs + 1);
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_NE(log.find("захват потерян").find("recover=unconfirmed"), std::string::npos);
}

TEST(CaptureLoss, ExpectedDesktopSwitchWithTheRecordAlreadyThere) {
  Registry reg;
  const auto r = reg.view();
  // Registered before the loss is handled, so the answer is final at once and nothing becomes
  // pending.
  reg.records[9] = winlogon_switch(9, 1, 20 * kCaptureLossMs);
  PendingLosses pending;
  log_testing::LogCapture log("zv_host::agent=info");
  const auto loss = idle_loss(9);
  const std::string text = handle_capture_loss(loss, false, pending, r, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(
      text.rfind("capture_loss_expected " + loss_reason(loss) + " desktop_before=winlogon", 0), 0u)
      << text;
  EXPECT_EQ(log.count("ожидаемо: смена рабочего стола"), 1u);
  EXPECT_EQ(pending.size(), 0u);
}

TEST(CaptureLoss, FinalPollReportsEverythingWithoutTheExpectedCheck) {
  Registry reg;
  const auto r = reg.view();
  PendingLosses pending;
  log_testing::LogCapture log("zv_host::agent=info");
  handle_capture_loss(idle_loss(10), false, pending, r, 0);
  handle_capture_loss(idle_loss(11), false, pending, r, 0);
  reg.records[10] = winlogon_switch(10, 1, 20 * kCaptureLossMs);
  // The true marks the final poll. Entry 10 has a record that would otherwise count as expected,
  // and entry 11 is 1 ns old without one, yet both are reported as plain losses.
  poll_pending_losses(pending, true, r, 1);
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_EQ(log.count("ожидаемо"), 0u);
  EXPECT_EQ(log.count("захват потерян"), 2u);
  EXPECT_EQ(log.count("агент завершился до подтверждения"), 0u);
}

TEST(CaptureLoss, ListHoldsAtMost128AndUnreportedEntriesWarnWhenDiscarded) {
  Registry reg;
  const auto r = reg.view();
  log_testing::LogCapture log("zv_host::agent=warn");
  {
    // The list has its own block because its destructor writes the warnings, and log must still be
    // capturing then.
    PendingLosses pending;
    // Ids 100 to 227 fill all 128 places; loss 500 is the first without room.
    for (std::uint64_t id = 100; id < 228; ++id)
      handle_capture_loss(idle_loss(id), false, pending, r, 0);
    EXPECT_EQ(pending.size(), 128u);
    const auto loss = idle_loss(500);
    EXPECT_EQ(handle_capture_loss(loss, false, pending, r, 0), loss_reason(loss))
        << "reported directly";
    EXPECT_EQ(pending.size(), 128u);
  }
  EXPECT_EQ(log.count("захват потерян: агент завершился до подтверждения восстановления"), 128u);
}

TEST(CaptureLoss, ProcessRegistryTakesRecordsByTheirId) {
  // A fresh id keeps this record apart from others in the shared registry.
  const std::uint64_t id = capture::next_capture_loss_id();
  capture::register_capture_loss(winlogon_switch(id, 1, 5 * kCaptureLossMs));
  PendingLosses pending;
  log_testing::LogCapture log("zv_host::agent=info");
  const std::string text =
      handle_capture_loss(idle_loss(id), false, pending, LossRegistry::process(), 0);
  EXPECT_EQ(text.rfind("capture_loss_expected ", 0), 0u) << text;
  EXPECT_FALSE(capture::take_capture_loss(id));
}

TEST(CaptureLoss, DisplayModeWord) {
  // Bit 63 is set in both words, the width starts at bit 32, the height at bit 2, and the rotation
  // takes the low two bits. A size of 0 is stored as 1.
  EXPECT_EQ(display_mode_word(0, 0, capture::Rotation::None),
            (std::uint64_t{1} << 63) | (std::uint64_t{1} << 32) | (1u << 2));
  const std::uint64_t w = display_mode_word(1920, 1080, capture::Rotation::Cw270);
  EXPECT_EQ(w >> 63, 1u);
  EXPECT_EQ((w >> 32) & ((1u << 30) - 1), 1920u);
  EXPECT_EQ((w >> 2) & ((1u << 30) - 1), 1080u);
  EXPECT_EQ(w & 3, 3u);
}

}  // namespace
}  // namespace zv::host::agent
