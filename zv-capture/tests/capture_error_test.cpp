/*
 * Compares the text that CaptureError produces with fixed strings, character for character. Each
 * table row builds an error through a factory function, turns it into text at once with message()
 * or debug(), and keeps that text beside the expected literal; a loop then compares the pairs. The
 * first test covers the sentences written for people, the second the structured form for
 * diagnostics. No state is shared between the rows, so they can be reordered or extended freely.
 */
#include <gtest/gtest.h>

#include "zv/capture/capture_error.hpp"

namespace zv::capture {
namespace {

// The value does not fit a positive 32-bit signed integer, so it is written as unsigned and cast.
// The constant is negative, yet the messages must print it as 0x887a0005.
constexpr std::int32_t kDeviceRemoved = static_cast<std::int32_t>(0x887A0005u);
constexpr std::int32_t kAccessLost = static_cast<std::int32_t>(0x887A0026u);

TEST(CaptureErrorTexts, EveryVariant) {
  using E = CaptureError;
  // The text is an owned string because message() has already run when the array is filled; the
  // temporary error is gone by the time the loop compares.
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {E::access_lost("AcquireNextFrame", kAccessLost, "d").message(),
       "захват потерял доступ к выводу (код 0x887a0026) в AcquireNextFrame: d"},
      {E::secure_desktop("DuplicateOutput1", "UAC").message(),
       "E_ACCESSDENIED в DuplicateOutput1: активен secure desktop, дуплицировать его может только "
       "LOCAL_SYSTEM (UAC)"},
      {E::device_lost("AcquireNextFrame", kDeviceRemoved, "x").message(),
       "GPU-устройство потеряно в AcquireNextFrame (HRESULT 0x887a0005): x"},
      {E::not_currently_available("DuplicateOutput", "d").message(),
       "захват сейчас недоступен в DuplicateOutput: исчерпан лимит одновременных захватов сеанса "
       "(d)"},
      {E::unavailable("open", "нет X-сервера").message(),
       "источник захвата недоступен в open: нет X-сервера"},
      {E::display_not_found(3, 2).message(), "дисплей 3 не найден: доступно выводов — 2"},
      {E::unsupported_format(87).message(), "неподдерживаемый формат кадров захвата: формат #87"},
      {E::recover_exhausted(5, "поток захвата завершён").message(),
       "восстановление захвата не удалось за 5 попыток, последняя ошибка: поток захвата завершён"},
      // Small and negative HRESULTs keep all eight digits and show their bit pattern.
      {E::os("CreateDevice", 1, "y").message(),
       "ошибка Windows в CreateDevice (HRESULT 0x00000001): y"},
      {E::os("CreateDevice", -1, "y").message(),
       "ошибка Windows в CreateDevice (HRESULT 0xffffffff): y"},
      // The same variant from the X layer and from a system call.
      {E::os_x11("AcquireNextFrame", 11, "XShmGetImage: X-ошибка BadAlloc (код 11, запрос 130.4)")
           .message(),
       "ошибка X11 в AcquireNextFrame: XShmGetImage: X-ошибка BadAlloc (код 11, запрос 130.4)"},
      {E::os_errno("CreateThread", 11, "Resource temporarily unavailable").message(),
       "ошибка ОС в CreateThread (os error 11): Resource temporarily unavailable"},
      {E::unsupported().message(), "этот бэкенд захвата в сборке не поддержан: захват здесь — X11"},
      {E::stream_stopped(-3801, "d").message(), "поток ScreenCaptureKit остановлен (код -3801): d"},
      {E::permission_denied("запись экрана").message(), "нет разрешения ОС: запись экрана"},
      {E::display_gone("AcquireNextFrame", "d").message(), "дисплей ушёл в AcquireNextFrame: d"},
      {E::thread_gone().message(), "поток захвата завершён"},
  };
  // EXPECT_EQ does not stop the test, so a single run reports each wrong text, not just the first.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// In this form text fields are quoted, numbers stand bare, and a variant without fields is just
// its name. Passing true spreads the fields over indented lines, each ending in a comma.
TEST(CaptureErrorTexts, DiagnosticForms) {
  using E = CaptureError;
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {E::thread_gone().debug(), "ThreadGone"},
      {E::device_lost("Acquire", 1, "x").debug(),
       "DeviceLost { op: \"Acquire\", hr: 1, detail: \"x\" }"},
      {E::display_not_found(3, 2).debug(), "DisplayNotFound { display: 3, available: 2 }"},
      {E::recover_exhausted(5, "x").debug(), "RecoverExhausted { attempts: 5, last: \"x\" }"},
      {E::permission_denied("w").debug(), "PermissionDenied { what: \"w\" }"},
      {E::unsupported_format(87).debug(true), "UnsupportedFormat {\n    format: 87,\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace zv::capture
