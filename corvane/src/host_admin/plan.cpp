#include "corvane/host_admin/plan.hpp"

#include <limits>
#include <set>
#include <span>

#include "corvane/host_admin/admin_temp.hpp"
#include "corvane/host_admin/checked_file.hpp"
#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"
#include "zv/control/config_keys.hpp"
#include "zv/platform/handle_fs.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::host_admin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The plan's text into a JSON value, refusing a member given twice where it would decide what
// the plan says: at the top and inside "set" (the array form's second element). Other values
// (those of unknown members) are taken as they are.
class PlanSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit PlanSax(json& out) : json_sax_dom_parser(out, false) {}

  bool null() { return begin_value() && json_sax_dom_parser::null(); }
  bool boolean(bool v) { return begin_value() && json_sax_dom_parser::boolean(v); }
  bool number_integer(number_integer_t v) {
    return begin_value() && json_sax_dom_parser::number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    return begin_value() && json_sax_dom_parser::number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) {
    return begin_value() && json_sax_dom_parser::number_float(v, s);
  }
  bool string(string_t& v) { return begin_value() && json_sax_dom_parser::string(v); }
  bool binary(binary_t& v) { return begin_value() && json_sax_dom_parser::binary(v); }
  bool start_object(std::size_t n) {
    const bool checked = frames_.empty() || (frames_.size() == 1 && frames_.back().names_set());
    if (!begin_value()) return false;
    frames_.push_back({true, checked});
    return json_sax_dom_parser::start_object(n);
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (f.checked && !f.keys.insert(k).second) return false;
    f.last_key = k;
    return json_sax_dom_parser::key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t n) {
    if (!begin_value()) return false;
    frames_.push_back({false, false});
    return json_sax_dom_parser::start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return json_sax_dom_parser::end_array();
  }

 private:
  struct Frame {
    bool object = false;
    bool checked = false;
    std::set<std::string> keys;
    std::string last_key;
    std::size_t elements = 0;
    // Whether the value that begins now in this top-level frame is the plan's "set".
    bool names_set() const { return object ? last_key == "set" : elements == 1; }
  };
  bool begin_value() {
    if (!frames_.empty()) ++frames_.back().elements;
    return true;
  }
  std::vector<Frame> frames_;
};

std::optional<std::uint32_t> as_version(const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

// The plan a JSON value stands for, or nothing.
std::optional<ConfigPlan> plan_of(const json& value) {
  ConfigPlan plan;
  const json* version = nullptr;
  const json* set = nullptr;
  const json* unset = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("version"); it != value.end()) version = &*it;
    if (auto it = value.find("set"); it != value.end()) set = &*it;
    if (auto it = value.find("unset"); it != value.end()) unset = &*it;
  } else if (value.is_array()) {
    if (value.size() > 3) return std::nullopt;
    if (value.size() > 0) version = &value[0];
    if (value.size() > 1) set = &value[1];
    if (value.size() > 2) unset = &value[2];
  } else {
    return std::nullopt;
  }
  if (version != nullptr) {
    auto v = as_version(*version);
    if (!v) return std::nullopt;
    plan.version = *v;
  }
  if (set != nullptr) {
    if (!set->is_object()) return std::nullopt;
    for (const auto& [k, v] : set->items()) plan.set.emplace(k, v);
  }
  if (unset != nullptr) {
    if (!unset->is_array()) return std::nullopt;
    for (const auto& k : *unset) {
      if (!k.is_string()) return std::nullopt;
      plan.unset.push_back(k.get<std::string>());
    }
  }
  return plan;
}

// A value as the plan's text carries it: the text of a whole number without a sign reads back
// unsigned, so one set from code as a signed, non-negative integer (`plan.set[k] = 60`) is judged
// as the number written, not refused by the rules that take only unsigned numbers.
json as_written(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0)
    return json(static_cast<std::uint64_t>(value.get<std::int64_t>()));
  return value;
}

PlanError plan_error(PlanError::Kind kind, std::string key = {}, std::uint64_t number = 0) {
  return PlanError{kind, number, std::move(key)};
}

}  // namespace

std::expected<CheckedPlan, PlanError> validate_plan(const ConfigPlan& plan) {
  using K = PlanError::Kind;
  if (plan.version != 1) return std::unexpected(plan_error(K::BadVersion, {}, plan.version));
  if (plan.set.empty() && plan.unset.empty()) return std::unexpected(plan_error(K::Empty));
  const std::size_t total = plan.set.size() + plan.unset.size();
  if (total > kPlanMaxKeys) return std::unexpected(plan_error(K::TooMany, {}, total));
  for (const auto& [key, value] : plan.set) {
    if (zv::control::is_access_opening_key(key))
      return std::unexpected(plan_error(K::AccessOpening, key));
    if (!zv::control::is_settable_config_key(key))
      return std::unexpected(plan_error(K::NotWritable, key));
    for (const auto& u : plan.unset)
      if (u == key) return std::unexpected(plan_error(K::KeyConflict, key));
    if (zv::control::validate_config_value(key, as_written(value)))
      return std::unexpected(plan_error(K::InvalidValue, key));
  }
  for (const auto& key : plan.unset) {
    if (zv::control::is_access_opening_key(key))
      return std::unexpected(plan_error(K::AccessOpening, key));
    if (!zv::control::is_settable_config_key(key))
      return std::unexpected(plan_error(K::NotWritable, key));
  }
  return CheckedPlan{plan.set, plan.unset};
}

std::expected<CheckedPlan, PlanError> parse_plan(std::string_view text) {
  json value;
  PlanSax sax(value);
  // Strict: only white space may follow the value; nothing at all is a failure too.
  const bool parsed = json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
  if (!parsed || value.is_discarded()) return std::unexpected(plan_error(PlanError::Kind::Empty));
  auto plan = plan_of(value);
  if (!plan) return std::unexpected(plan_error(PlanError::Kind::Empty));
  return validate_plan(*plan);
}

std::string serialize_plan(const ConfigPlan& plan) {
  constexpr auto kReplace = json::error_handler_t::replace;
  std::string out;
  out.reserve(128);
  out += "{\"version\":";
  out += std::to_string(plan.version);
  out += ",\"set\":";
  json set = json::object();
  for (const auto& [k, v] : plan.set) set[k] = v;
  out += set.dump(-1, ' ', false, kReplace);
  out += ",\"unset\":";
  out += json(plan.unset).dump(-1, ' ', false, kReplace);
  out += '}';
  return out;
}

std::expected<void, std::string> write_host_plan_to(const ConfigPlan& plan, const fs::path& path) {
  if (auto checked = validate_plan(plan); !checked)
    return std::unexpected(admin_error_text(checked.error()));
  const std::string text = serialize_plan(plan);
  const auto failed = [&](const std::error_code& ec) {
    return std::unexpected(path.string() + ": " + zv::platform::os_error_text(ec));
  };
  auto file = zv::platform::open_at(zv::platform::kCurrentFolder, path.string(),
                                    zv::platform::OpenMode::write_or_create);
  if (!file) return failed(file.error());
  if (auto t = zv::platform::truncate_file(file->get(), 0); !t) return failed(t.error());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto w = zv::platform::write_all(file->get(), bytes); !w) return failed(w.error());
  return {};
}

std::expected<void, std::string> write_host_plan(const ConfigPlan& plan) {
  if (auto checked = validate_plan(plan); !checked)
    return std::unexpected(admin_error_text(checked.error()));
  auto dir = prepare_admin_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  return write_host_plan_to(plan, *dir / kPlanFileName);
}

std::expected<std::string, std::string> read_plan_text(const fs::path& path) {
  const i18n::Lang lang = i18n::process_language();
  auto bytes = read_checked_file(path, kPlanMaxBytes, i18n::i18n_text(lang, "admin.what.plan"));
  if (!bytes) return bytes;
  if (auto bad = zv::text::find_utf8_error(*bytes)) {
    const std::string detail =
        bad->error_len
            ? "invalid utf-8 sequence of " + std::to_string(*bad->error_len) +
                  " bytes from index " + std::to_string(bad->valid_up_to)
            : "incomplete utf-8 byte sequence from index " + std::to_string(bad->valid_up_to);
    return std::unexpected(i18n::i18n_text(lang, "admin.win.plan_read", {{"detail", detail}}));
  }
  return bytes;
}

std::string admin_plan_error_key(const PlanError& error, i18n::Lang lang) {
  using K = PlanError::Kind;
  const auto number = [&] {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(error.number, std::numeric_limits<std::int64_t>::max()));
  };
  switch (error.kind) {
    case K::BadVersion:
      return i18n::i18n_text(lang, "admin.plan.version", {{"v", number()}});
    case K::Empty:
      return i18n::i18n_text(lang, "admin.plan.empty");
    case K::TooMany:
      return i18n::i18n_text(lang, "admin.plan.too_many",
                             {{"n", number()}, {"max", static_cast<std::int64_t>(kPlanMaxKeys)}});
    case K::AccessOpening:
      return i18n::i18n_text(lang, "admin.plan.access_opening", {{"key", error.key}});
    case K::NotWritable:
      return i18n::i18n_text(lang, "admin.plan.not_writable", {{"key", error.key}});
    case K::InvalidValue:
      return i18n::i18n_text(lang, "admin.plan.invalid_value", {{"key", error.key}});
    case K::KeyConflict:
      return i18n::i18n_text(lang, "admin.plan.conflict", {{"key", error.key}});
  }
  return i18n::i18n_text(lang, "admin.plan.empty");
}

std::string admin_error_text(const PlanError& error) {
  return admin_plan_error_key(error, i18n::process_language());
}

}  // namespace corvane::host_admin
