// The session model fed with sequences of decoded lines at explicit times, and the fields they
// leave behind.
#include <gtest/gtest.h>

#include "zv/client_shell/model.hpp"

namespace zv::client_shell {
namespace {

using namespace std::chrono_literals;
// A fixed start lets the tests state exact times without reading a clock.
const MonoTime kModelStart{std::chrono::seconds(1000)};

// A model fed `lines` (each at kModelStart + its index in seconds) after the viewer started.
SessionModel fed(const std::vector<std::string>& lines, bool contract = true) {
  SessionModel m = start_connecting(reset_idle(), false);
  // The contract line has to go in before the others, because the model takes it just as the first
  // line after the start.
  if (contract) apply(m, decode_viewer_line("CONTRACT=2"), kModelStart);
  // The offset is the index plus one: the first line arrives at kModelStart + 1s and the second at
  // + 2s. Expected times below count that way.
  for (std::size_t i = 0; i < lines.size(); ++i)
    apply(m, decode_viewer_line(lines[i]), kModelStart + std::chrono::seconds(i + 1));
  return m;
}

TEST(SessionModel, TheContractGatesTheTaggedLines) {
  // Only the first line after the start can announce the contract.
  SessionModel late = start_connecting(reset_idle(), false);
  // Even a line the decoder cannot use takes up the first place, so the CONTRACT after it comes
  // too late.
  apply(late, decode_viewer_line("garbage"), kModelStart);
  apply(late, decode_viewer_line("CONTRACT=2"), kModelStart);
  EXPECT_EQ(late.contract, std::nullopt);
  apply(late, decode_viewer_line("SESSION width=800"), kModelStart);
  apply(late, decode_viewer_line("STATUS=relay"), kModelStart);
  apply(late, decode_viewer_line("FINGERPRINT=ZV1-X"), kModelStart);
  // SESSION is a tagged line and needs the contract; STATUS and FINGERPRINT are read without one.
  EXPECT_FALSE(late.session_info);
  EXPECT_EQ(late.path, NetworkPath::Relay);
  EXPECT_EQ(late.fingerprint, "ZV1-X");
  // Contract 1: every tagged line is ignored.
  SessionModel old = start_connecting(reset_idle(), false);
  apply(old, decode_viewer_line("CONTRACT=1"), kModelStart);
  apply(old, decode_viewer_line("SESSION width=800"), kModelStart);
  EXPECT_EQ(old.contract, 1u);
  EXPECT_FALSE(old.session_info);
  // Idle: a contract is not taken; STATUS still is.
  SessionModel idle = reset_idle();
  apply(idle, decode_viewer_line("CONTRACT=2"), kModelStart);
  apply(idle, decode_viewer_line("STATUS=relay"), kModelStart);
  apply(idle, decode_viewer_line("STATUS=stalled"), kModelStart);
  EXPECT_EQ(idle.contract, std::nullopt);
  EXPECT_EQ(idle.path, NetworkPath::Relay);
  // A stall has no meaning without a session, so it is not recorded, although the path reported
  // just before it is.
  EXPECT_FALSE(idle.stalled_since);
  EXPECT_TRUE(idle.line_seen);
}

TEST(SessionModel, StatusPhasesStallsAndTelemetry) {
  const SessionModel m =
      fed({"TELEMETRY window_ms=1000", "STATUS=connected", "STATUS=stalled", "STATUS=stalled",
           "STATUS=direct", "STATUS=connected", "TELEMETRY window_ms=999"});
  EXPECT_EQ(m.phase, SessionPhase::Connected);
  // STATUS=connected is the second line, hence + 2s; its repetition as the sixth line must not
  // move the time.
  EXPECT_EQ(m.connected_at, kModelStart + 2s);  // the first report's time is kept
  EXPECT_FALSE(m.stalled_since);
  EXPECT_EQ(m.path, NetworkPath::Direct);
  ASSERT_TRUE(m.telemetry);
  EXPECT_EQ(m.telemetry->window_ms, 999u);  // the one before connecting was dropped
  const SessionModel stalled = fed({"STATUS=connected", "STATUS=stalled", "STATUS=stalled"});
  // The stall begins with the second line. The repeated report at + 3s must not restart it, or its
  // length would be measured too short.
  EXPECT_EQ(stalled.stalled_since, kModelStart + 2s);
  // Reports that still arrive after the closing began must neither bring the phase back to
  // Connected nor start a stall.
  SessionModel closing = fed({"STATUS=connected"});
  begin_closing(closing);
  apply(closing, decode_viewer_line("STATUS=stalled"), kModelStart + 9s);
  apply(closing, decode_viewer_line("STATUS=connected"), kModelStart + 9s);
  EXPECT_EQ(closing.phase, SessionPhase::Closing);
  EXPECT_FALSE(closing.stalled_since);
}

TEST(SessionModel, DisplayListsDisplayAnswersAndTheResolutionTheyClear) {
  const SessionModel lists =
      fed({"DISPLAYS generation=5 count=1", "DISPLAYS generation=4 count=2", "DISPLAYS count=3"});
  EXPECT_EQ(lists.displays->count, 1u);  // 4 refused, then one without generation too
  const SessionModel equal =
      fed({"DISPLAYS generation=5 count=1", "DISPLAYS generation=5 count=2"});
  // An equal generation is accepted, so just an older one is refused; the second list replaces the
  // first.
  EXPECT_EQ(equal.displays->count, 2u);
  const SessionModel nogen =
      fed({"DISPLAYS count=1", "DISPLAYS count=2", "DISPLAYS generation=1 count=3"});
  // While no generation is known, each list replaces the one before, and the first list that has a
  // generation is taken as well.
  EXPECT_EQ(nogen.displays->count, 3u);

  // Display 1 is captured when the resolution answer arrives, and the DISPLAY line then moves to
  // display 2. The size and rate described the old display and are cleared; the request id and the
  // requested size belong to the answer and stay.
  SessionModel m = fed({"DISPLAYS generation=1 captured=1",
                        "RESOLUTION request_id=4 mode=custom width=1280 height=720 refresh_hz=60 "
                        "result=ok requested=1280x720 requested_hz=60",
                        "DISPLAY request_id=5 display_id=2 result=ok"});
  ASSERT_TRUE(m.resolution_answer);
  EXPECT_EQ(m.resolution_answer->width, std::nullopt);
  EXPECT_EQ(m.resolution_answer->refresh_hz, std::nullopt);
  EXPECT_EQ(m.resolution_answer->request_id, 4u);
  EXPECT_EQ(m.resolution_answer->requested, (std::pair{1280u, 720u}));
  EXPECT_EQ(m.current_display, 2u);
  EXPECT_EQ(m.display_seq, 1u);
  EXPECT_EQ(m.resolution_seq, 1u);
  // The same display again: the next resolution answer keeps its size.
  apply(m, decode_viewer_line("RESOLUTION width=1920 height=1080"), kModelStart);
  apply(m, decode_viewer_line("DISPLAY request_id=6 display_id=2 result=ok"), kModelStart);
  EXPECT_EQ(m.resolution_answer->width, 1920u);
  // A refusal of a display command counts as an answer.
  apply(m, decode_viewer_line("NAK reason=timeout cmd=display"), kModelStart);
  // A reason of "timeout" is stored as the result "refused", while "busy" below is kept under its
  // own name.
  EXPECT_EQ(m.display_answer, (DisplayAnswer{"refused", std::nullopt, std::nullopt}));
  // Two DISPLAY answers and one refusal make three. The count moves even when the display stays
  // the same, so equal answers can still be told apart.
  EXPECT_EQ(m.display_seq, 3u);
  apply(m, decode_viewer_line("NAK reason=busy cmd=display"), kModelStart);
  EXPECT_EQ(m.display_answer->result, "busy");
  apply(m, decode_viewer_line("NAK reason=busy cmd=volume"), kModelStart);
  // The busy refusal of the display command made it four; one of the volume command leaves it
  // there.
  EXPECT_EQ(m.display_seq, 4u);
}

TEST(SessionModel, AcknowledgementsOfTheViewersSettings) {
  struct Case {
    const char* line;
    std::optional<std::uint8_t> volume;
  };
  // Every case starts from a volume of 50. 250 fits eight bits and comes out as 100, while 300
  // does not fit and, like -1, "x" or no value, leaves the 50 untouched.
  const Case volumes[] = {{"ACK volume value=250", 100}, {"ACK volume value=+7", 7},
                          {"ACK volume value=300", 50},  {"ACK volume value=-1", 50},
                          {"ACK volume value=x", 50},    {"ACK volume", 50}};
  for (const auto& c : volumes) {
    SessionModel m = fed({"SESSION volume=50", c.line});
    EXPECT_EQ(m.volume, c.volume) << c.line;
  }
  const SessionModel m =
      fed({"SESSION scale=fit", "ACK scale mode value=stretch", "ACK audio value=off",
           "ACK overlay value=on", "ACK audio value=maybe", "POINTER mode=relative"});
  EXPECT_EQ(m.scale, "stretch");
  // "maybe" is neither on nor off, so the earlier "off" still stands.
  EXPECT_EQ(m.audio, false);
  EXPECT_EQ(m.overlay, true);
  EXPECT_EQ(m.pointer, PointerMode::Relative);
  // The acknowledgement changed the model's own scale; the stored SESSION line keeps what it said.
  EXPECT_EQ(m.session_info->scale, "fit");
}

TEST(SessionModel, FileJobsKeepTheirPlaceAndFinishedOnesMakeRoom) {
  SessionModel m =
      fed({"FILES job=1 state=sending", "FILES job=2 state=done", "FILES job=1 state=done sent=5"});
  ASSERT_EQ(m.file_jobs.size(), 2u);
  // The third line updates job 1 where it stands instead of appending it again, so the list keeps
  // two entries in their first order.
  EXPECT_EQ(m.file_jobs[0].job, 1u);
  EXPECT_EQ(m.file_jobs[0].sent, 5u);
  // 64 jobs, the second finished: the 65th removes it (and only it).
  SessionModel full = fed({});
  for (int j = 1; j <= 64; ++j)
    apply(full,
          decode_viewer_line("FILES job=" + std::to_string(j) +
                             " state=" + (j == 2 ? "failed" : "sending")),
          kModelStart);
  apply(full, decode_viewer_line("FILES job=65 state=queued"), kModelStart);
  ASSERT_EQ(full.file_jobs.size(), 64u);
  // Job 2 was at index 1; with it gone, job 3 moves up and the rest keep their order.
  EXPECT_EQ(full.file_jobs[1].job, 3u);
  EXPECT_EQ(full.file_jobs.back().job, 65u);
  // With none finished the list grows past 64.
  apply(full, decode_viewer_line("FILES job=66 state=queued"), kModelStart);
  // The list had 64 entries again after job 2 left. All of them are unfinished, so nothing is
  // removed and job 66 makes 65.
  EXPECT_EQ(full.file_jobs.size(), 65u);
  // A finished 65th job may be the one that goes.
  SessionModel busy = fed({});
  for (int j = 1; j <= 64; ++j)
    apply(busy, decode_viewer_line("FILES job=" + std::to_string(j) + " state=sending"),
          kModelStart);
  apply(busy, decode_viewer_line("FILES job=65 state=done"), kModelStart);
  EXPECT_EQ(busy.file_jobs.size(), 64u);
  // Here the new job is the sole finished one, so it is removed at once and job 64 stays last.
  EXPECT_EQ(busy.file_jobs.back().job, 64u);
}

TEST(SessionModel, RecentLinesResetsAndMarks) {
  // Sets both the facts that must outlast the viewer's exit and the live ones that must not, so
  // the checks below are not met by fields that were empty all along.
  SessionModel m = fed({"STATUS=relay", "FINGERPRINT_CHANGED expected=A observed=B",
                        "STATUS=connected", "SESSION width=1", "FILES job=1 state=sending",
                        "POINTER mode=relative", "CLIPFILES seq=1 dir=to_host reason=list"});
  for (int i = 0; i < 41; ++i) push_recent_line(m, "  line " + std::to_string(i) + " \t");
  // A line of blanks is not stored; otherwise it would be the last entry below.
  push_recent_line(m, "   ");
  ASSERT_EQ(m.recent_lines.size(), kRecentLines);
  EXPECT_EQ(m.recent_lines.front(), "line 1");
  EXPECT_EQ(m.recent_lines.back(), "line 40");
  // The exit keeps what explains it and drops the live facts.
  (void)viewer_exit_message(m, 1);
  // The call above changes the model it is given; the message it returns is not checked here.
  EXPECT_EQ(m.phase, SessionPhase::Idle);
  EXPECT_EQ(m.contract, 2u);
  EXPECT_EQ(m.path, NetworkPath::Relay);
  EXPECT_EQ(m.recent_lines.size(), kRecentLines);
  EXPECT_EQ(m.fingerprint_changed, (std::pair<std::string, std::string>{"A", "B"}));
  EXPECT_FALSE(m.connected_at || m.session_info || m.pointer || m.clip_files);
  EXPECT_TRUE(m.file_jobs.empty());
  // A new start forgets all of it.
  const SessionModel again = start_connecting(m, true);
  EXPECT_FALSE(again.contract || again.path || again.fingerprint_changed);
  EXPECT_TRUE(again.recent_lines.empty());
  EXPECT_TRUE(again.by_id);
  // The closing and trust marks.
  SessionModel connecting = fed({});
  begin_closing(connecting);
  // No STATUS=connected was fed, so the model also notes that the quit came during connecting.
  EXPECT_TRUE(connecting.quit_requested && connecting.quit_while_connecting);
  EXPECT_EQ(connecting.message.message_key, "session.live.closing");
  begin_closing(connecting);  // a second disconnect changes nothing
  EXPECT_TRUE(connecting.quit_while_connecting);
  SessionModel idle = reset_idle();
  begin_closing(idle);
  // With no session there is nothing to quit: the call leaves just a message.
  EXPECT_FALSE(idle.quit_requested);
  EXPECT_EQ(idle.message.message_key, "session.not_connected");
  mark_host_not_trusted(idle);
  EXPECT_EQ(idle.message,
            (SessionMessage{"Хост не подтверждён", "session.msg.host_not_trusted", {}}));
  // The error appears twice: inside the finished text, and as the named argument that goes with
  // the message key.
  EXPECT_EQ(spawn_failed(fed({}), "нет файла").message,
            (SessionMessage{"Не удалось запустить zv-client: нет файла",
                            "session.msg.spawn_failed",
                            {{"error", "нет файла"}}}));
}

}  // namespace
}  // namespace zv::client_shell
