#pragma once
// One run of the viewer stand-in: the contract line, the ID lookup or the address, the host
// key against the journal, the session through the probe viewer's session with every report
// as a line of standard output, the commands of standard input, the window, and the exit
// status with its last line on standard error.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zv/standin/command_line.hpp"
#include "zv/standin/knobs.hpp"
#include "zv/standin/record.hpp"

namespace zv::standin {

// Where the viewer keeps its files and finds its display.
struct ClientPlaces {
  std::filesystem::path journal;   // known_hosts.toml
  std::filesystem::path settings;  // client.toml
  std::filesystem::path key_file;  // the viewer's own key (made on first use)
  std::string display;             // empty: none (no window)
};

// The places of an environment: $XDG_CONFIG_HOME/zv/known_hosts.toml, and client.toml and the
// key in $XDG_DATA_HOME/zv (each under $HOME's default when the variable is not set).
ClientPlaces places_from(const std::function<const char*(const char*)>& env);

// The two output streams, one whole line at a time.
struct ClientOutput {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
};

// Runs the viewer to its end and returns its exit status. `pin` is the PIN of the
// environment, already taken out of it.
int run_client(const ClientArgs& args, const Knobs& knobs, const ClientPlaces& places,
               std::optional<std::string> pin, Record& record, const ClientOutput& output);

}  // namespace zv::standin
