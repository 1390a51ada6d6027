#include "mode/host_error.hpp"

#include <fmt/format.h>

#include "platform/io_text.hpp"

namespace zv::host {

std::string_view host_error_kind_name(HostError::Kind k) {
  static constexpr std::string_view kNames[] = {"App",      "Transport", "Media", "SessionClosed",
                                                "Identity", "Pin",       "Io",    "Ipc",
                                                "Service",  "Internal"};
  return kNames[static_cast<std::size_t>(k)];
}

HostError HostError::config_value(std::string_view field, std::string_view reason) {
  namespace d = proto::diag;
  return HostError{
      Kind::App,
      fmt::format("поле конфигурации {}: {}", field, reason),
      d::Value::record("ConfigValue", {{"field", d::text(field)}, {"reason", d::text(reason)}}),
      {}};
}

HostError HostError::app(const app::AppError& e) {
  std::vector<std::string> causes;
  if (const auto* r = std::get_if<app::AppError::ConfigRead>(&e.error))
    causes.push_back(r->source_text);
  if (const auto* p = std::get_if<app::AppError::ConfigParse>(&e.error))
    causes.push_back(p->source.display());
  if (const auto* m = std::get_if<app::AppError::Metrics>(&e.error)) causes.push_back(m->display);
  HostError h{Kind::App, e.display(), proto::diag::Value::raw(e.debug()), std::move(causes)};
  // Only a metrics export failure leaves the process serving.
  h.severity = std::holds_alternative<app::AppError::Metrics>(e.error)
                   ? proto::Severity::Recoverable
                   : proto::Severity::ProcessFatal;
  return h;
}

HostError HostError::session_closed(proto::ErrorCode code, std::string_view reason) {
  namespace d = proto::diag;
  const std::string name = fmt::format("{}", code);
  HostError e{
      Kind::SessionClosed, fmt::format("сессия закрыта: {} ({})", name, reason), d::none(), {}};
  e.payload =
      d::Value::record("SessionClosed", {{"code", d::unit(name)}, {"reason", d::text(reason)}});
  return e;
}

HostError HostError::pin(std::string_view text) {
  return HostError{
      Kind::Pin, fmt::format("конфигурация PIN: {}", text), proto::diag::text(text), {}};
}

HostError HostError::identity(const identity::AuthError& e) {
  static constexpr std::string_view kKinds[] = {"Io",     "BadIdentityFile", "BadPinHash",
                                                "Argon2", "Random",          "NoPath"};
  namespace d = proto::diag;
  return HostError{
      Kind::Identity,
      identity::fmt_auth_error(e),
      d::Value::tuple(std::string(kKinds[static_cast<std::size_t>(e.kind)]), {d::text(e.message)}),
      {}};
}

HostError HostError::internal(std::string_view text) {
  return HostError{
      Kind::Internal, fmt::format("внутренняя ошибка: {}", text), proto::diag::text(text), {}};
}

HostError HostError::io(std::error_code ec) {
  return HostError{
      Kind::Io, fmt::format("ввод-вывод: {}", io_text(ec)), io_diag(ec), {io_text(ec)}};
}

HostError HostError::service(const ServiceCtlError& e) {
  std::vector<std::string> causes;
  if (auto c = e.cause()) causes.push_back(io_text(*c));
  return HostError{Kind::Service, e.message(), e.diag(), std::move(causes)};
}

std::string HostError::debug(bool alternate) const {
  if (kind == Kind::SessionClosed) return payload.render(alternate);
  return proto::diag::Value::tuple(std::string(host_error_kind_name(kind)), {payload})
      .render(alternate);
}

std::string error_report(std::string_view context, const HostError& e) {
  std::string out = fmt::format("Error: {}\n\nCaused by:\n", context);
  if (e.causes.empty()) {
    out += fmt::format("    {}\n", e.text);
    return out;
  }
  out += fmt::format("{:>5}: {}\n", 0, e.text);
  for (std::size_t i = 0; i < e.causes.size(); ++i)
    out += fmt::format("{:>5}: {}\n", i + 1, e.causes[i]);
  return out;
}

}  // namespace zv::host
