#include <gtest/gtest.h>

#include <cerrno>

#include "ipc/errors.hpp"

namespace zv::host::ipc {
namespace {

std::error_code os(int e) {
  return {e, std::generic_category()};
}

TEST(IpcErrorTexts, EveryVariant) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {IpcMsgError::too_short(0xF001, 10, 48).message(),
       "сообщение 0xF001: нагрузка 10 Б короче ожидаемых 48 Б"},
      {IpcMsgError::unknown_type(0xF0A0).message(),
       "неизвестный msg_type 0xF0A0 в канале служба↔агент"},
      {IpcMsgError::unknown_type(0x0001).message(),
       "неизвестный msg_type 0x0001 в канале служба↔агент"},
      {IpcMsgError::bad_value(0x00AB, "codec", 7).message(),
       "сообщение 0x00AB: поле codec = 7 вне реестра"},
      {IpcMsgError::bad_value(0x0002, "mode", 4294967295u).message(),
       "сообщение 0x0002: поле mode = 4294967295 вне реестра"},
      {IpcMsgError::not_utf8(0x1c).message(), "сообщение 0x001C: текст не UTF-8"},
      {IpcError::io(os(EPIPE)).message(), "канал агента: Broken pipe (os error 32)"},
      {IpcError::closed().message(), "канал агента закрыт"},
      {IpcError::framing("длина 0").message(), "фрейминг канала агента: длина 0"},
      {IpcError::from_msg(IpcMsgError::unknown_type(0xF0A0)).message(),
       "неизвестный msg_type 0xF0A0 в канале служба↔агент"},
      {IpcError::peer_rejected("pid 42 не из сеанса").message(),
       "клиент пайпа отклонён: pid 42 не из сеанса"},
      {IpcError::ring("заголовок испорчен").message(), "разделяемое кольцо: заголовок испорчен"},
      {IpcError::timeout("AgentHello").message(), "агент не ответил: AgentHello"},
      {IpcError::service_version(1, 2).message(), "версия канала службы 1, агент говорит на 2"},
      {IpcError::version(1, 2).message(), "версия канала агента 1, служба говорит на 2"},
      {IpcError::version(65535, 0).message(), "версия канала агента 65535, служба говорит на 0"},
      {IpcError::win32("CreateNamedPipeW", os(EACCES)).message(),
       "CreateNamedPipeW: Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(IpcErrorTexts, DiagnosticForms) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {IpcError::closed().debug(), "Closed"},
      {IpcError::io(os(EPIPE)).debug(), "Io(Os { code: 32, message: \"Broken pipe\" })"},
      {IpcError::from_msg(IpcMsgError::too_short(0xF001, 10, 48)).debug(),
       "Msg(TooShort { msg_type: 61441, len: 10, want: 48 })"},
      {IpcError::version(1, 2).debug(), "Version { got: 1, want: 2 }"},
      {IpcError::timeout("AgentHello").debug(), "Timeout(\"AgentHello\")"},
      {IpcMsgError::bad_value(2, "mode", 9).debug(),
       "BadValue { msg_type: 2, field: \"mode\", value: 9 }"},
      {IpcMsgError::not_utf8(2).debug(), "NotUtf8 { msg_type: 2 }"},
      {IpcError::service_version(1, 2).debug(true),
       "ServiceVersion {\n    got: 1,\n    want: 2,\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(IpcErrorTexts, OnlyOperatingSystemFailuresHaveACause) {
  EXPECT_EQ(IpcError::io(os(EPIPE)).cause(), os(EPIPE));
  EXPECT_EQ(IpcError::win32("ConnectNamedPipe", os(EBUSY)).cause(), os(EBUSY));
  for (const auto& e : {IpcError::closed(), IpcError::from_msg(IpcMsgError::not_utf8(1)),
                        IpcError::framing("x"), IpcError::timeout("x"), IpcError::version(1, 2)}) {
    EXPECT_FALSE(e.cause().has_value()) << e.message();
  }
}

}  // namespace
}  // namespace zv::host::ipc
