// The host's session errors by tag: their texts and how grave each is for the accept loop
// (2 ends serving).

#include "service/session/session_error.hpp"

#include <gtest/gtest.h>

namespace zv::host::service {
namespace {

using S = proto::Severity;

app::AppError app_error(int kind) {
  switch (kind) {
    case 0:
      return app::AppError{app::AppError::ConfigRead{"/etc/zv/config.toml", {}, "нет файла"}};
    case 1:
      return app::AppError{app::AppError::ConfigParse{"/etc/zv/config.toml", {}}};
    case 2:
      return app::AppError::value("video.fps", "0 вне 1..=480");
    case 3:
      return app::AppError{app::AppError::Logging{"каталог логов /x: нет"}};
    default:
      return app::AppError{app::AppError::Metrics{"ошибка CSV: диск", "Csv"}};
  }
}

TEST(SessionError, EachKindByItsTagWithItsTextAndGrade) {
  using transport::TransportError;
  struct Row {
    const char* name;
    SessionError error;
    std::uint8_t tag;
    S grade;
    std::string text;  // empty: not compared
  };
  const Row rows[] = {
      {"App: reading", SessionError::from_app(app_error(0)), 0, S::ProcessFatal, ""},
      {"App: parsing", SessionError::from_app(app_error(1)), 1, S::ProcessFatal, ""},
      {"App: a value", SessionError::from_app(app_error(2)), 2, S::ProcessFatal,
       "поле конфигурации video.fps: 0 вне 1..=480"},
      {"App: logging", SessionError::from_app(app_error(3)), 3, S::ProcessFatal, ""},
      {"App: metrics export", SessionError::from_app(app_error(4)), 4, S::Recoverable, ""},
      {"Transport: the endpoint's credential",
       SessionError::from_transport(
           TransportError::wrap(TransportError::Kind::CertGen, {"GnutlsError", -1, "no key"})),
       7, S::ProcessFatal, ""},
      {"Transport: one connection", SessionError::from_transport(TransportError::endpoint_closed()),
       7, S::SessionFatal, ""},
      {"Media: no encoder", SessionError::media("нет энкодера", S::ProcessFatal), 8,
       S::ProcessFatal, "нет энкодера"},
      {"Media: a frame", SessionError::media("кадр не прочитан", S::Recoverable), 8, S::Recoverable,
       "кадр не прочитан"},
      {"SessionClosed", SessionError::closed(37, "На хосте не задан PIN"), 9, S::SessionFatal,
       "сессия закрыта: 37 (На хосте не задан PIN)"},
      {"Identity",
       SessionError::identity({identity::AuthErrorKind::BadIdentityFile, "длина 31 байт"}), 10,
       S::ProcessFatal, ""},
      {"Pin", SessionError::pin("запись не разобрана"), 11, S::ProcessFatal,
       "конфигурация PIN: запись не разобрана"},
      {"Io", SessionError::io_failure("disk gone"), 12, S::ProcessFatal, "ввод-вывод: disk gone"},
      {"Ipc: the pipe closed", SessionError::from_ipc(ipc::IpcError::closed()), 13, S::SessionFatal,
       ""},
      {"Ipc: a system call",
       SessionError::from_ipc(
           ipc::IpcError::win32("CreateNamedPipeW", std::make_error_code(std::errc::io_error))),
       13, S::ProcessFatal, ""},
      {"Service", SessionError::service("служба: нет прав"), 14, S::ProcessFatal,
       "служба: нет прав"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.error.tag(), r.tag);
    EXPECT_EQ(session_error_grade(r.error), r.grade);
    EXPECT_FALSE(r.error.display().empty());
    if (!r.text.empty()) {
      EXPECT_EQ(r.error.display(), r.text);
    }
  }
  // The inner error's own text where there is one.
  EXPECT_EQ(SessionError::from_ipc(ipc::IpcError::closed()).display(),
            ipc::IpcError::closed().message());
  EXPECT_EQ(SessionError::from_app(app_error(2)).display(), app_error(2).display());
}

}  // namespace
}  // namespace zv::host::service
