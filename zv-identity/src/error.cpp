#include "zv/identity/error.hpp"

#include "zv/platform/os_error.hpp"

namespace zv::identity {

std::string fmt_auth_error(const AuthError& e) {
  std::string_view prefix;
  switch (e.kind) {
    case AuthErrorKind::Io:
      prefix = "ключ устройства: ввод-вывод: ";
      break;
    case AuthErrorKind::BadIdentityFile:
      prefix = "файл ключа устройства испорчен: ";
      break;
    case AuthErrorKind::BadPinHash:
      prefix = "auth.pin_hash не разбирается: ";
      break;
    case AuthErrorKind::Argon2:
      prefix = "Argon2id: ";
      break;
    case AuthErrorKind::Random:
      prefix = "системный генератор случайных чисел недоступен: ";
      break;
    case AuthErrorKind::NoPath:
      prefix = "не определён путь к файлу ключа устройства: ";
      break;
  }
  std::string out(prefix);
  out += e.message;
  return out;
}

AuthError io_error(const std::filesystem::path& path, const std::error_code& ec) {
  return {AuthErrorKind::Io, path.string() + ": " + platform::os_error_text(ec)};
}

}  // namespace zv::identity
