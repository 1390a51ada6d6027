/*
 * Tests the mute journal's format and file handling, then the speaker mute against a live
 * PulseAudio daemon controlled through pactl. Two kinds of mute are covered: rig.make() gives one
 * that mutes the default sink itself, while new_host_speaker_mute moves the sound to a null sink
 * named zv_session_sound. MuteLogs collects log records, MuteRig keeps each journal in its own
 * temporary directory, and DivertedSound plays a stream whose sink can be followed. The tests
 * compare exact journal text, daemon state and log wording, so changing any of these in the
 * product means changing it here.
 */
#include "zv/audio/host_mute.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "switch_mute.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/sink_mute.hpp"
#include "zv/testing/eventually.hpp"
#include "zv/testing/pulse_daemon.hpp"
#include "zv/testing/shared.hpp"

namespace zv::audio {
namespace {

namespace fs = std::filesystem;

// The records of this thread while it lives.
struct MuteLogs {
  // Guards lines, which the dispatcher's callback appends to and the two methods below read.
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d = app::log::make_dispatcher(
      *app::log::Filter::parse("zv_audio=debug,zv_host=debug"), [this](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      });
  // Members are destroyed in reverse order, so this must stay last: the dispatch ends before the
  // dispatcher goes, and the dispatcher before the lines and mutex its callback uses.
  app::log::ScopedDispatch scope{d};

  // Counts matching records, not occurrences: a record holding the text twice adds one.
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  // Returns the first matching record, or an empty string. A find on the empty string gives npos,
  // so checks against npos also fail when nothing was logged.
  std::string with(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return l;
    return {};
  }
};

// A missing file reads as an empty string, so a match with non-empty text also proves that the
// file exists.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The stream is flushed and closed on return, so the code under test sees the complete text.
void put_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The id of the sink that the daemon tests expect as the user's default: z, v and t are the bytes
// 7a, 76 and 74.
const std::string kZvt = *endpoint_id_for_sink("zvt");

TEST(MuteJournal, EndpointIdsOfSinkNamesRoundTrip) {
  EXPECT_EQ(endpoint_id_for_sink("zvt"), "{7a7674}");
  EXPECT_EQ(sink_for_endpoint_id("{7a7674}"), "zvt");
  // Ids are written in lower case, but upper-case digits decode to the same name.
  EXPECT_EQ(sink_for_endpoint_id("{7A7674}"), "zvt");
  const std::string longest(63, 's');
  ASSERT_TRUE(endpoint_id_for_sink(longest));
  // 63 bytes at two digits each plus two braces. The next check shows that the longest sink name
  // still makes a valid id, while 129 characters are refused below.
  EXPECT_EQ(endpoint_id_for_sink(longest)->size(), 128u);
  EXPECT_TRUE(valid_endpoint_id(endpoint_id_for_sink(longest)));
  EXPECT_EQ(sink_for_endpoint_id(*endpoint_id_for_sink(longest)), longest);
  EXPECT_FALSE(endpoint_id_for_sink(std::string(64, 's')));
  EXPECT_FALSE(endpoint_id_for_sink(""));
  // In order: no braces, an odd length of 7, a digit that is not hex, a zero byte, and nothing
  // between the braces.
  for (const char* bad : {"7a7674", "{7a767}", "{7g}", "{00}", "{}"})
    EXPECT_FALSE(sink_for_endpoint_id(bad)) << bad;
  EXPECT_FALSE(valid_endpoint_id(std::string(129, 'a')));
  EXPECT_FALSE(valid_endpoint_id(std::string("{ab/cd}")));
  EXPECT_FALSE(valid_endpoint_id(std::string()));
  EXPECT_FALSE(valid_endpoint_id(std::nullopt));
}

TEST(MuteJournal, WrittenCompactSortedOwnerOnlyAndReadBack) {
  zv::testing::TempDir dir;
  const fs::path path = dir / "data" / std::string(kMuteJournalName);
  fs::create_directories(path.parent_path());
  // A temporary file left by an interrupted write must neither block the next write nor remain
  // after it.
  put_text(fs::path(path.string() + ".tmp"), "left over");
  ASSERT_TRUE(write_mute_journal(path, {.endpoint_id = kZvt, .was_muted = false}));
  EXPECT_EQ(read_all(path), R"({"endpoint_id":"{7a7674}","version":1,"was_muted":false})");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_mute_journal(path);
  // The result has two levels: the outer one fails when the file can't be read, and the inner one
  // is empty when there is no journal. After the removal below, the outer succeeds and the inner
  // is empty.
  ASSERT_TRUE(back && *back) << (back ? "" : back.error());
  EXPECT_EQ((*back)->journal, (MuteJournal{.endpoint_id = kZvt, .was_muted = false}));
  EXPECT_FALSE((*back)->from_bad);
  // Optional keys in their sorted places; null counts as absent.
  EXPECT_EQ(
      serialise_mute_journal(
          {.endpoint_id = "{61}", .moved_from = "{62}", .was_volume = 0.5f, .was_muted = true}),
      R"({"endpoint_id":"{61}","moved_from":"{62}","version":1,"was_muted":true,"was_volume":0.5})");
  put_text(
      path,
      R"({"endpoint_id":"{61}","moved_from":null,"version":1,"was_muted":true,"was_volume":null,"x":3})");
  // The unknown key "x" is ignored rather than treated as damage.
  back = read_mute_journal(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->journal, (MuteJournal{.endpoint_id = "{61}", .was_muted = true}));
  ASSERT_TRUE(remove_mute_journal(path));
  ASSERT_TRUE(remove_mute_journal(path));  // already gone is fine
  back = read_mute_journal(path);
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
  // A bare file name has an empty parent path, so the write is refused before a file appears in
  // the working directory.
  EXPECT_EQ(write_mute_journal(kMuteJournalName, {.endpoint_id = kZvt}).error(),
            "у журнала нет каталога");
}

// Every failing rule moves the file to ".bad" with its reason. A file that still names a
// device in the valid form hands that device back as muted by this host.
TEST(MuteJournal, BadJournalsAreQuarantinedWithTheirReason) {
  const std::string ok_id = R"("endpoint_id":"{7a7674}")";
  struct Case {
    std::string content;
    std::string reason;
    bool keeps_endpoint;
  };
  // keeps_endpoint is true where endpoint_id itself was valid, whatever rule failed afterwards.
  // The first case is all spaces, which is not JSON either; its reason shows that the size is
  // checked before parsing.
  const std::vector<Case> cases = {
      {std::string(1025, ' '), "больше 1024 байт", false},
      {R"({"endpoint_id":)", "не JSON: ", false},
      {"[1]", "версия не 1", false},
      {"{" + ok_id + R"(,"version":2,"was_muted":false})", "версия не 1", true},
      {"{" + ok_id + R"(,"version":1.0,"was_muted":false})", "версия не 1", true},
      {"{" + ok_id + R"(,"version":"1","was_muted":false})", "версия не 1", true},
      {R"({"endpoint_id":")" + std::string(129, 'a') + R"(","version":1,"was_muted":false})",
       "endpoint_id недопустимого вида", false},
      {R"({"endpoint_id":"{7a/74}","version":1,"was_muted":false})",
       "endpoint_id недопустимого вида", false},
      {"{" + ok_id + R"(,"version":1})", "нет was_muted", true},
      {"{" + ok_id + R"(,"version":1,"was_muted":0})", "нет was_muted", true},
      {"{" + ok_id + R"(,"version":1,"was_muted":false,"was_volume":1.5})", "was_volume вне 0…1",
       true},
      {"{" + ok_id + R"(,"version":1,"was_muted":false,"was_volume":"0.5"})", "was_volume вне 0…1",
       true},
      {"{" + ok_id + R"(,"version":1,"was_muted":false,"moved_from":5})",
       "moved_from недопустимого вида", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + " / " + c.content.substr(0, 60));
    MuteLogs logs;
    zv::testing::TempDir dir;
    const fs::path path = dir / std::string(kMuteJournalName);
    // An earlier quarantined file must give way to the new one, not stop the move.
    put_text(fs::path(path.string() + ".bad"), "older");
    put_text(path, c.content);
    auto got = read_mute_journal(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_all(path.string() + ".bad"), c.content);
    const std::string line = logs.with("audio: журнал mute_host битый — отложен в .bad");
    // The closing quote is left out on purpose: the reason for malformed JSON continues with the
    // parser's own text, so only its beginning can be compared.
    EXPECT_NE(line.find("reason=\"" + c.reason), std::string::npos) << line;
    EXPECT_NE(line.find("quarantined=true"), std::string::npos) << line;
    if (c.keeps_endpoint) {
      ASSERT_TRUE(*got);
      EXPECT_TRUE((*got)->from_bad);
      // was_muted comes back false even where the file lacks it or holds a number. A later restore
      // therefore unmutes the device.
      EXPECT_EQ((*got)->journal, (MuteJournal{.endpoint_id = kZvt, .was_muted = false}));
      EXPECT_NE(line.find("endpoint=\"{7a7674}\""), std::string::npos) << line;
    } else {
      EXPECT_FALSE(*got);
      // Without a readable endpoint there is no device to act on, and the log has to say that the
      // earlier state is unknown.
      EXPECT_EQ(logs.count("было ли глушение, неизвестно"), 1u);
    }
  }
}

TEST(MuteJournal, ASymlinkAtTheJournalIsRefusedAndNotFollowed) {
  zv::testing::TempDir dir;
  const fs::path path = dir / std::string(kMuteJournalName);
  const fs::path target = dir / "elsewhere.json";
  put_text(target, R"({"endpoint_id":"{7a7674}","version":1,"was_muted":false})");
  fs::create_symlink(target, path);
  const std::string text = path.string() +
                           ": reparse point (junction/symlink) — служба через него не пишет; "
                           "удалите его от администратора и запустите службу снова";
  auto r = read_mute_journal(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), text);
  auto w = write_mute_journal(path, {.endpoint_id = "{61}"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), text);
  // The link's target is unchanged and the link itself is still in place, so the refused write
  // neither went through it nor replaced it.
  EXPECT_EQ(read_all(target), R"({"endpoint_id":"{7a7674}","version":1,"was_muted":false})");
  EXPECT_TRUE(fs::is_symlink(path));
  // A link at the temporary name is refused too, and nothing is created through it.
  fs::remove(path);
  fs::create_symlink(target, path.string() + ".tmp");
  // The journal path is free by now, so this refusal can only come from the link at the temporary
  // name.
  EXPECT_FALSE(write_mute_journal(path, {.endpoint_id = "{61}"}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_all(target), R"({"endpoint_id":"{7a7674}","version":1,"was_muted":false})");
}

// ---- with the daemon ----

struct MuteRig {
  zv::testing::TempDir dir;
  fs::path journal = dir / std::string(kMuteJournalName);
  // Each call builds a new object on the same journal path, which is how the tests imitate a
  // restart of the host.
  std::unique_ptr<HostSpeakerMute> make() { return testing::switch_speaker_mute(journal); }
};

// The whole output has to match; any other text counts as not muted.
bool sink_muted_by_pactl(const testing::PulseDaemon& d, const std::string& sink) {
  return d.pactl_output({"get-sink-mute", sink}) == "Mute: yes";
}

TEST(HostSpeakerMute, WithoutADaemonThereIsNoObject) {
  MuteLogs logs;
  zv::testing::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
  // The server address names a socket that does not exist in a fresh directory, so no sound server
  // can answer.
  auto m = new_host_speaker_mute(dir / std::string(kMuteJournalName));
  ::unsetenv("PULSE_SERVER");
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(logs.count("audio: mute_host недоступен — нет перечислителя устройств"), 1u);
}

// The sinks' switch would silence the capture as well: the product sends the sound to a null
// sink of its own instead, made the default, and puts the user's sink back at the end; the
// streams that played on the user's sink go with it both ways, and its mute and volume stay.
std::string default_sink(const testing::PulseDaemon& d) {
  return d.pactl_output({"get-default-sink"});
}

struct DivertedSound {
  // Held by reference, so the daemon must outlive this object; the tests declare it first.
  const testing::PulseDaemon& daemon;
  std::optional<zv::testing::ChildProcess> player;

  explicit DivertedSound(const testing::PulseDaemon& d) : daemon(d) {
    // Played on the user's sink by name, so that only an explicit move takes it away.
    player = daemon.play("/dev/zero", {"--format=s16le", "--rate=48000", "--channels=2",
                                       "--device=zvt", "--client-name=zv-tone"});
  }
  ~DivertedSound() {
    if (player) player->stop();
  }
  // The sink the player's stream plays on, by name ("" until it plays).
  std::string player_sink() const {
    // Two listings are joined: the inputs give the index of the sink that plays the stream, and
    // the short sink list turns that index into a name.
    const std::string sinks = listing({"list", "sinks", "short"});
    const std::string inputs = listing({"list", "sink-inputs"});
    const auto at = inputs.find("application.name = \"zv-tone\"");
    if (at == std::string::npos) return {};
    // An input's "Sink:" line stands above its properties, so the search runs backwards from the
    // client name to the nearest one. Skipping the 6 characters of "Sink: " leaves the index,
    // which ends at the line break.
    const auto sink_at = inputs.rfind("Sink: ", at);
    if (sink_at == std::string::npos) return {};
    const std::string index = inputs.substr(sink_at + 6, inputs.find('\n', sink_at) - sink_at - 6);
    std::istringstream rows(sinks);
    for (std::string row; std::getline(rows, row);) {
      std::istringstream cols(row);
      std::string i, name;
      // The first two columns of a short listing are the index and the name; the rest of the row
      // is not needed.
      cols >> i >> name;
      if (i == index) return name;
    }
    return {};
  }
  std::string listing(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    zv::testing::ChildProcess::Options opt;
    // PULSE_SERVER must be set in this process, because a std::string cannot be built from the
    // null that getenv returns otherwise.
    opt.env = {"PULSE_SERVER=" + std::string(std::getenv("PULSE_SERVER"))};
    opt.pipes = true;
    auto c = zv::testing::ChildProcess::spawn(args, opt);
    if (!c) return {};
    c->close_input();
    std::string out;
    while (auto l = c->read_line(std::chrono::seconds(10))) out += *l + "\n";
    c->wait(std::chrono::seconds(10));
    return out;
  }
  // Both listings are read again on each attempt, because a stream may start or move some time
  // after the command that caused it.
  bool wait_player_on(const std::string& sink) const {
    return zv::testing::eventually([&] { return player_sink() == sink; });
  }
};

const std::string kSession = *endpoint_id_for_sink("zv_session_sound");

TEST(HostSpeakerMute, TheProductSendsTheSoundToItsNullSinkAndPutsTheUsersSinkBack) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteLogs logs;
  MuteRig rig;
  ASSERT_EQ(daemon.pactl({"set-sink-volume", "zvt", "41%"}), 0);
  // The volume is set to 41% first, so that a sink reset to a usual level would show up in the
  // comparison at the end.
  const std::string volume = daemon.pactl_output({"get-sink-volume", "zvt"});
  DivertedSound sound(daemon);
  // The stream must already be on the user's sink. Otherwise finding it on the null sink after
  // mute() would not prove that it was moved.
  ASSERT_TRUE(sound.wait_player_on("zvt"));
  auto m = new_host_speaker_mute(rig.journal);
  ASSERT_NE(m, nullptr);
  m->mute();
  EXPECT_EQ(default_sink(daemon), "zv_session_sound");
  EXPECT_EQ(sound.player_sink(), "zv_session_sound");
  EXPECT_FALSE(sink_muted_by_pactl(daemon, "zvt"));
  // The journal names the null sink as the endpoint and the user's sink as moved_from, which is
  // what a later start needs to undo the move.
  EXPECT_EQ(read_all(rig.journal),
            R"({"endpoint_id":")" + kSession +
                R"(","moved_from":"{7a7674}","version":1,"was_muted":false})");
  EXPECT_NE(logs.with("колонки хоста заглушены").find("by=\"move\""), std::string::npos);
  m->mute();  // the capture reopened on the null sink: nothing more
  m->on_default_device_changed();
  // The count is still one after two calls of mute() and a device change, so the repeats did
  // nothing.
  EXPECT_EQ(logs.count("колонки хоста заглушены"), 1u);
  m->restore();
  EXPECT_EQ(default_sink(daemon), "zvt");
  EXPECT_TRUE(sound.wait_player_on("zvt"));
  // restore() must also unload the null sink, not just stop using it as the default.
  EXPECT_FALSE(*platform::sink_exists("zv_session_sound"));
  EXPECT_FALSE(fs::exists(rig.journal));
  EXPECT_EQ(daemon.pactl_output({"get-sink-volume", "zvt"}), volume);
  EXPECT_NE(logs.with("состояние колонок возвращено").find("why=\"конец захвата\""),
            std::string::npos);
}

// A sink the user had muted stays muted and is still the default afterwards; the viewer gets
// its sound all the same.
TEST(HostSpeakerMute, AMutedUserSinkIsDivertedAndStaysMuted) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteRig rig;
  ASSERT_EQ(daemon.pactl({"set-sink-mute", "zvt", "1"}), 0);
  auto m = new_host_speaker_mute(rig.journal);
  ASSERT_NE(m, nullptr);
  // was_muted in the journal concerns the null sink here, so the user's own mute survives without
  // being recorded.
  m->mute();
  DivertedSound sound(daemon);
  EXPECT_EQ(default_sink(daemon), "zv_session_sound");
  m->restore();
  EXPECT_EQ(default_sink(daemon), "zvt");
  EXPECT_TRUE(sink_muted_by_pactl(daemon, "zvt"));
}

// The user picks another output during the session: the silence follows it, and it is the
// default afterwards.
TEST(HostSpeakerMute, ADefaultChosenDuringTheSessionIsFollowedAndKept) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteLogs logs;
  MuteRig rig;
  ASSERT_EQ(daemon.pactl({"load-module", "module-null-sink", "sink_name=other"}), 0);
  auto m = new_host_speaker_mute(rig.journal);
  ASSERT_NE(m, nullptr);
  m->mute();
  DivertedSound sound(daemon);
  // Changing the default through pactl stands for the user's choice. The object is told of it by
  // the explicit call that follows, as the capture loop would do.
  ASSERT_EQ(daemon.pactl({"set-default-sink", "other"}), 0);
  m->on_default_device_changed();
  EXPECT_NE(logs.with("вывод по умолчанию выбран в сеансе, оставляю")
                .find(*endpoint_id_for_sink("other")),
            std::string::npos);
  EXPECT_EQ(default_sink(daemon), "zv_session_sound");
  // moved_from now names the new choice, so even a start after a crash would return to "other" and
  // not to zvt.
  EXPECT_EQ(read_all(rig.journal), R"({"endpoint_id":")" + kSession + R"(","moved_from":")" +
                                       *endpoint_id_for_sink("other") +
                                       R"(","version":1,"was_muted":false})");
  m->restore();
  EXPECT_EQ(default_sink(daemon), "other");
  EXPECT_FALSE(*platform::sink_exists("zv_session_sound"));
}

// Journals of a divert left behind: the null sink still loaded (the host was killed), gone
// with the sound server's restart, or the user's sink gone meanwhile. Each is put back as far
// as it can be, and the journal goes.
TEST(HostSpeakerMute, ALeftDivertIsUndoneAtTheNextStart) {
  ZV_REQUIRE_PULSE(daemon, "");
  // The exact text that a host muting through the null sink leaves on disk when it is killed.
  const std::string left = R"({"endpoint_id":")" + kSession +
                           R"(","moved_from":"{7a7674}","version":1,"was_muted":false})";
  struct Case {
    const char* name;
    bool sink_loaded;
    bool user_sink_gone;
    // Null means that no warning is looked for; the loop does not assert that none was logged.
    const char* warned;
  };
  for (const Case c : {Case{"killed host", true, false, nullptr},
                       Case{"sound server restarted", false, false, nullptr},
                       Case{"user's sink gone", true, true, "вывод по умолчанию не возвращён"}}) {
    SCOPED_TRACE(c.name);
    MuteLogs logs;
    MuteRig rig;
    std::string user = "zvt";
    std::string module;
    if (c.user_sink_gone) {
      // "plug" plays the part of an output that is later unplugged. It becomes the default, the
      // sound is diverted from it, and then its module is unloaded, so moved_from names a sink
      // that no longer exists.
      user = "plug";
      module = daemon.pactl_output({"load-module", "module-null-sink", "sink_name=plug"});
      ASSERT_EQ(daemon.pactl({"set-default-sink", "plug"}), 0);
    }
    if (c.sink_loaded) {
      // The platform call is used directly, with no mute object involved, so the null sink stays
      // loaded just as it would after a kill. The journal is then written by hand.
      ASSERT_TRUE(platform::divert_default_sink(user, "zv_session_sound"));
      ASSERT_EQ(default_sink(daemon), "zv_session_sound");
    }
    if (c.user_sink_gone) {
      ASSERT_EQ(daemon.pactl({"unload-module", module}), 0);
    }
    put_text(rig.journal, c.user_sink_gone
                              ? R"({"endpoint_id":")" + kSession + R"(","moved_from":")" +
                                    *endpoint_id_for_sink("plug") +
                                    R"(","version":1,"was_muted":false})"
                              : left);
    auto m = new_host_speaker_mute(rig.journal);
    ASSERT_NE(m, nullptr);
    // True is expected even when the user's sink is gone: the null sink has been removed, so
    // nothing more is owed and the journal may go.
    EXPECT_TRUE(m->restore_after_crash());
    EXPECT_FALSE(fs::exists(rig.journal));
    EXPECT_FALSE(*platform::sink_exists("zv_session_sound"));
    // zvt is right in all three cases: in the first two it is the journalled sink, and in the last
    // it is the one that remains once "plug" is unloaded.
    EXPECT_EQ(default_sink(daemon), "zvt");
    if (c.warned) {
      EXPECT_EQ(logs.count(c.warned), 1u);
    }
    EXPECT_NE(logs.with("состояние колонок возвращено").find("why=\"возврат после сбоя\""),
              std::string::npos);
  }
}

TEST(HostSpeakerMute, MuteJournalsFirstAndRestoreUnmutesAndDeletes) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteLogs logs;
  MuteRig rig;
  auto m = rig.make();
  ASSERT_NE(m, nullptr);
  // With no journal on disk there is nothing to put back, so the answer is false.
  EXPECT_FALSE(m->restore_after_crash());
  m->mute();
  EXPECT_TRUE(m->engaged());
  EXPECT_TRUE(sink_muted_by_pactl(daemon, "zvt"));
  // Here the endpoint is the muted sink itself and there is no moved_from, unlike the journal of
  // the null sink method.
  EXPECT_EQ(read_all(rig.journal), R"({"endpoint_id":"{7a7674}","version":1,"was_muted":false})");
  m->mute();  // the same device again: nothing more
  EXPECT_EQ(logs.count("колонки хоста заглушены"), 1u);
  m->restore();
  EXPECT_FALSE(m->engaged());
  EXPECT_FALSE(sink_muted_by_pactl(daemon, "zvt"));
  EXPECT_FALSE(fs::exists(rig.journal));
  EXPECT_NE(logs.with("состояние колонок возвращено").find("why=\"конец захвата\""),
            std::string::npos);
}

TEST(HostSpeakerMute, ASinkTheUserHadMutedStaysMutedWithoutAJournal) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteLogs logs;
  MuteRig rig;
  ASSERT_EQ(daemon.pactl({"set-sink-mute", "zvt", "1"}), 0);
  auto m = rig.make();
  ASSERT_NE(m, nullptr);
  m->mute();
  // The mute was not this host's doing, so there is nothing to undo. A journal with was_muted
  // false would make a later restore unmute a sink that the user had silenced.
  EXPECT_FALSE(fs::exists(rig.journal));
  EXPECT_EQ(logs.count("audio: mute_host — колонки уже заглушены"), 1u);
  m->restore();
  EXPECT_TRUE(sink_muted_by_pactl(daemon, "zvt"));
}

TEST(HostSpeakerMute, ANewDefaultSinkRestoresTheOldAndMutesTheNew) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteLogs logs;
  MuteRig rig;
  ASSERT_EQ(daemon.pactl({"load-module", "module-null-sink", "sink_name=other"}), 0);
  auto m = rig.make();
  ASSERT_NE(m, nullptr);
  m->mute();
  ASSERT_TRUE(sink_muted_by_pactl(daemon, "zvt"));
  ASSERT_EQ(daemon.pactl({"set-default-sink", "other"}), 0);
  m->on_default_device_changed();
  EXPECT_FALSE(sink_muted_by_pactl(daemon, "zvt"));
  EXPECT_TRUE(sink_muted_by_pactl(daemon, "other"));
  EXPECT_NE(logs.with("состояние колонок возвращено").find("why=\"смена устройства\""),
            std::string::npos);
  // The journal names only the new sink. The old one has already been unmuted, so a crash from
  // here on owes nothing to it.
  EXPECT_EQ(read_all(rig.journal), R"({"endpoint_id":")" + *endpoint_id_for_sink("other") +
                                       R"(","version":1,"was_muted":false})");
  m->restore();
  EXPECT_FALSE(sink_muted_by_pactl(daemon, "other"));
  // Not engaged: a later change mutes nothing.
  ASSERT_EQ(daemon.pactl({"set-default-sink", "zvt"}), 0);
  m->on_default_device_changed();
  EXPECT_FALSE(sink_muted_by_pactl(daemon, "zvt"));
}

TEST(HostSpeakerMute, AJournalWithAVolumeIsNotRestoredAndBlocksMuting) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteLogs logs;
  MuteRig rig;
  // This journal passes every format check, 0.5 being within 0 to 1, so it is not quarantined.
  // What fails is the restore, because this mute has no volume control.
  const std::string text =
      R"({"endpoint_id":"{7a7674}","version":1,"was_muted":false,"was_volume":0.5})";
  put_text(rig.journal, text);
  auto m = rig.make();
  ASSERT_NE(m, nullptr);
  m->mute();
  EXPECT_NE(logs.with("состояние не возвращено, журнал оставлен")
                .find("error=\"аудиоустройство: {7a7674}: нет регулятора громкости"),
            std::string::npos)
      << logs.with("состояние не возвращено");
  // Muting now would need a journal of its own and overwrite the old one, losing the record of
  // what is still owed. So the sink stays audible and the file keeps its text.
  EXPECT_EQ(logs.count("старый журнал не возвращён, новое устройство не глушу"), 1u);
  EXPECT_EQ(read_all(rig.journal), text);
  EXPECT_FALSE(sink_muted_by_pactl(daemon, "zvt"));
}

TEST(HostSpeakerMute, ASinkGoneBeforeTheRestoreLeavesTheJournalForTheNextStart) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteLogs logs;
  MuteRig rig;
  const std::string module =
      daemon.pactl_output({"load-module", "module-null-sink", "sink_name=gone"});
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(daemon.pactl({"set-default-sink", "gone"}), 0);
  auto m = rig.make();
  ASSERT_NE(m, nullptr);
  m->mute();
  ASSERT_TRUE(sink_muted_by_pactl(daemon, "gone"));
  // The sink disappears while this host holds it muted, so the restore that follows finds no
  // device to unmute.
  ASSERT_EQ(daemon.pactl({"unload-module", module}), 0);
  m->restore();
  EXPECT_EQ(logs.count("audio: mute_host — состояние не возвращено, журнал оставлен"), 1u);
  // The journal is the only record that the sink is owed its sound, so a failed restore must keep
  // it for a time when the sink is back.
  EXPECT_TRUE(fs::exists(rig.journal));
  // Next start: the sink is still gone, the journal still stays.
  EXPECT_FALSE(rig.make()->restore_after_crash());
  EXPECT_TRUE(fs::exists(rig.journal));
}

// A real process that holds the mute is killed; the next start puts the speakers back.
TEST(HostSpeakerMute, AKilledHolderIsRestoredAtTheNextStart) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteRig rig;
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  auto holder = zv::testing::ChildProcess::spawn({ZV_MUTE_HOLDER_BIN, rig.journal.string()}, opt);
  ASSERT_TRUE(holder);
  // Waiting for this line makes sure the child has muted the sink before it is killed; an earlier
  // kill might leave nothing to restore.
  ASSERT_EQ(holder->read_line(std::chrono::seconds(20)), "muted");
  // SIGKILL cannot be caught, so the child runs no destructor and no restore, and both the mute
  // and the journal stay behind.
  holder->stop(SIGKILL);
  EXPECT_TRUE(fs::exists(rig.journal));
  EXPECT_TRUE(sink_muted_by_pactl(daemon, "zvt"));

  MuteLogs logs;
  auto m = rig.make();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->restore_after_crash());
  EXPECT_FALSE(sink_muted_by_pactl(daemon, "zvt"));
  EXPECT_FALSE(fs::exists(rig.journal));
  EXPECT_NE(logs.with("состояние колонок возвращено").find("why=\"возврат после сбоя\""),
            std::string::npos);
}

// A journal spoilt after this host muted the sink: the device it names is unmuted anyway,
// and a later mute journals it afresh instead of taking it for muted by the user.
TEST(HostSpeakerMute, ABadJournalThatNamesTheDeviceStillUnmutesIt) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteRig rig;
  {
    // The object goes out of scope without restore(). The check after the block shows that
    // destroying it does not unmute the sink.
    auto m = rig.make();
    ASSERT_NE(m, nullptr);
    m->mute();
  }
  ASSERT_TRUE(sink_muted_by_pactl(daemon, "zvt"));
  put_text(rig.journal, R"({"endpoint_id":"{7a7674}","version":2,"was_muted":false})");
  struct Case {
    const char* name;
    bool at_start;
  };
  // The spoilt journal is met by two routes, the start-up restore and a plain mute(). Each turn
  // mutes the sink and writes the file again, because the previous turn has undone both.
  for (const Case c : {Case{"restore_after_crash", true}, Case{"mute", false}}) {
    SCOPED_TRACE(c.name);
    MuteLogs logs;
    // To the daemon this looks just like a mute by the user; only the journal says that the host
    // owes the unmute.
    ASSERT_EQ(daemon.pactl({"set-sink-mute", "zvt", "1"}), 0);
    put_text(rig.journal, R"({"endpoint_id":"{7a7674}","version":2,"was_muted":false})");
    auto m = rig.make();
    ASSERT_NE(m, nullptr);
    if (c.at_start) {
      EXPECT_TRUE(m->restore_after_crash());
      EXPECT_FALSE(sink_muted_by_pactl(daemon, "zvt"));
      EXPECT_FALSE(fs::exists(rig.journal));
    } else {
      m->mute();
      EXPECT_NE(
          logs.with("состояние колонок возвращено").find("why=\"возврат журнала перед глушением\""),
          std::string::npos);
      // Muted again by this host, with a good journal.
      EXPECT_TRUE(sink_muted_by_pactl(daemon, "zvt"));
      // was_muted is false because the sink was unmuted before it was muted again. Had mute()
      // taken it as already muted, there would be no journal at all.
      EXPECT_EQ(read_all(rig.journal),
                R"({"endpoint_id":"{7a7674}","version":1,"was_muted":false})");
      m->restore();
      EXPECT_FALSE(sink_muted_by_pactl(daemon, "zvt"));
    }
    EXPECT_TRUE(fs::exists(rig.journal.string() + ".bad"));
    EXPECT_EQ(logs.count("устройство считаю заглушенным нами"), 1u);
  }
}

// A spoilt journal naming a device that cannot be unmuted now: the duty goes back to disk as a
// good journal, so that the next start still owes that device its sound.
TEST(HostSpeakerMute, ABadJournalWhoseDeviceCannotBeRestoredIsJournalledAgain) {
  ZV_REQUIRE_PULSE(daemon, "");
  MuteRig rig;
  // No sink of this name is loaded in the test, so the unmute is bound to fail.
  const std::string gone = *endpoint_id_for_sink("gone");
  // The version is checked before was_muted, so the missing key plays no part in the refusal, and
  // the endpoint has been read by then.
  const std::string spoilt = R"({"endpoint_id":")" + gone + R"(","version":2})";
  put_text(rig.journal, spoilt);
  auto m = rig.make();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->restore_after_crash());
  EXPECT_EQ(read_all(rig.journal.string() + ".bad"), spoilt);
  // The rewritten journal has version 1 and was_muted false, so the next start reads it as a good
  // one instead of meeting the damage again.
  EXPECT_EQ(read_all(rig.journal),
            R"({"endpoint_id":")" + gone + R"(","version":1,"was_muted":false})");
}

}  // namespace
}  // namespace zv::audio
