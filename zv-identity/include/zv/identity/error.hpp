#pragma once
// The error of the identity and PIN-record code.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::identity {

enum class AuthErrorKind {
  Io,               // an input or output operation failed (key file, its folder, a secret file)
  BadIdentityFile,  // the device key file is unusable
  BadPinHash,       // the PIN record text does not parse
  Argon2,           // the Argon2id computation failed
  Random,           // the system random generator failed
  NoPath,           // no key file path can be determined
};

struct AuthError {
  AuthErrorKind kind;
  std::string message;

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// The display text: the variant's fixed prefix followed by the message.
std::string fmt_auth_error(const AuthError& e);

// `Io` naming a file or folder: "<path>: <system message> (os error <code>)".
AuthError io_error(const std::filesystem::path& path, const std::error_code& ec);

}  // namespace zv::identity
