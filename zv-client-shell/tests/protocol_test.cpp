// The viewer-output decoder: the line rules, the value syntaxes and the tag readers, as tables
// of lines and the events they must give.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zv/client_shell/protocol.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace zv::client_shell {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Row {
  std::string line;
  ViewerEvent want;
};

// EXPECT_EQ lets the remaining rows run after a failure, and the printed line identifies the row.
// An event holding NaN cannot go in such a table, because NaN does not equal itself.
void expect_rows(const std::vector<Row>& rows) {
  for (const auto& r : rows) EXPECT_EQ(decode_viewer_line(r.line), r.want) << "line: " << r.line;
}

// Facts written as NAME=value take the rest of the line as their value, so "CONTRACT=2 x" is
// refused as a whole. Tags end at a blank instead, which is why "SESSION2" and a tab after "UI" do
// not match.
TEST(ViewerLine, UntaggedFactsAndWhatMakesATag) {
  const Unrecognized none;
  // The third row shows that trimming covers blanks outside ASCII too, here U+3000 and U+00A0.
  // 4294967295 is the largest 32-bit number; the row with one more must be refused, not wrapped.
  expect_rows({
      {"STATUS=relay", StatusEvent{ViewerLinkState::Relay}},
      {"STATUS=  relay ", StatusEvent{ViewerLinkState::Relay}},
      {"\u3000STATUS=closed\u00a0", StatusEvent{ViewerLinkState::Closed}},
      {"STATUS=closing", none},
      {"STATUS=idle", none},
      {"STATUS=", none},
      {"STATUS relay", none},  // a tag outside the fourteen
      {"CONTRACT=2", ContractEvent{2}},
      {"CONTRACT=+2", ContractEvent{2}},
      {"CONTRACT= 007 ", ContractEvent{7}},
      {"CONTRACT=4294967295", ContractEvent{4294967295u}},
      {"CONTRACT=-1", none},
      {"CONTRACT=", none},
      {"CONTRACT=2 x", none},
      {"CONTRACT=4294967296", none},
      {"CONTRACT=++2", none},
      {"FINGERPRINT=", none},
      {"FINGERPRINT=  AB12 ", FingerprintEvent{"AB12"}},
      {"UI edge", EdgeEvent{}},
      {"UI   edge", EdgeEvent{}},
      {"  UI edge  ", EdgeEvent{}},
      {"UI edge extra=1", EdgeEvent{}},
      {"UI", none},
      {"ui edge", none},
      {"UI\tedge", none},  // only a blank ends the tag
      {"UI edges", none},
      {"SESSION", none},  // a tag alone has no blank after trimming
      {"SESSION2 width=1", none},
      {"Session width=1", none},
      {"итог: кадров=5", none},
      {"", none},
  });
}

TEST(ViewerLine, TheLengthLimitComesBeforeTrimming) {
  const std::string line = "UI panel_toggle";
  // The text has 15 bytes, so 4081 blanks fill it up to the limit.
  const std::string exactly = line + std::string(kMaxViewerLine - line.size(), ' ');
  // States the number itself, so a change of kMaxViewerLine fails here and not just where lines
  // get lost.
  ASSERT_EQ(exactly.size(), 4096u);
  EXPECT_EQ(decode_viewer_line(exactly), ViewerEvent(PanelToggleEvent{}));
  // Trimmed, this line would be the same 15 bytes; the one blank over the limit is enough to
  // refuse it.
  EXPECT_EQ(decode_viewer_line(exactly + " "), ViewerEvent(Unrecognized{}));
  // 4096 bytes of a valid SESSION line's items still decode.
  std::string session = "SESSION width=800";
  // Pads with tabs, which separate items like blanks do, so the width must still be read without
  // them.
  session += std::string(kMaxViewerLine - session.size(), '\t');
  EXPECT_EQ(std::get<SessionInfoEvent>(decode_viewer_line(session)).width, 800u);
}

TEST(ViewerLine, PairsAndFieldLookup) {
  // The blank after \x0c is needed twice over: "f" is a hexadecimal digit and would otherwise
  // become part of the escape. The pairs point into a string literal, so they stay valid for all
  // the lookups below.
  const auto p = pair_list("width=abc width=800 =5 key=a=b empty= dash=- word\x0bvt=1 \x0c f=1");
  EXPECT_EQ(pair_u32(p, "width"), 800u);
  EXPECT_EQ(pair_text(p, "key"), "a=b");
  EXPECT_EQ(pair_text(p, "empty"), std::nullopt);
  EXPECT_EQ(pair_text(p, "dash"), std::nullopt);
  EXPECT_EQ(pair_text(p, "word\x0bvt"), "1");  // a vertical tab separates nothing
  EXPECT_EQ(pair_flag(p, "f"), true);
  // The item "=5" has an empty key and never enters the list, so asking for an empty key finds
  // nothing.
  EXPECT_EQ(pair_text(p, ""), std::nullopt);
  // The last pair counts, even when it is unusable.
  EXPECT_EQ(pair_u32(pair_list("width=800 width=abc"), "width"), std::nullopt);
}

TEST(ViewerLine, ValueSyntaxes) {
  struct U {
    const char* text;
    // Both columns are 64 bits wide so that one row can state both results. They differ for
    // 4294967296, which the 32-bit reader must refuse and the 64-bit one must return.
    std::optional<std::uint64_t> u32, u64;
  };
  const U numbers[] = {
      {"0", 0, 0},
      {"+7", 7, 7},
      {"007", 7, 7},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", std::nullopt, 4294967296u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& n : numbers) {
    EXPECT_EQ(parse_u32(n.text), n.u32) << n.text;
    EXPECT_EQ(parse_u64(n.text), n.u64) << n.text;
  }
  EXPECT_EQ(parse_hex_u32("0x1F"), 31u);
  EXPECT_EQ(parse_hex_u32("0Xff"), 255u);
  EXPECT_EQ(parse_hex_u32("31"), std::nullopt);
  EXPECT_EQ(parse_hex_u32("0x"), std::nullopt);
  // Nine digits, one past the largest 32-bit value; the 64-bit reader takes the same text.
  EXPECT_EQ(parse_hex_u32("0x100000000"), std::nullopt);
  EXPECT_EQ(parse_hex_u64("0x100000000"), 0x100000000ull);

  struct F {
    const char* text;
    std::optional<double> want;
  };
  // Refused rows include texts whose beginning is a valid number, such as "1,5" and "0x10":
  // stopping there is not enough. "1e400" and "1e-400" cover the two out-of-range results,
  // infinity and zero.
  const F floats[] = {
      {".5", 0.5},
      {"5.", 5.0},
      {"5.25", 5.25},
      {"+5", 5.0},
      {"-2.5e3", -2500.0},
      {"1E-2", 0.01},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"nan(1)", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"5e", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"++1", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& f : floats) EXPECT_EQ(parse_f64(f.text), f.want) << f.text;
  // NaN equals nothing, so it cannot stand in the table. value_or(0) turns a refused text into a
  // number, which then fails the check.
  EXPECT_TRUE(std::isnan(parse_f64("NaN").value_or(0)));

  struct P {
    const char* text;
    std::optional<std::string> want;
  };
  // "a+b" shows that a plus does not stand for a blank. "%FF" is well formed as an escape and
  // fails just afterwards, because the decoded byte is not valid UTF-8.
  const P percents[] = {
      {"%41", "A"},
      {"%2B", "+"},
      {"a+b", "a+b"},
      {"caf%C3%A9", "caf\xc3\xa9"},
      {"Dell%20U2419H", "Dell U2419H"},
      {"%4", std::nullopt},
      {"%4G", std::nullopt},
      {"%FF", std::nullopt},  // not UTF-8
      {"50%", std::nullopt},
      {"%", std::nullopt},
  };
  for (const auto& p : percents) EXPECT_EQ(percent_decode(p.text), p.want) << p.text;
}

TEST(ViewerLine, DisplayModesRatesAndMonitors) {
  EXPECT_EQ(parse_host_mode("1920x1080"), (HostMode{1920, 1080, {}}));
  EXPECT_EQ(parse_host_mode("2560x1440@143.912/120/59.951"),
            (HostMode{2560, 1440, {143.912, 120, 59.951}}));
  EXPECT_EQ(parse_host_mode("1920x1080@1000"), (HostMode{1920, 1080, {1000}}));
  for (const char* bad :
       {"1920X1080", "0x1080", "16385x100", "123456x1", "1920x1080@", "1920x1080@60/",
        "1920x1080@60//50", "1920x1080@1000.001", "x1080", "1920x", "+1920x1080", "1920x1080x2"})
    EXPECT_EQ(parse_host_mode(bad), std::nullopt) << bad;
  struct R {
    const char* text;
    std::optional<double> want;
  };
  // The refused rows are mostly numbers a general conversion would take, such as ".5", "5.", "6e1"
  // and "60.0000". This syntax wants digits on both sides of a point and at most three after it.
  const R rates[] = {{"60", 60},
                     {"59.94", 59.94},
                     {"143.856", 143.856},
                     {"1000", 1000},
                     {"0", std::nullopt},
                     {".5", std::nullopt},
                     {"5.", std::nullopt},
                     {"60.0000", std::nullopt},
                     {"10000", std::nullopt},
                     {"1000.5", std::nullopt},
                     {"+60", std::nullopt},
                     {"6e1", std::nullopt}};
  for (const auto& r : rates) EXPECT_EQ(parse_rate(r.text), r.want) << r.text;

  EXPECT_EQ(parse_host_monitor("2:1920x1080:p:Dell%20U2419H"),
            (HostMonitor{2, 1920, 1080, true, false, "Dell U2419H"}));
  EXPECT_EQ(parse_host_monitor("255:800x600:pv:-"), (HostMonitor{255, 800, 600, true, true, ""}));
  // The escapes decode to the one character U+202E, which is left out of the name without refusing
  // the entry.
  EXPECT_EQ(parse_host_monitor("1:800x600:v:a%E2%80%AEb")->name, "ab");  // U+202E removed
  // 32 characters is the longest name accepted; the list below holds one of 33.
  EXPECT_EQ(parse_host_monitor("1:800x600:-:" + std::string(32, 'n'))->name.size(), 32u);
  // Each entry breaks one rule. "01" has a leading zero, "vp" the flags in the wrong order,
  // "1:800x600:-" just three fields and "-:a:b" five, and "%01" decodes to a control character.
  for (const std::string& bad : std::vector<std::string>{
           "0:800x600:-:x", "01:800x600:-:x", "256:800x600:-:x", "1:1920x1080@60:p:x",
           "1:1920x1080:vp:x", "1:800x600:-:" + std::string(33, 'n'), "1:800x600:-",
           "1:800x600:-:a:b", "1:800x600:-:a%01", "1:800x600:-:%ZZ", "1:800X600:-:x"})
    EXPECT_EQ(parse_host_monitor(bad), std::nullopt) << bad;

  // "f" starts one above the largest 32-bit signed number and must be refused, not wrapped to a
  // negative position.
  const auto p = pair_list(
      "a=10,20,1280,720 b=-10,-20,0,0 c=10,20,1280 d=1,2,3,4,5 e=1,,3,4 "
      "f=2147483648,0,0,0");
  EXPECT_EQ(pair_rect(p, "a"), (ViewerRect{10, 20, 1280, 720}));
  EXPECT_EQ(pair_rect(p, "b"), (ViewerRect{-10, -20, 0, 0}));
  for (const char* k : {"c", "d", "e", "f"}) EXPECT_EQ(pair_rect(p, k), std::nullopt) << k;
}

TEST(ViewerLine, TagReadersAndTheirRequiredFields) {
  const Unrecognized none;
  FilesEvent report;
  report.job = 7;
  report.state = ViewerFileState::Sending;
  report.name = "Q3 report.pdf";
  report.sent = 100;
  report.total = 400;
  FilesEvent dash;
  dash.job = 7;
  dash.state = ViewerFileState::Done;
  // In FILES a name of "-" is kept as it is, and the empty name below as well, where pair_text
  // would report both as missing.
  dash.name = "-";
  FilesEvent coded = dash;
  coded.name = "";
  coded.code = "0x010B";
  WindowEvent window;
  // 0x1A2B is 4096 + 2560 + 32 + 11 = 6699.
  window.hwnd = 6699;
  window.rect = ViewerRect{10, 20, 1280, 720};
  window.focused = true;
  TelemetryEvent telemetry;
  // The line writes 0x1F, which is 31. The row with a plain 31 expects no value, because this
  // field needs the prefix.
  telemetry.audio_output_error = 31;
  telemetry.host_audio = true;
  SessionInfoEvent volume100;
  volume100.volume = 100;
  SessionInfoEvent volume50;
  volume50.volume = 50;
  SessionInfoEvent na;
  na.ctrl_as_cmd = "na";
  ResolutionEvent res;
  // A refresh rate of 0 is kept as zero here, while the rows with -1 and inf leave the field
  // empty.
  res.refresh_hz = 0.0;
  res.requested = std::pair{1920u, 1080u};
  DisplaysEvent modes;
  modes.modes = {{1920, 1080, {60}}, {1280, 720, {}}};
  // An optional field that cannot be read is left out and the line still counts, as in the second
  // WINDOW row. A missing required one makes the line Unrecognized, as in FILES without a job.
  // Lists go as a whole: one empty mode, or two monitors with the same id, drop the list. PANEL
  // allows exactly one blank before the name but several before the body.
  expect_rows({
      {"WINDOW hwnd=0x1A2B rect=10,20,1280,720 focused=1", window},
      {"WINDOW hwnd=1A2B rect=10,20,1280", WindowEvent{}},
      {"PANEL 17 panel_ready {}", PanelEvent{17, "panel_ready", "{}"}},
      {"PANEL 17 panel_ready   {}", PanelEvent{17, "panel_ready", "{}"}},
      {R"(PANEL 9 panel_action {"action": "audio"} )",
       PanelEvent{9, "panel_action", R"({"action": "audio"})"}},
      {"PANEL 17  panel_ready {}", none},
      {"PANEL 17 panelReady {}", none},
      {"PANEL 17 panel_ready []", none},
      {"PANEL x panel_ready {}", none},
      {"PANEL 17 panel_ready", none},
      {"ACK scale mode value=fit", AckEvent{"scale", "fit"}},
      {"ACK volume value=50", AckEvent{"volume", "50"}},
      {"ACK volume v=", AckEvent{"volume", ""}},
      {"ACK audio", AckEvent{"audio", std::nullopt}},
      {"ACK x=1", none},
      {"FILES job=7 state=sending name=Q3%20report.pdf sent=100 total=400", report},
      {"FILES job=7 state=done name=-", dash},
      {"FILES job=7 state=done name= code=0x010B", coded},
      {"FILES job=7 state=stopped", none},
      {"FILES state=done", none},
      {"FILES job=7 state=done name=%ZZ", none},
      {"TELEMETRY audio_output_error=0x1F host_audio=ok", telemetry},
      {"TELEMETRY audio_output_error=31 host_audio=fine", TelemetryEvent{}},
      {"SESSION x", SessionInfoEvent{}},
      {"SESSION volume=100", volume100},
      {"SESSION volume=+50", volume50},
      {"SESSION volume=101", SessionInfoEvent{}},
      {"SESSION volume=-5", SessionInfoEvent{}},
      {"SESSION ctrl_as_cmd=na", na},
      {"SESSION ctrl_as_cmd=ON", SessionInfoEvent{}},
      {"RESOLUTION refresh_hz=0 requested=1920x1080 requested_hz=0", res},
      {"RESOLUTION requested=+1920x1080 refresh_hz=-1", ResolutionEvent{}},
      {"RESOLUTION requested=1920x refresh_hz=inf", ResolutionEvent{}},
      {"DISPLAYS modes=1920x1080@60,1280x720", modes},
      {"DISPLAYS modes=1920x1080,,1280x720", DisplaysEvent{}},
      {"DISPLAYS modes=1920x1080,", DisplaysEvent{}},
      {"DISPLAYS monitors=1:1920x1080:p:A,1:1280x720:-:B", DisplaysEvent{}},
      {"POINTER mode=relative", PointerEvent{true}},
      {"POINTER mode=absolute", PointerEvent{false}},
      {"POINTER mode=captured", none},
      {"POINTER x", none},
      {"CLIPFILES seq=3 dir=from_host reason=bytes limit=104857600",
       ClipFilesEvent{3, "from_host", "bytes", 104857600u}},
      {"CLIPFILES dir=from_host reason=bytes", none},
      {"CLIPFILES seq=3 dir=both reason=bytes", none},
      {"CLIPFILES seq=3 dir=to_host reason=size", none},
      {"NAK reason=busy cmd=display", NakEvent{"busy", "display"}},
      {"NAK reason=busy reason=-", none},
      {"NAK cmd=display", none},
      {"FINGERPRINT_CHANGED expected=A observed=B", FingerprintChangedEvent{"A", "B"}},
      {"FINGERPRINT_CHANGED expected=A", none},
      {"DISPLAY request_id=2 display_id=3 result=not_found",
       DisplayEvent{2, 3, std::string("not_found")}},
      {"DISPLAY result=maybe", DisplayEvent{}},
      {"UNKNOWN_TAG x=1", none},
  });
  // NaN is kept where a field has no range.
  const auto nan = std::get<TelemetryEvent>(decode_viewer_line("TELEMETRY client_quic_rtt_ms=nan"));
  // Tested for presence first, then with isnan, since comparing with NaN would fail even for the
  // right value.
  EXPECT_TRUE(nan.client_quic_rtt_ms && std::isnan(*nan.client_quic_rtt_ms));
  // A code of another form is left out, the line still read.
  for (const char* code : {"0X010B", "0x10b", "0x0010b", "0xzzzz"})
    EXPECT_EQ(
        std::get<FilesEvent>(decode_viewer_line(std::string("FILES job=1 state=done code=") + code))
            .code,
        std::nullopt)
        << code;
  // The full DISPLAYS line.
  const auto d = std::get<DisplaysEvent>(decode_viewer_line(
      "DISPLAYS generation=5 count=2 captured=1 native=2560x1440@143.912/120 "
      "modes=2560x1440@59.951,1280x720 monitors=1:2560x1440:p:Dell%20U2419H,2:1920x1080:v:-"));
  // The line carries all the list fields at once: the commas separate entries while the slashes
  // stay inside one mode.
  EXPECT_EQ(d.generation, 5u);
  EXPECT_EQ(d.native, (HostMode{2560, 1440, {143.912, 120}}));
  ASSERT_EQ(d.monitors.size(), 2u);
  // The "-" at the end of the line is the second monitor's name field and means an empty name; "v"
  // marks it virtual without making it primary.
  EXPECT_EQ(d.monitors[1], (HostMonitor{2, 1920, 1080, false, true, ""}));
}

// The corpus test names the kinds of line by these indexes, so a type inserted in the middle would
// silently change what it checks. Adding one means updating both places.
TEST(ViewerLine, EventsAreInTheirOrder) {
  EXPECT_EQ(ViewerEvent(StatusEvent{}).index(), 0u);
  EXPECT_EQ(ViewerEvent(ContractEvent{}).index(), 2u);
  EXPECT_EQ(ViewerEvent(TelemetryEvent{}).index(), 8u);
  EXPECT_EQ(ViewerEvent(PanelToggleEvent{}).index(), 13u);
  EXPECT_EQ(ViewerEvent(PanelEvent{}).index(), 18u);
  EXPECT_EQ(ViewerEvent(Unrecognized{}).index(), 19u);
}

}  // namespace
}  // namespace zv::client_shell

namespace zv::client_shell {
namespace {

// The pair list refers to the line's text: a line of numbers costs that one list and nothing
// else.
TEST(ViewerLine, ATelemetryLineAllocatesOnlyItsPairList) {
  // Built before the counting starts, so the string's own memory is not counted. Its seven pairs
  // fit the 16 places pair_list reserves, so the list does not grow.
  const std::string line =
      "TELEMETRY window_ms=1000 client_quic_rtt_ms=12.375 client_video_rx_bps=23854112 "
      "present_fps=59.94 client_video_loss_ratio=0.0012 audio_output_error=0x0 host_audio=ok";
  zv::testing::g_allocations = 0;
  zv::testing::g_counting = true;
  const ViewerEvent e = decode_viewer_line(line);
  // Counting stops before the checks, because the test framework may allocate as well.
  zv::testing::g_counting = false;
  // The one allocation is the reserve in pair_list. A reader that copied a value into a long
  // string would raise the count.
  EXPECT_EQ(zv::testing::g_allocations, 1u);
  // Shows that the line was really decoded; a line refused early could also have cost little.
  EXPECT_EQ(std::get<TelemetryEvent>(e).client_video_rx_bps, 23854112u);
}

}  // namespace
}  // namespace zv::client_shell
