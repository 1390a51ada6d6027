#pragma once
// The release signature check, in minisign's format (Ed25519; only the pre-hashed variant,
// which signs the BLAKE2b-512 digest of the file, is accepted).
//
// A release manifest carries the installer's signature file (base64 in its `signature`
// member). It is checked twice: when the manifest is read (check_manifest_signature: the
// trusted comment must be exactly "file:<name> version:<version>" and the global signature
// valid), and against the installer's bytes whenever a file is about to be trusted
// (verify_minisign: size, SHA-256, then both signatures, in one pass through a 64 KiB buffer).
//
//   auto key = zv::update::load_release_key(kReleaseKeyText);            // once per check
//   auto text = zv::update::check_manifest_signature(field, *key, "corvane-0.5.0.run", "0.5.0");
//   zv::update::FdReader reader(fd);
//   auto ok = zv::update::verify_minisign(reader, manifest, *key);
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "zv/update/error.hpp"
#include "zv/update/types.hpp"

namespace zv::update {

// The longest `signature` member accepted, in bytes.
inline constexpr std::size_t kSignatureFieldMax = 2048;
// The size of the chunks in which files are read and hashed.
inline constexpr std::size_t kFileChunk = 65536;

// The key's text form: standard padded base64 of "Ed", the 8-byte key id and the 32-byte
// public key (56 characters), white space around it ignored. Failures are Signature
// "key: …".
std::expected<ReleaseKey, UpdateError> load_release_key(std::string_view text);

// The manifest-time check of the `signature` member against the key, the installer's file
// name and the manifest's version text as received. The result is the decoded signature
// file text (kept in the Manifest). The first failing step decides: "field too long",
// "field is not base64 text", the signature file parser's message, "malformed", "not a
// pre-hashed signature", ForeignKey, "global signature", then Comment with the received
// trusted comment.
std::expected<std::string, UpdateError> check_manifest_signature(std::string_view field,
                                                                 const ReleaseKey& key,
                                                                 std::string_view file_name,
                                                                 std::string_view version);

// Where verify_minisign reads a file from: bytes from the start, 0 at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> into) = 0;
};

// Reads an open descriptor from its current position (interrupted reads repeated).
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) noexcept : fd_(fd) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> into) override;

 private:
  int fd_;
};

// The file-time check: the manifest's signature file must be by `key` and pre-hashed; the file
// is read in chunks of at most 64 KiB, each fed to SHA-256 and BLAKE2b-512; more bytes than the
// manifest's size stop the check at once with Size (got = size + 1: nothing beyond the first
// extra byte is read); at the end a wrong count is Size, a wrong digest Hash, and only then the
// signature and the global signature are checked ("The signature verification failed").
// Read errors are Io.
std::expected<void, UpdateError> verify_minisign(ByteReader& reader, const Manifest& manifest,
                                                 const ReleaseKey& key);

}  // namespace zv::update
