#include <gtest/gtest.h>

#include "agent/stage_error.hpp"

namespace zv::host::agent {
namespace {

TEST(StageErrorTexts, TextAndDiagnosticForm) {
  using proto::Severity;
  struct Case {
    StageError error;
    const char* text;
    const char* diag;
  } cases[] = {
      {StageError::from_capture(capture::CaptureError::thread_gone()), "поток захвата завершён",
       "Capture(ThreadGone)"},
      {StageError::encoder("nvEncEncodePicture: 8", Severity::SessionFatal),
       "энкодер: nvEncEncodePicture: 8",
       "Encoder { detail: \"nvEncEncodePicture: 8\", severity: SessionFatal }"},
      {StageError::bad_frame("0x0"), "кадр не пригоден: 0x0", "BadFrame(\"0x0\")"},
      {StageError::stale_slot("slot 3"), "слот пула переиспользован: slot 3",
       "StaleSlot(\"slot 3\")"},
      {StageError::unavailable("amf"), "бэкенд энкодера недоступен: amf", "Unavailable(\"amf\")"},
      // `permanent` changes the diagnostic form only, never the text.
      {StageError::no_encoder("нет", true), "энкодер: нет",
       "NoEncoder { detail: \"нет\", permanent: true }"},
      {StageError::no_encoder("нет", false), "энкодер: нет",
       "NoEncoder { detail: \"нет\", permanent: false }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.diag);
  }
}

}  // namespace
}  // namespace zv::host::agent
