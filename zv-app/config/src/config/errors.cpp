// Display and debug forms of the library's error.

#include <fmt/format.h>

#include "config/schema.hpp"

namespace zv::app {
namespace {

std::string errno_kind(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EISDIR:
      return "IsADirectory";
    case EILSEQ:
      return "InvalidData";
    default:
      return "Uncategorized";
  }
}

std::string io_debug(const AppError::ConfigRead& e) {
  if (e.source == std::errc::illegal_byte_sequence) {
    return "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }";
  }
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", e.source.value(),
                     errno_kind(e.source.value()), quote_text(std::strerror(e.source.value())));
}

std::string text_error_debug(const ConfigTextError& e) {
  return fmt::format("TomlError {{ message: {}, span: Some({}..{}) }}", quote_text(e.message),
                     e.begin, e.end);
}

// Name { a: x, b: y } or, alternate, one field per indented line.
std::string fields(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> items,
                   bool alternate) {
  std::string out(name);
  if (alternate) {
    out += " {\n";
    for (const auto& [k, v] : items) out += fmt::format("    {}: {},\n", k, v);
    return out + "}";
  }
  out += " { ";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", k, v);
  }
  return out + " }";
}

std::string tuple(std::string_view name, const std::string& inner, bool alternate) {
  if (alternate) return fmt::format("{}(\n    {},\n)", name, inner);
  return fmt::format("{}({})", name, inner);
}

}  // namespace

std::string AppError::display() const {
  struct V {
    std::string operator()(const ConfigRead& e) const {
      return fmt::format("не удалось прочитать конфиг {}: {}", e.path, e.source_text);
    }
    std::string operator()(const ConfigParse& e) const {
      return fmt::format("конфиг {} не разбирается: {}", e.path, e.source.display());
    }
    std::string operator()(const ConfigValue& e) const {
      return fmt::format("поле конфигурации {}: {}", e.field, e.reason);
    }
    std::string operator()(const Logging& e) const {
      return fmt::format("логирование не поднялось: {}", e.text);
    }
    std::string operator()(const Metrics& e) const {
      return fmt::format("экспорт метрик: {}", e.display);
    }
  };
  return std::visit(V{}, error);
}

std::string AppError::debug(bool alternate) const {
  struct V {
    bool alt;
    std::string operator()(const ConfigRead& e) const {
      return fields("ConfigRead", {{"path", quote_text(e.path)}, {"source", io_debug(e)}}, alt);
    }
    std::string operator()(const ConfigParse& e) const {
      return fields("ConfigParse",
                    {{"path", quote_text(e.path)}, {"source", text_error_debug(e.source)}}, alt);
    }
    std::string operator()(const ConfigValue& e) const {
      return fields("ConfigValue",
                    {{"field", quote_text(e.field)}, {"reason", quote_text(e.reason)}}, alt);
    }
    std::string operator()(const Logging& e) const {
      return tuple("Logging", quote_text(e.text), alt);
    }
    std::string operator()(const Metrics& e) const { return tuple("Metrics", e.debug, alt); }
  };
  return std::visit(V{alternate}, error);
}

}  // namespace zv::app
