#include "corvane/core/views.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace corvane {
namespace {

using i18n::UiMessage;

TEST(ViewsTest, HostSettingsOfAServiceThatDoesNotAnswer) {
  settings::HostSettingsView v;
  v.mode = zv::control::HostMode::Service;
  v.live_keys = {"video.fps"};
  v.read_only = {"log.dir"};
  v.message = UiMessage::key("host.settings.service_unavailable", {{"detail", "нет связи"}});
  EXPECT_EQ(
      serialize_host_settings_view(v).value(),
      R"({"mode":"service","loaded":false,"values":{},"live_keys":["video.fps"],)"
      R"("overridden":[],"read_only":["log.dir"],"restart_required":[],"pin_set":false,)"
      R"("message":{"key":"host.settings.service_unavailable","args":{"detail":"нет связи"}},)"
      R"("errors":{}})");

  // A loaded view of the app-mode host: values and errors by key, any JSON value.
  settings::HostSettingsView app;
  app.mode = zv::control::HostMode::App;
  app.loaded = true;
  app.values = {{"video.fps", 60},
                {"rendezvous.server", "rdv.example"},
                {"audio.enabled", true},
                {"log.filter", nullptr},
                {"net.ports", nlohmann::json::parse(R"({"b":[1,2.5],"a":-1})")}};
  app.overridden = {"log.filter"};
  app.restart_required = {"net.ports"};
  app.pin_set = true;
  app.errors = {{"video.fps", UiMessage::key("host.settings.err.value", {{"field", "video.fps"}})},
                {"", UiMessage::text("toml")}};
  EXPECT_EQ(serialize_host_settings_view(app).value(),
            R"({"mode":"app","loaded":true,"values":{"audio.enabled":true,"log.filter":null,)"
            R"("net.ports":{"a":-1,"b":[1,2.5]},"rendezvous.server":"rdv.example",)"
            R"("video.fps":60},"live_keys":[],"overridden":["log.filter"],"read_only":[],)"
            R"("restart_required":["net.ports"],"pin_set":true,"message":null,)"
            R"("errors":{"":"toml","video.fps":{"key":"host.settings.err.value",)"
            R"("args":{"field":"video.fps"}}}})");
}

TEST(ViewsTest, CodecViewGoldens) {
  update::CodecView v;
  v.version = "2.3.1";
  v.offer = true;
  v.available = true;
  v.attribution = "OpenH264 Video Codec provided by Cisco Systems, Inc.";
  v.license_url = "https://www.openh264.org/BINARY_LICENSE.txt";
  EXPECT_EQ(serialize_codec_view(v).value(),
            R"({"installed":false,"version":"2.3.1","hw_encoder":false,"offer":true,)"
            R"("needs_admin":false,"available":true,)"
            R"("attribution":"OpenH264 Video Codec provided by Cisco Systems, Inc.",)"
            R"("license_url":"https://www.openh264.org/BINARY_LICENSE.txt","license_text":"",)"
            R"("message":null,"restart":[],"source":"","source_version":"","can_download":false})");
  v.installed = true;
  v.restart = {"service", "app"};
  v.message = UiMessage::key("codec.done.installed", {{"version", "2.3.1"}});
  v.source = "system";
  v.source_version = "2.3.1";
  v.can_download = true;
  const std::string text = serialize_codec_view(v).value();
  EXPECT_TRUE(text.ends_with(
      R"("message":{"key":"codec.done.installed","args":{"version":"2.3.1"}},"restart":["service","app"],)"
      R"("source":"system","source_version":"2.3.1","can_download":true})"))
      << text;
}

TEST(ViewsTest, UpdateViewAndConfirmGoldens) {
  update::UpdateView idle;
  idle.supported = true;
  idle.current = "0.4.33";
  update::UpdateView asking = idle;
  asking.enabled = true;
  asking.phase = update::UpdatePhase::downloading;
  asking.latest = "0.4.34";
  asking.notes = "Исправления";
  asking.done = 18446744073709551615u;
  asking.total = 1;
  asking.error = UiMessage::key("update.err.network", {{"error", "timeout"}});
  asking.offered = true;
  asking.ask = update::Confirm{"0.4.34", true, false};
  asking.has_server = false;
  const struct {
    const update::UpdateView& view;
    std::string_view want;
  } cases[] = {
      {idle, R"({"supported":true,"enabled":false,"current":"0.4.33","phase":"idle",)"
             R"("latest":null,"notes":"","done":0,"total":0,"error":null,"offered":false,)"
             R"("ask":null,"has_server":true})"},
      {asking, R"({"supported":true,"enabled":true,"current":"0.4.33","phase":"downloading",)"
               R"("latest":"0.4.34","notes":"Исправления","done":18446744073709551615,"total":1,)"
               R"("error":{"key":"update.err.network","args":{"error":"timeout"}},"offered":true,)"
               R"("ask":{"version":"0.4.34","client":true,"host":false},"has_server":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_update_view(c.view).value(), c.want);
  EXPECT_EQ(serialize_confirm(update::Confirm{"1.0.0", false, true}).value(),
            R"({"version":"1.0.0","client":false,"host":true})");
  const std::pair<update::UpdatePhase, std::string_view> words[] = {
      {update::UpdatePhase::idle, "idle"},
      {update::UpdatePhase::checking, "checking"},
      {update::UpdatePhase::latest, "latest"},
      {update::UpdatePhase::available, "available"},
      {update::UpdatePhase::downloading, "downloading"},
      {update::UpdatePhase::installing, "installing"},
      {update::UpdatePhase::error, "error"}};
  for (const auto& [phase, word] : words) EXPECT_EQ(update::update_phase_word(phase), word);
}

TEST(ViewsTest, AValueWithoutJsonFormFailsTheWholeRecord) {
  update::CodecView cut;
  cut.version = "ok\xc3";  // cut in the middle of a character
  auto text = serialize_codec_view(cut);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "invalid UTF-8 byte at index 2: 0xC3");

  settings::HostSettingsView v;
  v.values = {{"video.scale", std::numeric_limits<double>::quiet_NaN()}};
  auto settings = serialize_host_settings_view(v);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text(), "a number that is not finite has no JSON form");

  update::CodecView codec;
  codec.message = UiMessage::key("codec.err.place", {{"error", "\xff"}});
  EXPECT_FALSE(serialize_codec_view(codec));

  // The place of a failure found in a text that was read, when there is one.
  EXPECT_EQ((JsonFailure{"expected value", 2, 5}.text()), "expected value at line 2 column 5");
}

TEST(ViewsTest, ALenientWriterWritesWhatHasNoJsonFormAsFarAsItCan) {
  auto w = JsonWriter::lenient();
  w.begin_object()
      .key("name\xff")
      .string("ok\xc3")
      .key("nan")
      .number(std::numeric_limits<double>::quiet_NaN())
      .key("inf")
      .number(std::optional<double>(-std::numeric_limits<double>::infinity()))
      .key("n")
      .number(std::uint16_t{7})
      .key("none")
      .string(std::optional<std::string>())
      .end_object();
  EXPECT_EQ(
      std::move(w).finish().value(),
      "{\"name\xEF\xBF\xBD\":\"ok\xEF\xBF\xBD\",\"nan\":null,\"inf\":null,\"n\":7,\"none\":null}");
}

}  // namespace
}  // namespace corvane
