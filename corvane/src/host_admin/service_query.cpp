#include "corvane/host_admin/service_query.hpp"

#include "dialog_text.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/text/ascii.hpp"

namespace corvane::host_admin {

namespace pf = zv::platform;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

ServiceStartType start_type_of(const std::optional<pf::ServiceStartType>& type) {
  if (!type) return ServiceStartType::Other;
  switch (*type) {
    case pf::ServiceStartType::Auto:
      return ServiceStartType::Auto;
    case pf::ServiceStartType::Demand:
      return ServiceStartType::Demand;
    case pf::ServiceStartType::Disabled:
      return ServiceStartType::Disabled;
  }
  return ServiceStartType::Other;
}

bool not_installed(const pf::ServiceMgrError& e) {
  return e.kind == pf::ServiceMgrError::Kind::DoesNotExist;
}

// A quoted word as systemd_quote writes it: its escapes undone, up to the closing quote; none
// without one.
std::optional<std::string> quoted_word(std::string_view s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else if ((c == '%' || c == '$') && i + 1 < s.size() && s[i + 1] == c) {
      out += c;
      ++i;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

ServiceRunState run_state_of(std::uint32_t state) noexcept {
  switch (state) {
    case pf::service_state::kStopped:
      return ServiceRunState::Stopped;
    case pf::service_state::kStartPending:
      return ServiceRunState::StartPending;
    case pf::service_state::kStopPending:
      return ServiceRunState::StopPending;
    case pf::service_state::kRunning:
      return ServiceRunState::Running;
    default:
      return ServiceRunState::Other;
  }
}

std::string service_failure_text(std::string_view operation, const pf::ServiceMgrError& error) {
  std::string text(operation);
  text += ": ";
  if (error.kind == pf::ServiceMgrError::Kind::Os)
    return text + std::string(error.call) + ": " + pf::os_error_text(error.code);
  return text + error.message() + " (os error " + std::to_string(error.system_code()) + ")";
}

std::expected<std::optional<ServiceInfo>, std::string> query_service_state(
    pf::ServiceManager& manager) {
  auto status = manager.query(kHostServiceName);
  if (!status && not_installed(status.error())) return std::nullopt;
  if (!status) return std::unexpected(service_failure_text("query", status.error()));
  auto config = manager.config(kHostServiceName);
  if (!config && not_installed(config.error())) return std::nullopt;
  if (!config) return std::unexpected(service_failure_text("config", config.error()));
  return ServiceInfo{.start_type = start_type_of(config->start_type),
                     .run_state = run_state_of(status->state)};
}

std::expected<std::optional<std::string>, std::string> read_service_image_path(
    pf::ServiceManager& manager) {
  auto config = manager.config(kHostServiceName);
  if (!config && not_installed(config.error())) return std::nullopt;
  if (!config) return std::unexpected(service_failure_text("config", config.error()));
  if (config->argv.empty()) return std::unexpected(dialog_text("admin.win.image_path_empty"));
  std::string text;
  for (const auto& arg : config->argv) {
    if (!text.empty()) text += ' ';
    text += pf::systemd_quote(arg);
  }
  return text;
}

std::optional<std::filesystem::path> parse_image_path(std::string_view text) {
  const std::string_view s = zv::text::trim_ascii_space(text);
  std::string path;
  if (s.starts_with('"')) {
    auto word = quoted_word(s);
    if (!word) return std::nullopt;
    path = zv::text::trim_ascii_space(*word);
  } else {
    std::size_t end = 0;
    while (end < s.size() && !is_space(s[end])) ++end;
    path = s.substr(0, end);
  }
  if (path.size() < 2 || path.front() != '/') return std::nullopt;
  return std::filesystem::path(path);
}

std::expected<std::optional<std::filesystem::path>, std::string> service_binary_path(
    pf::ServiceManager& manager) {
  auto raw = read_service_image_path(manager);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::nullopt;
  auto path = parse_image_path(**raw);
  if (!path)
    return std::unexpected(dialog_text("admin.win.image_path_unparsable", {{"raw", **raw}}));
  return *path;
}

}  // namespace corvane::host_admin
