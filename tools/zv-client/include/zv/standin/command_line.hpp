#pragma once
// The viewer's command line as the desktop application builds it: the target (an address, or
// a rendezvous server and a host ID), the key to pin, the key to replace, the presentation,
// the folder of the per-frame CSV and the flags. Anything else is refused the way a strict
// argument parser refuses it, with exit status 2.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::standin {

enum class Present : std::uint8_t { Windowed, Borderless };

struct ClientArgs {
  // Exactly one of the two targets: `connect`, or `server` with `id`.
  std::optional<std::string> connect;  // HOST:PORT
  std::optional<std::string> server;   // HOST:PORT of the rendezvous server
  std::optional<std::string> id;       // nine digits
  std::optional<std::string> fingerprint;
  std::optional<std::string> replace_fingerprint;
  bool non_interactive = false;
  bool local_cursor = false;
  bool shell = false;
  std::optional<Present> present;
  std::optional<std::filesystem::path> csv;
};

// The refusal: the lines for standard error, the first beginning "error: ".
struct UsageError {
  std::string text;
};

// `args` without the program name. `refuse_shell`: an older viewer that does not know
// "--shell" (a test knob).
std::expected<ClientArgs, UsageError> parse_client_args(const std::vector<std::string>& args,
                                                        bool refuse_shell = false);

// "HOST:PORT": a host part without white space and a port 1..65535 after the last ':'.
bool is_endpoint(const std::string& text);

}  // namespace zv::standin
