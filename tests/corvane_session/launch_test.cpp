// The launch of the viewer as the application does it, with the stand-in as the viewer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "corvane/session/viewer_commands.hpp"
#include "corvane/settings/client_settings.hpp"
#include "session_rig.hpp"
#include "zv/testing/service_table.hpp"

namespace corvane::session::testing {
namespace {

using Args = std::vector<std::string>;

// The viewer's argv as it recorded it.
Args recorded_argv(const std::vector<std::string>& record) {
  // Takes the first start on record, so it suits tests that launch once. With no start it returns
  // an empty list, and callers check the size before they index it.
  for (const auto& l : record)
    if (l.starts_with("argv ")) return nlohmann::json::parse(l.substr(5)).get<Args>();
  return {};
}

// A port nothing listens on: the stand-in tries in vain until it is told to quit.
const std::string kNowhere = "127.0.0.1:9";

TEST_F(SessionTest, TheCommandLineEnvironmentAndFirstLinesOfALaunch) {
  env_.set("ZV_CLIENT_PIN", "999999");  // the application's own: never the viewer's
  // Set before the launch, because these lines are to be the first the viewer reads.
  set_viewer_ui_text(*session_, viewer_ui_text_lines(i18n::Lang::en));
  // The blanks around the address are dropped: the key and the argument below have it without
  // them.
  const auto first = launch(to(" " + kNowhere + " "));
  ASSERT_TRUE(first) << i18n::message_to_string(first.error());
  EXPECT_EQ(first->state, ViewerSessionState::connecting);
  EXPECT_EQ(first->key, kNowhere);
  ASSERT_TRUE(first->log);
  EXPECT_EQ(fs::path(*first->log).parent_path(), *where().logs_dir);
  ASSERT_TRUE(log_.wait([](const auto& all) { return !all.empty(); }));
  EXPECT_EQ(log_.statuses().front().state, ViewerSessionState::connecting)
      << "the first status is published by the launch";

  // Waiting for the second text line shows that the viewer has read both before quit is sent.
  ASSERT_TRUE(zv::testing::eventually(
      [&] { return recorded("stdin " + viewer_ui_text_lines(i18n::Lang::en)[1]); }, 20s));
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  const auto r = record();
  const Args argv = recorded_argv(r);
  ASSERT_GE(argv.size(), 7u);
  // The csv folder shares its ending with the log file: the first ten characters of the log's stem
  // are cut and the rest is put after "csv-", so the two can be matched by name.
  const std::string csv =
      (*where().logs_dir / ("csv-" + fs::path(*first->log).stem().string().substr(10))).string();
  // The whole list is compared, so an argument added to the launch, or a change in their order,
  // fails here.
  EXPECT_EQ(argv, (Args{"--connect", kNowhere, "--non-interactive", "--shell", "--present",
                        "borderless", "--csv", csv}));
  EXPECT_TRUE(fs::is_directory(csv));
  EXPECT_TRUE(recorded("pin absent")) << "no PIN of the application's own environment";
  // The two ui_text lines come before anything else the viewer reads.
  std::vector<std::string> input;
  for (const auto& l : r)
    if (l.starts_with("stdin ")) input.push_back(l.substr(6));
  ASSERT_GE(input.size(), 3u);
  EXPECT_EQ(input[0], viewer_ui_text_lines(i18n::Lang::en)[0]);
  EXPECT_EQ(input[1], viewer_ui_text_lines(i18n::Lang::en)[1]);
  EXPECT_EQ(input[2], "quit");
  // Every line the viewer printed is in the log, with its stream and time.
  const std::string logged = zv::testing::read_file(*first->log);
  // The letter O stands before a line from the viewer's output, followed by the time in UTC with
  // milliseconds.
  EXPECT_TRUE(std::regex_search(
      logged, std::regex(R"(O \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z CONTRACT=2\n)")))
      << logged;
}

TEST_F(SessionTest, APinReachesTheViewerOnlyThroughItsEnvironment) {
  // A window mode from the viewer settings.
  const auto path = settings::client_toml_path();
  ASSERT_TRUE(path);
  fs::create_directories(path->parent_path());
  // Written before the launch, which takes the window mode from this file in place of the
  // borderless seen in the test above.
  zv::testing::write_file(*path, "[client]\npresent = \"windowed\"\n");
  ASSERT_TRUE(launch(to(kNowhere, "123456")));
  ASSERT_TRUE(zv::testing::eventually([&] { return recorded("pin present"); }, 20s));
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  const Args argv = recorded_argv(record());
  ASSERT_GE(argv.size(), 6u);
  // Without a fingerprint the first three arguments are --connect, the address and
  // --non-interactive, so --shell is at index 3.
  EXPECT_EQ((Args{argv[3], argv[4], argv[5]}), (Args{"--shell", "--present", "windowed"}));
  // Every argument is searched for the PIN, even as a part of a longer one. On Linux other
  // processes can usually read a command line.
  for (const auto& a : argv) EXPECT_EQ(a.find("123456"), std::string::npos);
}

TEST_F(SessionTest, ALaunchWhileAViewerRunsIsBusy) {
  ASSERT_TRUE(launch(to(kNowhere)));
  const std::uint64_t generation = session_->lock()->generation;
  // Another address, so that the unchanged key below shows the refused launch did not overwrite
  // the session's record.
  const auto second = launch(to("127.0.0.1:10"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), i18n::UiMessage::key("sess.err.busy"));
  EXPECT_EQ(session_->lock()->generation, generation) << "nothing changed";
  EXPECT_EQ(session_->lock()->key, kNowhere);
}

TEST_F(SessionTest, WithoutALogFolderTheViewerRunsWithoutCsv) {
  fs::create_directories(dir_ / "data");
  // With a plain file in this place, creating anything beneath it fails with ENOTDIR, the error 20
  // in the message below.
  zv::testing::write_file(dir_ / "data" / "zv", "a file where the folder would be");
  ASSERT_TRUE(launch(to(kNowhere)));
  ASSERT_TRUE(
      zv::testing::eventually([&] { return !session_->lock()->model.recent_lines.empty(); }, 20s));
  // The failure is the first of the recent lines, ahead of whatever the viewer prints. The launch
  // goes on without a log.
  EXPECT_TRUE(session_->lock()->model.recent_lines.front().starts_with(
      "Не удалось сохранить лог/CSV клиента: Not a directory (os error 20)"))
      << session_->lock()->model.recent_lines.front();
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  const Args argv = recorded_argv(record());
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--csv"), 0);
  EXPECT_FALSE(log_.statuses().back().log);
}

TEST_F(SessionTest, AProgramGoneAfterLocatingIsAStartFailure) {
  // Counted beforehand and compared afterwards, so threads that were already running do not
  // matter.
  const int readers = live_threads("zv-client-shell-reader");
  const int pumps = live_threads("corvane-session-pump");
  ViewerLocation gone = where();
  // The location is otherwise valid, and only the program is missing, so the failure comes from
  // the start itself and not from the search for it.
  gone.program = dir_ / "binaries" / "zv-client";
  auto plan = viewer_args(to(kNowhere, "123456"), {});
  ASSERT_TRUE(plan);
  const auto r = launch_viewer(session_, gone, std::move(*plan), to(kNowhere), to(kNowhere),
                               log_.sink(), options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), i18n::UiMessage::key("session.msg.spawn_failed",
                                            {{"error", "No such file or directory (os error 2)"}}));
  // The failure is reported twice: as the launch's error and as a single closed status, with no
  // connecting before it.
  const auto statuses = log_.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, ViewerSessionState::closed);
  EXPECT_EQ(statuses[0].exit, ExitKind::spawn);
  // No process ran, so there is no code to report.
  EXPECT_FALSE(statuses[0].exit_code);
  EXPECT_FALSE(statuses[0].user);
  EXPECT_EQ(statuses[0].text,
            "Не удалось запустить zv-client: No such file or directory (os error 2)");
  EXPECT_FALSE(session_->lock()->viewer);
  EXPECT_EQ(live_threads("zv-client-shell-reader"), readers) << "no thread left";
  EXPECT_EQ(live_threads("corvane-session-pump"), pumps);
}

TEST_F(SessionTest, AFloodLineIsOneCutMessage) {
  // 1 << 20 is 1048576 bytes, sixteen times the 64 KiB that are kept.
  env_.set("ZV_TEST_CLIENT_FLOOD", std::to_string(1 << 20));
  const auto first = launch(to(kNowhere));
  ASSERT_TRUE(first);
  ASSERT_TRUE(zv::testing::eventually(
      [&] {
        const std::string log = zv::testing::read_file(*first->log);
        // Looks for the next output line after the CONTRACT one. If CONTRACT is not there yet, the
        // inner search gives npos, the outer one started from it finds nothing, and the wait goes
        // on.
        return log.find("\nO ", log.find("CONTRACT=2")) != std::string::npos;
      },
      20s));
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
  std::ifstream in(*first->log);
  std::size_t longest = 0;
  for (std::string l; std::getline(in, l);) longest = std::max(longest, l.size());
  // The sample prefix has 27 characters: the letter and a blank, 24 for the time, and a blank.
  // With 65536 bytes kept, the longest line is 65563, so the cut applies to the viewer's text and
  // not to the prefix.
  EXPECT_EQ(longest, kMaxLineBytes + std::string("O 2025-03-09T07:05:03.042Z ").size())
      << "one line of 1 MiB, kept at its first 64 KiB";
}

}  // namespace
}  // namespace corvane::session::testing
