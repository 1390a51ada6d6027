#pragma once
// `zv-host --set-config`: one key-by-key edit of the service's configuration file, read as
// JSON from standard input, checked and written by the configuration writer.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "mode/host_error.hpp"
#include "mode/startup_checks.hpp"

namespace zv::host {

// `zv-host --set-config`: the edit from `input` (standard input) applied to the service's
// configuration file; the one line of its result on `out`.
struct SetConfigIo {
  // Reads at most `limit` bytes; an error when the read fails.
  std::function<std::expected<std::string, std::error_code>(std::size_t limit)> read_input;
  std::function<void(std::string_view line)> write_line;
  static SetConfigIo standard();
};
std::expected<void, HostError> run_set_config(const ConfigLocation& location,
                                              const std::filesystem::path& service_data_dir,
                                              const SetConfigIo& io);

}  // namespace zv::host
