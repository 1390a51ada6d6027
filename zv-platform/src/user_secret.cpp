#include "zv/platform/user_secret.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "zv/platform/owner_only_path.hpp"

namespace zv::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kSecretBlobVersion = 1;
constexpr std::size_t kUserKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kSecretNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kSecretTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kUserKeyBytes == 32 && kSecretNonceBytes == 24 && kSecretTagBytes == 16);

class SecretCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "user secret"; }
  std::string message(int value) const override {
    switch (static_cast<UserSecretErrc>(value)) {
      case UserSecretErrc::no_key_folder:
        return "no folder for the user's key (XDG_DATA_HOME and HOME are not set)";
      case UserSecretErrc::unsafe_key_file:
        return "the user's key file is not a private file of this user";
      case UserSecretErrc::malformed:
        return "not a protected secret";
      case UserSecretErrc::not_authentic:
        return "the protected secret does not open with this key";
    }
    return "user secret error";
  }
};

struct UserKey {
  std::array<std::uint8_t, kUserKeyBytes> bytes{};
  UserKey() = default;
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  ~UserKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::error_code secret_errno(int e) {
  return {e, std::generic_category()};
}

std::expected<void, std::error_code> sodium_ready() {
  if (sodium_init() < 0) return std::unexpected(std::make_error_code(std::errc::not_supported));
  return {};
}

// Reads the key from a file that only this user may read; ENOENT when there is none.
std::expected<void, std::error_code> read_user_key(const fs::path& file, UserKey& key) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return std::unexpected(make_error_code(UserSecretErrc::unsafe_key_file));
    return std::unexpected(secret_errno(e));
  }
  struct stat st {};
  std::expected<void, std::error_code> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(secret_errno(errno));
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
             st.st_size != static_cast<off_t>(kUserKeyBytes)) {
    result = std::unexpected(make_error_code(UserSecretErrc::unsafe_key_file));
  } else {
    std::size_t got = 0;
    while (got < kUserKeyBytes) {
      const ssize_t n = ::read(fd, key.bytes.data() + got, kUserKeyBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = std::unexpected(n < 0 ? secret_errno(errno)
                                       : make_error_code(UserSecretErrc::unsafe_key_file));
        break;
      }
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return result;
}

std::error_code secure_path_code(const SecurePathError& e) {
  if (e.kind == SecurePathError::Kind::Os) return e.source;
  return make_error_code(UserSecretErrc::unsafe_key_file);
}

// Makes the key file whole under a name of its own, then gives it its name without ever replacing
// one: of two processes making it at once, both end up with the one that got there first.
std::expected<void, std::error_code> make_user_key(const fs::path& file) {
  const fs::path folder = file.parent_path();
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (auto dir = secure_owner_only_dir(folder); !dir)
    return std::unexpected(secure_path_code(dir.error()));
  static std::atomic<unsigned> attempt{0};
  const fs::path temp = folder / (file.filename().string() + "." + std::to_string(::getpid()) +
                                  "." + std::to_string(attempt.fetch_add(1)) + ".new");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(secret_errno(errno));
  UserKey key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  std::expected<void, std::error_code> written;
  if (::fchmod(fd, 0600) != 0) written = std::unexpected(secret_errno(errno));
  std::size_t done = 0;
  while (written && done < kUserKeyBytes) {
    const ssize_t n = ::write(fd, key.bytes.data() + done, kUserKeyBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = std::unexpected(secret_errno(n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written && ::fsync(fd) != 0) written = std::unexpected(secret_errno(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(secret_errno(errno));
  if (written) {
    if (auto placed = rename_no_replace(temp, file);
        !placed && placed.error() != std::errc::file_exists)
      written = std::unexpected(placed.error());
  }
  fs::remove(temp, ec);
  return written;
}

}  // namespace

const std::error_category& user_secret_category() noexcept {
  static const SecretCategory category;
  return category;
}

std::error_code make_error_code(UserSecretErrc e) noexcept {
  return {static_cast<int>(e), user_secret_category()};
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::wipe() noexcept {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

std::optional<fs::path> user_secret_key_file() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return fs::path(data) / "corvane" / "pin.key";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local/share/corvane/pin.key";
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::error_code> protect_user_secret(
    const fs::path& key_file, std::span<const std::uint8_t> secret,
    std::span<const std::uint8_t> entropy) {
  if (auto r = sodium_ready(); !r) return std::unexpected(r.error());
  UserKey key;
  auto have = read_user_key(key_file, key);
  if (!have && have.error() == std::errc::no_such_file_or_directory) {
    if (auto made = make_user_key(key_file); !made) return std::unexpected(made.error());
    have = read_user_key(key_file, key);
  }
  if (!have) return std::unexpected(have.error());
  std::vector<std::uint8_t> blob(1 + kSecretNonceBytes + secret.size() + kSecretTagBytes);
  blob[0] = kSecretBlobVersion;
  std::uint8_t* nonce = blob.data() + 1;
  randombytes_buf(nonce, kSecretNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 1 + kSecretNonceBytes, &written,
                                             secret.data(), secret.size(), entropy.data(),
                                             entropy.size(), nullptr, nonce, key.bytes.data());
  blob.resize(1 + kSecretNonceBytes + static_cast<std::size_t>(written));
  return blob;
}

std::expected<std::vector<std::uint8_t>, std::error_code> protect_user_secret(
    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> entropy) {
  const auto file = user_secret_key_file();
  if (!file) return std::unexpected(make_error_code(UserSecretErrc::no_key_folder));
  return protect_user_secret(*file, secret, entropy);
}

std::expected<SecretBytes, std::error_code> unprotect_user_secret(
    const fs::path& key_file, std::span<const std::uint8_t> blob,
    std::span<const std::uint8_t> entropy) {
  if (blob.size() < 1 + kSecretNonceBytes + kSecretTagBytes || blob[0] != kSecretBlobVersion)
    return std::unexpected(make_error_code(UserSecretErrc::malformed));
  if (auto r = sodium_ready(); !r) return std::unexpected(r.error());
  UserKey key;
  if (auto have = read_user_key(key_file, key); !have) return std::unexpected(have.error());
  const std::span<const std::uint8_t> sealed = blob.subspan(1 + kSecretNonceBytes);
  SecretBytes out(sealed.size() - kSecretTagBytes);
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.bytes().data(), &opened, nullptr, sealed.data(), sealed.size(), entropy.data(),
          entropy.size(), blob.data() + 1, key.bytes.data()) != 0)
    return std::unexpected(make_error_code(UserSecretErrc::not_authentic));
  return out;
}

std::expected<SecretBytes, std::error_code> unprotect_user_secret(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy) {
  const auto file = user_secret_key_file();
  if (!file) return std::unexpected(make_error_code(UserSecretErrc::no_key_folder));
  return unprotect_user_secret(*file, blob, entropy);
}

}  // namespace zv::platform
