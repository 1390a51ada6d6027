/*
 * Turns the record of how a session ended into an exit status and the text shown with it. The
 * checks run in a fixed order and the first match decides, so local verdicts come before refusal
 * and close codes, and those come before the viewer's own leave. An ending that no check
 * recognises still gets a failure status and a text.
 */
#include "zv/standin/exit_reason.hpp"

#include <fmt/format.h>

namespace zv::standin {

namespace {

// Close codes of the host (the protocol's error codes).
constexpr std::uint64_t kAuthFailed = 32;
constexpr std::uint64_t kAuthRateLimited = 34;
constexpr std::uint64_t kNoCommonCodec = 48;
constexpr std::uint64_t kEncoderUnavailable = 51;
constexpr std::uint64_t kDisconnectedByHost = 67;

}  // namespace

std::string rate_limited_line(std::uint32_t retry_after_ms) {
  if (retry_after_ms == 0)
    return "Error: Слишком частые подключения с этого адреса. Подождите и повторите.";
  // Rounds up to whole seconds: 1 and 1000 both give 1, while 1001 gives 2.
  const std::uint32_t seconds = (retry_after_ms + 999) / 1000;
  return fmt::format(
      "Error: Слишком частые подключения с этого адреса. Подождите {} с и повторите.", seconds);
}

ExitReason exit_reason(const probe::SessionEnd& end, bool weak_pin) {
  using namespace exit_code;
  using By = probe::SessionEnd::By;
  if (weak_pin) return {kNetwork, "Error: Хост запросил слабую защиту PIN - PIN не отправлен"};
  if (end.unreachable) return {kNetwork, "Error: Хост не ответил за 10 с (нет QUIC-рукопожатия)"};
  if (end.decoder_failed) return {kFailure, "Error: Не удалось запустить декодер"};
  const std::uint32_t refused = end.auth_refusal ? end.auth_refusal->code : 0;
  // A close code counts only when the host closed the session. Otherwise 0 takes its place, so a
  // code from another side cannot match the host's constants.
  const std::uint64_t close = end.by == By::Host ? end.close_code : 0;
  if (refused == kAuthRateLimited || close == kAuthRateLimited) {
    // The refusal's own delay comes first and the host error's delay only fills in for a zero. If
    // both are absent the wait stays 0, which selects the text without a number.
    std::uint32_t wait = end.auth_refusal ? end.auth_refusal->retry_after_ms : 0;
    if (wait == 0 && end.host_error) wait = end.host_error->retry_after_ms;
    return {kRateLimited, rate_limited_line(wait)};
  }
  if (refused == kAuthFailed || close == kAuthFailed) return {kBadPin, "Error: Неверный PIN"};
  // Tested after the PIN and rate-limit checks, so a refusal is still reported when the viewer
  // also left by itself.
  if (end.own_leave) return {kOk, {}};
  if (end.by == By::Host) {
    if (close == kDisconnectedByHost) return {kNetwork, "Error: DISCONNECTED_BY_HOST"};
    if (close == kEncoderUnavailable)
      return {kFailure, "Error: На хосте не запускается видеокодер"};
    if (close == kNoCommonCodec)
      return {kFailure, "Error: На этом компьютере нет декодера для потока хоста"};
    // Code 0 from the host is a normal end, except with the reason "busy", which falls through to
    // the general failure text.
    if (close == 0 && end.close_reason != "busy") return {kOk, {}};
    return {kFailure, end.close_reason.empty()
                          ? fmt::format("Error: Хост закрыл сессию с ошибкой ({})", close)
                          : fmt::format("Error: Хост закрыл сессию с ошибкой ({}): {}", close,
                                        end.close_reason)};
  }
  if (end.by == By::Transport) return {kNetwork, "Error: Соединение с хостом потеряно"};
  return {kFailure, "Error: Сеанс завершился без причины"};
}

}  // namespace zv::standin
