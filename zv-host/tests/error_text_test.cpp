#include <gtest/gtest.h>

#include "config_write/errors.hpp"
#include "mode/host_error.hpp"
#include "mode/service_error.hpp"
#include "purge/purge.hpp"

namespace zv::host {
namespace {

std::error_code os(int e) {
  return {e, std::generic_category()};
}

TEST(ErrorTexts, EveryPurgeRefusal) {
  using PK = PurgeError::Kind;
  const struct {
    PurgeError error;
    const char* expected;
  } cases[] = {
      {{.kind = PK::NotDataDir, .path = "/h/zv"}, "/h/zv: не каталог данных ZV"},
      {{.kind = PK::ReparsePoint, .path = "/h/zv"}, "/h/zv: reparse point (ссылка) — не удаляется"},
      {{.kind = PK::NotDirectory, .path = "/h/zv"}, "/h/zv: не каталог"},
      {{.kind = PK::OutsideProfile, .path = "/h/zv"},
       "/h/zv: вне профиля пользователя — не удаляется"},
      {{.kind = PK::ForeignOwner, .path = "/h/zv", .owner = "S-1-22-1-0"},
       "/h/zv: владелец S-1-22-1-0, не пользователь — не удаляется"},
      {{.kind = PK::ServiceDir, .path = "/var/lib/zv"},
       "/var/lib/zv: это каталог службы — не удаляется"},
      {{.kind = PK::Io, .path = "/h/zv", .error = os(EACCES)},
       "/h/zv: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.expected);
}

TEST(ErrorTexts, EveryVariant) {
  using SK = ServiceCtlError::Kind;
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {ConfigWriteError::conflict().message(), "конфиг появился во время записи"},
      {ConfigWriteError::io(WriteStep::Secure, os(EACCES)).message(),
       "Secure: Permission denied (os error 13)"},
      {ConfigWriteError::io(WriteStep::Replace, os(EXDEV)).message(),
       "Replace: Invalid cross-device link (os error 18)"},
      {ConfigEditError{ConfigEditError::Kind::NotToml, ""}.message(),
       "конфиг не разбирается как TOML"},
      {ConfigEditError{ConfigEditError::Kind::SectionNotTable, "auth"}.message(),
       "секция auth — не таблица"},
      {ConfigEditError{ConfigEditError::Kind::ValueNotRepresentable, "video.fps"}.message(),
       "значение ключа video.fps не представимо в TOML"},
      {ServiceCtlError{.kind = SK::StopTimeout}.message(),
       "служба не остановилась — удаление отменено, маркер пола сохранён"},
      {ServiceCtlError::scm("служба не найдена").message(), "диспетчер служб: служба не найдена"},
      {ServiceCtlError::scm_call("connect", os(ENOENT)).message(),
       "диспетчер служб: connect: No such file or directory (os error 2)"},
      {ServiceCtlError{.kind = SK::NotElevated}.message(),
       "нет прав на управление службами — запустите консоль от администратора (sudo -i или sudo "
       "zv-host …)"},
      {ServiceCtlError::io_error(os(ENOENT)).message(),
       "ввод-вывод: No such file or directory (os error 2)"},
      {ServiceCtlError::data_dir("корень — ссылка").message(),
       "каталог данных службы: корень — ссылка"},
      {ServiceCtlError::config_restore(ConfigWriteError::io(WriteStep::Move, os(ENOSPC))).message(),
       "config.toml нет, config.toml.bak не восстановлен (Move: No space left on device (os error "
       "28)) — без конфига "
       "служба приняла бы сессии без PIN"},
      {HostError::config_value("--config", "файла /x не существует").message(),
       "поле конфигурации --config: файла /x не существует"},
      {HostError::session_closed(proto::ErrorCode{0}, "viewer left").message(),
       "сессия закрыта: NoError (viewer left)"},
      {HostError::pin("bad").message(), "конфигурация PIN: bad"},
      {HostError::internal(kAgentChannelsTaken).message(),
       "внутренняя ошибка: каналы агента уже забраны"},
      {HostError::identity({identity::AuthErrorKind::Io, "/k: Permission denied (os error 13)"})
           .message(),
       "ключ устройства: ввод-вывод: /k: Permission denied (os error 13)"},
      {HostError::io(os(EPIPE)).message(), "ввод-вывод: Broken pipe (os error 32)"},
      {HostError::service(ServiceCtlError{.kind = SK::NotElevated}).message(),
       "нет прав на управление службами — запустите консоль от администратора (sudo -i или sudo "
       "zv-host …)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(ErrorTexts, DiagnosticForms) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {ConfigWriteError::conflict().debug(), "Conflict"},
      {ConfigWriteError::io(WriteStep::Write, os(ENOSPC)).debug(),
       "Io { step: Write, source: Os { code: 28, message: \"No space left on device\" } }"},
      {ConfigEditError{ConfigEditError::Kind::SectionNotTable, "auth"}.debug(),
       "SectionNotTable(\"auth\")"},
      {HostError::pin("bad").debug(), "Pin(\"bad\")"},
      {HostError::internal(kAgentChannelsTaken).debug(), "Internal(\"каналы агента уже забраны\")"},
      {HostError::identity({identity::AuthErrorKind::Argon2, "x"}).debug(),
       "Identity(Argon2(\"x\"))"},
      {HostError::session_closed(proto::ErrorCode{0}, "r").debug(),
       "SessionClosed { code: NoError, reason: \"r\" }"},
      {HostError::config_value("video.fps", "0 вне 1..=480").debug(),
       "App(ConfigValue { field: \"video.fps\", reason: \"0 вне 1..=480\" })"},
      {HostError::service(ServiceCtlError{.kind = ServiceCtlError::Kind::StopTimeout}).debug(),
       "Service(StopTimeout)"},
      {ConfigWriteError::io(WriteStep::Write, os(ENOSPC)).debug(true),
       "Io {\n    step: Write,\n    source: Os {\n        code: 28,\n        message: \"No space "
       "left on device\",\n    },\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(HostErrorReport, WithAndWithoutCauses) {
  EXPECT_EQ(error_report("zv-host", HostError::pin("bad record")),
            "Error: zv-host\n\nCaused by:\n    конфигурация PIN: bad record\n");
  EXPECT_EQ(error_report("zv-host", HostError::io(os(EACCES))),
            "Error: zv-host\n\nCaused by:\n    0: ввод-вывод: Permission denied (os error 13)\n"
            "    1: Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace zv::host
