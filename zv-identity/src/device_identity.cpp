#include "zv/identity/device_identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "identity_file.hpp"
#include "sodium_init.hpp"
#include "text.hpp"
#include "zv/blake3/blake3.hpp"
#include "zv/identity/hex.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/private_file.hpp"
#include "zv/platform/random.hpp"

namespace zv::identity {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                      0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix = {
    0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// libsodium's 64-byte signing key: the seed followed by the public key.
SecretArray<64> expanded_key(const Seed& seed, std::array<std::uint8_t, 32>* public_key) {
  detail::ensure_sodium();
  SecretArray<64> sk;
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), seed.data());
  if (public_key != nullptr) *public_key = pk;
  return sk;
}

std::unexpected<AuthError> bad_file(const fs::path& path, std::string detail) {
  return std::unexpected(AuthError{AuthErrorKind::BadIdentityFile, path.string() + ": " + detail});
}

// The whole file into a wiping buffer.
std::expected<SecretBytes, std::error_code> read_secret_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::last_os_error());
  struct ::stat st {};
  SecretBytes out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve_more(static_cast<std::size_t>(st.st_size) + 1);
  std::error_code failure;
  while (true) {
    std::uint8_t chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = platform::last_os_error();
      secure_wipe(chunk, sizeof chunk);
      break;
    }
    if (n == 0) break;
    out.append({chunk, static_cast<std::size_t>(n)});
    secure_wipe(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failure) return std::unexpected(failure);
  return out;
}

SecretText compose_key_file(const Seed& secret_key) {
  const std::string head =
      "# ZV device identity (Ed25519). Никому не передавайте этот файл.\n"
      "version = 1\n"
      "algorithm = \"ed25519\"\n"
      "fingerprint = \"" +
      format_spki_fingerprint(fingerprint_of_seed(secret_key)) + "\"\n";
  SecretText content(head.size() + 16 + 64 + 2);
  content += head;
  content += "secret_key = \"";
  content += hex_encode_lower_secret(secret_key.span()).view();
  content += "\"\n";
  return content;
}

}  // namespace

DeviceIdentity::DeviceIdentity(fs::path key_path, const Seed& secret_key, bool created,
                               std::optional<std::string> access_warning)
    : key_path_(std::move(key_path)),
      access_warning_(std::move(access_warning)),
      secret_key_(secret_key),
      public_key_(public_key_of_seed(secret_key)),
      spki_der_(ed25519_spki_der(public_key_)),
      fingerprint_(spki_fingerprint(spki_der_)),
      created_(created) {}

std::array<std::uint8_t, 32> public_key_of_seed(const Seed& secret_key) {
  std::array<std::uint8_t, 32> pk{};
  (void)expanded_key(secret_key, &pk);
  return pk;
}

std::array<std::uint8_t, kSpkiDerLength> ed25519_spki_der(
    std::span<const std::uint8_t, 32> public_key) {
  std::array<std::uint8_t, kSpkiDerLength> der{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin());
  std::copy(public_key.begin(), public_key.end(), der.begin() + kSpkiPrefix.size());
  return der;
}

SecretArray<48> ed25519_pkcs8_der(const Seed& secret_key) {
  SecretArray<48> der;
  std::copy(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), der.data());
  std::copy_n(secret_key.data(), 32, der.data() + kPkcs8Prefix.size());
  return der;
}

SpkiFingerprint fingerprint_of_seed(const Seed& secret_key) {
  const auto pk = public_key_of_seed(secret_key);
  return spki_fingerprint(ed25519_spki_der(pk));
}

std::expected<fs::path, AuthError> resolve_identity_path(IdentityRole role) {
  if (const char* env = std::getenv("ZV_AUTH_IDENTITY_PATH"); env != nullptr && *env != '\0') {
    return fs::path(env);
  }
  auto dir = user_data_dir();
  if (!dir) {
    return std::unexpected(
        AuthError{AuthErrorKind::NoPath,
                  "ни LOCALAPPDATA, ни APPDATA, ни HOME не заданы — укажите --identity"});
  }
  return *dir / (role == IdentityRole::Host ? "identity-host.key" : "identity-client.key");
}

std::expected<Seed, AuthError> read_identity_file(const fs::path& path) {
  auto raw = read_secret_file(path);
  if (!raw) return std::unexpected(io_error(path, raw.error()));
  // `raw` wipes the file's bytes on every way out below.

  auto keys = detail::read_identity_keys(raw->view());
  if (!keys) return bad_file(path, "не разбирается как TOML: " + keys.error());
  if (keys->version != 1) {
    return bad_file(path,
                    "версия формата " + std::to_string(keys->version) + " (поддерживается 1)");
  }
  if (keys->algorithm != "ed25519") {
    return bad_file(path,
                    "алгоритм " + detail::quoted(keys->algorithm) + " (поддерживается ed25519)");
  }
  auto decoded = hex_decode(keys->secret_key.view());
  if (!decoded)
    return bad_file(path, "secret_key: " + std::string(hex_error_text(decoded.error())));
  if (decoded->size() != 32) {
    return bad_file(path, "secret_key длиной " + std::to_string(decoded->size()) + " вместо 32");
  }
  Seed seed;
  std::copy_n(decoded->data(), 32, seed.data());
  decoded->wipe();

  // White space around the text is no part of the fingerprint.
  auto stored = parse_spki_fingerprint(detail::trim_unicode_space(keys->fingerprint));
  if (!stored) {
    return bad_file(path, "fingerprint не разбирается: отпечаток SPKI не разбирается: " +
                              std::string(stored.error()));
  }
  const SpkiFingerprint computed = fingerprint_of_seed(seed);
  if (!(*stored == computed)) {
    return bad_file(path, "fingerprint в файле (" + keys->fingerprint +
                              ") не соответствует ключу (" + format_spki_fingerprint(computed) +
                              ")");
  }
  return seed;
}

std::expected<AccessRestriction, AuthError> write_identity_file(const fs::path& path,
                                                                const Seed& secret_key) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(parent, ec));
  }
  const SecretText content = compose_key_file(secret_key);

  auto file = platform::PrivateFile::create_new(path);
  if (!file) return std::unexpected(io_error(path, file.error()));

  AccessRestriction restriction = AccessRestriction::Restricted();
  if (auto r = file->restrict_to_owner(); !r) {
    restriction =
        AccessRestriction::NotRestricted("права доступа 0600 не установлены: " + path.string() +
                                         ": " + platform::os_error_text(r.error()));
  }

  std::error_code failure;
  if (auto r = file->write_all(content.bytes()); !r) {
    failure = r.error();
  } else if (auto s = file->sync(); !s) {
    failure = s.error();
  } else if (auto c = file->close(); !c) {
    failure = c.error();
  }
  if (failure) {
    (void)file->close();
    std::error_code ignored;
    fs::remove(path, ignored);  // leave nothing behind: the next start tries again
    return std::unexpected(io_error(path, failure));
  }
  return restriction;
}

std::expected<SharedIdentity, AuthError> load_or_create_identity(const fs::path& path) {
  auto existing = read_identity_file(path);
  if (existing) return std::make_shared<const DeviceIdentity>(path, *existing);
  if (existing.error().kind != AuthErrorKind::Io) return std::unexpected(existing.error());

  // Something is there but could not be read: never replace it.
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (!ec) return std::unexpected(existing.error());

  Seed seed;
  if (auto r = platform::system_random(seed.span()); !r) {
    return std::unexpected(AuthError{AuthErrorKind::Random, platform::os_error_text(r.error())});
  }
  auto written = write_identity_file(path, seed);
  if (!written) return std::unexpected(written.error());
  std::optional<std::string> warning;
  if (!written->restricted) warning = written->warning;
  return std::make_shared<const DeviceIdentity>(path, seed, true, std::move(warning));
}

std::uint64_t derive_device_id(const DeviceIdentity& identity) {
  static constexpr std::string_view kDomain = "zv-id/v1";
  blake3::Hasher hasher;
  hasher.update(kDomain);
  hasher.update(identity.public_key());
  const auto digest = hasher.finalize();
  std::uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | digest[static_cast<std::size_t>(i)];
  return 100000000ULL + h % 900000000ULL;
}

std::string format_device_id(std::uint64_t id) {
  const std::string digits = std::to_string(id);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::array<std::uint8_t, 64> sign_with_device_key(const DeviceIdentity& identity,
                                                  std::span<const std::uint8_t> context,
                                                  std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> signed_bytes;
  signed_bytes.reserve(context.size() + message.size());
  signed_bytes.insert(signed_bytes.end(), context.begin(), context.end());
  signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
  const SecretArray<64> sk = expanded_key(identity.secret_key(), nullptr);
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                               sk.data());
  return sig;
}

}  // namespace zv::identity
