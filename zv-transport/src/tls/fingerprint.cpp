// SPKI fingerprints, their text form, and the minimal DER walk that finds the
// SubjectPublicKeyInfo inside a certificate.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "tls/gnutls_session.hpp"
#include "zv/blake3/blake3.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::transport {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The reasons are constant texts: the error keeps a view of them.
TransportError bad_cert(std::string_view reason) {
  return TransportError::bad_certificate(reason);
}
TransportError bad_fp(std::string_view reason) {
  return TransportError::bad_fingerprint(reason);
}

struct Tlv {
  std::uint8_t tag;
  std::size_t header;  // tag + length bytes
  std::size_t length;
  std::size_t total() const { return header + length; }
};

IdentityResult<Tlv> read_tlv(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return std::unexpected(bad_cert("пустой буфер DER"));
  if (buf.size() < 2) return std::unexpected(bad_cert("нет байта длины DER"));
  const std::uint8_t first = buf[1];
  std::size_t length = 0, header = 2;
  if (first < 0x80) {
    length = first;
  } else {
    const std::size_t n = first & 0x7F;
    if (n < 1 || n > 4 || buf.size() < 2 + n)
      return std::unexpected(bad_cert("некорректная длинная форма длины DER"));
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | buf[2 + i];
    header = 2 + n;
  }
  if (buf.size() - header < length)
    return std::unexpected(bad_cert("содержимое TLV короче объявленной длины"));
  return Tlv{buf[0], header, length};
}

}  // namespace

SpkiFingerprint spki_fingerprint(std::span<const std::uint8_t> spki_der) {
  const auto digest = blake3::hash(spki_der);
  SpkiFingerprint fp;
  std::copy_n(digest.begin(), fp.bytes.size(), fp.bytes.begin());
  return fp;
}

std::string format_spki_fingerprint(const SpkiFingerprint& fp) {
  std::string out = "ZV1";
  out.reserve(43);
  std::uint32_t acc = 0;
  int bits = 0;
  int produced = 0;
  for (std::uint8_t b : fp.bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      if (produced % 4 == 0) out += '-';
      out += kAlphabet[(acc >> bits) & 0x1F];
      ++produced;
    }
  }
  return out;
}

std::string debug_spki_fingerprint(const SpkiFingerprint& fp) {
  return fmt::format("SpkiFingerprint([{}])", fmt::join(fp.bytes, ", "));
}

IdentityResult<SpkiFingerprint> parse_spki_fingerprint(std::string_view text) {
  if (text.starts_with("ZV1") || text.starts_with("zv1")) text.remove_prefix(3);
  SpkiFingerprint fp;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0, bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch >= 0x80) return std::unexpected(bad_fp("не-ASCII символ в отпечатке"));
    if (ch == ' ' || ch == '-' || ch == '_') continue;
    char c = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    const auto pos = c == 'U' ? std::string_view::npos : kAlphabet.find(c);
    if (pos == std::string_view::npos)
      return std::unexpected(bad_fp("символ вне алфавита Crockford base32"));
    acc = (acc << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      if (bytes == fp.bytes.size()) return std::unexpected(bad_fp("отпечаток длиннее 20 байт"));
      fp.bytes[bytes++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  if (symbols != 32 || bytes != 20 || bits != 0)
    return std::unexpected(bad_fp("ожидалось ровно 32 символа base32 (160 бит)"));
  return fp;
}

IdentityResult<std::span<const std::uint8_t>> extract_spki(std::span<const std::uint8_t> der) {
  auto cert = read_tlv(der);
  if (!cert) return std::unexpected(cert.error());
  if (cert->tag != 0x30) return std::unexpected(bad_cert("Certificate не SEQUENCE"));
  auto content = der.subspan(cert->header, cert->length);
  auto tbs = read_tlv(content);
  if (!tbs) return std::unexpected(tbs.error());
  if (tbs->tag != 0x30) return std::unexpected(bad_cert("TBSCertificate не SEQUENCE"));
  auto body = content.subspan(tbs->header, tbs->length);
  auto first = read_tlv(body);
  if (!first) return std::unexpected(first.error());
  std::size_t pos = first->tag == 0xA0 ? first->total() : 0;
  for (int i = 0; i < 5; ++i) {  // serialNumber, signature, issuer, validity, subject
    auto skip = read_tlv(body.subspan(pos));
    if (!skip) return std::unexpected(skip.error());
    pos += skip->total();
  }
  auto spki = read_tlv(body.subspan(pos));
  if (!spki) return std::unexpected(spki.error());
  if (spki->tag != 0x30)
    return std::unexpected(bad_cert("на месте subjectPublicKeyInfo не SEQUENCE"));
  return body.subspan(pos, spki->total());
}

void HostKeyObserver::store(const SpkiFingerprint& fp) {
  std::lock_guard lk(mu_);
  if (!value_) value_ = fp;
}

std::optional<SpkiFingerprint> HostKeyObserver::get() const {
  std::lock_guard lk(mu_);
  return value_;
}

namespace tls_detail {

void observe_server_key(HostKeyObserver& observer, std::span<const std::uint8_t> spki) {
  observer.store(spki_fingerprint(spki));
}

bool certificate_spki(std::span<const std::uint8_t> der, std::span<const std::uint8_t>& spki,
                      std::string& reason) {
  auto r = extract_spki(der);
  if (!r) {
    reason = std::string(r.error().text_field());
    return false;
  }
  spki = *r;
  return true;
}

}  // namespace tls_detail
}  // namespace zv::transport
