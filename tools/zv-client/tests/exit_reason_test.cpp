// How the end of a session becomes the exit status and the last standard-error line.
#include <gtest/gtest.h>

#include "zv/standin/exit_reason.hpp"

namespace zv::standin {
namespace {

using By = probe::SessionEnd::By;

// Builds the end of a session that had been active. The other flags and auth_refusal keep their
// defaults, so a test sets just the ones it is about.
probe::SessionEnd closed_by(By by, std::uint64_t code, std::string reason = {}) {
  probe::SessionEnd e;
  e.by = by;
  e.close_code = code;
  e.close_reason = std::move(reason);
  e.activated = true;
  return e;
}

TEST(StandinExitReason, EveryEndHasItsStatusAndLine) {
  probe::SessionEnd refused_pin = closed_by(By::Host, 32);
  refused_pin.auth_refusal = proto::AuthResult{.code = 32};
  probe::SessionEnd locked = closed_by(By::Host, 34);
  // The wait is rounded up to whole seconds: 29001 ms must read as 30 s, where rounding to the
  // nearest would promise 29.
  locked.auth_refusal = proto::AuthResult{.code = 34, .retry_after_ms = 29001};
  // Built without closed_by, since here no connection was ever made that could have been closed.
  probe::SessionEnd unreachable;
  unreachable.unreachable = true;
  probe::SessionEnd no_decoder;
  no_decoder.decoder_failed = true;
  probe::SessionEnd left = closed_by(By::Viewer, 0);
  left.own_leave = true;
  struct Case {
    const char* what;
    probe::SessionEnd end;
    // Passed as the second argument of exit_reason; when set, it takes precedence over the host's
    // answer, turning the refused PIN's status 11 into 13.
    bool weak;
    ExitReason want;
  };
  // Some rows differ in a single detail. Host code 0 is a normal end with "bye" but an error with
  // "busy", so the reason text matters as well as the code. Code 34 without auth_refusal keeps
  // status 16 but names no number of seconds. Code 66 gets the general message, which ends without
  // a colon because the reason is empty.
  const Case cases[] = {
      {"the viewer left", left, false, {0, ""}},
      {"the host said goodbye", closed_by(By::Host, 0, "bye"), false, {0, ""}},
      {"a wrong PIN", refused_pin, false, {11, "Error: Неверный PIN"}},
      {"locked out",
       locked,
       false,
       {16, "Error: Слишком частые подключения с этого адреса. Подождите 30 с и повторите."}},
      {"locked out without a wait",
       closed_by(By::Host, 34),
       false,
       {16, "Error: Слишком частые подключения с этого адреса. Подождите и повторите."}},
      {"the host's user disconnected",
       closed_by(By::Host, 67),
       false,
       {13, "Error: DISCONNECTED_BY_HOST"}},
      {"a weak PIN protection, whatever the host answered",
       refused_pin,
       true,
       {13, "Error: Хост запросил слабую защиту PIN - PIN не отправлен"}},
      {"no handshake",
       unreachable,
       false,
       {13, "Error: Хост не ответил за 10 с (нет QUIC-рукопожатия)"}},
      {"the connection went quiet",
       closed_by(By::Transport, 0),
       false,
       {13, "Error: Соединение с хостом потеряно"}},
      {"no encoder on the host",
       closed_by(By::Host, 51),
       false,
       {1, "Error: На хосте не запускается видеокодер"}},
      {"no decoder for the stream",
       closed_by(By::Host, 48),
       false,
       {1, "Error: На этом компьютере нет декодера для потока хоста"}},
      {"no decoder here", no_decoder, false, {1, "Error: Не удалось запустить декодер"}},
      {"busy",
       closed_by(By::Host, 0, "busy"),
       false,
       {1, "Error: Хост закрыл сессию с ошибкой (0): busy"}},
      {"replaced", closed_by(By::Host, 66), false, {1, "Error: Хост закрыл сессию с ошибкой (66)"}},
  };
  // An EXPECT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(exit_reason(c.end, c.weak), c.want) << c.what;
}

}  // namespace
}  // namespace zv::standin
