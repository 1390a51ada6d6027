// Every text a viewer session shows: the messages of the model's operations, the status text
// of a running session, and the message of a viewer's exit.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "model/messages.hpp"
#include "zv/client_shell/model.hpp"
#include "zv/text/utf8.hpp"

namespace zv::client_shell {

namespace {

// The argument names are views and not copies, so pass string literals, as the callers here do.
SessionMessage keyed(std::string_view key, std::string text,
                     std::vector<std::pair<std::string_view, std::string>> args = {}) {
  return SessionMessage{std::move(text), key, std::move(args)};
}

// For text cut from the viewer's own output, which has no fixed wording and so gets no key.
SessionMessage plain(std::string text) {
  return SessionMessage{std::move(text), std::nullopt, {}};
}

// The newest line that is at least 6 bytes long and begins with "Error:".
const std::string* newest_error_line(const std::vector<std::string>& lines) {
  // The search runs from the back, where push_recent_line adds. The result points into the vector
  // and holds only until the lines change.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->size() >= 6 && it->starts_with("Error:")) return &*it;
  return nullptr;
}

// The error line from the first phrase (in this order) that it holds, to its end.
std::optional<std::string> error_detail(const std::string* line) {
  if (line == nullptr) return std::nullopt;
  static constexpr std::string_view kPhrases[] = {
      "На хосте не запускается видеокодер", "Хост закрыл сессию с ошибкой",
      "На этом компьютере нет декодера", "Не удалось запустить декодер", "Отпечаток не совпадает"};
  // The order of the phrases decides, not their place in the line. Whatever stands before the
  // phrase, such as "Error: ", is cut off.
  for (const auto phrase : kPhrases)
    if (const auto at = line->find(phrase); at != std::string::npos) return line->substr(at);
  return std::nullopt;
}

constexpr std::string_view kRateLimitPhrase = "Слишком частые подключения с этого адреса";

// Does its own search instead of taking newest_error_line, so a later error line about something
// else does not hide the rate limit line. Without such a line the fixed title is used.
SessionMessage rate_limited(const std::vector<std::string>& lines) {
  const std::string* found = nullptr;
  for (auto it = lines.rbegin(); it != lines.rend() && !found; ++it)
    if (it->starts_with("Error:") && it->find(kRateLimitPhrase) != std::string::npos) found = &*it;
  if (found == nullptr)
    return keyed("session.exit.rate_limited.title",
                 "Слишком частые подключения с этого адреса. Подождите и повторите.");
  // The find cannot fail here, because the loop accepted only a line that holds the phrase.
  std::string_view tail = std::string_view(*found).substr(found->find(kRateLimitPhrase));
  // Trailing white space of the line is no part of the text.
  const std::string_view trimmed = text::trim_unicode_space(tail);
  // Cuts the end only: the length kept is the offset of the trimmed part plus its size. The offset
  // is 0, as the tail opens with the phrase.
  tail = tail.substr(0, static_cast<std::size_t>(trimmed.data() - tail.data()) + trimmed.size());
  static constexpr std::string_view kWait = "Подождите ";
  if (const auto at = tail.find(kWait); at != std::string_view::npos) {
    // The number must follow the word directly: "Подождите 30 с" gives the digits "30". Any other
    // text there leaves the range empty, and the tail is shown without a key.
    std::string_view digits = tail.substr(at + kWait.size());
    digits = digits.substr(
        0, static_cast<std::size_t>(std::find_if(digits.begin(), digits.end(),
                                                 [](char c) { return c < '0' || c > '9'; }) -
                                    digits.begin()));
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // A number too large for 64 bits fails through ec and also ends as plain text.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size())
      return keyed("session.msg.rate_limited_wait", std::string(tail),
                   {{"retry_after_s", std::to_string(seconds)}});
  }
  return plain(std::string(tail));
}

SessionMessage general_failure(const SessionModel& m, std::optional<std::int32_t> code,
                               const std::string* error_line) {
  // The checks below run from the most specific cause to the least, and the first match decides
  // the message, so their order matters.
  const bool argument_error = looks_like_argument_error(m.recent_lines);
  const bool shell_named =
      std::any_of(m.recent_lines.begin(), m.recent_lines.end(),
                  [](const std::string& l) { return l.find("--shell") != std::string::npos; });
  // The two signs may stand in different lines; "--shell" alone is not enough.
  if (argument_error && shell_named)
    return keyed("session.msg.client_outdated",
                 "zv-client старой версии: обновите его вместе с Corvane");
  // A known phrase wins over the message about the ID mode, so it must be tried first.
  if (auto detail = error_detail(error_line)) return plain(std::move(*detail));
  if (m.by_id && argument_error)
    return keyed("session.msg.id_mode_missing", "Режим по ID появится в следующей сборке");
  // The error line is preferred to the newest line, which may be unrelated output. Code 1 with
  // "Error: x" gives "Клиент завершился с ошибкой (1): Error: x"; the returns below cover the
  // cases where the code, the line or both are absent.
  std::optional<std::string> last;
  if (error_line != nullptr)
    last = *error_line;
  else if (!m.recent_lines.empty())
    last = m.recent_lines.back();
  if (code && last)
    return keyed("session.msg.client_failed",
                 fmt::format("Клиент завершился с ошибкой ({}): {}", *code, *last),
                 {{"code", std::to_string(*code)}, {"last", *last}});
  if (last)
    return keyed("session.msg.client_failed_no_code",
                 "Клиент завершился с ошибкой (без кода): " + *last, {{"last", *last}});
  if (code)
    return keyed("session.msg.client_failed_bare",
                 fmt::format("Клиент завершился с ошибкой ({})", *code),
                 {{"code", std::to_string(*code)}});
  return keyed("session.msg.client_failed_no_code_bare", "Клиент завершился с ошибкой (без кода)");
}

}  // namespace

namespace messages {
SessionMessage idle() {
  return keyed("session.not_connected", "Не подключено");
}
SessionMessage connecting() {
  return keyed("session.live.connecting", "Подключение…");
}
SessionMessage spawn_failed(std::string_view error) {
  return keyed("session.msg.spawn_failed", "Не удалось запустить zv-client: " + std::string(error),
               {{"error", std::string(error)}});
}
SessionMessage closing() {
  return keyed("session.live.closing", "Отключение…");
}
SessionMessage host_not_trusted() {
  return keyed("session.msg.host_not_trusted", "Хост не подтверждён");
}
}  // namespace messages

// Minutes and seconds below one hour, with hours in front from there on: 3599 seconds give
// "59:59", 3600 give "1:00:00" and 3725 give "1:02:05".
std::string format_elapsed(std::optional<MonoTime> start, MonoTime now) {
  std::uint64_t s = 0;
  // A missing start or one later than now counts as zero; without this test a negative duration
  // would turn into a huge unsigned number.
  if (start && *start <= now)
    s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - *start).count());
  if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

bool looks_like_argument_error(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    std::string lower = l;
    // Lowers ASCII letters only and on a copy, so the result does not depend on the locale and the
    // bytes of UTF-8 letters stay as they are.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower.find("unexpected argument") != std::string::npos ||
           lower.find("unrecognized") != std::string::npos;
  });
}

// Computes the text anew from the model and the time and stores nothing, so a caller that wants
// the elapsed time to advance must call it again.
SessionMessage status_message(const SessionModel& m, MonoTime now) {
  if (m.phase == SessionPhase::Idle || m.phase == SessionPhase::Closing) return m.message;
  // A stall is reported before the phase is looked at, so it hides both the connecting and the
  // connected text until a status line clears it.
  if (m.stalled_since) {
    const std::string e = format_elapsed(m.stalled_since, now);
    return keyed("session.msg.stalled", "Нет связи (stalled) " + e, {{"elapsed", e}});
  }
  // A path can be known before the link is up, so Relay and Direct have texts of their own in this
  // phase.
  if (m.phase == SessionPhase::Connecting) {
    if (m.path == NetworkPath::Relay) return keyed("session.msg.relay", "Через relay…");
    if (m.path == NetworkPath::Direct) return keyed("session.msg.direct", "Напрямую…");
    return messages::connecting();
  }
  const std::string e = format_elapsed(m.connected_at, now);
  if (m.path == NetworkPath::Relay)
    return keyed("session.msg.connected_relay", "Подключено " + e + " (через relay)",
                 {{"elapsed", e}});
  if (m.path == NetworkPath::Direct)
    return keyed("session.msg.connected_direct", "Подключено " + e + " (напрямую)",
                 {{"elapsed", e}});
  return keyed("session.msg.connected", "Подключено " + e, {{"elapsed", e}});
}

std::optional<std::string> viewer_exit_message(SessionModel& m,
                                               std::optional<std::int32_t> exit_code) {
  // The ended session's live facts go; what the exit and the next question need stays.
  std::optional<std::string> fingerprint = std::exchange(m.fingerprint, std::nullopt);
  // The fields not touched here keep their values; general_failure still needs recent_lines and
  // by_id further down.
  m.phase = SessionPhase::Idle;
  m.connected_at.reset();
  m.stalled_since.reset();
  // Both flags are read and cleared in one step, so a later exit is not taken for one the user
  // asked for.
  const bool quit_requested = std::exchange(m.quit_requested, false);
  const bool quit_while_connecting = std::exchange(m.quit_while_connecting, false);
  m.session_info.reset();
  m.resolution_answer.reset();
  m.displays.reset();
  m.display_answer.reset();
  m.current_display.reset();
  m.telemetry.reset();
  m.scale.reset();
  m.volume.reset();
  m.clip_files.reset();
  m.pointer.reset();
  m.overlay.reset();
  m.audio.reset();
  m.file_jobs.clear();

  // A requested quit outranks the exit code: even code 13 then shows a plain disconnect, and no
  // fingerprint is returned.
  if (quit_requested) {
    m.message = quit_while_connecting
                    ? keyed("session.exit.cancelled.title", "Подключение отменено")
                    : keyed("session.exit.user.title", "Отключено");
    return std::nullopt;
  }
  // Points into recent_lines, which nothing below changes.
  const std::string* error_line = newest_error_line(m.recent_lines);
  const auto holds = [&](std::string_view s) {
    return error_line != nullptr && error_line->find(s) != std::string::npos;
  };
  std::optional<std::string> returned;
  // A missing code becomes -1 and lands in the default branch. That branch passes on the original
  // optional, so the text can still tell "no code" from a number.
  switch (exit_code.value_or(-1)) {
    case 0:
      m.message = keyed("session.exit.user.title", "Отключено");
      break;
    case 10:
      // The fingerprint was moved out of the model at the top. This is the one branch that hands
      // it to the caller, who gets none for every other exit.
      if (fingerprint) {
        m.message = keyed("session.msg.needs_confirmation", "Нужно подтвердить новый хост");
        returned = std::move(fingerprint);
      } else {
        m.message =
            keyed("session.msg.no_fingerprint", "Клиент не сообщил отпечаток хоста (код 10)");
      }
      break;
    case 11:
      m.message = keyed("session.exit.bad_pin.title", "Неверный PIN");
      break;
    case 12:
      m.message = keyed("session.exit.host_offline.title", "Хост не найден или не в сети");
      break;
    case 13:
      // Only the newest error line is searched. This test comes before the weak PIN one, and its
      // branch is the only one that sets host_disconnected.
      if (holds("DISCONNECTED_BY_HOST")) {
        m.host_disconnected = true;
        m.message =
            keyed("session.exit.host_disconnected.title", "Пользователь хоста отключил сеанс.");
      } else if (holds("Хост запросил слабую защиту PIN")) {
        m.message = keyed("session.msg.weak_pin_params",
                          "Хост запросил слабую защиту PIN - PIN не отправлен. Возможно, это не "
                          "ваш хост: сверьте отпечаток с экраном хоста.");
      } else {
        m.message = keyed("session.exit.network.title", "Ошибка сети или аутентификации");
      }
      break;
    case 14:
      m.message = keyed("session.msg.fingerprint_changed",
                        "Отпечаток хоста изменился — подключение отклонено");
      break;
    case 15:
      m.message = keyed("session.exit.server_unreachable.title", "Сервер подключения не отвечает");
      break;
    case 16:
      // Gets all the recent lines rather than error_line, because the rate limit text may stand in
      // an older one.
      m.message = rate_limited(m.recent_lines);
      break;
    default:
      m.message = general_failure(m, exit_code, error_line);
      break;
  }
  return returned;
}

}  // namespace zv::client_shell
