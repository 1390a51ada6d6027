/*
 * Turns configuration text into the flat settings the viewer uses. Each call starts from the
 * defaults, lays the parsed text over them and validates the result; a failure at any step is
 * reported in problem while the defaults are used. SettingsFile::read adds the file access and
 * remembers the last text.
 */
#include "zv/standin/settings.hpp"

#include <fstream>
#include <sstream>

#include "zv/app/config.hpp"

namespace zv::standin {

SettingsRead settings_from_text(const std::string& text) {
  SettingsRead out;
  auto config = app::config_defaults();
  if (!text.empty()) {
    auto layer = app::parse_config_text(text);
    if (!layer) {
      out.problem = "client.toml: " + layer.error().message;
    } else if (auto applied = app::apply_config_layer(config, *layer); !applied) {
      out.problem = "client.toml: " + applied.error().display();
      // The defaults come back whole, so a refused layer leaves none of its values behind.
      config = app::config_defaults();
    } else if (auto valid = app::validate_config(config); !valid) {
      out.problem = "client.toml: " + valid.error().display();
      config = app::config_defaults();
    }
  }
  auto& s = out.settings;
  static constexpr const char* kScales[] = {"fit", "one_to_one", "stretch"};
  // The enumerator's number picks the name, so the array must keep the enum's order.
  s.scale = kScales[static_cast<std::size_t>(config.client.scale) % 3];
  s.volume = std::min<std::uint8_t>(config.audio.volume, 100);
  s.local_cursor = config.client.local_cursor;
  s.ctrl_as_cmd = config.client.ctrl_as_cmd;
  s.clipboard_sync = config.client.clipboard_sync;
  s.overlay_key = config.client.overlay_key;
  s.window_width = config.client.window_width;
  s.window_height = config.client.window_height;
  // The file's word "windowed" is the flag's true value.
  s.present = config.client.present ? Present::Windowed : Present::Borderless;
  s.max_bitrate_bps = config.client.max_bitrate_bps;
  return out;
}

SettingsRead SettingsFile::read(bool* changed) {
  std::string text;
  {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    if (in) all << in.rdbuf();
    text = all.str();
  }
  // The first read counts as a change. A file that cannot be opened reads as empty text, which
  // means the defaults.
  if (changed) *changed = !last_text_ || *last_text_ != text;
  last_text_ = text;
  return settings_from_text(text);
}

}  // namespace zv::standin
