#pragma once
// The session panel's action lines, parsed: one variant per row of the vocabulary, or none for
// a line that fits no row ("unknown panel action").
//
//   auto a = parse_panel_action("volume 50 save");   // Volume{50, true}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::panel {

namespace action {
struct Autohide {
  bool on = false;
  bool operator==(const Autohide&) const = default;
};
struct FilesPick {
  bool operator==(const FilesPick&) const = default;
};
struct FilesDialog {
  bool folder = false;
  bool operator==(const FilesDialog&) const = default;
};
struct FileJob {
  enum class Op : std::uint8_t { pause, resume, cancel } op = Op::pause;
  std::uint32_t job = 0;
  bool operator==(const FileJob&) const = default;
};
struct Volume {
  std::uint32_t level = 0;
  bool save = false;
  bool operator==(const Volume&) const = default;
};
struct Resolution {
  std::string text;
  bool operator==(const Resolution&) const = default;
};
struct Display {
  std::uint32_t id = 0;
  bool operator==(const Display&) const = default;
};
// The single words.
enum class Word : std::uint8_t {
  quit,
  move,
  audio,
  scale,
  cursor,
  release,
  capture,
  ctrl_cmd,
  minimize,
  clipboard,
  fullscreen
};
}  // namespace action

using PanelAction =
    std::variant<action::Autohide, action::FilesPick, action::FilesDialog, action::FileJob,
                 action::Volume, action::Resolution, action::Display, action::Word>;

std::optional<PanelAction> parse_panel_action(std::string_view line);
// The resolution text of "resolution T": "host", "client", or WxH[@R] within the limits.
bool valid_resolution_text(std::string_view text);
// Whether the command logs the line: all but "volume" lines without "save".
bool logs_panel_action(std::string_view line);

}  // namespace corvane::panel
