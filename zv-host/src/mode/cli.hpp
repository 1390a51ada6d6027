#pragma once
// The command line of zv-host: one flat list of long options, no positional arguments.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/app/config.hpp"

namespace zv::host {

inline constexpr std::string_view kProgramName = "zv-host";
inline constexpr std::string_view kProgramVersion = "0.4.33";
inline constexpr std::string_view kProgramAbout = "Хост ZV: экран и ввод отдаются клиенту";

enum class ServiceStartType { Auto, Demand };
enum class PurgeScope { Service, User };

// The parsed command line, filled once and never changed. The three configuration words
// are values of the configuration's own enumerations.
struct Cli {
  std::optional<app::SocketAddress> listen;
  std::optional<std::filesystem::path> config;
  std::optional<std::uint8_t> display;
  std::optional<app::ConfigCodec> codec;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint8_t> slices;
  std::optional<app::EncoderBackend> encoder;
  std::optional<app::SliceOutput> slice_output;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::filesystem::path> csv;
  bool csv_summary_only = false;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> log_filter;
  std::optional<std::uint64_t> seconds;
  bool set_pin = false;
  std::optional<std::string> pin;
  bool pin_stdin = false;
  bool set_config = false;
  std::optional<std::filesystem::path> identity;
  bool install = false;
  bool uninstall = false;
  bool service = false;
  bool agent = false;
  bool clip_helper = false;
  std::optional<std::uint32_t> session;
  std::optional<std::string> pipe;
  std::optional<ServiceStartType> start_type;
  std::optional<PurgeScope> purge_data;
  std::optional<std::uint16_t> port;
  std::optional<std::string> display_name;
  bool app_host = false;
};

// What the scan ends with when it does not produce a Cli: output for standard output with
// exit code 0 (help, version), or a usage error for standard error with exit code 2.
struct CliExit {
  int code = 2;
  std::string text;
};

// Scans the arguments after the program path. `program` is the file name shown in the usage line.
std::variant<Cli, CliExit> scan_cli(std::span<const std::string> args,
                                    std::string_view program = kProgramName);

// Reads the process's arguments; on help, version or a usage error it writes the text to the
// right stream and ends the process with 0 or 2.
Cli parse_host_args(int argc, char** argv);

// The command-line layer of the configuration: the keys the options set, nothing else.
app::PartialConfig cli_config_layer(const Cli& cli);

}  // namespace zv::host
