// The configuration fuzz target's rule for secrets in error texts, kept apart so that a unit
// test can show the rule still catches a real leak.
#pragma once

#include <string>
#include <string_view>

namespace zv::app::fuzzing {

// The file's text with its one occurrence of `secret` replaced by as many bytes of a letter
// the secret does not hold, so the file keeps its shape and its error its cause.
inline std::string without_secret(std::string_view text, std::string_view secret) {
  char filler = 'q';
  for (char c : std::string_view("qjxzQJXZ")) {
    if (secret.find(c) == std::string_view::npos) {
      filler = c;
      break;
    }
  }
  std::string out(text);
  const std::size_t at = out.find(secret);
  if (at != std::string::npos) out.replace(at, secret.size(), secret.size(), filler);
  return out;
}

// Whether `shown`, the error text of a file holding `secret`, shows the secret.
// `shown_without` is the error text of the same file with the secret replaced
// (`without_secret`): where the secret's bytes stand in that text too, they are the message's
// own fixed text (a key name, a hint), which a secret may happen to repeat.
inline bool shows_secret(std::string_view shown, std::string_view shown_without,
                         std::string_view secret) {
  return shown.find(secret) != std::string_view::npos &&
         shown_without.find(secret) == std::string_view::npos;
}

}  // namespace zv::app::fuzzing
