// minisign's signature file and the two checks built on it.
//
// A signature file is four lines (LF or CR LF endings, the last one optional):
//   untrusted comment: <text>                         not checked
//   base64(algorithm[2] key id[8] signature[64])       "ED": over BLAKE2b-512 of the file
//   trusted comment: <text>
//   base64(global signature[64])                       over signature[64] ‖ trusted comment
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "sig/sodium.hpp"
#include "zv/platform/handle_fs.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/text/utf8.hpp"
#include "zv/update/signature.hpp"

namespace zv::update {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::array<std::uint8_t, 2> kPrehashed{'E', 'D'};
constexpr std::array<std::uint8_t, 2> kLegacy{'E', 'd'};

// The trusted comment is a view, so the text given to parse_signature_file must outlive this
// struct. Both callers keep that text until their last check is done.
struct SignatureFile {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string_view trusted_comment;  // into the parsed text
  std::array<std::uint8_t, 64> global_signature{};
};

// The text's lines without their LF or CR LF endings; a last line may have no ending.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final LF adds no empty line: "a\n" is one line, "a\n\n" is two, and empty text has none.
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // CR goes only together with its LF. A last line ending in a bare CR keeps it, and the base64
    // decoder then refuses that line.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  auto bytes = detail::decode_base64(text);
  // The decoded length must be exactly N, since the callers cut the result at fixed offsets; on
  // failure out is left as it was.
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// The signature file parser: the first four lines in their forms; its messages are the
// ones the log shows inside a Signature error.
std::expected<SignatureFile, std::string> parse_signature_file(std::string_view text) {
  const auto lines = split_lines(text);
  // More than four lines pass here; exactly_four_lines refuses them afterwards with its own
  // message. The first line only has to exist.
  if (lines.size() < 4) return std::unexpected(std::string(kInvalidEncoding));
  SignatureFile f;
  // 74 is 2 + 8 + 64: the algorithm starts at byte 0, the key id at 2 and the signature at 10.
  std::array<std::uint8_t, 74> packed{};
  if (!decode_exact(lines[1], packed)) return std::unexpected(std::string(kInvalidEncoding));
  std::copy_n(packed.begin(), 2, f.algorithm.begin());
  std::copy_n(packed.begin() + 2, 8, f.key_id.begin());
  std::copy_n(packed.begin() + 10, 64, f.signature.begin());
  // The legacy form parses as well, so that each caller can turn it down with a message that says
  // why.
  if (f.algorithm != kPrehashed && f.algorithm != kLegacy)
    return std::unexpected(std::string("Unexpected signature algorithm"));
  // The prefix includes its trailing space, so a line ending right after the colon is refused,
  // while an empty comment after the space is accepted.
  if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected(std::string(kInvalidEncoding));
  f.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  if (!decode_exact(lines[3], f.global_signature))
    return std::unexpected(std::string(kInvalidEncoding));
  return f;
}

// The four lines and nothing after them.
bool exactly_four_lines(std::string_view text) {
  // One line ending after the fourth line is fine; a second one makes an empty fifth line and
  // fails.
  return split_lines(text).size() == 4;
}

// libsodium returns 0 for a valid signature. For a pre-hashed file signature the message is the
// 64-byte digest, not the file.
bool verify_ed25519(const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message, const ReleaseKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.public_key.data()) == 0;
}

// The message is the 64 raw signature bytes followed directly by the comment, without its prefix
// or line ending. This binds the two: a comment taken from another signature fails even when both
// were made with the same key.
bool global_signature_valid(const SignatureFile& f, const ReleaseKey& key) {
  std::vector<std::uint8_t> signed_bytes(f.signature.begin(), f.signature.end());
  signed_bytes.insert(signed_bytes.end(), f.trusted_comment.begin(), f.trusted_comment.end());
  return verify_ed25519(f.global_signature, signed_bytes, key);
}

}  // namespace

// The text must be the base64 line alone, apart from white space around it; a comment line above
// it makes decoding fail. The 42 bytes are 2 of algorithm, 8 of key id and 32 of public key.
std::expected<ReleaseKey, UpdateError> load_release_key(std::string_view text) {
  detail::ensure_sodium();
  auto bytes = detail::decode_base64(zv::text::trim_unicode_space(text));
  if (!bytes) return std::unexpected(UpdateError::signature("key: not standard base64 text"));
  // A key carries "Ed", while the signatures accepted below carry "ED"; the two tags are not
  // interchangeable.
  if (bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(UpdateError::signature("key: not an Ed25519 minisign key"));
  ReleaseKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  if (crypto_core_ed25519_is_valid_point(key.public_key.data()) != 1)
    return std::unexpected(UpdateError::signature("key: not a valid Ed25519 public key"));
  return key;
}

// The field is base64 around a whole signature file, whose second and fourth lines are base64
// again. This checks what can be known without the installer's bytes; the file signature itself is
// checked in verify_minisign. The result is the decoded text, the form verify_minisign parses.
std::expected<std::string, UpdateError> check_manifest_signature(std::string_view field,
                                                                 const ReleaseKey& key,
                                                                 std::string_view file_name,
                                                                 std::string_view version) {
  // Checked before decoding, so the field's length bounds the memory the decoder allocates.
  if (field.size() > kSignatureFieldMax)
    return std::unexpected(UpdateError::signature("field too long"));
  auto bytes = detail::decode_base64(zv::text::trim_unicode_space(field));
  if (!bytes || !zv::text::is_valid_utf8(std::span<const std::uint8_t>(*bytes)))
    return std::unexpected(UpdateError::signature("field is not base64 text"));
  std::string text(bytes->begin(), bytes->end());
  auto parsed = parse_signature_file(text);
  if (!parsed) return std::unexpected(UpdateError::signature(parsed.error()));
  if (!exactly_four_lines(text)) return std::unexpected(UpdateError::signature("malformed"));
  const SignatureFile& f = *parsed;
  if (f.algorithm != kPrehashed)
    return std::unexpected(UpdateError::signature("not a pre-hashed signature"));
  // The key id only tells which key was used and proves nothing. Comparing it before the global
  // signature gives a foreign key its own error instead of a failed verification.
  if (f.key_id != key.key_id) return std::unexpected(UpdateError::foreign_key());
  if (!global_signature_valid(f, key))
    return std::unexpected(UpdateError::signature("global signature"));
  std::string expected = "file:";
  expected.append(file_name).append(" version:").append(version);
  // The whole comment must match: for file "a.exe" and version "1.2.3" it is "file:a.exe
  // version:1.2.3". By now the global signature has vouched for the comment, so the one reported
  // in the error was signed by this key.
  if (f.trusted_comment != expected)
    return std::unexpected(UpdateError::comment(std::string(f.trusted_comment)));
  return text;
}

std::expected<std::size_t, std::error_code> FdReader::read(std::span<std::uint8_t> into) {
  return platform::read_some(fd_, into);
}

// Reads the file once, from the reader's current position to its end, and feeds each chunk to both
// hashes. The verdict comes only after the last byte, so a caller that keeps the chunks must not
// use them before this returns success.
std::expected<void, UpdateError> verify_minisign(ByteReader& reader, const Manifest& manifest,
                                                 const ReleaseKey& key) {
  detail::ensure_sodium();
  auto parsed = parse_signature_file(manifest.signature);
  if (!parsed) return std::unexpected(UpdateError::signature(parsed.error()));
  if (!exactly_four_lines(manifest.signature))
    return std::unexpected(UpdateError::signature("malformed"));
  const SignatureFile& f = *parsed;
  if (f.key_id != key.key_id)
    return std::unexpected(UpdateError::signature(
        "The signature was created with a different key than the one provided"));
  if (f.algorithm != kPrehashed)
    return std::unexpected(UpdateError::signature("A streamed check needs a pre-hashed signature"));

  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  crypto_generichash_state blake;
  // Unkeyed, with the full 64-byte output. BLAKE2b mixes the output length into its start state,
  // so this length and the one given to the final call must agree.
  crypto_generichash_init(&blake, nullptr, 0, crypto_generichash_BYTES_MAX);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kFileChunk);
  std::uint64_t count = 0;
  for (;;) {
    // At most one byte beyond the announced size is ever asked for.
    const std::uint64_t left = manifest.size - count;
    // The extra byte detects a file that is too long. With 10 bytes left, and a larger chunk size,
    // 11 are asked for; with 0 left, 1 is asked for, and only a read of 0 ends the loop. The
    // subtraction above cannot wrap, because a count beyond the size returns at once.
    const std::size_t want = left >= kFileChunk ? kFileChunk : static_cast<std::size_t>(left) + 1;
    auto got = reader.read(std::span<std::uint8_t>(buffer.get(), want));
    if (!got) return std::unexpected(UpdateError::io(platform::os_error_text(got.error())));
    if (*got == 0) break;
    count += *got;
    if (count > manifest.size) return std::unexpected(UpdateError::size(count, manifest.size));
    // A read may be short, so only the bytes it delivered are hashed; the rest of the buffer is
    // uninitialised or left from an earlier chunk.
    crypto_hash_sha256_update(&sha, buffer.get(), *got);
    crypto_generichash_update(&blake, buffer.get(), *got);
  }
  // Catches a file that ended early, such as 8 bytes where 10 were announced.
  if (count != manifest.size) return std::unexpected(UpdateError::size(count, manifest.size));
  std::array<std::uint8_t, 32> sha256{};
  crypto_hash_sha256_final(&sha, sha256.data());
  if (sha256 != manifest.sha256) return std::unexpected(UpdateError::hash());
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&blake, digest.data(), digest.size());
  // The first check covers the file through its digest, the second the trusted comment; both must
  // hold.
  if (!verify_ed25519(f.signature, digest, key) || !global_signature_valid(f, key))
    return std::unexpected(UpdateError::signature("The signature verification failed"));
  return {};
}

}  // namespace zv::update
