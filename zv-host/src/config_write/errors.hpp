#pragma once
// Errors of the configuration file writer and of in-place edits of the configuration text.
#include <cstdint>
#include <string>
#include <system_error>

#include "zv/proto/diag.hpp"

namespace zv::host {

// The step of the atomic write that failed, in the order the writer takes them.
enum class WriteStep : std::uint8_t { CreateTmp, Write, Replace, Move, Secure };
std::string_view write_step_name(WriteStep s);

struct ConfigWriteError {
  enum class Kind : std::uint8_t { Conflict, Io };
  Kind kind = Kind::Conflict;
  WriteStep step = WriteStep::CreateTmp;
  std::error_code source;

  static ConfigWriteError conflict() { return {}; }
  static ConfigWriteError io(WriteStep step, std::error_code source) {
    return {Kind::Io, step, source};
  }

  // "конфиг появился во время записи" / "Replace: <I/O error>"
  std::string message() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
};

struct ConfigEditError {
  enum class Kind : std::uint8_t { NotToml, SectionNotTable, ValueNotRepresentable };
  Kind kind = Kind::NotToml;
  std::string name;  // the section or the key

  std::string message() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
};

}  // namespace zv::host
