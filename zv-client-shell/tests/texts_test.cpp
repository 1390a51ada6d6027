// The texts of a session: the status text of a running session at a given time, and the
// message of every way a viewer ends, row by row with key, Russian text and arguments.
#include <gtest/gtest.h>

#include "zv/client_shell/model.hpp"

namespace zv::client_shell {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::pair<std::string_view, std::string>>;
// The elapsed and status texts are checked by passing an explicit time, and the exit texts by
// reading the model after viewer_exit_message has changed it. Both model tests take the same path:
// reset_idle, start_connecting, a CONTRACT=2 line, then the case's own lines, decoded and applied
// in order. Stderr lines skip the decoder and are only kept as recent lines. Times are offsets
// from this one fixed instant, so no result depends on the real clock.
const MonoTime kTextStart{std::chrono::seconds(5000)};

TEST(SessionTexts, ElapsedTimes) {
  EXPECT_EQ(format_elapsed(kTextStart, kTextStart + 307s), "05:07");
  EXPECT_EQ(format_elapsed(kTextStart, kTextStart + 3599s), "59:59");
  // 3723 s is 3600 + 2 * 60 + 3. From one hour on the hours come first without padding, while
  // minutes and seconds keep two digits.
  EXPECT_EQ(format_elapsed(kTextStart, kTextStart + 3723s), "1:02:03");
  EXPECT_EQ(format_elapsed(kTextStart, kTextStart + 36000s), "10:00:00");
  // A session without a start time shows zero, not an empty text.
  EXPECT_EQ(format_elapsed(std::nullopt, kTextStart), "00:00");
  // A start later than the given time is held at zero, so no negative time reaches the screen.
  EXPECT_EQ(format_elapsed(kTextStart + 5s, kTextStart), "00:00");
}

TEST(SessionTexts, StatusOfARunningSession) {
  // Every line is applied at kTextStart, so a case's time offset is exactly the elapsed time its
  // text must show.
  const auto model = [](std::vector<std::string> lines) {
    SessionModel m = start_connecting(reset_idle(), false);
    apply(m, decode_viewer_line("CONTRACT=2"), kTextStart);
    for (const auto& l : lines) apply(m, decode_viewer_line(l), kTextStart);
    return m;
  };
  struct Case {
    std::vector<std::string> lines;
    std::chrono::seconds at;
    SessionMessage want;
  };
  // The connecting, relay and direct texts carry no time; stalled and connected ones do, for
  // example 65 s gives 01:05. The last two rows show that the path outlives its own status line:
  // STATUS=relay followed by STATUS=connected still names the relay in the text.
  const Case cases[] = {
      {{}, 0s, {"Подключение…", "session.live.connecting", {}}},
      {{"STATUS=relay"}, 0s, {"Через relay…", "session.msg.relay", {}}},
      {{"STATUS=direct"}, 0s, {"Напрямую…", "session.msg.direct", {}}},
      {{"STATUS=stalled"},
       7s,
       {"Нет связи (stalled) 00:07", "session.msg.stalled", {{"elapsed", "00:07"}}}},
      {{"STATUS=connected"},
       65s,
       {"Подключено 01:05", "session.msg.connected", {{"elapsed", "01:05"}}}},
      {{"STATUS=relay", "STATUS=connected"},
       3723s,
       {"Подключено 1:02:03 (через relay)",
        "session.msg.connected_relay",
        {{"elapsed", "1:02:03"}}}},
      {{"STATUS=direct", "STATUS=connected"},
       1s,
       {"Подключено 00:01 (напрямую)", "session.msg.connected_direct", {{"elapsed", "00:01"}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_message(model(c.lines), kTextStart + c.at), c.want) << c.lines.size();
  // An idle model has a text of its own, with no viewer line applied.
  EXPECT_EQ(status_message(reset_idle(), kTextStart),
            (SessionMessage{"Не подключено", "session.not_connected", {}}));
}

// Rows are filled by position, so one that sets a late field must spell out those before it: the
// by_id row writes nullopt and false first.
struct ExitRow {
  const char* what;
  // nullopt stands for an end without an exit code, which has its own texts, separate from those
  // that print a number.
  std::optional<std::int32_t> code;
  std::vector<std::string> stdout_lines;  // before the exit
  std::vector<std::string> stderr_lines;
  SessionMessage want;
  // The expected return value of viewer_exit_message: the reported fingerprint when the user has
  // to confirm it, otherwise nothing.
  std::optional<std::string> returned = std::nullopt;
  bool quit = false, by_id = false;
  bool host_disconnected = false;
};

TEST(SessionTexts, EveryExitHasItsMessage) {
  // The two trailing spaces matter: the expected message ends at the full stop, so both the
  // "Error: " prefix and the outer blanks must be cut. In its row another Error line follows,
  // which shows that the wait is also found in an older line.
  const std::string rate =
      "Error: Слишком частые подключения с этого адреса. Подождите 30 с и повторите.  ";
  // Code 10 has three outcomes: cancelled after a quit, a confirmation if a fingerprint came, an
  // error if none did. Code 11 ignores the lines, while code 13 lets the newest Error line decide.
  // Code 16 takes the seconds as a number, so "007" stays in the text but becomes the argument 7;
  // without digits there is no key. The general fallback prefers an Error line to a later plain
  // one: "Error: x" wins over "segfault".
  const ExitRow rows[] = {
      {"clean", 0, {}, {}, {"Отключено", "session.exit.user.title", {}}},
      {"a disconnect while connecting",
       10,
       {"FINGERPRINT=ZV1-A"},
       {},
       {"Подключение отменено", "session.exit.cancelled.title", {}},
       std::nullopt,
       true},
      {"a key to confirm",
       10,
       {"FINGERPRINT=ZV1-A"},
       {},
       {"Нужно подтвердить новый хост", "session.msg.needs_confirmation", {}},
       "ZV1-A"},
      {"no key reported",
       10,
       {},
       {},
       {"Клиент не сообщил отпечаток хоста (код 10)", "session.msg.no_fingerprint", {}}},
      {"a wrong PIN, whatever the line says",
       11,
       {},
       {"Error: Отпечаток не совпадает: x"},
       {"Неверный PIN", "session.exit.bad_pin.title", {}}},
      {"offline",
       12,
       {},
       {},
       {"Хост не найден или не в сети", "session.exit.host_offline.title", {}}},
      {"the host's user",
       13,
       {},
       {"Error: DISCONNECTED_BY_HOST"},
       {"Пользователь хоста отключил сеанс.", "session.exit.host_disconnected.title", {}},
       std::nullopt,
       false,
       false,
       true},
      {"an older line with the word does not count",
       13,
       {},
       {"Error: DISCONNECTED_BY_HOST", "Error: Хост не ответил"},
       {"Ошибка сети или аутентификации", "session.exit.network.title", {}}},
      {"a weak PIN protection",
       13,
       {},
       {"Error: Хост запросил слабую защиту PIN - PIN не отправлен"},
       {"Хост запросил слабую защиту PIN - PIN не отправлен. Возможно, это не ваш хост: сверьте "
        "отпечаток с экраном хоста.",
        "session.msg.weak_pin_params",
        {}}},
      {"a changed key",
       14,
       {},
       {},
       {"Отпечаток хоста изменился — подключение отклонено",
        "session.msg.fingerprint_changed",
        {}}},
      {"no server",
       15,
       {},
       {},
       {"Сервер подключения не отвечает", "session.exit.server_unreachable.title", {}}},
      {"locked out with the wait",
       16,
       {},
       {rate, "Error: something else"},
       {"Слишком частые подключения с этого адреса. Подождите 30 с и повторите.",
        "session.msg.rate_limited_wait",
        {{"retry_after_s", "30"}}}},
      {"the wait with leading zeros",
       16,
       {},
       {"Error: Слишком частые подключения с этого адреса. Подождите 007 с"},
       {"Слишком частые подключения с этого адреса. Подождите 007 с",
        "session.msg.rate_limited_wait",
        {{"retry_after_s", "7"}}}},
      {"locked out, a word for the wait",
       16,
       {},
       {"Error: Слишком частые подключения с этого адреса. Подождите немного."},
       {"Слишком частые подключения с этого адреса. Подождите немного.", std::nullopt, {}}},
      {"locked out without a line",
       16,
       {},
       {"Error: что-то"},
       {"Слишком частые подключения с этого адреса. Подождите и повторите.",
        "session.exit.rate_limited.title",
        {}}},
      {"an older viewer",
       2,
       {},
       {"error: unexpected argument '--shell' found"},
       {"zv-client старой версии: обновите его вместе с Corvane",
        "session.msg.client_outdated",
        {}}},
      {"no ID mode",
       2,
       {},
       {"error: Unrecognized option '--server'"},
       {"Режим по ID появится в следующей сборке", "session.msg.id_mode_missing", {}},
       std::nullopt,
       false,
       true},
      {"a detail phrase",
       1,
       {},
       {"Error: На хосте не запускается видеокодер (NVENC)", "late note"},
       {"На хосте не запускается видеокодер (NVENC)", std::nullopt, {}}},
      {"the key phrase under a general code",
       1,
       {},
       {"Error: x Отпечаток не совпадает: A B"},
       {"Отпечаток не совпадает: A B", std::nullopt, {}}},
      {"code 3 and no lines",
       3,
       {},
       {},
       {"Клиент завершился с ошибкой (3)", "session.msg.client_failed_bare", {{"code", "3"}}}},
      {"no code, a plain last line",
       std::nullopt,
       {},
       {"Error: x", "segfault"},
       {"Клиент завершился с ошибкой (без кода): Error: x",
        "session.msg.client_failed_no_code",
        {{"last", "Error: x"}}}},
      {"no code, no Error line",
       std::nullopt,
       {},
       {"segfault"},
       {"Клиент завершился с ошибкой (без кода): segfault",
        "session.msg.client_failed_no_code",
        {{"last", "segfault"}}}},
      {"a code and a last line",
       17,
       {},
       {"Error: кончилась память"},
       {"Клиент завершился с ошибкой (17): Error: кончилась память",
        "session.msg.client_failed",
        {{"code", "17"}, {"last", "Error: кончилась память"}}}},
      {"a negative code",
       -9,
       {},
       {},
       {"Клиент завершился с ошибкой (-9)", "session.msg.client_failed_bare", {{"code", "-9"}}}},
      {"neither",
       std::nullopt,
       {},
       {},
       {"Клиент завершился с ошибкой (без кода)", "session.msg.client_failed_no_code_bare", {}}},
  };
  for (const auto& r : rows) {
    // Each row gets a fresh model, so no flag or recent line carries over from the row before.
    SessionModel m = start_connecting(reset_idle(), r.by_id);
    apply(m, decode_viewer_line("CONTRACT=2"), kTextStart);
    for (const auto& l : r.stdout_lines) apply(m, decode_viewer_line(l), kTextStart);
    for (const auto& l : r.stderr_lines) push_recent_line(m, l);
    // This has to come before the exit: with the same code 10 and fingerprint, the closing state
    // alone turns a key confirmation into a cancelled connection that returns nothing.
    if (r.quit) begin_closing(m);
    // The call both returns a value and rewrites the model, so the checks on the model must follow
    // it.
    const auto got = viewer_exit_message(m, r.code);
    EXPECT_EQ(m.message, r.want) << r.what;
    EXPECT_EQ(got, r.returned) << r.what;
    EXPECT_EQ(m.host_disconnected, r.host_disconnected) << r.what;
    // Whatever the cause, the model ends idle with the quit request cleared, so an old request
    // cannot make a later exit look cancelled.
    EXPECT_EQ(m.phase, SessionPhase::Idle) << r.what;
    EXPECT_FALSE(m.quit_requested) << r.what;
  }
}

TEST(SessionTexts, ArgumentErrors) {
  // Case is ignored, and the match may be in any line of the list, here the second.
  EXPECT_TRUE(looks_like_argument_error({"x", "ERROR: Unexpected Argument '--x'"}));
  EXPECT_TRUE(looks_like_argument_error({"unrecognized option"}));
  // The "Error:" prefix alone is not enough, and an empty list is no argument error.
  EXPECT_FALSE(looks_like_argument_error({"Error: Неверный PIN"}));
  EXPECT_FALSE(looks_like_argument_error({}));
}

}  // namespace
}  // namespace zv::client_shell
