/*
 * Checks how the text of client.toml becomes settings and how patches change it. The first tests
 * work on strings alone: client_settings_values turns TOML text into a flat JSON object with
 * dotted keys, and patch_client_toml turns text and a patch into new text. The ClientFileTest
 * cases repeat this on a real file, where a save reads the text, patches it and replaces the file.
 * The later ones cover the file's location, two threads saving at once, and the overlay keys that
 * the application adds from its own state.
 */
#include "corvane/settings/client_settings.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "../settings/settings_testing.hpp"
#include "corvane/settings/store.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using testing::shown;
using zv::control::Json;
using zv::testing::read_file;
using zv::testing::write_file;

Json json(std::string_view text) {
  return Json::parse(text);
}

// The text must be a JSON object: the result is dereferenced unchecked, and null, an array or a
// string gives no value to dereference.
SettingsPatch patch_of(std::string_view object) {
  return *deserialize_settings_patch(json(object));
}

TEST(ClientSettingsTest, EmptyFileValues) {
  auto v = client_settings_values("");
  ASSERT_TRUE(v.has_value()) << shown(v.error());
  // An empty file still yields a value for each key. client.window_size is one key here, though
  // the file stores it as window_width and window_height.
  const nlohmann::json want = {
      {"client.present", "borderless"},
      {"client.resolution", "host"},
      {"client.scale", "fit"},
      {"client.window_size", "1280x720"},
      {"client.local_cursor", false},
      {"client.relative_auto", true},
      {"client.system_keys", "fullscreen"},
      {"client.ctrl_as_cmd", true},
      {"client.clipboard_sync", true},
      {"client.smoothing", "auto"},
      {"client.smoothing_max_ms", 25},
      {"client.allow_tearing", true},
      {"client.max_bitrate_bps", 0},
      {"client.decoder", "auto"},
      {"client.chroma", "auto"},
      {"rendezvous.server", zv::app::builtin_rendezvous_server()},
      {"rendezvous.relay_override", ""},
      {"log.dir", ""},
      {"log.filter", "info"},
      {"metrics.frames_csv", true},
      {"clipboard.direction", "off"},
      {"files.direction", "both"},
      {"audio.enabled", true},
      {"audio.volume", 100},
  };
  EXPECT_EQ(*v, want);
  // Ties the table above to kClientSettingKeys, so a key added to one and not to the other fails
  // here.
  EXPECT_EQ(v->size(), kClientSettingKeys.size());
}

TEST(ClientSettingsTest, ValuesAsTheViewerReadsThem) {
  // The text mixes values that need tidying with entries outside the known keys. overlay_key and
  // the string in video.fps must not make the reading fail.
  auto v = client_settings_values(
      "[client]\nresolution = '1920x1080@59.94'\npresent = 'windowed'\nsmoothing = ' OFF '\n"
      "window_width = 1600\nwindow_height = 900\noverlay_key = 'anything at all'\n"
      "[rendezvous]\nserver = ' rdv.example:7301 '\n[log]\ndir = '/var/log/zv'\n"
      "[audio]\nvolume = 40\n[video]\nfps = 'not checked here'\n");
  ASSERT_TRUE(v.has_value()) << shown(v.error());
  // The refresh rate comes back in one fixed form with three decimals, so 59.94 reads as 59.940.
  EXPECT_EQ((*v)["client.resolution"], "1920x1080@59.940");
  EXPECT_EQ((*v)["client.present"], "windowed");
  // smoothing is trimmed and put in lower case, so ' OFF ' is accepted. client.present is
  // stricter: 'Windowed' is refused in the tests below.
  EXPECT_EQ((*v)["client.smoothing"], "off");
  EXPECT_EQ((*v)["client.window_size"], "1600x900");
  EXPECT_EQ((*v)["rendezvous.server"], "rdv.example:7301");
  EXPECT_EQ((*v)["log.dir"], "/var/log/zv");
  EXPECT_EQ((*v)["audio.volume"], 40);
  // Keys come out in sorted order, not in the order of the file, where [client] stands first.
  EXPECT_EQ(v->begin().key(), "audio.enabled");
}

TEST(ClientSettingsTest, Refusals) {
  struct Case {
    std::string_view file;
    std::string_view patch;
    std::string_view want;  // the message's JSON form, or a part of a ready text
  };
  // A window size is split at its first lower-case x, so 800x600x2 has the height "600x2" and
  // 1600X900 has no separator at all. 4294967296 is one more than a u32 holds. Integers must be
  // written as integers: 30.0 is refused although it is whole, and so is 9223372036854775808, one
  // past the largest signed 64-bit value. With two bad keys the error names the first in sorted
  // order, hence audio.volume before client.scale. A malformed [client] section is refused even
  // when the patch touches another key.
  const Case cases[] = {
      {"", R"({"client.window_size": "1600X900"})", R"({"key":"err.client.size_format"})"},
      {"", R"({"client.window_size": "x900"})", R"({"key":"err.client.width"})"},
      {"", R"({"client.window_size": " -800x600"})", R"({"key":"err.client.width"})"},
      {"", R"({"client.window_size": "4294967296x600"})", R"({"key":"err.client.width"})"},
      {"", R"({"client.window_size": "800x"})", R"({"key":"err.client.height"})"},
      {"", R"({"client.window_size": "800x600x2"})", R"({"key":"err.client.height"})"},
      {"", R"({"client.window_size": 800})", R"({"key":"err.client.size_string"})"},
      {"", R"({"client.window_size": null})", R"({"key":"err.client.size_string"})"},
      {"", R"({"client.window_width": 800})",
       R"({"key":"err.client.key_forbidden","args":{"key":"client.window_width"}})"},
      {"", R"({"app.theme": "b"})",
       R"({"key":"err.client.key_forbidden","args":{"key":"app.theme"}})"},
      {"", R"({"Client.scale": "fit"})",
       R"({"key":"err.client.key_forbidden","args":{"key":"Client.scale"}})"},
      {"", R"({"client.scale": [], "audio.volume": {}})",
       R"({"key":"err.client.value","args":{"key":"audio.volume"}})"},
      {"", R"({"client.scale": null})",
       R"({"key":"err.client.value","args":{"key":"client.scale"}})"},
      {"", R"({"client.smoothing_max_ms": 1.5})", R"({"key":"err.client.int"})"},
      {"", R"({"client.smoothing_max_ms": 30.0})", R"({"key":"err.client.int"})"},
      {"", R"({"client.max_bitrate_bps": 9223372036854775808})", R"({"key":"err.client.int"})"},
      {"client = 5\n", R"({"client.scale": "fit"})",
       R"({"key":"err.client.not_table","args":{"section":"client"}})"},
      {"[[client]]\nscale = 'fit'\n", R"({"client.local_cursor": true})",
       R"({"key":"err.client.not_table","args":{"section":"client"}})"},
      {"[client.scale]\nx = 1\n", R"({"client.local_cursor": true})",
       R"({"key":"err.client.not_value","args":{"key":"client.scale"}})"},
      {"[client]\nwindow_width.x = 1\n", R"({})",
       R"({"key":"err.client.not_value","args":{"key":"client.window_width"}})"},
      {"[client]\npresent = 'Windowed'\n", R"({"client.scale": "fit"})",
       R"({"key":"err.client.present"})"},
      // The configuration's own checks, after the patch (its messages, shown as they stand).
      {"", R"({"client.window_size": "10x10"})",
       "поле конфигурации client.window_width: (10, 10) меньше 64×64"},
      {"", R"({"client.smoothing_max_ms": -5})", "expected u32"},
      {"", R"({"client.local_cursor": "true"})",
       "invalid type: string \\\"true\\\", expected a boolean"},
      {"", R"({"client.scale": "big"})", "\\\"big\\\" — допустимы fit | one_to_one | stretch"},
      {"[client]\npresent = 'fullscreen'\n", R"({})",
       "\\\"fullscreen\\\" — допустимы borderless | windowed"},
      {"[client]\nsmoothing_max_ms = 500\n", R"({"client.scale": "fit"})",
       "поле конфигурации client.smoothing_max_ms"},
      {"[client\n", R"({})", "\"client.toml: TOML parse error at line 1, column 8"},
  };
  for (const auto& c : cases) {
    auto r = patch_client_toml(c.file, patch_of(c.patch));
    const std::string where = std::string(c.file) + " + " + std::string(c.patch);
    // Refusal may come at either of two stages. When the patch is accepted, the error from reading
    // the new text takes the place of the result, so the comparison below serves both.
    if (r) {
      // Refused only when the values are read.
      auto v = client_settings_values(*r);
      // Must stop the test here, since the next line takes an error that a successful read would
      // not have.
      ASSERT_FALSE(v.has_value()) << where;
      r = std::unexpected(v.error());
    }
    // A message with a key is compared whole. A ready text is only searched for a part, and shown
    // gives it as a quoted JSON string, which is why the quotes inside those rows carry
    // backslashes.
    if (c.want.starts_with("{")) {
      EXPECT_EQ(shown(r.error()), c.want) << where;
    } else {
      EXPECT_NE(shown(r.error()).find(c.want), std::string::npos) << where << "\n"
                                                                  << shown(r.error());
    }
  }
}

TEST(ClientSettingsTest, PatchesThatPass) {
  struct Case {
    std::string_view file;
    std::string_view patch;
    std::string_view want;
  };
  // The wanted text is the whole file, so comments and layout count too. Null removes a key
  // together with the comment on its line, and on an empty file it creates no [client] table. An
  // inline table stays inline, and a sub-table standing where a value belongs is replaced by the
  // value. New tables are appended in sorted order after a blank line: audio precedes log although
  // the patch names log first. Spaces and plus signs around the two window numbers are accepted
  // and not written back.
  const Case cases[] = {
      {"", R"({"client.window_size": " 1600 x 900 "})",
       "[client]\nwindow_width = 1600\nwindow_height = 900\n"},
      {"", R"({"client.window_size": "+800x+600"})",
       "[client]\nwindow_width = 800\nwindow_height = 600\n"},
      {"", R"({"client.chroma": null})", ""},
      {"[client]\nchroma = 'yuv420' # mine\nscale = 'fit'\n", R"({"client.chroma": null})",
       "[client]\nscale = 'fit'\n"},
      {"client = { chroma = 'auto', scale = 'fit' }\n", R"({"client.chroma": null})",
       "client = { scale = 'fit' }\n"},
      {"[client]\nscale = 'fit'   # trailing\n", R"({"client.scale": "stretch"})",
       "[client]\nscale = \"stretch\"   # trailing\n"},
      {"[client.scale]\nx = 1\n", R"({"client.scale": "stretch"})",
       "[client]\nscale = \"stretch\"\n"},
      {"# top\n[video]\nfps = 30\n", R"({"log.dir": "/tmp/l", "audio.volume": 50})",
       "# top\n[video]\nfps = 30\n\n[audio]\nvolume = 50\n\n[log]\ndir = \"/tmp/l\"\n"},
      {"", R"({"client.local_cursor": true, "rendezvous.server": "a \"b\""})",
       "[client]\nlocal_cursor = true\n\n[rendezvous]\nserver = \"a \\\"b\\\"\"\n"},
  };
  for (const auto& c : cases) {
    auto r = patch_client_toml(c.file, patch_of(c.patch));
    ASSERT_TRUE(r.has_value()) << c.file << " + " << c.patch << ": " << shown(r.error());
    EXPECT_EQ(*r, c.want) << c.file << " + " << c.patch;
  }
}

// This reader is more lenient than a patch: where client is not a table, or has no present, it
// falls back to borderless. A present that is there but is not exactly one of the two words, or
// not a string, is an error.
TEST(ClientSettingsTest, PresentReader) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "borderless"},
      {"[client]\npresent = 'windowed'\n", "windowed"},
      {"client = 3\n", "borderless"},
      {"[video]\npresent = 'windowed'\n", "borderless"},
      {"[client]\npresent = 'Windowed'\n", R"({"key":"err.client.present"})"},
      {"[client]\npresent = 'fullscreen'\n", R"({"key":"err.client.present"})"},
      {"[client]\npresent = 1\n", R"({"key":"err.client.present"})"},
  };
  for (const auto& c : cases) {
    auto r = read_client_present(c.text);
    EXPECT_EQ(r ? *r : shown(r.error()), c.want) << c.text;
  }
}

// The zv folder below the temporary one is not created here. Tests that need a file make the
// folder first, and NoFile relies on its absence.
class ClientFileTest : public ::testing::Test {
 protected:
  // Has to agree with client_toml_path when XDG_CONFIG_HOME is the temporary folder;
  // TheFolderOfAppToml checks that.
  fs::path path() const { return dir_.path() / "zv" / "client.toml"; }
  zv::testing::TempDir dir_;
};

TEST_F(ClientFileTest, SavesKeepEverythingElse) {
  const std::string original =
      "# The viewer's settings, kept by hand.\n"
      "[client]\n"
      "overlay_key = \"F9\"   # not one the application knows\n"
      "scale = \"fit\"        # how the picture fits\n"
      "\n"
      "[video]   # the viewer's own table\n"
      "fps = 144\n";
  fs::create_directories(path().parent_path());
  write_file(path(), original);
  auto r = write_client_toml(path(), patch_of(R"({"client.scale": "stretch"})"));
  ASSERT_TRUE(r.has_value()) << shown(r.error());
  EXPECT_EQ((*r)["client.scale"], "stretch");
  // The second save knows nothing of the first one's patch, so "stretch" survives only if the text
  // is read again from the disk.
  r = write_client_toml(path(), patch_of(R"({"audio.volume": 35})"));
  ASSERT_TRUE(r.has_value()) << shown(r.error());
  EXPECT_EQ(read_file(path()),
            "# The viewer's settings, kept by hand.\n"
            "[client]\n"
            "overlay_key = \"F9\"   # not one the application knows\n"
            "scale = \"stretch\"        # how the picture fits\n"
            "\n"
            "[video]   # the viewer's own table\n"
            "fps = 144\n"
            "\n"
            "[audio]\n"
            "volume = 35\n");
  // A refused patch leaves the file as it was.
  const std::string before = read_file(path());
  // 10x10 is well formed but below the 64×64 minimum, so the refusal comes from the
  // configuration's checks and not from parsing the size.
  EXPECT_FALSE(
      write_client_toml(path(), patch_of(R"({"client.window_size": "10x10"})")).has_value());
  EXPECT_EQ(read_file(path()), before);
  // Saves go through a temporary file in the same folder. Neither the two that succeeded nor the
  // refused one may leave it behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path().parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"client.toml"});
}

TEST_F(ClientFileTest, NoFile) {
  // A missing file counts as empty text. An empty patch returns the defaults and creates nothing,
  // not even the folder.
  auto r = write_client_toml(path(), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["client.window_size"], "1280x720");
  EXPECT_EQ((*r)["client.present"], "borderless");
  EXPECT_FALSE(fs::exists(path().parent_path()));
  // The first real change creates the folder and the file, which then holds just the patched key:
  // defaults are not written out.
  r = write_client_toml(path(), patch_of(R"({"client.scale": "stretch"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_file(path()), "[client]\nscale = \"stretch\"\n");
}

TEST_F(ClientFileTest, TemporaryNames) {
  fs::create_directories(path().parent_path());
  // Non-blocking, so that the reading loop below ends once the queued events are used up instead
  // of waiting for more.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // IN_CREATE reports files made in the folder but not those renamed into place, so client.toml
  // itself does not show up when a temporary file is renamed over it. The folder has to exist
  // before it can be watched.
  ASSERT_GE(::inotify_add_watch(in, path().parent_path().c_str(), IN_CREATE), 0);
  ASSERT_TRUE(write_client_toml(path(), patch_of(R"({"audio.volume": 1})")).has_value());
  ASSERT_TRUE(write_client_toml(path(), patch_of(R"({"audio.volume": 2})")).has_value());
  std::vector<std::string> created;
  // Aligned because the bytes are read in place as inotify_event records.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len) created.emplace_back(e->name);
      // Records vary in length: len counts the name with its terminating and padding zeros. A name
      // of 22 bytes is padded to 32, so with the 16-byte header the next record starts 48 bytes
      // on.
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(in);
  ASSERT_EQ(created.size(), 2u) << ::testing::PrintToString(created);
  const std::string prefix = "client.toml." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(created[0].starts_with(prefix)) << created[0];
  ASSERT_TRUE(created[0].ends_with(".tmp")) << created[0];
  // stoull stops at the dot, so "7.tmp" gives 7 and the second name must then carry 8. The start
  // is taken from the first name because earlier saves in the same process may have moved the
  // counter.
  const auto counter = std::stoull(created[0].substr(prefix.size()));
  EXPECT_EQ(created[1], prefix + std::to_string(counter + 1) + ".tmp");
  EXPECT_EQ(read_file(path()), "[audio]\nvolume = 2\n");
}

TEST_F(ClientFileTest, ReadFailures) {
  fs::create_directories(path().parent_path());
  // The byte 0xff cannot occur in UTF-8, so this fails as a read error before any TOML is parsed.
  write_file(path(), "[client]\nscale = \"\xff\"\n");
  auto r = read_client_toml(path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(shown(r.error()).starts_with(
      R"({"key":"err.client.read","args":{"error":"client.toml: Invalid or incomplete multibyte)"))
      << shown(r.error());
  fs::remove(path());
  // A folder in the file's place can be opened but not read as a file, which gives the system's
  // "Is a directory".
  fs::create_directory(path());
  r = read_client_toml(path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(shown(r.error()).starts_with(
      R"({"key":"err.client.read","args":{"error":"client.toml: Is a directory)"))
      << shown(r.error());
  // Saving fails the same way, before anything is written.
  auto w = write_client_toml(path(), patch_of(R"({"audio.volume": 3})"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(shown(w.error()), shown(r.error()));
  // The one entry is the folder named client.toml, so the failed save left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(ClientFileTest, TheFolderOfAppToml) {
  // The environment is passed in as a function, so this test leaves the process's own variables
  // alone.
  const auto env = [this](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return dir_.path().string();
    return std::nullopt;
  };
  EXPECT_EQ(client_toml_path(env), path());
  const auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(shown(client_toml_path(none).error()), R"({"key":"err.no_localappdata"})");
}

TEST_F(ClientFileTest, TwoThreadsLoseNeitherChange) {
  ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  // Each save rewrites the whole file, so a thread that wrote back text read before the other's
  // save would undo it. client_toml_set_key takes no path, hence the real environment variable,
  // set before the threads start because changing the environment while others read it is a race.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        const auto r = t == 0
                           ? client_toml_set_key("audio.volume", Json(i))
                           : client_toml_set_key("client.scale", Json(i % 2 ? "stretch" : "fit"));
        EXPECT_TRUE(r.has_value()) << r.error();
      }
    });
  }
  // Destroying the jthreads joins them, so both have finished their saves before the file is read.
  threads.clear();
  auto v = client_settings_values(read_file(path()));
  ASSERT_TRUE(v.has_value());
  // The last round has i = 9: the volume ends at 9, and 9 % 2 = 1 picks "stretch".
  EXPECT_EQ((*v)["audio.volume"], 9);
  EXPECT_EQ((*v)["client.scale"], "stretch");
  // Failures come back in Russian.
  EXPECT_EQ(client_toml_set_key("client.window_width", Json(800)),
            std::unexpected(i18n::i18n_text(i18n::Lang::ru, "err.client.key_forbidden",
                                            {{"key", "client.window_width"}})));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ClientSettingsTest, PatchArgumentAndOverlayKeys) {
  EXPECT_FALSE(deserialize_settings_patch(json("null")).has_value());
  EXPECT_FALSE(deserialize_settings_patch(json("[1]")).has_value());
  EXPECT_FALSE(deserialize_settings_patch(json("\"x\"")).has_value());
  // Of a repeated key the later value wins, so two entries remain. The null for "a" is kept as an
  // entry, since in a patch it can mean removal.
  const auto p = deserialize_settings_patch(json(R"({"b": 1, "a": null, "b": 2})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size(), 2u);
  EXPECT_EQ(p->begin()->first, "a");
  EXPECT_EQ(p->at("b"), Json(2));

  AppState state(std::nullopt, Settings{}, i18n::Lang::en);
  ASSERT_TRUE(settings_set_show_advanced(state, true));
  state.change(OnSaveFailure::keep_new, [](Settings& s) {
    s.app.overlay_autohide = false;
    // The largest u32, which has to reach the JSON unchanged and not as a negative number.
    s.app.overlay_hide_delay_ms = 4294967295u;
  });
  auto v = add_overlay_settings(*client_settings_values(""), state);
  // The 24 keys of the client file and three overlay keys. The app. keys sort before audio., so
  // they come first and the last key stays the same.
  EXPECT_EQ(v.size(), 27u);
  EXPECT_EQ(v.begin().key(), "app.overlay_autohide");
  EXPECT_EQ(std::prev(v.end()).key(), "rendezvous.server");
  EXPECT_EQ(v["app.overlay_panel"], true);
  EXPECT_EQ(v["app.overlay_autohide"], false);
  EXPECT_EQ(v["app.overlay_hide_delay_ms"], 4294967295u);
}

}  // namespace
}  // namespace corvane::settings
