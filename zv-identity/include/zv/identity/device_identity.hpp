#pragma once
// The host's long-lived Ed25519 device identity, its key file, fingerprint, device id and
// signatures.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zv/identity/data_dirs.hpp"
#include "zv/identity/error.hpp"
#include "zv/identity/secret.hpp"
#include "zv/identity/spki_fingerprint.hpp"

namespace zv::identity {

using Seed = SecretArray<32>;

inline constexpr std::size_t kSpkiDerLength = 44;

// The only holder of the device's secret key. Built once per process, then shared
// read-only; the secret key is wiped when the last holder lets go.
class DeviceIdentity {
 public:
  // Derives the whole identity from a 32-byte seed (RFC 8032).
  DeviceIdentity(std::filesystem::path key_path, const Seed& secret_key, bool created = false,
                 std::optional<std::string> access_warning = std::nullopt);

  const std::filesystem::path& key_path() const noexcept { return key_path_; }
  // Present only when this process created the key file and could not restrict it.
  const std::optional<std::string>& access_warning() const noexcept { return access_warning_; }
  const Seed& secret_key() const noexcept { return secret_key_; }
  const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_key_; }
  const std::array<std::uint8_t, kSpkiDerLength>& spki_der() const noexcept { return spki_der_; }
  const SpkiFingerprint& fingerprint() const noexcept { return fingerprint_; }
  bool created() const noexcept { return created_; }

 private:
  std::filesystem::path key_path_;
  std::optional<std::string> access_warning_;
  Seed secret_key_;
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, kSpkiDerLength> spki_der_{};
  SpkiFingerprint fingerprint_;
  bool created_ = false;
};

using SharedIdentity = std::shared_ptr<const DeviceIdentity>;

enum class IdentityRole { Host, Client };

// ZV_AUTH_IDENTITY_PATH when set and not empty (unchanged), else the user data folder
// joined with "identity-host.key" or "identity-client.key"; `NoPath` without one.
std::expected<std::filesystem::path, AuthError> resolve_identity_path(IdentityRole role);

// Reads the key file, or creates it (with a new random key) when nothing exists at the
// path. An existing file that cannot be read, or a corrupt one, is an error and is never
// replaced.
std::expected<SharedIdentity, AuthError> load_or_create_identity(const std::filesystem::path& path);

// The secret key of a key file; `Io` or `BadIdentityFile`.
std::expected<Seed, AuthError> read_identity_file(const std::filesystem::path& path);

// Creates a new key file (never replacing anything at the path) owner-only, in folders
// created as needed. Returns the access restriction's outcome, or `Io`.
std::expected<AccessRestriction, AuthError> write_identity_file(const std::filesystem::path& path,
                                                                const Seed& secret_key);

// The Ed25519 public key of a seed (RFC 8032).
std::array<std::uint8_t, 32> public_key_of_seed(const Seed& secret_key);

// DER SubjectPublicKeyInfo of an Ed25519 public key (RFC 8410), 44 bytes.
std::array<std::uint8_t, kSpkiDerLength> ed25519_spki_der(
    std::span<const std::uint8_t, 32> public_key);

// PKCS#8 PrivateKeyInfo (version 1) of the device key, 48 bytes (RFC 8410): what the TLS
// layer loads the key from.
SecretArray<48> ed25519_pkcs8_der(const Seed& secret_key);

SpkiFingerprint fingerprint_of_seed(const Seed& secret_key);

// Nine decimal digits, 100000000..999999999, from BLAKE3("zv-id/v1" || public key).
std::uint64_t derive_device_id(const DeviceIdentity& identity);

// Digit groups of three from the right, separated by single spaces ("123 456 789").
std::string format_device_id(std::uint64_t id);

// Ed25519 signature (pure, RFC 8032) of `context` followed by `message`.
std::array<std::uint8_t, 64> sign_with_device_key(const DeviceIdentity& identity,
                                                  std::span<const std::uint8_t> context,
                                                  std::span<const std::uint8_t> message);

}  // namespace zv::identity
