#pragma once
// The test knobs of the stand-in, read from its environment (which the desktop application
// passes on): each named ZV_TEST_CLIENT_ and a suffix.
//
//   RECORD=FILE     append what the viewer was given: its arguments, whether a PIN came (never
//                   the PIN), each standard-input line with its time, the input's end, the exit
//   IGNORE_QUIT=1   "quit" and the end of standard input are ignored (the viewer runs on)
//   STOP_READING=1  standard input is no longer read once the session is connected
//   HOLD_PIPES=MS   a child keeps standard output and error open MS ms after the exit
//   CONTRACT=1      announce contract 1 instead of 2
//   OLD=1           an older viewer: "--shell" is an unexpected argument
//   FLOOD=N         right after the contract line, one line of N bytes
//   PANEL=FILE      once connected and the first picture came: "PANEL 1 panel_ready {}", then
//                   one panel_action call for each line of FILE, each after the answer to the
//                   one before (a line that starts with "{" is sent as the call's payload as it
//                   is; "wait MS" pauses)
//   SCRIPT=FILE     once connected, the lines of FILE as if they came on standard input
//                   ("wait MS" pauses)
//   WINDOW=0        no window
//   PICK=PATHS      what "send_files pick" picks: a JSON array of paths, or paths joined by ':'
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::standin {

struct Knobs {
  std::optional<std::filesystem::path> record;
  bool ignore_quit = false;
  bool stop_reading = false;
  std::optional<std::uint32_t> hold_pipes_ms;
  std::uint32_t contract = 2;
  bool old = false;
  std::optional<std::size_t> flood;
  std::optional<std::filesystem::path> panel;
  std::optional<std::filesystem::path> script;
  bool window = true;
  std::optional<std::string> pick;
};

// `env` gives a variable's value or null.
Knobs read_knobs(const std::function<const char*(const char*)>& env);

// The paths of a PICK value; empty when it names none.
std::vector<std::string> pick_paths(const std::string& value);

}  // namespace zv::standin
