/*
 * Checks how platform failures are sorted into CaptureError kinds, and how those shrink further
 * into the few LossKind values a consumer is told. One table drives from_hresult, one the error
 * factories directly, and one from_x11. Exact message texts are compared too, so rewording a
 * message or changing its number format breaks these tests.
 */
#include <gtest/gtest.h>

#include "zv/capture/capture_error.hpp"
#include "zv/capture/x11_errors.hpp"

namespace zv::capture {
namespace {

using K = CaptureError::Kind;

// Kind and loss are listed separately because they do not follow one from the other: 0x80070005 is
// a SecureDesktop error yet reports AccessLost, the same loss as 0x887A0026.
TEST(CaptureErrorClassification, ByHresult) {
  struct Case {
    // Unsigned, since codes such as 0x887A0005 exceed the signed 32-bit range; the cast at the
    // call gives the negative value with the same bits.
    std::uint32_t hr;
    K kind;
    LossKind loss;
  } cases[] = {
      {0x887A0005u, K::DeviceLost, LossKind::DeviceLost},
      {0x887A0007u, K::DeviceLost, LossKind::DeviceLost},
      {0x887A0020u, K::DeviceLost, LossKind::DeviceLost},
      {0x887A0026u, K::AccessLost, LossKind::AccessLost},
      {0x887A0022u, K::NotCurrentlyAvailable, LossKind::Unavailable},
      {0x887A0028u, K::Unavailable, LossKind::Unavailable},
      {0x887A0004u, K::Unavailable, LossKind::Unavailable},
      {0x80070005u, K::SecureDesktop, LossKind::AccessLost},
      // Unnamed DXGI codes (the wait time-out among them) and anything else are Os.
      {0x887A0027u, K::Os, LossKind::Unavailable},
      {0x887A0021u, K::Os, LossKind::Unavailable},
      {0x80004005u, K::Os, LossKind::Unavailable},
      {0u, K::Os, LossKind::Unavailable},
  };
  for (const Case& c : cases) {
    const CaptureError e = from_hresult("AcquireNextFrame", static_cast<std::int32_t>(c.hr), "x");
    // The hex setting stays on the failure message's stream, so a failing row prints its code in
    // the form used in the table.
    EXPECT_EQ(e.kind, c.kind) << std::hex << c.hr;
    EXPECT_EQ(e.op, "AcquireNextFrame");
    const LossNotice n = loss_kind(e);
    EXPECT_EQ(n.kind, c.loss) << std::hex << c.hr;
    // The notice carries the error's full message unchanged, so the detail lost in the coarser
    // kind still reaches the consumer as text.
    EXPECT_EQ(n.text, e.message());
  }
  // The system's text loses its trailing blanks and line ends.
  EXPECT_EQ(from_hresult("AcquireNextFrame", hresult::kAccessLost, "").message(),
            "захват потерял доступ к выводу (код 0x887a0026) в AcquireNextFrame: ");
  // Only the end is trimmed: the line break, blank and tab after the word vanish before the
  // closing bracket is added.
  EXPECT_EQ(from_hresult("DuplicateOutput1", hresult::kUnsupported, "нет\r\n \t").message(),
            "источник захвата недоступен в DuplicateOutput1: вывод не поддержан: "
            "вероятно, переехал на другой адаптер (нет)");
  // A zero code is still an error, for calls that report success without a result, and it prints
  // padded to eight digits.
  EXPECT_EQ(from_hresult("CreateTexture2D", 0, "успех без текстуры").message(),
            "ошибка Windows в CreateTexture2D (HRESULT 0x00000000): успех без текстуры");
  EXPECT_EQ(CaptureError::unsupported_format(10).message(),
            "неподдерживаемый формат кадров захвата: формат #10");
}

// Nine of the fourteen errors collapse into Unavailable and four into AccessLost, so the loss kind
// alone cannot tell them apart; the reason name can. It need not match the factory's name:
// unsupported gives "unsupported_platform".
TEST(CaptureErrorClassification, LossKindsAndReasonNames) {
  struct Case {
    CaptureError e;
    LossKind loss;
    const char* reason;
  } cases[] = {
      {CaptureError::access_lost("a", 1, ""), LossKind::AccessLost, "access_lost"},
      {CaptureError::secure_desktop("a", ""), LossKind::AccessLost, "secure_desktop"},
      {CaptureError::device_lost("a", 1, ""), LossKind::DeviceLost, "device_lost"},
      {CaptureError::not_currently_available("a", ""), LossKind::Unavailable,
       "not_currently_available"},
      {CaptureError::unavailable("a", ""), LossKind::Unavailable, "unavailable"},
      {CaptureError::display_not_found(1, 0), LossKind::Unavailable, "display_not_found"},
      {CaptureError::unsupported_format(1), LossKind::Unavailable, "unsupported_format"},
      {CaptureError::recover_exhausted(1, ""), LossKind::Unavailable, "recover_exhausted"},
      {CaptureError::os("a", 1, ""), LossKind::Unavailable, "os"},
      {CaptureError::unsupported(), LossKind::Unavailable, "unsupported_platform"},
      {CaptureError::stream_stopped(1, ""), LossKind::AccessLost, "stream_stopped"},
      {CaptureError::permission_denied("a"), LossKind::Unavailable, "permission_denied"},
      {CaptureError::display_gone("a", ""), LossKind::AccessLost, "display_gone"},
      {CaptureError::thread_gone(), LossKind::Unavailable, "thread_gone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loss_kind(c.e).kind, c.loss) << c.reason;
    EXPECT_EQ(reason_name(c.e), c.reason);
  }
  // The debug form keeps the sign of the code and puts the text in quotes.
  EXPECT_EQ(CaptureError::stream_stopped(-3, "d").debug(),
            "StreamStopped { code: -3, what: \"d\" }");
}

// The X layer's failures that stay OS errors say what failed here: the X request with its
// error code, or the system call with its error number; never a Windows HRESULT.
TEST(CaptureErrorClassification, X11FailuresNameTheRequestOrCallAndItsCode) {
  using X = platform::x11::X11Error;
  struct Case {
    X error;
    K kind;
    // Null where only the kind matters; the message comparison is then skipped.
    const char* text;
  } cases[] = {
      {X{X::Kind::Protocol, "XShmGetImage", 11, 130, 4, "BadAlloc"}, K::Os,
       "ошибка X11 в AcquireNextFrame: XShmGetImage: X-ошибка BadAlloc (код 11, запрос 130.4)"},
      {X{X::Kind::System, "shmget", 28, 0, 0, "No space left on device"}, K::Os,
       "ошибка ОС в AcquireNextFrame (os error 28): shmget: системная ошибка: No space left on "
       "device"},
      {X{X::Kind::InvalidArgument, "XShmGetImage", 0, 0, 0, "прямоугольник вне экрана"}, K::Os,
       "ошибка X11 в AcquireNextFrame: XShmGetImage: недопустимый аргумент: прямоугольник вне "
       "экрана"},
      // The ones the capture loop recovers from keep their kinds.
      {X{X::Kind::Protocol, "XShmGetImage", 8, 130, 4, "BadMatch"}, K::AccessLost, nullptr},
      {X{X::Kind::NoServer, "XOpenDisplay", 0, 0, 0, ":99"}, K::DisplayGone, nullptr},
  };
  for (const Case& c : cases) {
    const auto e = from_x11("AcquireNextFrame", c.error);
    EXPECT_EQ(e.kind, c.kind) << c.error.message();
    if (c.text) {
      EXPECT_EQ(e.message(), c.text);
    }
  }
}

}  // namespace
}  // namespace zv::capture
