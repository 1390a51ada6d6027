// The service table's JSON forms: entry files and the records of a status channel. No I/O.
#include <nlohmann/json.hpp>

#include "service_manager_wire.hpp"
#include "zv/platform/service_manager.hpp"

namespace zv::platform {

using nlohmann::json;

namespace {

bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads an unsigned 32-bit member, refusing anything else.
}  // namespace

std::expected<std::uint32_t, std::string> u32_of(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(std::string("поле ") + key + " отсутствует");
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu)
    return std::unexpected(std::string("поле ") + key + " — не число 0..4294967295");
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::expected<std::string, std::string> text_of(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    return std::unexpected(std::string("поле ") + key + " — не строка");
  return it->get<std::string>();
}

bool only_keys(const json& obj, std::initializer_list<std::string_view> keys) {
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (const auto key : keys) known = known || k == key;
    if (!known) return false;
  }
  return true;
}

// ---- entries and records ----

std::string_view start_type_word(ServiceStartType type) {
  switch (type) {
    case ServiceStartType::Auto:
      return "auto";
    case ServiceStartType::Demand:
      return "demand";
    case ServiceStartType::Disabled:
      return "disabled";
  }
  return "demand";
}

std::optional<ServiceStartType> start_type_of_word(std::string_view word) {
  for (const auto t :
       {ServiceStartType::Auto, ServiceStartType::Demand, ServiceStartType::Disabled})
    if (word == start_type_word(t)) return t;
  return std::nullopt;
}

std::string encode_service_entry(const ServiceEntry& e) {
  json j;
  j["name"] = e.name;
  j["display_name"] = e.display_name;
  j["argv"] = e.argv;
  j["start_type"] = start_type_word(e.start_type);
  j["description"] = e.description;
  j["recovery"] = {{"restart_delays_s", e.recovery.restart_delays_s},
                   {"reset_period_s", e.recovery.reset_period_s},
                   {"non_crash_failures", e.recovery.non_crash_failures}};
  return j.dump(2) + "\n";
}

std::expected<ServiceEntry, std::string> decode_service_entry(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("запись службы — не объект JSON");
  if (!only_keys(j, {"name", "display_name", "argv", "start_type", "description", "recovery"}))
    return std::unexpected("запись службы: неизвестное поле");
  ServiceEntry e;
  auto name = text_of(j, "name");
  if (!name) return std::unexpected(name.error());
  if (!valid_service_name(*name)) return std::unexpected("имя службы недопустимо");
  e.name = std::move(*name);
  auto display = text_of(j, "display_name");
  if (!display) return std::unexpected(display.error());
  e.display_name = std::move(*display);
  auto description = text_of(j, "description");
  if (!description) return std::unexpected(description.error());
  e.description = std::move(*description);
  const auto argv = j.find("argv");
  if (argv == j.end() || !argv->is_array() || argv->empty())
    return std::unexpected("поле argv — не непустой список");
  for (const auto& a : *argv) {
    if (!a.is_string()) return std::unexpected("поле argv: элемент — не строка");
    e.argv.push_back(a.get<std::string>());
  }
  if (e.argv.front().empty() || e.argv.front().front() != '/')
    return std::unexpected("путь программы не абсолютный");
  auto start = text_of(j, "start_type");
  if (!start) return std::unexpected(start.error());
  const auto type = start_type_of_word(*start);
  if (!type) return std::unexpected("поле start_type — не auto, не demand и не disabled");
  e.start_type = *type;
  const auto rec = j.find("recovery");
  if (rec == j.end() || !rec->is_object() ||
      !only_keys(*rec, {"restart_delays_s", "reset_period_s", "non_crash_failures"}))
    return std::unexpected("поле recovery — не объект с известными полями");
  const auto delays = rec->find("restart_delays_s");
  if (delays == rec->end() || !delays->is_array() || delays->size() > 16)
    return std::unexpected("поле restart_delays_s — не список");
  e.recovery.restart_delays_s.clear();
  for (const auto& d : *delays) {
    if (!d.is_number_unsigned() || d.get<std::uint64_t>() > 86400)
      return std::unexpected("задержка перезапуска — не число 0..86400");
    e.recovery.restart_delays_s.push_back(static_cast<std::uint32_t>(d.get<std::uint64_t>()));
  }
  auto reset = u32_of(*rec, "reset_period_s");
  if (!reset) return std::unexpected(reset.error());
  e.recovery.reset_period_s = *reset;
  const auto non_crash = rec->find("non_crash_failures");
  if (non_crash == rec->end() || !non_crash->is_boolean())
    return std::unexpected("поле non_crash_failures — не логическое");
  e.recovery.non_crash_failures = non_crash->get<bool>();
  return e;
}

std::string encode_service_record(const ServiceRecord& r) {
  json j;
  switch (r.kind) {
    case ServiceRecord::Kind::Status:
      j = {{"t", "status"},
           {"state", r.status.state},
           {"controls", r.status.controls_accepted},
           {"exit", r.status.exit_code},
           {"specific", r.status.specific_exit_code},
           {"hint", r.status.wait_hint_ms}};
      break;
    case ServiceRecord::Kind::Control:
      j = {{"t", "control"},
           {"code", r.control.code},
           {"event", r.control.event_type},
           {"session", r.control.session_id}};
      break;
    case ServiceRecord::Kind::Reply:
      j = {{"t", "reply"}, {"result", r.result}};
      break;
  }
  return j.dump();
}

std::expected<ServiceRecord, std::string> decode_service_record(std::string_view bytes) {
  if (bytes.size() > kServiceRecordMax) return std::unexpected("запись длиннее предела");
  const json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("запись — не объект JSON");
  auto t = text_of(j, "t");
  if (!t) return std::unexpected(t.error());
  ServiceRecord r;
  if (*t == "status") {
    if (!only_keys(j, {"t", "state", "controls", "exit", "specific", "hint"}))
      return std::unexpected("запись состояния: неизвестное поле");
    r.kind = ServiceRecord::Kind::Status;
    auto state = u32_of(j, "state");
    auto controls = u32_of(j, "controls");
    auto exit = u32_of(j, "exit");
    auto specific = u32_of(j, "specific");
    auto hint = u32_of(j, "hint");
    for (const auto* f : {&state, &controls, &exit, &specific, &hint})
      if (!*f) return std::unexpected(f->error());
    if (*state < service_state::kStopped || *state > service_state::kPaused)
      return std::unexpected("состояние вне 1..7");
    r.status = {*state, *controls, *exit, *specific, *hint, 0};
    return r;
  }
  if (*t == "control") {
    if (!only_keys(j, {"t", "code", "event", "session"}))
      return std::unexpected("управляющая запись: неизвестное поле");
    r.kind = ServiceRecord::Kind::Control;
    auto code = u32_of(j, "code");
    auto event = u32_of(j, "event");
    auto session = u32_of(j, "session");
    for (const auto* f : {&code, &event, &session})
      if (!*f) return std::unexpected(f->error());
    r.control = {*code, *event, *session};
    return r;
  }
  if (*t == "reply") {
    if (!only_keys(j, {"t", "result"})) return std::unexpected("ответ: неизвестное поле");
    r.kind = ServiceRecord::Kind::Reply;
    auto result = u32_of(j, "result");
    if (!result) return std::unexpected(result.error());
    r.result = *result;
    return r;
  }
  return std::unexpected("неизвестный вид записи");
}

std::string encode_start_arguments(const std::vector<std::string>& args) {
  json j = json::array();
  for (const auto& a : args) j.push_back(a);
  return j.dump();
}

std::expected<std::vector<std::string>, std::string> decode_start_arguments(std::string_view text) {
  if (text.size() > kRequestLineMax) return std::unexpected("аргументы длиннее предела");
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::unexpected("аргументы — не массив JSON");
  if (j.size() > kStartArgumentsMax) return std::unexpected("аргументов больше 32");
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& a : j) {
    if (!a.is_string()) return std::unexpected("аргумент — не строка");
    std::string v = a.get<std::string>();
    if (v.size() > kStartArgumentMax) return std::unexpected("аргумент длиннее 1024 байт");
    if (v.find('\0') != std::string::npos) return std::unexpected("аргумент с нулевым байтом");
    out.push_back(std::move(v));
  }
  return out;
}

std::filesystem::path start_arguments_record(const std::filesystem::path& run_dir,
                                             std::string_view name) {
  return run_dir / (std::string(name) + ".start-args");
}

}  // namespace zv::platform
