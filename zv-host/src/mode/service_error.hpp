#pragma once
// The error of installing, removing and running the host as a system service.
#include <optional>
#include <string>
#include <system_error>

#include "config_write/errors.hpp"

namespace zv::host {

struct ServiceCtlError {
  enum class Kind : std::uint8_t { StopTimeout, Scm, NotElevated, Io, DataDir, ConfigRestore };
  Kind kind = Kind::StopTimeout;
  // Scm: the service manager's error text; when that error is a failed system call, `call`
  // names it and `io` holds the call's error. DataDir: the guard's error text.
  std::string detail;
  std::string call;
  std::optional<std::error_code> io;
  std::optional<ConfigWriteError> restore;

  static ServiceCtlError scm(std::string text) {
    return {.kind = Kind::Scm, .detail = std::move(text)};
  }
  static ServiceCtlError scm_call(std::string call, std::error_code ec) {
    return {.kind = Kind::Scm, .call = std::move(call), .io = ec};
  }
  static ServiceCtlError io_error(std::error_code ec) { return {.kind = Kind::Io, .io = ec}; }
  static ServiceCtlError data_dir(std::string guard_text) {
    return {.kind = Kind::DataDir, .detail = std::move(guard_text)};
  }
  static ServiceCtlError config_restore(ConfigWriteError e) {
    return {.kind = Kind::ConfigRestore, .restore = e};
  }

  std::string message() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
  // The system error it carries, if any.
  std::optional<std::error_code> cause() const { return io; }
};

}  // namespace zv::host
