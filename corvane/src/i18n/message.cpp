#include "corvane/i18n/message.hpp"

#include <algorithm>

#include "corvane/i18n/json_writer.hpp"

namespace corvane::i18n {

namespace {

// Deeper JSON forms are refused when read back: no message the program builds nests this far,
// and the limit keeps a hostile text from exhausting the stack.
constexpr int kMaxDepth = 32;

std::optional<UiMessage> from_json(const nlohmann::json& value, int depth) {
  if (value.is_string()) return UiMessage::text(value.get<std::string>());
  if (!value.is_object() || depth >= kMaxDepth) return std::nullopt;
  const auto key = value.find("key");
  if (key == value.end() || !key->is_string()) return std::nullopt;
  std::vector<MessageArg> args;
  if (const auto a = value.find("args"); a != value.end()) {
    if (!a->is_object()) return std::nullopt;
    for (auto it = a->begin(); it != a->end(); ++it) {
      const auto& v = it.value();
      if (v.is_string()) {
        args.emplace_back(it.key(), v.get<std::string>());
      } else if (v.is_number_integer() && !v.is_number_unsigned()) {
        args.emplace_back(it.key(), v.get<std::int64_t>());
      } else if (v.is_number_unsigned() &&
                 v.get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        args.emplace_back(it.key(), v.get<std::int64_t>());
      } else if (v.is_object()) {
        auto nested = from_json(v, depth + 1);
        if (!nested) return std::nullopt;
        args.emplace_back(it.key(), std::move(*nested));
      } else {
        return std::nullopt;
      }
    }
  }
  return UiMessage::key(key->get<std::string>(), std::move(args));
}

}  // namespace

MessageArg::MessageArg(std::string n, UiMessage v)
    : name(std::move(n)), value(std::make_shared<const UiMessage>(std::move(v))) {}

bool operator==(const MessageArg& a, const MessageArg& b) {
  if (a.name != b.name || a.value.index() != b.value.index()) return false;
  if (const auto* m = std::get_if<std::shared_ptr<const UiMessage>>(&a.value))
    return **m == *std::get<std::shared_ptr<const UiMessage>>(b.value);
  return a.value == b.value;
}

UiMessage UiMessage::text(std::string text) {
  UiMessage m;
  m.text_ = std::move(text);
  return m;
}

UiMessage UiMessage::key(std::string key, std::vector<MessageArg> args) {
  UiMessage m;
  m.key_ = std::move(key);
  m.args_ = std::move(args);
  return m;
}

bool operator==(const UiMessage& a, const UiMessage& b) {
  return a.text_ == b.text_ && a.key_ == b.key_ && a.args_ == b.args_;
}

nlohmann::json message_to_json(const UiMessage& message) {
  if (message.is_text()) return message.key_or_text();
  nlohmann::json out = nlohmann::json::object();
  out["key"] = message.key_or_text();
  if (message.args().empty()) return out;
  nlohmann::json args = nlohmann::json::object();
  for (const auto& a : message.args()) {
    if (args.contains(a.name)) continue;
    if (const auto* n = std::get_if<std::int64_t>(&a.value)) {
      args[a.name] = *n;
    } else if (const auto* s = std::get_if<std::string>(&a.value)) {
      args[a.name] = *s;
    } else {
      args[a.name] = message_to_json(*std::get<std::shared_ptr<const UiMessage>>(a.value));
    }
  }
  out["args"] = std::move(args);
  return out;
}

std::string message_json_text(const UiMessage& message) {
  auto w = JsonWriter::lenient();
  w.message(message);
  return std::move(w).finish().value_or(std::string());
}

std::optional<UiMessage> message_from_json(const nlohmann::json& value) {
  return from_json(value, 0);
}

}  // namespace corvane::i18n
