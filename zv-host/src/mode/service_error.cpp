#include "mode/service_error.hpp"

#include <fmt/format.h>

#include "platform/io_text.hpp"

namespace zv::host {

std::string ServiceCtlError::message() const {
  switch (kind) {
    case Kind::StopTimeout:
      return "служба не остановилась — удаление отменено, маркер пола сохранён";
    case Kind::Scm:
      if (io) return fmt::format("диспетчер служб: {}: {}", call, io_text(*io));
      return fmt::format("диспетчер служб: {}", detail);
    case Kind::NotElevated:
      return "нет прав на управление службами — запустите консоль от администратора (sudo -i "
             "или sudo zv-host …)";
    case Kind::Io:
      return fmt::format("ввод-вывод: {}", io ? io_text(*io) : std::string());
    case Kind::DataDir:
      return fmt::format("каталог данных службы: {}", detail);
    case Kind::ConfigRestore:
      return fmt::format(
          "config.toml нет, config.toml.bak не восстановлен ({}) — без конфига служба приняла бы "
          "сессии без PIN",
          restore ? restore->message() : std::string());
  }
  return {};
}

proto::diag::Value ServiceCtlError::diag() const {
  namespace d = proto::diag;
  switch (kind) {
    case Kind::StopTimeout:
      return d::unit("StopTimeout");
    case Kind::NotElevated:
      return d::unit("NotElevated");
    case Kind::Scm:
      if (io)
        return d::Value::tuple(
            "Scm", {d::Value::record("Call", {{"call", d::text(call)}, {"source", io_diag(*io)}})});
      return d::Value::tuple("Scm", {d::text(detail)});
    case Kind::Io:
      return d::Value::tuple("Io", {io ? io_diag(*io) : d::none()});
    case Kind::DataDir:
      return d::Value::tuple("DataDir", {d::text(detail)});
    case Kind::ConfigRestore:
      return d::Value::tuple("ConfigRestore", {restore ? restore->diag() : d::none()});
  }
  return d::unit("?");
}

}  // namespace zv::host
