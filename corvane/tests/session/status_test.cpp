#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/session/session.hpp"
#include "corvane/session/status.hpp"

namespace corvane::session {
namespace {

namespace cs = zv::client_shell;
using namespace std::chrono_literals;

const MonoTime t0 = MonoTime() + 1000s;

// A record whose viewer started and printed `lines` at t0.
void run_lines(SessionRecord& r, const std::vector<std::string>& lines, bool by_id = false) {
  r.model = cs::start_connecting(cs::reset_idle(), by_id);
  for (const auto& line : lines) cs::apply(r.model, cs::decode_viewer_line(line), t0);
}

nlohmann::json json_of(const SessionStatus& s) {
  return nlohmann::json::parse(serialize_session_status(s));
}

TEST(SessionStatus, TheIdleStatusBeforeAnySession) {
  auto session = new_session();
  const std::string idle =
      R"({"state":"idle","key":"","path":null,"mode":"address","target":"","text":"Не подключено",)"
      R"("message_key":"session.not_connected","message_args":{},"connected_ms":null,)"
      R"("stalled_ms":null,"exit":null,"exit_code":null,"user":false,"trust":null,"replace":null,)"
      R"("log":null,"contract":null,"video":null,"pointer_captured":null,"overlay":null,)"
      R"("audio":null,"scale":null,"volume":null,"resolution":null,"client_monitor":null,)"
      R"("host_display":null,"display_switch":null,"clip_files":null,"telemetry":null,)"
      R"("files":[],"fingerprint_changed":null})";
  EXPECT_EQ(serialize_session_status(session_status_snapshot(*session)), idle);
  EXPECT_EQ(serialize_session_status(session->lock()->last_status), idle)
      << "the record starts with the idle status as the last one published";
}

TEST(SessionStatus, StateFollowsPhaseStallPathAndExit) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool closing = false;
    std::optional<ExitRecord> exit;
    ViewerSessionState state;
    std::optional<std::string> path;
  };
  const ExitRecord ended{0, ExitKind::clean, false};
  const std::vector<Case> cases = {
      {"launched", {"CONTRACT=2"}, false, {}, ViewerSessionState::connecting, {}},
      {"relay known",
       {"CONTRACT=2", "STATUS=relay"},
       false,
       {},
       ViewerSessionState::relay,
       "relay"},
      {"direct known",
       {"CONTRACT=2", "STATUS=direct"},
       false,
       {},
       ViewerSessionState::direct,
       "direct"},
      {"connected keeps the path in its member",
       {"STATUS=relay", "STATUS=connected"},
       false,
       {},
       ViewerSessionState::connected,
       "relay"},
      {"a stall while connecting",
       {"STATUS=direct", "STATUS=stalled"},
       false,
       {},
       ViewerSessionState::stalled,
       "direct"},
      {"a stall while connected",
       {"STATUS=connected", "STATUS=stalled"},
       false,
       {},
       ViewerSessionState::stalled,
       {}},
      {"closing wins over a stall",
       {"STATUS=connected", "STATUS=stalled"},
       true,
       {},
       ViewerSessionState::closing,
       {}},
      {"an exit record outside Idle is not an end yet",
       {"STATUS=connected"},
       false,
       ended,
       ViewerSessionState::connected,
       {}},
  };
  for (const auto& c : cases) {
    SessionRecord r;
    run_lines(r, c.lines);
    if (c.closing) cs::begin_closing(r.model);
    r.exit = c.exit;
    const SessionStatus s = build_session_status(r, t0 + 1s);
    EXPECT_EQ(s.state, c.state) << c.what;
    const auto j = json_of(s);
    EXPECT_EQ(j["path"], c.path ? nlohmann::json(*c.path) : nlohmann::json()) << c.what;
    EXPECT_TRUE(j["exit"].is_null() && j["exit_code"].is_null() && j["user"] == false) << c.what;
  }

  SessionRecord idle;
  EXPECT_EQ(build_session_status(idle, t0).state, ViewerSessionState::idle);
  idle.exit = ExitRecord{14, ExitKind::fingerprint_changed, true};
  const auto closed = json_of(build_session_status(idle, t0));
  EXPECT_EQ(closed["state"], "closed");
  EXPECT_EQ(closed["exit"], "fingerprint_changed");
  EXPECT_EQ(closed["exit_code"], 14);
  EXPECT_EQ(closed["user"], true);
}

TEST(SessionStatus, ASpawnFailureIsClosedWithoutACode) {
  SessionRecord r;
  r.model = cs::spawn_failed(r.model, "No such file or directory (os error 2)");
  r.exit = ExitRecord{std::nullopt, ExitKind::spawn, false};
  const auto j = json_of(build_session_status(r, t0));
  EXPECT_EQ(j["state"], "closed");
  EXPECT_EQ(j["exit"], "spawn");
  EXPECT_TRUE(j["exit_code"].is_null());
  EXPECT_EQ(j["user"], false);
  EXPECT_EQ(j["message_key"], "session.msg.spawn_failed");
  EXPECT_EQ(j["message_args"],
            (nlohmann::json{{"error", "No such file or directory (os error 2)"}}));
}

TEST(SessionStatus, TimersAreWholeMillisecondsFromTheirInstant) {
  SessionRecord r;
  run_lines(r, {"CONTRACT=2", "STATUS=connected", "STATUS=stalled"});
  EXPECT_EQ(build_session_status(r, t0 + 1234567us).connected_ms, 1234u);
  EXPECT_EQ(build_session_status(r, t0 + 999us).stalled_ms, 0u);
  EXPECT_EQ(build_session_status(r, t0 - 5s).connected_ms, 0u) << "now before the instant";
  // The farthest instants a steady clock holds are still counted, never wrapped.
  r.model.connected_at = MonoTime::min();
  EXPECT_EQ(build_session_status(r, MonoTime::max()).connected_ms,
            std::numeric_limits<std::uint64_t>::max() / 1'000'000);
  EXPECT_FALSE(build_session_status(SessionRecord(), t0).connected_ms);
}

TEST(SessionStatus, MessageArgumentsAreSortedWithTheLastOfEachName) {
  SessionRecord r;
  r.model.message = {"x", "session.msg.client_failed", {{"b", "2"}, {"a", "1"}, {"b", "3"}}};
  const SessionStatus s = build_session_status(r, t0);
  ASSERT_EQ(s.message_args.size(), 2u);
  EXPECT_EQ(
      serialize_session_status(s).find(R"("message_args":{"a":"1","b":"3"})") != std::string::npos,
      true)
      << serialize_session_status(s);
}

// The viewer's log file lies in the user's data folder, whose name need not be UTF-8: the
// status stays JSON the pages can read, the bad byte as U+FFFD.
TEST(SessionStatus, APathThatIsNotUtf8StaysReadable) {
  SessionRecord r;
  run_lines(r, {"CONTRACT=2", "STATUS=connected"});
  SessionStatus s = build_session_status(r, t0);
  s.log = "/home/\xff/zv/client-logs/viewer.log";
  const std::string text = serialize_session_status(s);
  ASSERT_TRUE(nlohmann::json::accept(text)) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["log"], "/home/\xEF\xBF\xBD/zv/client-logs/viewer.log");
}

TEST(SessionStatus, RealsNumbersAndViewsAsWritten) {
  SessionRecord r;
  run_lines(
      r, {"CONTRACT=2", "STATUS=connected",
          "TELEMETRY client_quic_rtt_ms=nan client_video_rx_bps=23854112 present_fps=59.94 "
          "client_video_loss_ratio=0.1 audio_output_error=0x10 host_audio=missing",
          "DISPLAYS generation=3 count=2 captured=2 native=3840x2160@60 "
          "modes=1920x1080@143.912/60,1280x720 monitors=1:1920x1080:p:Dell%20U2419H,2:1280x720:v:-",
          "RESOLUTION request_id=4 mode=custom width=1280 height=720 refresh_hz=59.951 "
          "result=ok requested=1280x720",
          "SESSION width=2560 height=1440 fps=60 codec=hevc chroma=yuv444 scale=fit volume=80 "
          "files=both encoder=nvenc",
          "CLIPFILES seq=3 dir=from_host reason=bytes",
          "FINGERPRINT_CHANGED expected=ZV1-OLD observed=ZV1-NEW", "POINTER mode=relative",
          "ACK audio value=on"});
  r.client_monitor = MonitorSize{2560, 1440};
  const auto j = json_of(build_session_status(r, t0 + 2s));
  EXPECT_EQ(j["telemetry"], nlohmann::json::parse(
                                R"({"rtt_ms":null,"rx_bps":23854112,"fps":59.94,"loss_ratio":0.1,)"
                                R"("audio_output_error":16,"host_audio_missing":true})"))
      << "a real that is not finite is null, the others keep their values";
  EXPECT_EQ(j["host_display"]["display_id"], 2);
  EXPECT_EQ(j["host_display"]["native"],
            nlohmann::json::parse(R"({"width":3840,"height":2160,"rates":[60]})"));
  EXPECT_EQ(j["host_display"]["modes"][0]["rates"], nlohmann::json::parse("[143.912,60]"));
  EXPECT_EQ(
      j["host_display"]["monitors"][1],
      nlohmann::json::parse(
          R"({"id":2,"width":1280,"height":720,"primary":false,"virtual_display":true,"name":""})"));
  EXPECT_EQ(j["host_display"]["monitors"][0]["name"], "Dell U2419H");
  EXPECT_EQ(j["resolution"],
            nlohmann::json::parse(
                R"({"request_id":4,"mode":"custom","width":1280,"height":720,"refresh_hz":59.951,)"
                R"("result":"ok","requested_width":1280,"requested_height":720,)"
                R"("requested_refresh_hz":null,"seq":1})"));
  EXPECT_EQ(j["video"]["codec"], "hevc");
  EXPECT_TRUE(j["video"]["bitrate_cap"].is_null());
  EXPECT_FALSE(j["video"].contains("scale")) << "scale and volume are members of their own";
  EXPECT_EQ(j["scale"], "fit");
  EXPECT_EQ(j["volume"], 80);
  EXPECT_EQ(j["audio"], true);
  EXPECT_EQ(j["pointer_captured"], true);
  EXPECT_EQ(j["clip_files"],
            nlohmann::json::parse(R"({"seq":3,"dir":"from_host","reason":"bytes","limit":null})"));
  EXPECT_EQ(j["fingerprint_changed"],
            nlohmann::json::parse(R"({"expected":"ZV1-OLD","observed":"ZV1-NEW"})"));
  EXPECT_EQ(j["client_monitor"], nlohmann::json::parse(R"({"width":2560,"height":1440})"));
  EXPECT_EQ(j["connected_ms"], 2000);
  EXPECT_EQ(j["contract"], 2);
}

TEST(SessionStatus, FileJobsAsTheirOwnArray) {
  EXPECT_EQ(serialize_file_jobs({}), "[]");
  SessionRecord r;
  run_lines(r, {"CONTRACT=2", "STATUS=connected",
                "FILES job=7 state=sending source=picker name=Q3%20report.pdf items=2 files_done=1 "
                "files_total=2 sent=100 acked=50 total=400 rate_bps=1000",
                "FILES job=8 state=failed name=- code=0x010b"});
  const SessionStatus s = build_session_status(r, t0);
  EXPECT_EQ(serialize_file_jobs(s.files),
            R"([{"job":7,"state":"sending","source":"picker","name":"Q3 report.pdf","items":2,)"
            R"("files_done":1,"files_total":2,"sent":100,"acked":50,"total":400,"rate_bps":1000,)"
            R"("skipped":0,"code":null},{"job":8,"state":"failed","source":null,"name":"-",)"
            R"("items":0,"files_done":0,"files_total":0,"sent":0,"acked":0,"total":0,)"
            R"("rate_bps":null,"skipped":0,"code":"0x010b"}])");
  // Every state word reads back as the state it names.
  for (int i = 0; i <= static_cast<int>(cs::ViewerFileState::Cancelled); ++i) {
    const auto state = static_cast<cs::ViewerFileState>(i);
    const auto e =
        cs::decode_viewer_line("FILES job=1 state=" + std::string(cs::file_state_word(state)));
    ASSERT_TRUE(std::holds_alternative<cs::FilesEvent>(e)) << i;
    EXPECT_EQ(std::get<cs::FilesEvent>(e).state, state);
  }
}

// The value a viewer that shows the panel page gets: the same members and values as the
// event's text, every object's keys in byte order.
TEST(SessionStatus, TheValueFormHasTheTextsValuesWithSortedKeys) {
  SessionRecord idle;
  const SessionStatus quiet = build_session_status(idle, t0);
  const std::string text = session_status_value(quiet).dump();
  EXPECT_TRUE(text.starts_with(R"({"audio":null,"client_monitor":null,"clip_files":null,)"))
      << text;
  EXPECT_NE(text.find(R"("files":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("message_args":{})"), std::string::npos) << text;
  EXPECT_EQ(session_status_value(quiet), json_of(quiet));

  SessionRecord r;
  run_lines(r, {"CONTRACT=2", "STATUS=connected",
                "TELEMETRY client_quic_rtt_ms=inf client_video_rx_bps=23854112 present_fps=59.94",
                "DISPLAYS generation=3 count=2 captured=2 native=3840x2160@60 "
                "modes=1920x1080@143.912/60,1280x720 monitors=1:1920x1080:p:Dell%20U2419H",
                "RESOLUTION request_id=4 mode=custom width=1280 height=720 refresh_hz=59.951 "
                "result=ok requested=1280x720",
                "SESSION width=2560 height=1440 fps=60 codec=hevc scale=fit volume=80 files=both",
                "FILES job=7 state=sending name=a.txt items=1 files_done=0 files_total=1 sent=0 "
                "acked=0 total=10",
                "CLIPFILES seq=3 dir=from_host reason=bytes", "EXIT kind=other code=-3"});
  r.client_monitor = MonitorSize{2560, 1440};
  const SessionStatus busy = build_session_status(r, t0 + 2s);
  const nlohmann::json value = session_status_value(busy);
  EXPECT_EQ(value, json_of(busy));
  EXPECT_TRUE(value["telemetry"]["rtt_ms"].is_null()) << "an infinity is null";
  EXPECT_TRUE(value["connected_ms"].is_number_unsigned());
  // Every object of the text lists its keys in byte order (read back keeping the text's order).
  const std::function<void(const nlohmann::ordered_json&)> sorted =
      [&](const nlohmann::ordered_json& v) {
        if (v.is_array())
          for (const auto& e : v) sorted(e);
        if (!v.is_object()) return;
        std::string last;
        for (const auto& [k, inner] : v.items()) {
          EXPECT_LT(last, k);
          last = k;
          sorted(inner);
        }
      };
  sorted(nlohmann::ordered_json::parse(value.dump()));
}

// Counts what reaches the sink.
struct Published {
  std::vector<SessionStatus> statuses;
  SessionEventSink sink() {
    return [this](const SessionSinkEvent& e) {
      if (const auto* s = std::get_if<StatusChanged>(&e)) statuses.push_back(*s->status);
    };
  }
};

TEST(SessionStatus, PublicationSkipsChangesOfTheRunningMembers) {
  Published seen;
  const auto sink = seen.sink();
  SessionRecord r;
  run_lines(r, {"CONTRACT=2", "STATUS=connected"});
  publish_session_status(r, sink, t0);
  ASSERT_EQ(seen.statuses.size(), 1u);

  // The timer and its text move, telemetry and files come: nothing new for the pages.
  publish_session_status(r, sink, t0 + 61s);
  cs::apply(r.model, cs::decode_viewer_line("TELEMETRY client_quic_rtt_ms=12.5"), t0 + 62s);
  cs::apply(r.model, cs::decode_viewer_line("FILES job=1 state=sending name=a"), t0 + 62s);
  const SessionStatus quiet = publish_session_status(r, sink, t0 + 62s);
  EXPECT_EQ(seen.statuses.size(), 1u);
  EXPECT_TRUE(quiet.telemetry.has_value()) << "the status returned is the new one all the same";
  EXPECT_EQ(r.last_status.connected_ms, 0u) << "the last published one stays";

  // A real change.
  cs::apply(r.model, cs::decode_viewer_line("POINTER mode=relative"), t0 + 63s);
  publish_session_status(r, sink, t0 + 63s);
  ASSERT_EQ(seen.statuses.size(), 2u);
  EXPECT_EQ(seen.statuses.back().pointer_captured, true);

  // Forced: the same status once more.
  publish_session_status_forced(r, sink, t0 + 63s);
  EXPECT_EQ(seen.statuses.size(), 3u);
}

TEST(SessionStatus, ATextAloneIsPublishedOnlyOnceClosed) {
  Published seen;
  const auto sink = seen.sink();
  SessionRecord r;
  run_lines(r, {"CONTRACT=2"});
  cs::begin_closing(r.model);
  publish_session_status(r, sink, t0);
  r.model.message = {"другой текст", std::nullopt, {}};
  publish_session_status(r, sink, t0);
  EXPECT_EQ(seen.statuses.size(), 1u) << "closing: the text alone is no event";

  r.model = cs::reset_idle();
  r.exit = ExitRecord{3, ExitKind::other, false};
  publish_session_status(r, sink, t0);
  ASSERT_EQ(seen.statuses.size(), 2u);
  publish_session_status(r, sink, t0);
  EXPECT_EQ(seen.statuses.size(), 2u) << "nothing changed";
  r.model.message = {
      "Клиент завершился с ошибкой (3)", "session.msg.client_failed_bare", {{"code", "3"}}};
  publish_session_status(r, sink, t0);
  ASSERT_EQ(seen.statuses.size(), 3u) << "closed: the final explanation is worth an event";
  r.model.message.message_args = {{"code", "4"}};
  publish_session_status(r, sink, t0);
  EXPECT_EQ(seen.statuses.size(), 4u) << "arguments alone count too";
}

TEST(SessionStatus, CopiesAreDeepAndEqualityIsMemberByMember) {
  SessionRecord r;
  run_lines(r, {"CONTRACT=2", "STATUS=connected", "TELEMETRY client_quic_rtt_ms=nan",
                "FILES job=1 state=sending name=a"});
  const SessionStatus a = build_session_status(r, t0);
  SessionStatus b = a;
  EXPECT_EQ(a, b) << "NaN telemetry compares equal to itself";
  b.files.front().name = "b";
  EXPECT_NE(a, b);
  EXPECT_EQ(a.files.front().name, "a");
  EXPECT_TRUE(same_but_live_members(a, b));
  b.key = "x";
  EXPECT_FALSE(same_but_live_members(a, b));
}

}  // namespace
}  // namespace corvane::session
