// The host settings of either host mode: the mode argument, the views, the memory of keys that
// wait for the service's restart, a form as one edit, host.toml edited in place and applied
// under its lock, and what a SetConfig's answer tells the pages.
#include "corvane/host_settings/host_settings.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "zv/control/json_reader.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::host_settings {
namespace {

namespace ctl = zv::control;
namespace fs = std::filesystem;

// A malformed literal makes value() throw, so a typo in a test's JSON fails that test and does not
// pass as an empty document.
ctl::Json parsed(std::string_view text) {
  return ctl::parse_json_text(text).value();
}

// Builds what a page would send. A JSON null stays in the form as a value, since
// build_host_config_edit reads it as "unset this key", which is not the same as leaving the key
// out.
settings::SettingsPatch form_of(std::string_view json) {
  settings::SettingsPatch form;
  ctl::Json v = parsed(json);
  // The key is copied into a std::string because the form outlives v.
  for (auto it = v.begin(); it != v.end(); ++it)
    form.emplace(std::string(ctl::view_of(it.key())), it.value());
  return form;
}

// The whole message as JSON, so one comparison covers the key and its arguments.
std::string text_of(const UiMessage& m) {
  return i18n::message_json_text(m);
}

// Binary mode keeps the bytes as they are on disk, which the "text unchanged" checks rely on. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next line runs. The parent directory has to exist already.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The size and both ends pin the table. Its order matters too, because changed_host_setting_keys
// reports keys in that order.
TEST(HostSettingsKeys, TheTwentySixOfThePages) {
  EXPECT_EQ(host_setting_keys().size(), 26u);
  EXPECT_EQ(host_setting_keys().front(), "rendezvous.enabled");
  EXPECT_EQ(host_setting_keys().back(), "encoder.intel_avc444");
}

TEST(HostSettingsService, ViewsFromTheAnswer) {
  PendingRestart pending;
  // The service is not there: the blank view with the client's text.
  const auto down =
      service_host_settings(std::unexpected(UiMessage::key("ctl.no_answer")), 5, pending);
  EXPECT_FALSE(down.loaded);
  EXPECT_TRUE(down.values.empty());
  // Even the blank view names the live and read-only keys; these two lists do not depend on an
  // answer from the service.
  EXPECT_EQ(down.live_keys, std::vector<std::string>{"video.fps"});
  EXPECT_EQ(down.read_only, std::vector<std::string>{"log.dir"});
  ASSERT_TRUE(down.message);
  EXPECT_EQ(down.message->key_or_text(), "host.settings.service_unavailable");
  // The client's message is rendered to plain text and nested as the first argument of the outer
  // one. std::get throws if that argument is not a string.
  EXPECT_EQ(std::get<std::string>(down.message->args().at(0).value),
            i18n::message_to_string(UiMessage::key("ctl.no_answer")));

  // A reply did arrive, but of a type that does not answer a config read, so it gets a message of
  // its own, different from the one for no answer.
  const auto other = service_host_settings(ctl::Reply{ctl::Lagged{}}, 5, pending);
  EXPECT_EQ(text_of(*other.message), R"({"key":"host.settings.service_bad_reply"})");

  // Neither key list here equals the blank view's {"video.fps"}, so the live_keys check below
  // shows that the list comes from the answer.
  ctl::Config config{2,   "rev", {{"video.fps", 60u}}, {"video.codec"}, {"video.fps", "log.filter"},
                     true};
  // Recorded under stamp 5, the same one the next view is built with, so the key still waits
  // there. The last view passes 6, which clears it.
  pending.record(5, {"video.codec"});
  const auto up = service_host_settings(ctl::Reply{config}, 5, pending);
  EXPECT_TRUE(up.loaded);
  EXPECT_EQ(up.values, config.values);
  EXPECT_EQ(up.live_keys, config.live_keys);
  EXPECT_EQ(up.overridden, config.overridden);
  EXPECT_TRUE(up.pin_set);
  EXPECT_EQ(up.restart_required, std::vector<std::string>{"video.codec"});
  EXPECT_FALSE(up.message);
  // The service restarted: its keys are no longer waiting.
  EXPECT_TRUE(service_host_settings(ctl::Reply{config}, 6, pending).restart_required.empty());
}

TEST(HostSettingsService, PendingRestartFollowsTheStartTime) {
  PendingRestart p;
  EXPECT_TRUE(p.keys(std::nullopt).empty());
  p.record(100, {"video.codec", "host.listen"});
  p.record(100, {"video.codec"});
  // The keys come out sorted and without duplicates: video.codec was recorded twice and first, yet
  // is listed once and second.
  EXPECT_EQ(p.keys(100), (std::vector<std::string>{"host.listen", "video.codec"}));
  // No service record: nothing is dropped, nothing replaced.
  p.record(std::nullopt, {"audio.enabled"});
  // The two keys of stamp 100 plus audio.enabled, which joined them without a stamp of its own.
  // Asking without a stamp lists the keys and clears nothing, as the same count under 100 shows.
  EXPECT_EQ(p.keys(std::nullopt).size(), 3u);
  EXPECT_EQ(p.keys(100).size(), 3u);
  // A new stamp first drops the old keys.
  p.record(200, {"video.fec"});
  EXPECT_EQ(p.keys(200), std::vector<std::string>{"video.fec"});
  // Asking is not a pure read: a stamp that differs from the stored one drops the keys and takes
  // its place. The order of these two checks therefore matters.
  EXPECT_TRUE(p.keys(300).empty());
  EXPECT_TRUE(p.keys(200).empty()) << "the stamp 300 replaced 200";
}

TEST(HostSettingsApply, WhatTheServiceAnswerTellsThePages) {
  const auto error = [](ctl::ControlErrorCode code) {
    return ctl::Reply{ctl::control_error(3, code, "x")};
  };
  // One memory shared by all the cases, so the check after the loop also shows which answers leave
  // it alone.
  PendingRestart pending;
  const struct {
    std::expected<ctl::Reply, UiMessage> answer;
    // nullopt where the outcome is expected to carry no message at all.
    std::optional<std::string_view> want;
  } cases[] = {
      {std::unexpected(UiMessage::key("ctl.closed")), std::nullopt},
      {ctl::Reply{ctl::ConfigApplied{3, "r", {}, {"video.codec"}, {}}},
       R"({"key":"host.settings.applied"})"},
      {ctl::Reply{ctl::ConfigApplied{3, "r", {"video.fps"}, {}, {}}},
       R"({"key":"host.settings.applied_live"})"},
      {error(ctl::ControlErrorCode::Denied), std::nullopt},
      {error(ctl::ControlErrorCode::Conflict), R"({"key":"host.settings.conflict.not_applied"})"},
      {error(ctl::ControlErrorCode::Invalid),
       R"({"key":"ctl.service_error","args":{"code":"Invalid"}})"},
      {error(ctl::ControlErrorCode::RateLimited),
       R"({"key":"ctl.service_error","args":{"code":"RateLimited"}})"},
      {ctl::Reply{ctl::Lagged{}}, R"({"key":"host.settings.service_bad_reply"})"},
  };
  for (const auto& c : cases) {
    const auto got = host_settings_apply_outcome(c.answer, 77, pending);
    // Both sides become optional strings, so that "no message" and a message's text can be
    // compared in one expression.
    EXPECT_EQ(got ? std::optional<std::string>(text_of(*got)) : std::nullopt,
              c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
  // Only the first ConfigApplied names a key that needs a restart. The key applied live, the
  // errors and the odd reply add nothing.
  EXPECT_EQ(pending.keys(77), std::vector<std::string>{"video.codec"});
}

TEST(HostSettingsEdit, AFormBecomesOneEditOrErrors) {
  // The values of an empty document, that is the defaults, with video.fps at 60.
  const HostSettingsValues current = host_settings_values("").value();
  // std::get throws when the build is not a FieldErrors, so a form that is wrongly accepted fails
  // the test here.
  const auto errors_of = [](const EditBuild& b) {
    std::map<std::string, std::string> out;
    for (const auto& [k, m] : std::get<FieldErrors>(b)) out[k] = m.key_or_text();
    return out;
  };
  // A value equal to the current one is left out, and a form with nothing else gives NoChanges,
  // not an empty edit.
  EXPECT_TRUE(std::holds_alternative<NoChanges>(
      build_host_config_edit(form_of(R"({"video.fps":60})"), &current)));
  // null becomes an unset even though video.fps already has its default value; it is not folded
  // into NoChanges.
  const auto reset =
      std::get<HostConfigEdit>(build_host_config_edit(form_of(R"({"video.fps":null})"), &current));
  EXPECT_EQ(reset.unset, std::vector<std::string>{"video.fps"});
  EXPECT_TRUE(reset.set.empty());
  const auto set = std::get<HostConfigEdit>(build_host_config_edit(
      form_of(R"({"video.fps":30,"audio.enabled":false,"video.codec":"h264"})"), &current));
  EXPECT_EQ(set.set.size(), 3u);
  // set is a sorted map, so audio.enabled comes first although the form named video.fps first.
  EXPECT_EQ(set.set.begin()->first, "audio.enabled");

  // One bad key refuses the whole form, and the errors name the bad keys only: video.fps 30 beside
  // log.dir gets none. Keys that may not be edited are refused even with null, and the last case
  // shows that checking goes on after the first error.
  const struct {
    std::string_view form;
    std::map<std::string, std::string> want;
  } refused[] = {
      {R"({"log.dir":"/tmp","video.fps":30})", {{"log.dir", "host.settings.err.not_allowed"}}},
      {R"({"auth.pin_hash":null})", {{"auth.pin_hash", "host.settings.err.not_allowed"}}},
      {R"({"foo":null,"video.fps":30})", {{"foo", "host.settings.err.not_allowed"}}},
      {R"({"video.fps":0})", {{"video.fps", "host.settings.err.invalid"}}},
      {R"({"video.fps":481})", {{"video.fps", "host.settings.err.invalid"}}},
      {R"({"video.codec":"vp9","video.fps":"x"})",
       {{"video.codec", "host.settings.err.invalid"}, {"video.fps", "host.settings.err.invalid"}}},
  };
  for (const auto& c : refused)
    EXPECT_EQ(errors_of(build_host_config_edit(form_of(c.form), &current)), c.want) << c.form;

  // The arguments are version, set and unset. The unset list is valid here, so the version alone
  // causes the refusal.
  EXPECT_EQ(text_of(*validate_config_edit(2, {}, {"video.fps"})),
            R"({"key":"admin.plan.version","args":{"v":2}})");
  EXPECT_EQ(text_of(*validate_config_edit(1, {}, {})), R"({"key":"admin.plan.empty"})");
  // A key may be set or unset in one edit, not both, as the result would depend on the order.
  EXPECT_EQ(text_of(*validate_config_edit(1, {{"video.fps", 30}}, {"video.fps"})),
            R"({"key":"admin.plan.conflict","args":{"key":"video.fps"}})");
  EXPECT_FALSE(validate_config_edit(1, {{"video.fps", 30u}}, {"audio.enabled"}));
}

// Builds an edit directly, past the checks of build_host_config_edit, so that edit_host_toml can
// be given values and keys a form would never get through.
HostConfigEdit edit_of(std::map<std::string, nlohmann::json> set,
                       std::vector<std::string> unset = {}) {
  return HostConfigEdit{1, std::move(set), std::move(unset)};
}

TEST(HostSettingsEdit, HostTomlEditedInPlace) {
  // Comments after a header, after a value and between sections, plus blank lines: whatever an
  // edit does not touch has to come back byte for byte.
  const std::string kept =
      "# my host\n\n[host]  # the listener\nlisten = \"0.0.0.0:47990\" # keep\n\n"
      "# video below\n[video]\nfps = 60\n";
  // Bad values fail at different stages. 1.5, an array, an object and 9223372036854775808 (one
  // above the largest signed 64-bit integer) have no accepted TOML form and give err.invalid. -5
  // is written as an integer but the document then does not resolve, giving err.toml. 0 gets
  // further and is refused by the value check, which names the field. Removing a section's last
  // key leaves its header in place.
  const struct {
    std::string text;
    HostConfigEdit edit;
    std::string want;  // the new text, or the message's JSON
  } cases[] = {
      {"", edit_of({{"video.fps", 30}, {"audio.enabled", false}}),
       "[audio]\nenabled = false\n\n[video]\nfps = 30\n"},
      {kept, edit_of({{"video.fps", 30}}),
       "# my host\n\n[host]  # the listener\nlisten = \"0.0.0.0:47990\" # keep\n\n"
       "# video below\n[video]\nfps = 30\n"},
      {kept, edit_of({{"host.listen", "127.0.0.1:5000"}}, {"video.fps"}),
       "# my host\n\n[host]  # the listener\nlisten = \"127.0.0.1:5000\" # keep\n\n"
       "# video below\n[video]\n"},
      {"host = { listen = \"0.0.0.0:1\" }\n", edit_of({{"host.listen", "127.0.0.1:2"}}),
       "host = { listen = \"127.0.0.1:2\" }\n"},
      {"host = 5\n", edit_of({{"host.listen", "127.0.0.1:2"}}),
       R"({"key":"host.settings.err.not_table","args":{"section":"host"}})"},
      {"[[host]]\n", edit_of({{"host.listen", "127.0.0.1:2"}}),
       R"({"key":"host.settings.err.not_table","args":{"section":"host"}})"},
      {"", edit_of({{"video.fps", 1.5}}), R"({"key":"host.settings.err.invalid"})"},
      {"", edit_of({{"video.fps", nlohmann::json::array()}}),
       R"({"key":"host.settings.err.invalid"})"},
      {"", edit_of({{"video.fps", nlohmann::json::object()}}),
       R"({"key":"host.settings.err.invalid"})"},
      {"", edit_of({{"video.fps", 9223372036854775808u}}),
       R"({"key":"host.settings.err.invalid"})"},
      {"", edit_of({{"video.fps", -5}}), R"({"key":"host.settings.err.toml"})"},
      {"", edit_of({{"video.fps", 0}}),
       R"({"key":"host.settings.err.value","args":{"field":"video.fps"}})"},
      {"", edit_of({{"fps", 30}}), R"({"key":"host.settings.err.not_allowed"})"},
      {"[video\n", edit_of({{"video.fps", 30}}), R"({"key":"host.settings.err.toml_parse"})"},
      // Unsets never fail: what is not there, or not a table, is passed over (a text that then
      // does not resolve still fails as such).
      {kept, edit_of({}, {"host.display", "nodot", "audio.enabled"}), kept},
      {"host = 5\n", edit_of({}, {"host.listen"}), R"({"key":"host.settings.err.toml"})"},
      {"[video]\nfps = 30\n", edit_of({}, {"video.fps"}), "[video]\n"},
  };
  for (const auto& c : cases) {
    const auto got = edit_host_toml(c.text, c.edit);
    EXPECT_EQ(got ? *got : text_of(got.error()), c.want) << c.text;
  }
}

TEST(HostSettingsEdit, ChangedKeysInTableOrder) {
  HostSettingsValues before = host_settings_values("").value();
  HostSettingsValues after = before;
  after["video.fps"] = 30;
  // Flipped from whatever the default is, so the test does not depend on it.
  after["rendezvous.enabled"] = !before["rendezvous.enabled"].get<bool>();
  // A key outside the table is ignored, even though it exists on one side only.
  after["not.a.host.key"] = 1;
  EXPECT_EQ(changed_host_setting_keys(before, after),
            (std::vector<std::string>{"rendezvous.enabled", "video.fps"}));
  // A key missing on one side counts as changed. It is listed last, after video.fps, which
  // alphabetical order would not give.
  after.erase("audio.enabled");
  EXPECT_EQ(changed_host_setting_keys(before, after).back(), "audio.enabled");
  // The order of the first list is kept, and "x", which is not in it, is passed over.
  EXPECT_EQ(keys_except({"a", "b", "c"}, {"b", "x"}), (std::vector<std::string>{"a", "c"}));
  // Setting a key to its default changes no value.
  const auto same = edit_host_toml("", edit_of({{"video.fps", before["video.fps"]}}));
  ASSERT_TRUE(same);
  // The text did change, from empty to one with a [video] section; the comparison looks at values,
  // not at text.
  EXPECT_TRUE(changed_host_setting_keys(before, host_settings_values(*same).value()).empty());
}

// The steps build on each other: each one starts from the file the previous one left, so their
// order cannot be changed freely.
TEST(HostSettingsApp, ViewAndApplyOnRealFiles) {
  zv::testing::TempDir dir;
  // The "zv" directory does not exist yet either; the first apply has to end with both it and the
  // file in place.
  const fs::path path = dir.path() / "zv" / "host.toml";
  // No file: the default document's values, and nothing is created.
  const auto view = load_app_host_settings(path, std::string("rv.example:7301"));
  ASSERT_TRUE(view) << text_of(view.error());
  EXPECT_TRUE(view->loaded);
  EXPECT_EQ(view->mode, HostMode::App);
  EXPECT_EQ(view->values.at("rendezvous.server"), "rv.example:7301");
  EXPECT_EQ(view->values.at("host.listen"), "0.0.0.0:47990");
  EXPECT_FALSE(view->pin_set);
  EXPECT_FALSE(fs::exists(path));
  // The application's own environment never reaches the values shown.
  ::setenv("ZV_VIDEO_FPS", "15", 1);
  // The value is taken out and the variable removed before the check, so the later steps run
  // without it.
  const auto shown_fps = load_app_host_settings(path, std::nullopt)->values.at("video.fps");
  ::unsetenv("ZV_VIDEO_FPS");
  EXPECT_EQ(shown_fps, 60);
  // Without a server the built-in one is shown.
  const auto builtin = load_app_host_settings(path, std::nullopt).value();
  EXPECT_EQ(builtin.values.at("rendezvous.server"), zv::app::builtin_rendezvous_server());

  // A missing file is written even by an edit that changes no value.
  const auto unchanged = apply_app_host_edit(path, edit_of({{"video.fps", 60}}), std::nullopt,
                                             app_host::secret_file_writer());
  ASSERT_TRUE(unchanged) << text_of(unchanged.error());
  // The list reports changed values, not whether a write took place: 60 is already the default, so
  // it is empty although the file now exists.
  EXPECT_TRUE(unchanged->empty());
  ASSERT_TRUE(fs::exists(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Readable and writable by the owner alone. The mask drops the file type bits that st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = read_file(path);
  EXPECT_TRUE(first.starts_with("# Corvane")) << first;

  const auto changed =
      apply_app_host_edit(path, edit_of({{"video.fps", 30}, {"nat.port_mapping", false}}),
                          std::nullopt, app_host::secret_file_writer());
  ASSERT_TRUE(changed);
  // Table order again: video.fps comes before nat.port_mapping, although the edit's sorted map
  // holds them the other way round.
  EXPECT_EQ(*changed, (std::vector<std::string>{"video.fps", "nat.port_mapping"}));
  const std::string second = read_file(path);
  // Everything before [host] must be byte for byte the same. Without a [host] header, find gives
  // npos and the whole first text would be compared.
  EXPECT_TRUE(second.starts_with(first.substr(0, first.find("[host]")))) << "comments kept";
  EXPECT_EQ(load_app_host_settings(path, std::nullopt)->values.at("video.fps"), 30);

  // The same edit again leaves the text as it is: nothing is written, nothing changed.
  int writes = 0;
  // Counts and then really writes, so an unwanted write would be seen in the count and could also
  // alter the file.
  const app_host::HostTomlWriter counting = [&](const fs::path& p,
                                                std::span<const std::uint8_t> bytes) {
    ++writes;
    return app_host::secret_file_writer()(p, bytes);
  };
  const auto again = apply_app_host_edit(
      path, edit_of({{"video.fps", 30}, {"nat.port_mapping", false}}), std::nullopt, counting);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Compare the first apply, which wrote although no value changed: a write is skipped only when
  // the file exists and its text stays the same.
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(read_file(path), second);

  // Failures leave the file as it was.
  EXPECT_EQ(text_of(apply_app_host_edit(path, edit_of({{"video.fps", 0}}), std::nullopt,
                                        app_host::secret_file_writer())
                        .error()),
            R"({"key":"host.settings.err.value","args":{"field":"video.fps"}})");
  EXPECT_EQ(read_file(path), second);
  write_file(path, "[video\n");
  // Loading reports err.toml for this text, while edit_host_toml gives err.toml_parse for the same
  // broken header.
  EXPECT_EQ(text_of(load_app_host_settings(path, std::nullopt).error()),
            R"({"key":"host.settings.err.toml"})");
  // A file that is not UTF-8: what failed, the system's words kept for the log.
  write_file(path, "a = \"\xff\"\n");
  const auto unreadable = load_app_host_settings(path, std::nullopt).error();
  EXPECT_EQ(unreadable.key_or_text(), "err.read_host_toml");
  // An ASSERT, because the next line indexes the first argument.
  ASSERT_EQ(unreadable.args().size(), 1u);
  EXPECT_TRUE(std::get<std::string>(unreadable.args()[0].value).starts_with("host.toml: "));
}

// Each apply reads, edits and writes the whole file. If two of them overlapped, the later write
// would put back the other's old value.
TEST(HostSettingsApp, TwoAppliesAtOnceBothEndUpInTheFile) {
  zv::testing::TempDir dir;
  const fs::path path = dir.path() / "host.toml";
  write_file(path, "# mine\n[video]\nfps = 60\n");
  // Both values differ from the round before, so a lost edit shows. In round 5 fps goes from 24 to
  // 25 and audio from true to false; a lost write would leave 24 or true.
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t fps = 20 + static_cast<std::uint32_t>(round);
    const bool audio = round % 2 == 0;
    // Declared outside the block so that they outlive the threads. Each thread assigns only its
    // own result.
    std::expected<std::vector<std::string>, UiMessage> a, b;
    {
      // The jthreads join when the block ends, so both applies have finished before the results
      // and the file are read.
      std::jthread one([&] {
        a = apply_app_host_edit(path, edit_of({{"video.fps", fps}}), std::nullopt,
                                app_host::secret_file_writer());
      });
      std::jthread two([&] {
        b = apply_app_host_edit(path, edit_of({{"audio.enabled", audio}}), std::nullopt,
                                app_host::secret_file_writer());
      });
    }
    // Neither apply may fail because the other one is running; it has to wait its turn.
    ASSERT_TRUE(a && b);
    const auto values = load_app_host_settings(path, std::nullopt).value().values;
    ASSERT_EQ(values.at("video.fps"), fps) << read_file(path);
    ASSERT_EQ(values.at("audio.enabled"), audio) << read_file(path);
  }
  // The comment at the top has survived forty edits made from two threads.
  EXPECT_TRUE(read_file(path).starts_with("# mine\n"));
}

TEST(HostSettingsModes, WhichHostsRun) {
  // No supervisor runs: the manager reads its table, where an entry is a stopped service.
  zv::testing::TempDir dir;
  const fs::path table = dir.path() / "table";
  fs::create_directories(table);
  auto services = zv::platform::file_service_manager(dir.path() / "run", table);
  using S = app_host::AppHostState;
  EXPECT_TRUE(running_host_modes(*services, S::off).empty()) << "not installed";
  // The application's host counts only in the state running; starting and restarting below give no
  // mode.
  EXPECT_EQ(running_host_modes(*services, S::running), std::vector<HostMode>{HostMode::App});
  // An entry in the table is what makes the service installed. Without a supervisor it still
  // counts as stopped, so HostMode::App stays the only mode.
  write_file(table / "ZV-Host.json",
             zv::platform::encode_service_entry(
                 {.name = "ZV-Host", .display_name = "ZV Host", .argv = {"/usr/bin/true"}}));
  EXPECT_EQ(running_host_modes(*services, S::running), std::vector<HostMode>{HostMode::App})
      << "installed but stopped";
  EXPECT_TRUE(running_host_modes(*services, S::starting).empty());
  // With the table gone the query itself fails. That is treated as no running service and is not
  // passed on as an error.
  fs::remove_all(table);
  EXPECT_TRUE(running_host_modes(*services, S::restarting).empty()) << "a failed query";
}

}  // namespace
}  // namespace corvane::host_settings
