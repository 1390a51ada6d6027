// SPKI fingerprints, their text form, and the minimal DER walk that finds the
// SubjectPublicKeyInfo inside a certificate.

#include <fmt/format.h>

#include <algorithm>

#include "tls/gnutls_session.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::transport {
namespace {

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

IdentityResult<SpkiFingerprint> parse_spki_fingerprint(std::string_view text) {
  auto fp = identity::parse_spki_fingerprint(text);
  if (!fp) return std::unexpected(bad_fp(fp.error()));
  return *fp;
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
