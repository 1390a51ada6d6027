#pragma once
// Secrets that only the user who protected them can read back, bound to a context of the
// caller's choice (the "entropy"): a protected blob opens only under the same user's key and
// with the same entropy.
//
//   auto blob = protect_user_secret(pin_bytes, entropy);       // makes the user's key once
//   auto back = unprotect_user_secret(*blob, entropy);        // SecretBytes, zeroed when freed
//
// The user's key is 32 random bytes in "$XDG_DATA_HOME/corvane/pin.key" (else
// "$HOME/.local/share/corvane/pin.key"), made once, owner-only (0600 in a 0700 folder), never
// through a symbolic link. Its owner and mode are checked at every use: a key file of another
// user, or one that others may read or write, is refused, and so is one of the wrong size.
// Blob: the version byte 1, a 24-byte random nonce, then XChaCha20-Poly1305 of the secret with
// the entropy as associated data (ciphertext and 16-byte tag).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace zv::platform {

enum class UserSecretErrc {
  no_key_folder = 1,  // neither XDG_DATA_HOME nor HOME names a folder
  unsafe_key_file,    // the key file is a link, not a file, of another owner, open to others, or of
                      // the wrong size
  malformed,          // the blob is not one this layer writes
  not_authentic,      // the blob does not open under this key and entropy
};
const std::error_category& user_secret_category() noexcept;
std::error_code make_error_code(UserSecretErrc e) noexcept;

// Bytes that are overwritten with zeros when they are released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::span<std::uint8_t> bytes() noexcept { return bytes_; }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  // Zeros the bytes and empties the buffer.
  void wipe() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

// The calling user's key file, or none without a folder for it.
std::optional<std::filesystem::path> user_secret_key_file();

// Protects `secret`; the key file is made when it does not exist yet.
std::expected<std::vector<std::uint8_t>, std::error_code> protect_user_secret(
    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> entropy);
std::expected<std::vector<std::uint8_t>, std::error_code> protect_user_secret(
    const std::filesystem::path& key_file, std::span<const std::uint8_t> secret,
    std::span<const std::uint8_t> entropy);

// Opens a blob of protect_user_secret; a missing key file is never made here.
std::expected<SecretBytes, std::error_code> unprotect_user_secret(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy);
std::expected<SecretBytes, std::error_code> unprotect_user_secret(
    const std::filesystem::path& key_file, std::span<const std::uint8_t> blob,
    std::span<const std::uint8_t> entropy);

}  // namespace zv::platform

template <>
struct std::is_error_code_enum<zv::platform::UserSecretErrc> : std::true_type {};
