// The no-PIN warning of the settings action, apart from the rest so that its fuzz target links
// only the TOML reader.
#include "corvane/host_admin/no_pin_warning.hpp"

#include "zv/rendezvous/defaults.hpp"
#include "zv/text/utf8.hpp"
#include "zv/toml/toml.hpp"

namespace corvane::host_admin {

namespace {

constexpr std::string_view kNoPinWarning =
    "ВНИМАНИЕ: после перезапуска службы к этому компьютеру можно будет подключиться без PIN (в "
    "конфиге службы задано allow_no_pin, а сервер встречи и проброс порта будут выключены). "
    "Подключение без PIN - только из локальной сети.";

const zv::toml::Value* toml_at(const zv::toml::Table& root, std::string_view section,
                               std::string_view key) {
  const auto* table = root.find(section);
  if (!table || !table->is_table()) return nullptr;
  return table->as_table().find(key);
}

std::optional<bool> toml_bool(const zv::toml::Table& root, std::string_view section,
                              std::string_view key) {
  const auto* v = toml_at(root, section, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->as_boolean();
}

// The built-in server's entry; empty in a build that names none.
std::string default_server() {
  if (!zv::rendezvous::kHasBuiltinServer) return {};
  return std::string(zv::rendezvous::kBuiltinServers.primary_host) + ":" +
         std::to_string(zv::rendezvous::kDefaultServerPort);
}

bool unsets(const CheckedPlan& plan, std::string_view key) {
  for (const auto& k : plan.unset)
    if (k == key) return true;
  return false;
}

// A boolean after the plan: the plan's set value (another kind counts as the default), the
// default when the plan unsets it, the file's value (likewise), the default.
bool effective_bool(const zv::toml::Table& root, const CheckedPlan& plan, std::string_view section,
                    std::string_view key, bool fallback) {
  const std::string dotted = std::string(section) + "." + std::string(key);
  if (const auto it = plan.set.find(dotted); it != plan.set.end())
    return it->second.is_boolean() ? it->second.get<bool>() : fallback;
  if (unsets(plan, dotted)) return fallback;
  if (const auto* v = toml_at(root, section, key))
    return v->is_boolean() ? v->as_boolean() : fallback;
  return fallback;
}

}  // namespace

std::optional<std::string> no_pin_warning(std::optional<std::string_view> config_text,
                                          const CheckedPlan& plan) {
  if (!config_text) return std::nullopt;
  auto doc = zv::toml::parse(*config_text);
  if (!doc) return std::nullopt;
  const auto& root = doc->root;
  if (toml_bool(root, "auth", "allow_no_pin") != true) return std::nullopt;
  for (const auto* key : {"pin", "pin_hash"}) {
    const auto* v = toml_at(root, "auth", key);
    if (v && v->is_string() && !v->as_string().empty()) return std::nullopt;
  }
  const auto* server_value = toml_at(root, "rendezvous", "server");
  const std::string current_server(zv::text::trim_unicode_space(
      server_value && server_value->is_string() ? server_value->as_string() : default_server()));
  std::string server_after = current_server;
  if (const auto it = plan.set.find("rendezvous.server");
      it != plan.set.end() && it->second.is_string())
    server_after = zv::text::trim_unicode_space(it->second.get<std::string>());
  else if (unsets(plan, "rendezvous.server"))
    server_after = default_server();

  const auto enabled_now = toml_bool(root, "rendezvous", "enabled");
  const bool mapping_now = toml_bool(root, "nat", "port_mapping").value_or(true);
  bool open_now = false;
  if (enabled_now == true)
    open_now = true;
  else if (enabled_now == false)
    open_now = mapping_now;
  else
    open_now = !current_server.empty() || mapping_now;
  if (!open_now) return std::nullopt;

  if (effective_bool(root, plan, "rendezvous", "enabled", !server_after.empty()))
    return std::nullopt;
  if (effective_bool(root, plan, "nat", "port_mapping", true)) return std::nullopt;
  return std::string(kNoPinWarning);
}

}  // namespace corvane::host_admin
