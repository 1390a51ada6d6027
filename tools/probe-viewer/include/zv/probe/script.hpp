#pragma once
// The probe viewer's input script: a short text of `;`-separated commands given on its
// command line ("move 100 200; click 1; type \"abc\""), read into commands, and each command
// turned into the input events of one tick once the captured display's size is known.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/input/event.hpp"

namespace zv::probe {

namespace cmd {
struct Move {  // pointer to pixel (x, y) of the captured display
  std::int32_t x = 0, y = 0;
};
struct Click {  // press and release
  std::uint8_t button = 1;
};
struct Down {
  std::uint8_t button = 1;
};
struct Up {
  std::uint8_t button = 1;
};
struct Wheel {  // notches, positive away from the user
  std::int32_t notches = 0;
};
struct Key {  // press and release of a key by its set-1 scan code
  std::uint16_t scancode = 0;
  bool extended = false;
};
struct Type {  // Unicode text
  std::string text;
};
struct Wait {
  std::uint32_t ms = 0;
};
struct Audio {  // AudioPlayback: the viewer plays the host's sound or not
  bool on = true;
};
struct WaitAudio {  // until `frames` sound datagrams have come in the session, at most `ms`
  std::uint32_t frames = 0;
  std::uint32_t ms = 0;
};
struct Quit {  // the viewer leaves, as at the end of --seconds
};
}  // namespace cmd

using ScriptCommand = std::variant<cmd::Move, cmd::Click, cmd::Down, cmd::Up, cmd::Wheel, cmd::Key,
                                   cmd::Type, cmd::Wait, cmd::Audio, cmd::WaitAudio, cmd::Quit>;

// Why a script was refused: the command's position (from 1) and what is wrong with it.
struct ScriptError {
  std::size_t index = 0;
  std::string text;
  std::string message() const;
};

std::expected<std::vector<ScriptCommand>, ScriptError> parse_script(std::string_view script);

// The events of one command on a display of `width` × `height` pixels (none for the waits,
// Audio and Quit).
std::vector<input::InjectEvent> script_events(const ScriptCommand& command, std::uint32_t width,
                                              std::uint32_t height);

// "move 100 200", "type \"abc\"", as the command would be written.
std::string script_text(const ScriptCommand& command);

}  // namespace zv::probe
