#include "zv/control/request.hpp"

#include <array>
#include <limits>
#include <utility>

#include "zv/control/config_keys.hpp"
#include "zv/control/json_reader.hpp"

namespace zv::control {
namespace {

enum class Kind : std::uint8_t {
  Hello,
  GetStatus,
  Subscribe,
  GetConfig,
  DisconnectClient,
  SetPin,
  SetConfig
};
constexpr std::array<std::string_view, 7> kKindNames{
    "Hello", "GetStatus", "Subscribe", "GetConfig", "DisconnectClient", "SetPin", "SetConfig"};
constexpr std::array<AccessLevel, 7> kKindLevel{AccessLevel::T0, AccessLevel::T0, AccessLevel::T0,
                                                AccessLevel::T0, AccessLevel::T1, AccessLevel::T2,
                                                AccessLevel::T2};

const Json* member(const Json& object, std::string_view name) {
  const auto& members = object.get_ref<const Json::object_t&>();
  const auto it = members.find(WipedString(name.data(), name.size()));
  return it == members.end() ? nullptr : &it->second;
}

// An integer written without sign, fraction or exponent, up to `max`.
template <typename T>
std::optional<T> unsigned_member(const Json* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const std::uint64_t n = v->get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

const WipedString* string_member(const Json* v) {
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->get_ref<const WipedString&>();
}

bool is_string_array(const Json* v) {
  if (v == nullptr || !v->is_array()) return false;
  for (const auto& e : *v)
    if (!e.is_string()) return false;
  return true;
}

// SetConfig needs only t1 when the raw object names "video.fps" and nothing else.
bool raw_names_only_fps(const Json& object) {
  const Json* set = member(object, "set");
  const Json* unset = member(object, "unset");
  if (set != nullptr && !set->is_object()) return false;
  if (unset != nullptr && !is_string_array(unset)) return false;
  std::size_t named = 0;
  if (set != nullptr)
    for (const auto& [key, _] : set->get_ref<const Json::object_t&>()) {
      if (view_of(key) != "video.fps") return false;
      ++named;
    }
  if (unset != nullptr)
    for (const auto& e : *unset) {
      if (view_of(e.get_ref<const WipedString&>()) != "video.fps") return false;
      ++named;
    }
  return named > 0;
}

ErrorRecord bad_request(std::uint32_t id) {
  return control_error(id, ControlErrorCode::BadRequest, kBadRequestText);
}

// Step 6: the members of the kind, by the member rules.
std::optional<Request> decode_members(Kind kind, const Json& o, std::uint32_t id) {
  const auto reply_id = unsigned_member<std::uint32_t>(member(o, "id"));
  if (!reply_id) return std::nullopt;
  switch (kind) {
    case Kind::Hello: {
      const auto proto = unsigned_member<std::uint32_t>(member(o, "proto"));
      const WipedString* client = string_member(member(o, "client"));
      if (!proto || client == nullptr) return std::nullopt;
      return Hello{id, *proto, std::string(view_of(*client))};
    }
    case Kind::GetStatus:
      return GetStatus{id};
    case Kind::Subscribe:
      return Subscribe{id};
    case Kind::GetConfig:
      return GetConfig{id};
    case Kind::DisconnectClient: {
      const auto session = unsigned_member<std::uint64_t>(member(o, "session"));
      if (!session) return std::nullopt;
      return DisconnectClient{id, *session};
    }
    case Kind::SetPin: {
      const WipedString* pin = string_member(member(o, "pin"));
      if (pin == nullptr) return std::nullopt;
      return SetPin{id, SecretText(view_of(*pin))};
    }
    case Kind::SetConfig: {
      const WipedString* base = string_member(member(o, "base_revision"));
      const Json* set = member(o, "set");
      const Json* unset = member(o, "unset");
      if (base == nullptr || set == nullptr || !set->is_object() || !is_string_array(unset))
        return std::nullopt;
      SetConfig r{id, std::string(view_of(*base)), {}, {}};
      for (const auto& [key, value] : set->get_ref<const Json::object_t&>())
        r.set.emplace(std::string(view_of(key)), to_plain_json(value));
      for (const auto& e : *unset) r.unset.emplace_back(view_of(e.get_ref<const WipedString&>()));
      return r;
    }
  }
  return std::nullopt;
}

bool client_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == '_';
}

}  // namespace

std::string_view request_name(const Request& r) noexcept {
  return kKindNames[r.index()];
}

std::uint32_t request_id(const Request& r) noexcept {
  return std::visit([](const auto& q) { return q.id; }, r);
}

ErrorRecord control_error(std::uint32_t id, ControlErrorCode code, std::string_view message) {
  ErrorRecord e;
  e.id = id;
  e.code = code;
  e.message = std::string(message);
  return e;
}

std::expected<Request, ErrorRecord> decode_request_value(const Json& value,
                                                         std::optional<AccessLevel> level) {
  // 1. An object with at least one member.
  if (!value.is_object() || value.empty()) return std::unexpected(bad_request(0));
  // 2. The id every later refusal carries.
  const std::uint32_t id = unsigned_member<std::uint32_t>(member(value, "id")).value_or(0);
  // 3. The kind.
  const WipedString* type = string_member(member(value, "type"));
  if (type == nullptr) return std::unexpected(bad_request(id));
  std::optional<Kind> kind;
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (view_of(*type) == kKindNames[i]) kind = static_cast<Kind>(i);
  if (!kind)
    return std::unexpected(control_error(id, ControlErrorCode::UnknownType, kUnknownTypeText));
  // 4, 5. The level, judged before the body so that a refused request reads as refused
  // even when it is malformed.
  AccessLevel needed = kKindLevel[static_cast<std::size_t>(*kind)];
  if (*kind == Kind::SetConfig && raw_names_only_fps(value)) needed = AccessLevel::T1;
  if (level && *level < needed) {
    auto e = control_error(id, ControlErrorCode::Denied, kDeniedText);
    e.request_name = kKindNames[static_cast<std::size_t>(*kind)];
    return std::unexpected(std::move(e));
  }
  // 6. The members.
  auto request = decode_members(*kind, value, id);
  if (!request) return std::unexpected(bad_request(id));
  // 7. The checks.
  if (auto ok = validate_request(*request); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*request);
}

std::expected<void, ErrorRecord> validate_request(const Request& r) {
  const std::uint32_t id = request_id(r);
  if (id == 0) return std::unexpected(bad_request(0));
  if (const auto* hello = std::get_if<Hello>(&r)) {
    if (hello->client.empty() || hello->client.size() > 64 ||
        !std::ranges::all_of(hello->client, client_char))
      return std::unexpected(bad_request(id));
  } else if (const auto* pin = std::get_if<SetPin>(&r)) {
    const std::string_view text = pin->pin.view();
    if (text.size() != 6 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(control_error(id, ControlErrorCode::Invalid, kInvalidText));
  } else if (const auto* config = std::get_if<SetConfig>(&r)) {
    if (config->set.size() + config->unset.size() > kMaxConfigKeysPerRequest)
      return std::unexpected(bad_request(id));
    std::map<std::string, std::string> fields;
    for (const auto& [key, value] : config->set)
      if (const auto e = validate_config_value(key, value)) fields[key] = std::string(*e);
    for (const auto& key : config->unset)
      if (!is_settable_config_key(key)) fields[key] = std::string(kNotAllowed);
    if (!fields.empty()) {
      auto e = control_error(id, ControlErrorCode::Invalid, kInvalidText);
      e.fields = std::move(fields);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

bool touches_only_fps(const Request& r) {
  const auto* config = std::get_if<SetConfig>(&r);
  if (config == nullptr) return false;
  std::size_t seen = 0;
  for (const auto& [key, _] : config->set) {
    if (key != "video.fps") return false;
    ++seen;
  }
  for (const auto& key : config->unset) {
    if (key != "video.fps") return false;
    ++seen;
  }
  return seen > 0;
}

}  // namespace zv::control
