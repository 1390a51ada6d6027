#include <gtest/gtest.h>

#include "corvane/bodies/panel/panel_bodies.hpp"
#include "corvane/bodies/session/session_bodies.hpp"
#include "zv/client_shell/model.hpp"

namespace corvane {
namespace {

namespace cs = zv::client_shell;

// The panel window's answer keeps its own order; a viewer that shows the page gets the same
// values as a sorted value.
TEST(PanelStart, TheViewersAnswerHasTheWindowsValuesSorted) {
  session::SessionRecord r;
  const auto t0 = std::chrono::steady_clock::now();
  r.model = cs::start_connecting(cs::reset_idle(), false);
  for (const char* line :
       {"CONTRACT=2", "STATUS=connected", "SESSION width=1920 height=1080 audio=1 volume=40",
        "TELEMETRY client_quic_rtt_ms=nan present_fps=60", "ACK audio value=on"})
    cs::apply(r.model, cs::decode_viewer_line(line), t0);
  PanelStart<session::SessionStatus> start;
  start.session = session::build_session_status(r, t0);
  start.theme = Theme::c;
  start.i18n = i18n::build_i18n_bundle("auto", i18n::Lang::en, true);
  start.enabled = true;
  start.delay = 3000;
  start.pending = {"edge", "panel_toggle"};

  JsonWriter w;
  AnswerJson<PanelStart<session::SessionStatus>>::write(w, start);
  const std::string window = *std::move(w).finish();
  EXPECT_TRUE(window.starts_with(R"({"session":{"state":"connected")")) << window.substr(0, 80);
  const nlohmann::json value = panel_start_value(start);
  EXPECT_EQ(value, nlohmann::json::parse(window));
  const std::string text = value.dump();
  EXPECT_TRUE(text.starts_with(R"({"autohide":false,"delay":3000,"enabled":true,"i18n":{)"))
      << text.substr(0, 80);
  EXPECT_NE(text.find(R"("pending":["edge","panel_toggle"],"session":{"audio":true,)"),
            std::string::npos)
      << text.substr(text.find("\"pending\""), 120);
  EXPECT_TRUE(text.ends_with(R"("theme":"c","update":null})")) << text.substr(text.size() - 80);
  start.update = "2.4.0";
  EXPECT_EQ(panel_start_value(start)["update"], "2.4.0");
}

}  // namespace
}  // namespace corvane
