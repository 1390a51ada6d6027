#include "corvane/session/viewer_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "with_viewer.hpp"

namespace corvane::session {
namespace {

const std::vector<std::string> kConnected = {
    "CONTRACT=2", "STATUS=direct", "STATUS=connected",
    "SESSION width=1920 height=1080 fps=60 local_cursor=0 relative_pointer=0 resolution_switch=1 "
    "display_switch=1 audio=1 scale=fit volume=80 ctrl_as_cmd=off clipboard_sync=on "
    "client_cap=none files=both",
    "FILES job=3 state=sending name=a.txt items=1 files_done=0 files_total=1 sent=0 acked=0 "
    "total=10"};

TEST(ViewerCommands, EachLineOfAConnectedSession) {
  WithViewer v(kConnected);
  Session& s = *v.session;
  struct Case {
    const char* what;
    std::function<bool()> send;
    const char* line;
  };
  const Case cases[] = {
      {"volume, at most 100", [&] { return send_volume(s, 150); }, "volume 100\n"},
      {"volume 0", [&] { return send_volume(s, 0); }, "volume 0\n"},
      {"window", [&] { return send_window_command(s, "toggle"); }, "window toggle\n"},
      {"display", [&] { return send_display(s, 2); }, "display 2\n"},
      {"resolution", [&] { return send_resolution(s, "1280x720@60"); }, "resolution 1280x720@60\n"},
      {"a job the session lists", [&] { return send_file_job_command(s, FileJobOp::pause, 3); },
       "files pause 3\n"},
      {"a job it does not", [&] { return send_file_job_command(s, FileJobOp::cancel, 4); }, ""},
      {"trimmed", [&] { return send_viewer_command(s, "  audio toggle \t"); }, "audio toggle\n"},
      {"empty: a bare line feed", [&] { return send_viewer_command(s, " "); }, "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.send(), std::string(c.line) != "") << c.what;
    EXPECT_EQ(v.written(), c.line) << c.what;
  }
  EXPECT_EQ(send_scale(s), "one_to_one");
  EXPECT_EQ(send_ctrl_as_cmd(s), true) << "off → on";
  EXPECT_EQ(send_clipboard_sync(s), false) << "on → off";
  EXPECT_EQ(v.written(), "scale one_to_one\nctrl_as_cmd on\nclipboard_sync off\n");
}

// The panel's reply lines need a contract of 2 or later and a viewer, in any phase.
TEST(ViewerCommands, PanelLinesNeedOnlyTheContract) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    bool written;
  } cases[] = {
      {"connecting", {"CONTRACT=2", "STATUS=connecting"}, true},
      {"connected", kConnected, true},
      {"contract 1", {"CONTRACT=1", "STATUS=direct", "STATUS=connected"}, false},
      {"no contract yet", {"STATUS=connecting"}, false},
  };
  for (const auto& c : cases) {
    WithViewer v(c.lines);
    EXPECT_EQ(write_panel_reply(*v.session, "panel reply 1 ok true"), c.written) << c.what;
    EXPECT_EQ(v.written(), c.written ? "panel reply 1 ok true\n" : "") << c.what;
  }
  WithViewer gone(kConnected);
  gone.session->lock()->viewer.reset();
  EXPECT_FALSE(write_panel_reply(*gone.session, "panel reply 1 ok true"));
}

TEST(ViewerCommands, TheScaleCycle) {
  const struct {
    const char* current;
    const char* next;
  } cases[] = {
      {"fit", "one_to_one"}, {"one_to_one", "stretch"}, {"stretch", "fit"}, {"zoom", "one_to_one"}};
  for (const auto& c : cases) EXPECT_EQ(next_scale(c.current), c.next) << c.current;
}

TEST(ViewerCommands, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
  };
  const Case sessions[] = {
      {"connecting", {"CONTRACT=2", "STATUS=connecting"}},
      {"contract 1", {"CONTRACT=1", "STATUS=direct", "STATUS=connected", "SESSION volume=5"}},
      {"no contract", {"STATUS=direct", "STATUS=connected", "SESSION volume=5"}},
  };
  for (const auto& c : sessions) {
    WithViewer v(c.lines);
    EXPECT_FALSE(send_viewer_command(*v.session, "audio toggle")) << c.what;
    EXPECT_FALSE(send_volume(*v.session, 5)) << c.what;
    EXPECT_EQ(v.written(), "") << c.what;
  }
  // Connected, but the session does not allow it.
  WithViewer v({"CONTRACT=2", "STATUS=direct", "STATUS=connected",
                "SESSION display_switch=0 resolution_switch=0 ctrl_as_cmd=na files=to_client"});
  Session& s = *v.session;
  EXPECT_FALSE(send_volume(s, 5)) << "no volume known";
  EXPECT_FALSE(send_scale(s)) << "no scale known";
  EXPECT_FALSE(send_display(s, 1));
  EXPECT_FALSE(send_resolution(s, "host"));
  EXPECT_FALSE(send_ctrl_as_cmd(s)) << "na is neither on nor off";
  EXPECT_FALSE(send_clipboard_sync(s)) << "not reported";
  const std::vector<std::string> one = {"/tmp/a"};
  EXPECT_FALSE(send_files_command(s, one)) << "to_client: nothing goes to the host";
  EXPECT_EQ(v.written(), "");
  // After the user's disconnect the phase is Closing.
  WithViewer closing(kConnected);
  zv::client_shell::begin_closing(closing.session->lock()->model);
  EXPECT_FALSE(send_volume(*closing.session, 5));
  EXPECT_EQ(closing.written(), "");
}

TEST(ViewerCommands, FileListsWithinTheirLimits) {
  EXPECT_FALSE(send_files_line({}));
  EXPECT_FALSE(send_files_line(std::vector<std::string>(1001, "a")));
  EXPECT_EQ(send_files_line(std::vector<std::string>{"C:\\Temp\\a.txt", "q\"\x01\n"}),
            "send_files [\"C:\\\\Temp\\\\a.txt\",\"q\\\"\\u0001\\n\"]");
  EXPECT_EQ(send_files_line(std::vector<std::string>{"дом/файл"}), "send_files [\"дом/файл\"]")
      << "UTF-8 as it is";
  // "send_files [" + quoted + "]" at 65535 bytes passes, one more does not.
  const std::size_t room = 65535 - std::string("send_files [\"\"]").size();
  EXPECT_TRUE(send_files_line(std::vector<std::string>{std::string(room, 'p')}));
  EXPECT_FALSE(send_files_line(std::vector<std::string>{std::string(room + 1, 'p')}));

  WithViewer v(kConnected);
  const std::vector<std::string> many(1000, "/tmp/x");
  EXPECT_TRUE(send_files_command(*v.session, many));
  const std::string got = v.written();
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << "one line";
  EXPECT_TRUE(got.starts_with("send_files [\"/tmp/x\",\"/tmp/x\""));
}

}  // namespace
}  // namespace corvane::session
