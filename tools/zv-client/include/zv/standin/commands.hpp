#pragma once
// The lines the desktop application writes to the viewer's standard input, read into
// commands: the session's own ("quit", "audio toggle", "display N", "resolution T",
// "send_files [...]", "files pause J", "clipboard_sync on"), the window's ("window minimize"),
// the viewer's local settings ("volume N", "scale fit", "pointer relative", "ctrl_as_cmd on",
// "local_cursor off") and the application's texts and panel answers ("ui_text", "panel reply",
// "panel emit"). A line that is none of them is `Unknown`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/proto/messages.hpp"

namespace zv::standin {

namespace cmd {
struct Quit {};
struct AudioToggle {};
struct Volume {
  std::uint8_t level = 0;  // 0..100
};
struct Scale {
  std::string mode;  // "fit", "one_to_one", "stretch"
};
struct Pointer {
  bool relative = false;
};
struct WindowMinimize {};
struct WindowToggle {};
struct WindowMove {
  std::int32_t x = 0, y = 0;  // the pointer's position when the move began
};
struct Display {
  std::uint32_t id = 0;
};
struct Resolution {
  std::string text;  // "host", "client", "WxH" or "WxH@RATE"
};
struct SendFiles {
  std::vector<std::string> paths;
};
struct SendFilesPick {};
struct FileJob {
  enum class Op : std::uint8_t { Pause, Resume, Cancel };
  Op op = Op::Pause;
  std::uint32_t job = 0;
};
struct ClipboardSync {
  bool on = false;
};
struct CtrlAsCmd {
  bool on = false;
};
struct LocalCursor {
  bool on = false;
};
struct UiText {
  std::string key, text;
};
struct PanelReply {
  std::uint64_t id = 0;
  bool ok = false;
  std::string json;
};
struct PanelEmit {
  std::string name, json;
};
struct Wait {  // scripts only: a pause between two commands
  std::uint32_t ms = 0;
};
struct Unknown {
  std::string word;  // the first word, when there is one
};
}  // namespace cmd

using Command = std::variant<cmd::Quit, cmd::AudioToggle, cmd::Volume, cmd::Scale, cmd::Pointer,
                             cmd::WindowMinimize, cmd::WindowToggle, cmd::WindowMove, cmd::Display,
                             cmd::Resolution, cmd::SendFiles, cmd::SendFilesPick, cmd::FileJob,
                             cmd::ClipboardSync, cmd::CtrlAsCmd, cmd::LocalCursor, cmd::UiText,
                             cmd::PanelReply, cmd::PanelEmit, cmd::Wait, cmd::Unknown>;

// One line without its line end. `script`: a line of a test script, where "wait MS" is a
// command too.
Command parse_command(std::string_view line, bool script = false);

// The command word of a command, as ACK and NAK name it ("audio", "window", "files", ...).
std::string_view command_word(const Command& c);

// The host request for a resolution text; `viewer` is the size of the viewer's window (the
// size asked for by "client"). None for a text that asks for nothing valid.
std::optional<proto::StreamResolutionRequest> resolution_request(
    std::string_view text, std::pair<std::uint32_t, std::uint32_t> viewer);

}  // namespace zv::standin
