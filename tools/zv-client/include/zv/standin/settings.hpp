#pragma once
// The viewer's own settings file `client.toml`, read with the host configuration's reader
// (its tables and keys, defaults and checks): what the session reports of it and how the
// window is shown. A file that cannot be read keeps the defaults, with a note.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zv/standin/command_line.hpp"

namespace zv::standin {

struct ViewerSettings {
  std::string scale = "fit";
  std::uint8_t volume = 100;
  bool local_cursor = false;
  bool ctrl_as_cmd = true;
  bool clipboard_sync = true;
  std::string overlay_key = "F1";
  std::uint32_t window_width = 1280, window_height = 720;
  Present present = Present::Windowed;
  std::uint32_t max_bitrate_bps = 0;
  friend bool operator==(const ViewerSettings&, const ViewerSettings&) = default;
};

// The settings of a file's text; the reader's message when it refuses the text.
struct SettingsRead {
  ViewerSettings settings;
  std::optional<std::string> problem;
};
SettingsRead settings_from_text(const std::string& text);

// Reads the file (missing: the defaults) and tells whether it changed since the last read
// of the same watcher.
class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}
  // The settings now; `changed` when the file's text differs from the last read.
  SettingsRead read(bool* changed = nullptr);

 private:
  std::filesystem::path path_;
  std::optional<std::string> last_text_;
};

}  // namespace zv::standin
