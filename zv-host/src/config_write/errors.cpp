/*
 * Gives each configuration error two forms: message() builds one line of Russian text, diag() a
 * structured value that debug() in the header renders. Both branch on `kind` and read only the
 * fields that kind fills, so a new kind needs a branch in both.
 */
#include "config_write/errors.hpp"

#include <fmt/format.h>

#include "platform/io_text.hpp"
#include "zv/proto/diag.hpp"

namespace zv::host {

std::string_view write_step_name(WriteStep s) {
  switch (s) {
    case WriteStep::CreateTmp:
      return "CreateTmp";
    case WriteStep::Write:
      return "Write";
    case WriteStep::Replace:
      return "Replace";
    case WriteStep::Move:
      return "Move";
    case WriteStep::Secure:
      return "Secure";
  }
  return "?";
}

std::string ConfigWriteError::message() const {
  // conflict() leaves `step` and `source` at their defaults, so they are not printed: the step
  // would read CreateTmp whatever had happened.
  if (kind == Kind::Conflict) return "конфиг появился во время записи";
  return fmt::format("{}: {}", write_step_name(step), io_text(source));
}

proto::diag::Value ConfigWriteError::diag() const {
  namespace d = proto::diag;
  if (kind == Kind::Conflict) return d::unit("Conflict");
  return d::Value::record("Io",
                          {{"step", d::unit(write_step_name(step))}, {"source", io_diag(source)}});
}

std::string ConfigEditError::message() const {
  switch (kind) {
    case Kind::NotToml:
      return "конфиг не разбирается как TOML";
    case Kind::SectionNotTable:
      return fmt::format("секция {} — не таблица", name);
    case Kind::ValueNotRepresentable:
      return fmt::format("значение ключа {} не представимо в TOML", name);
  }
  // Reached only by a value outside the enumeration; leaving out `default` lets the compiler warn
  // about an unhandled kind.
  return {};
}

proto::diag::Value ConfigEditError::diag() const {
  namespace d = proto::diag;
  switch (kind) {
    case Kind::NotToml:
      return d::unit("NotToml");
    case Kind::SectionNotTable:
      return d::Value::tuple("SectionNotTable", {d::text(name)});
    case Kind::ValueNotRepresentable:
      return d::Value::tuple("ValueNotRepresentable", {d::text(name)});
  }
  return d::unit("?");
}

}  // namespace zv::host
