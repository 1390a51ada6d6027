/*
 * Tests the handover of a display switch from a requesting thread to the capture side, and the
 * helpers that judge desktop switches. request_switch blocks its caller, so the tests run it on a
 * thread of its own and play the capture side themselves: wait, take, then complete with the
 * generation that was taken. Results are read only after the requester is joined, since that
 * thread writes them. The later tests use plain values, and a fresh thread for the desktop
 * binding.
 */
#include <gtest/gtest.h>

#include <thread>

#include "zv/capture/outputs.hpp"
#include "zv/capture/switch_slot.hpp"

namespace zv::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The capture thread's side: waits (at most two seconds) for a request and takes it.
std::optional<SwitchRequestSlot::Request> take_when_waiting(SwitchRequestSlot& slot) {
  const auto deadline = Clock::now() + 2s;
  while (!slot.request_waiting()) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::yield();
  }
  return slot.take();
}

TEST(SwitchRequestSlot, AnsweredRequest) {
  SwitchRequestSlot slot;
  // Starting with an error means that a success seen later must have come from the requester.
  SwitchResult result = std::unexpected(std::string("unset"));
  std::jthread requester([&] { result = slot.request_switch(2, 2s); });
  auto req = take_when_waiting(slot);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->display, 2u);
  EXPECT_EQ(req->generation, 1u);
  // Taking the request removes it from the slot, although its requester is still waiting for the
  // answer.
  EXPECT_FALSE(slot.request_waiting());
  slot.complete_switch(req->generation, {});
  requester.join();
  EXPECT_TRUE(result.has_value());

  // A failure is answered with its text.
  std::jthread second([&] { result = slot.request_switch(9, 2s); });
  req = take_when_waiting(slot);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->generation, 2u);
  slot.complete_switch(req->generation, std::unexpected(std::string("дисплей 9 не найден")));
  second.join();
  EXPECT_EQ(result.error(), "дисплей 9 не найден");
}

TEST(SwitchRequestSlot, UntakenRequestIsWithdrawnAtTheDeadline) {
  SwitchRequestSlot slot;
  // Nobody takes this request, so it gets no extension, and after the timeout the capture side
  // must not find it.
  EXPECT_EQ(slot.request_switch(1, 10ms).error(), "timeout");
  EXPECT_FALSE(slot.request_waiting());
  EXPECT_FALSE(slot.take().has_value());
}

TEST(SwitchRequestSlot, TakenRequestGetsOneExtension) {
  // Answered after the first deadline but within the extension: received. The first deadline
  // leaves the capture side ample time to take the request on a loaded machine.
  SwitchRequestSlot slot(5s);
  SwitchResult result = std::unexpected(std::string("unset"));
  const auto start = Clock::now();
  std::jthread requester([&] { result = slot.request_switch(3, 400ms); });
  auto req = take_when_waiting(slot);
  ASSERT_TRUE(req.has_value());
  // The answer comes at about 500 ms: after the 400 ms deadline, but well inside the 5 s extension
  // that the slot was built with.
  std::this_thread::sleep_until(start + 500ms);  // past the requester's first deadline
  slot.complete_switch(req->generation, {});
  requester.join();
  EXPECT_TRUE(result.has_value());
  // The requester received this success itself, so it is not kept as a late one.
  EXPECT_FALSE(slot.take_late_success().has_value());

  // Answered after the extension too: the requester gave up, the success is kept.
  SwitchRequestSlot late(20ms);
  std::jthread gives_up([&] { result = late.request_switch(4, 400ms); });
  req = take_when_waiting(late);
  ASSERT_TRUE(req.has_value());
  // Joining first makes sure that the requester has given up, after 400 ms plus the 20 ms
  // extension, before the answer is given.
  gives_up.join();
  EXPECT_EQ(result.error(), "timeout");
  late.complete_switch(req->generation, {});
  EXPECT_EQ(late.take_late_success(), std::optional<std::uint8_t>(4));
  // A late success is handed out once; reading it clears it.
  EXPECT_FALSE(late.take_late_success().has_value());
}

TEST(ExpectedDesktopSwitch, OnlyTheQuickSingleRecoveryBetweenLogonAndUserDesktops) {
  // The base loss meets every condition, and each case changes one thing, so a wrong result points
  // to a single rule. The time limit of 100 ms is inclusive, desktop names compare without regard
  // to case, and an unknown streaming state counts against the switch.
  const CaptureLoss base{.id = 1,
                         .desktop_before = "Default",
                         .desktop_after = "WINLOGON",
                         .recovery_time_ns = 40'000'000,
                         .attempts = 1,
                         .recovered = true,
                         .streaming = StreamingState::False};
  struct Case {
    const char* name;
    void (*change)(CaptureLoss&);
    bool expected;
  } cases[] = {
      {"as it is", [](CaptureLoss&) {}, true},
      {"the other way", [](CaptureLoss& l) { std::swap(l.desktop_before, l.desktop_after); }, true},
      {"exactly 100 ms", [](CaptureLoss& l) { l.recovery_time_ns = 100'000'000; }, true},
      {"101 ms", [](CaptureLoss& l) { l.recovery_time_ns = 101'000'000; }, false},
      {"streaming unknown", [](CaptureLoss& l) { l.streaming = StreamingState::Unknown; }, false},
      {"streaming", [](CaptureLoss& l) { l.streaming = StreamingState::True; }, false},
      {"two attempts", [](CaptureLoss& l) { l.attempts = 2; }, false},
      {"not recovered", [](CaptureLoss& l) { l.recovered = false; }, false},
      {"same desktop", [](CaptureLoss& l) { l.desktop_after = "Default"; }, false},
      {"a longer name", [](CaptureLoss& l) { l.desktop_after = "Winlogon2"; }, false},
  };
  for (const Case& c : cases) {
    CaptureLoss l = base;
    c.change(l);
    EXPECT_EQ(is_expected_desktop_switch(l), c.expected) << c.name;
  }
}

TEST(InputDesktop, BindingAndNames) {
  // A new thread starts with no desktop remembered, so its first binding reports a switch and the
  // repeated ones do not.
  std::jthread([] {
    auto first = bind_thread_to_input_desktop(true);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->name, "Default");
    EXPECT_TRUE(first->switched);
    EXPECT_FALSE(bind_thread_to_input_desktop(true)->switched);
    EXPECT_FALSE(bind_thread_to_input_desktop(false)->switched);
    EXPECT_FALSE(bind_thread_to_input_desktop(false)->switched);
  }).join();
  EXPECT_TRUE(is_winlogon_desktop("Winlogon"));
  EXPECT_TRUE(is_winlogon_desktop("WINLOGON"));
  // Case is ignored but the whole name must match, so a trailing space is enough to fail.
  EXPECT_FALSE(is_winlogon_desktop("Winlogon "));
  EXPECT_FALSE(is_winlogon_desktop("Default"));
}

}  // namespace
}  // namespace zv::capture
