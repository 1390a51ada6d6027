#pragma once
// A message for the user that is turned into words only where it is shown: a ready text, or a
// catalogue key with named arguments in order (a number, a text, or another message).
//
//   UiMessage m = UiMessage::key("ctl.verify_failed", {{"detail", "Access denied (os error 5)"}});
//   UiMessage n = UiMessage::key("fav.err.write", {{"reason", UiMessage::key("err.disk")}});
//   UiMessage t = UiMessage::text("длина кадра вне 1..=65536");
//
//   render_message(m, Lang::en);   // nested messages first, in the same language, then i18n_text
//   message_to_string(m);          // always Russian: for error chains and log lines
//   message_for_log(m);            // the same, with the system texts the sentence leaves out
//   message_json_text(m);          // "text" | {"key":"k"} | {"key":"k","args":{...}}
//
// Numbers are signed 64-bit; an unsigned count above the largest one is passed as that largest
// number. The language of native dialogs is the process language of language.hpp.
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/lang.hpp"

namespace corvane::i18n {

class UiMessage;

// One named argument of a keyed message.
struct MessageArg {
  // A nested message is held immutable and shared, so copies stay cheap and never alias a
  // value that changes.
  using Value = std::variant<std::int64_t, std::string, std::shared_ptr<const UiMessage>>;

  std::string name;
  Value value;

  MessageArg(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  MessageArg(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  MessageArg(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) MessageArg(std::string n, T v)
      : name(std::move(n)), value(saturate(v)) {}
  MessageArg(std::string n, UiMessage v);

  friend bool operator==(const MessageArg& a, const MessageArg& b);

 private:
  template <std::integral T>
  static std::int64_t saturate(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      constexpr auto kMax = static_cast<T>(std::numeric_limits<std::int64_t>::max());
      return v > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::int64_t>(v);
    }
  }
};

class UiMessage {
 public:
  // A ready text, shown unchanged in every language.
  static UiMessage text(std::string text);
  // A catalogue key with its arguments in order.
  static UiMessage key(std::string key, std::vector<MessageArg> args = {});

  bool is_text() const noexcept { return text_.has_value(); }
  // The ready text, or the key of a keyed message.
  const std::string& key_or_text() const noexcept { return is_text() ? *text_ : key_; }
  // The arguments of a keyed message (none for a ready text).
  const std::vector<MessageArg>& args() const noexcept { return args_; }

  // Same kind, same text or key, and the same arguments in the same order (names equal, values
  // of the same kind and equal, nested messages compared the same way).
  friend bool operator==(const UiMessage& a, const UiMessage& b);

 private:
  UiMessage() = default;
  std::optional<std::string> text_;
  std::string key_;
  std::vector<MessageArg> args_;
};

// The message as text in `lang`: a ready text as it is; a keyed message looked up with
// i18n_text, its nested messages rendered first in the same language.
std::string render_message(const CatalogSet& set, const UiMessage& message, Lang lang);
std::string render_message(const UiMessage& message, Lang lang);
// render_message in Russian, whatever the interface or dialog language.
std::string message_to_string(const CatalogSet& set, const UiMessage& message);
std::string message_to_string(const UiMessage& message);
// A log line's form: message_to_string followed by the text arguments that the sentence leaves
// out, in brackets ("Сервер обновлений недоступен: … (error: curl_easy_perform: …)"), so the
// system's own words the page does not show stay in the log.
std::string message_for_log(const CatalogSet& set, const UiMessage& message);
std::string message_for_log(const UiMessage& message);

// The form the pages receive: a ready text as a JSON string; a keyed message as an object with
// "key" and then "args" (name → string, integer or nested message in the same form, in the
// order the arguments were added), "args" only when it has arguments. Of two arguments with one
// name the first is written, as the lookup uses the first. Bytes that are not UTF-8 become
// U+FFFD. JsonWriter::message writes the same inside a larger text.
std::string message_json_text(const UiMessage& message);
// The same as an in-memory value, whose objects keep their members by key ("args" before
// "key"), for texts written from sorted values such as the window init script.
nlohmann::json message_to_json(const UiMessage& message);
// The message a JSON form stands for; nothing when it is not one (wrong types, a number that is
// not a signed 64-bit integer). "args" read back in the order of the JSON object.
std::optional<UiMessage> message_from_json(const nlohmann::json& value);

}  // namespace corvane::i18n
