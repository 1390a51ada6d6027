#pragma once
// The transport's error value: 28 kinds, each with a one-line Russian display text and a
// debug form naming the kind and its fields. Errors of the libraries underneath (socket
// I/O, TLS, certificate writer, QUIC) are kept whole as a `LibraryError` and shown behind a
// fixed prefix. The kinds raised per packet carry only numbers, a channel and constant
// texts, so raising them allocates nothing.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zv/proto/severity.hpp"
#include "zv/transport/channel_id.hpp"
#include "zv/transport/media/datagram.hpp"

namespace zv::transport {

// An error of a library below the transport, kept whole.
struct LibraryError {
  std::string_view name;  // debug name of the library's error type, e.g. "Os", "GnutlsError"
  std::int64_t code = 0;  // the library's own code (errno, GnuTLS or ngtcp2 code, ...)
  std::string text;       // the library's own text

  friend bool operator==(const LibraryError&, const LibraryError&) = default;
};

// An operating-system error as a library error: "Os", its code, "<text> (os error <code>)".
LibraryError os_library_error(const std::error_code& ec);

// The reserve that a datagram send keeps free in the send buffer.
inline constexpr std::uint64_t kDatagramSendReserve = 8192;

class TransportError {
 public:
  enum class Kind : std::uint8_t {
    Bind,
    Io,
    Tls,
    CertGen,
    NoInitialCipherSuite,
    NotImplemented,
    Connect,
    Connection,
    Write,
    Read,
    SendDatagram,
    EndpointClosed,
    PreambleTruncated,
    UnknownChannel,
    PreambleVersion,
    WrongMsgKind,
    StreamOpenSide,
    NoPendingSlot,
    SliceTooLarge,
    DatagramTooLarge,
    DatagramBufferFull,
    DatagramRejected,
    FingerprintMismatch,
    BadCertificate,
    BadFingerprint,
    ChannelClosed,
    PacerQueueFull,
    RetxQueueFull,
  };

  // Kinds that wrap a library error: Bind, Io, Tls, CertGen, Connect, Connection, Write,
  // Read, SendDatagram.
  static TransportError wrap(Kind kind, LibraryError inner);
  // `specific`: the refusal named a specific cipher suite.
  static TransportError no_initial_cipher_suite(bool specific);
  static TransportError not_implemented(std::string_view what);
  static TransportError endpoint_closed();
  static TransportError preamble_truncated(std::uint64_t got);
  static TransportError unknown_channel(std::uint8_t raw);
  static TransportError preamble_version(std::uint8_t got, std::uint8_t expected);
  // kind: "stream", "datagram" or the text for a peer-opened unidirectional stream.
  static TransportError wrong_msg_kind(Channel channel, std::string_view kind);
  // side: "host" or "client".
  static TransportError stream_open_side(Channel channel, std::string_view side);
  static TransportError no_pending_slot(Channel channel);
  static TransportError slice_too_large(std::uint64_t bytes, std::uint64_t max);
  static TransportError datagram_too_large(std::uint64_t got, std::uint64_t max);
  static TransportError datagram_buffer_full(std::uint64_t len, std::uint64_t space);
  static TransportError datagram_rejected(const media::DatagramError& inner);
  // The fingerprints in their text form.
  static TransportError fingerprint_mismatch(std::string expected, std::string got);
  static TransportError bad_certificate(std::string_view reason);
  static TransportError bad_fingerprint(std::string_view reason);
  static TransportError channel_closed(Channel channel);
  static TransportError pacer_queue_full(std::uint64_t queued, std::uint64_t len, std::uint64_t cap,
                                         std::uint32_t queue_ms);
  static TransportError retx_queue_full(std::uint64_t queued, std::uint64_t max);

  Kind kind() const { return kind_; }
  // The wrapped library error, for the kinds that carry one.
  const LibraryError* library_error() const { return wrapped_ ? &*wrapped_ : nullptr; }
  const media::DatagramError* datagram_error() const {
    return kind_ == Kind::DatagramRejected ? &datagram_ : nullptr;
  }
  std::optional<Channel> channel() const;
  // Numbers in the order of the kind's fields (unused ones 0).
  std::uint64_t field(int index) const { return index >= 0 && index < 3 ? n_[index] : 0; }
  std::uint32_t queue_ms() const { return queue_ms_; }
  std::string_view text_field() const { return text_; }

  // The one-line display text.
  std::string message() const;
  // "DatagramTooLarge { got: 1300, max: 1200 }"; the multi-line form when `alternate`.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  explicit TransportError(Kind kind) : kind_(kind) {}

  Kind kind_;
  Channel channel_ = Channel::Input;
  bool specific_ = false;
  std::uint32_t queue_ms_ = 0;
  std::uint64_t n_[3] = {0, 0, 0};
  std::string_view text_;
  std::optional<LibraryError> wrapped_;
  media::DatagramError datagram_;
  std::string fp_expected_, fp_got_;
};

std::string_view kind_name(TransportError::Kind kind);

// How grave a failure to accept (or to keep) a connection is for the accept loop: 2 (the
// endpoint or its credential is unusable: bind, TLS set-up, certificate, cipher suites, an
// unusable fingerprint) ends serving; 1 (this connection is lost: connect, connection, a closed
// endpoint, preamble version, fingerprint, certificate, an I/O error not listed below) ends
// the session; 0 (refused, reset, aborted, would block, timed out or interrupted I/O, and the
// stream, datagram and queue errors) is passing.
proto::Severity accept_error_kind(const TransportError& e);

}  // namespace zv::transport

template <>
struct fmt::formatter<zv::transport::TransportError> : fmt::formatter<std::string_view> {
  auto format(const zv::transport::TransportError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
