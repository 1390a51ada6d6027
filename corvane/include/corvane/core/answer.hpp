#pragma once
// A command's answer from a body's result: a record written as JSON (JsonWriter, members in
// the record's order), a text as a JSON string, nothing as null; a UiMessage as the rejection in
// the form the pages translate. A value that has no JSON form rejects the call with the
// writer's text instead.
//
// The owner of a record says how it is written, once, next to the record:
//
//   template <> struct corvane::AnswerJson<View> {
//     static void write(JsonWriter& w, const View& v) { write_host_view(w, v); }
//   };
//
//   respond(view);                      // the answer body: the record's JSON, or the failure
//   answer_result(std::move(result));   // std::expected<T, UiMessage>, T, or expected<void, …>
#include <expected>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvane/core/command_body.hpp"
#include "corvane/i18n/json_writer.hpp"
#include "corvane/i18n/message.hpp"

namespace corvane {

template <typename T>
struct AnswerJson;

template <typename T>
concept Answerable = requires(JsonWriter& w, const T& v) {
  AnswerJson<T>::write(w, v);
};

// A text answers as a JSON string.
template <>
struct AnswerJson<std::string> {
  static void write(JsonWriter& w, const std::string& text) { w.string(text); }
};
template <>
struct AnswerJson<bool> {
  static void write(JsonWriter& w, bool value) { w.boolean(value); }
};
// A message answers in the form the pages translate.
template <>
struct AnswerJson<i18n::UiMessage> {
  static void write(JsonWriter& w, const i18n::UiMessage& m) { w.message(m); }
};
// A map of keys to JSON values (the viewer's settings): by key.
template <>
struct AnswerJson<std::map<std::string, nlohmann::json>> {
  static void write(JsonWriter& w, const std::map<std::string, nlohmann::json>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) w.key(key).value(value);
    w.end_object();
  }
};

// The JSON text of `value`, or why it has none.
template <Answerable T>
std::expected<std::string, JsonFailure> answer_json_text(const T& value) {
  JsonWriter w;
  AnswerJson<T>::write(w, value);
  return std::move(w).finish();
}

// The answer body of a record: its JSON, or the call rejected with the writer's text.
template <Answerable T>
CommandResult respond(const T& value) {
  auto text = answer_json_text(value);
  if (!text) return reject_text(text.error().text());
  return answer_json(std::move(*text));
}

namespace detail {
template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// The answer of a body's result: std::expected<T, UiMessage> (T may be void), or a bare T.
template <typename R>
CommandResult answer_result(R&& result) {
  using Result = std::remove_cvref_t<R>;
  if constexpr (detail::IsExpected<Result>::value) {
    static_assert(std::is_same_v<typename Result::error_type, i18n::UiMessage>,
                  "a body fails with a UiMessage");
    if (!result) return reject_message(result.error());
    if constexpr (std::is_void_v<typename Result::value_type>) {
      return answer_null();
    } else {
      return respond(*result);
    }
  } else {
    return respond(result);
  }
}

}  // namespace corvane
