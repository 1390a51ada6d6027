#include "zv/transport/error.hpp"

#include <cerrno>
#include <limits>
#include <vector>
#include "zv/text/quote.hpp"

#include "zv/base/saturating.hpp"
#include "zv/platform/os_error.hpp"

namespace zv::transport {

using Kind = TransportError::Kind;

std::string_view kind_name(Kind kind) {
  static constexpr std::string_view kNames[] = {
      "Bind",
      "Io",
      "Tls",
      "CertGen",
      "NoInitialCipherSuite",
      "NotImplemented",
      "Connect",
      "Connection",
      "Write",
      "Read",
      "SendDatagram",
      "EndpointClosed",
      "PreambleTruncated",
      "UnknownChannel",
      "PreambleVersion",
      "WrongMsgKind",
      "StreamOpenSide",
      "NoPendingSlot",
      "SliceTooLarge",
      "DatagramTooLarge",
      "DatagramBufferFull",
      "DatagramRejected",
      "FingerprintMismatch",
      "BadCertificate",
      "BadFingerprint",
      "ChannelClosed",
      "PacerQueueFull",
      "RetxQueueFull",
  };
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "?";
}

LibraryError os_library_error(const std::error_code& ec) {
  return LibraryError{"Os", ec.value(), platform::os_error_text(ec)};
}

TransportError TransportError::wrap(Kind kind, LibraryError inner) {
  TransportError e(kind);
  e.wrapped_ = std::move(inner);
  return e;
}
TransportError TransportError::no_initial_cipher_suite(bool specific) {
  TransportError e(Kind::NoInitialCipherSuite);
  e.specific_ = specific;
  return e;
}
TransportError TransportError::not_implemented(std::string_view what) {
  TransportError e(Kind::NotImplemented);
  e.text_ = what;
  return e;
}
TransportError TransportError::endpoint_closed() {
  return TransportError(Kind::EndpointClosed);
}
TransportError TransportError::preamble_truncated(std::uint64_t got) {
  TransportError e(Kind::PreambleTruncated);
  e.n_[0] = got;
  return e;
}
TransportError TransportError::unknown_channel(std::uint8_t raw) {
  TransportError e(Kind::UnknownChannel);
  e.n_[0] = raw;
  return e;
}
TransportError TransportError::preamble_version(std::uint8_t got, std::uint8_t expected) {
  TransportError e(Kind::PreambleVersion);
  e.n_[0] = got;
  e.n_[1] = expected;
  return e;
}
TransportError TransportError::wrong_msg_kind(Channel channel, std::string_view kind) {
  TransportError e(Kind::WrongMsgKind);
  e.channel_ = channel;
  e.text_ = kind;
  return e;
}
TransportError TransportError::stream_open_side(Channel channel, std::string_view side) {
  TransportError e(Kind::StreamOpenSide);
  e.channel_ = channel;
  e.text_ = side;
  return e;
}
TransportError TransportError::no_pending_slot(Channel channel) {
  TransportError e(Kind::NoPendingSlot);
  e.channel_ = channel;
  return e;
}
TransportError TransportError::slice_too_large(std::uint64_t bytes, std::uint64_t max) {
  TransportError e(Kind::SliceTooLarge);
  e.n_[0] = bytes;
  e.n_[1] = max;
  return e;
}
TransportError TransportError::datagram_too_large(std::uint64_t got, std::uint64_t max) {
  TransportError e(Kind::DatagramTooLarge);
  e.n_[0] = got;
  e.n_[1] = max;
  return e;
}
TransportError TransportError::datagram_buffer_full(std::uint64_t len, std::uint64_t space) {
  TransportError e(Kind::DatagramBufferFull);
  e.n_[0] = len;
  e.n_[1] = space;
  return e;
}
TransportError TransportError::datagram_rejected(const media::DatagramError& inner) {
  TransportError e(Kind::DatagramRejected);
  e.datagram_ = inner;
  return e;
}
TransportError TransportError::fingerprint_mismatch(std::string expected, std::string got) {
  TransportError e(Kind::FingerprintMismatch);
  e.fp_expected_ = std::move(expected);
  e.fp_got_ = std::move(got);
  return e;
}
TransportError TransportError::bad_certificate(std::string_view reason) {
  TransportError e(Kind::BadCertificate);
  e.text_ = reason;
  return e;
}
TransportError TransportError::bad_fingerprint(std::string_view reason) {
  TransportError e(Kind::BadFingerprint);
  e.text_ = reason;
  return e;
}
TransportError TransportError::channel_closed(Channel channel) {
  TransportError e(Kind::ChannelClosed);
  e.channel_ = channel;
  return e;
}
TransportError TransportError::pacer_queue_full(std::uint64_t queued, std::uint64_t len,
                                                std::uint64_t cap, std::uint32_t queue_ms) {
  TransportError e(Kind::PacerQueueFull);
  e.n_[0] = queued;
  e.n_[1] = len;
  e.n_[2] = cap;
  e.queue_ms_ = queue_ms;
  return e;
}
TransportError TransportError::retx_queue_full(std::uint64_t queued, std::uint64_t max) {
  TransportError e(Kind::RetxQueueFull);
  e.n_[0] = queued;
  e.n_[1] = max;
  return e;
}

std::optional<Channel> TransportError::channel() const {
  switch (kind_) {
    case Kind::WrongMsgKind:
    case Kind::StreamOpenSide:
    case Kind::NoPendingSlot:
    case Kind::ChannelClosed:
      return channel_;
    default:
      return std::nullopt;
  }
}

namespace {

std::string_view cipher_suite_text(bool specific) {
  return specific ? "invalid cipher suite specified" : "no initial cipher suite found";
}

std::string wrapped_text(const std::optional<LibraryError>& w) {
  return w ? w->text : std::string{};
}

std::string library_debug(const LibraryError& e, bool alternate) {
  if (alternate)
    return fmt::format("{} {{\n    code: {},\n    text: {},\n}}", e.name, e.code,
                       zv::text::debug_quote(e.text));
  return fmt::format("{} {{ code: {}, text: {} }}", e.name, e.code, zv::text::debug_quote(e.text));
}

// Indents every line after the first by four spaces (nested alternate forms).
std::string indent_tail(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string tuple_debug(std::string_view name, const std::string& inner, bool alternate) {
  if (alternate) return fmt::format("{}(\n    {},\n)", name, indent_tail(inner));
  return fmt::format("{}({})", name, inner);
}

std::string struct_debug(std::string_view name,
                         const std::vector<std::pair<std::string_view, std::string>>& fields,
                         bool alternate) {
  std::string out(name);
  if (alternate) {
    out += " {\n";
    for (const auto& [n, v] : fields) out += fmt::format("    {}: {},\n", n, v);
    out += "}";
  } else {
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("{}: {}", fields[i].first, fields[i].second);
    }
    out += " }";
  }
  return out;
}

}  // namespace

std::string TransportError::message() const {
  const std::string w = wrapped_text(wrapped_);
  switch (kind_) {
    case Kind::Bind:
      return "не удалось привязать UDP-сокет: " + w;
    case Kind::Io:
      return "ошибка ввода-вывода транспорта: " + w;
    case Kind::Tls:
      return "конфигурация TLS отвергнута: " + w;
    case Kind::CertGen:
      return "генерация self-signed идентичности не удалась: " + w;
    case Kind::NoInitialCipherSuite:
      return fmt::format("набор шифров непригоден для QUIC: {}", cipher_suite_text(specific_));
    case Kind::NotImplemented:
      return fmt::format("не реализовано на этом этапе: {}", text_);
    case Kind::Connect:
      return "не удалось начать соединение: " + w;
    case Kind::Connection:
      return "соединение закрыто: " + w;
    case Kind::Write:
      return "ошибка записи в стрим: " + w;
    case Kind::Read:
      return "ошибка чтения из стрима: " + w;
    case Kind::SendDatagram:
      return "датаграмма не отправлена: " + w;
    case Kind::EndpointClosed:
      return "эндпоинт закрыт";
    case Kind::PreambleTruncated:
      return fmt::format("преамбула стрима усечена: получено {} байт из 4", n_[0]);
    case Kind::UnknownChannel:
      return fmt::format("преамбула стрима называет неизвестный канал {}", n_[0]);
    case Kind::PreambleVersion:
      return fmt::format("преамбула стрима объявляет версию {}, согласована {}", n_[0], n_[1]);
    case Kind::WrongMsgKind:
      return fmt::format("канал {} не принимает сообщения вида {}", channel_, text_);
    case Kind::StreamOpenSide:
      return fmt::format("канал {} не открывается стороной {}", channel_, text_);
    case Kind::NoPendingSlot:
      return fmt::format("канал {} не имеет слота replace_pending", channel_);
    case Kind::SliceTooLarge:
      return fmt::format("слайс {} байт не режется в предел фрагментов (максимум {} байт)", n_[0],
                         n_[1]);
    case Kind::DatagramTooLarge:
      return fmt::format("датаграмма {} байт не влезает в текущий лимит {}", n_[0], n_[1]);
    case Kind::DatagramBufferFull:
      return fmt::format(
          "буфер отправки датаграмм полон: нужно {} байт ({} + запас {}), свободно {}",
          sat_add(n_[0], kDatagramSendReserve), n_[0], kDatagramSendReserve, n_[1]);
    case Kind::DatagramRejected:
      return "датаграмма отбракована: " + media::to_string(datagram_);
    case Kind::FingerprintMismatch:
      return fmt::format("отпечаток SPKI не совпал: ожидался {}, предъявлен {}", fp_expected_,
                         fp_got_);
    case Kind::BadCertificate:
      return fmt::format("не удалось извлечь SubjectPublicKeyInfo из сертификата: {}", text_);
    case Kind::BadFingerprint:
      return fmt::format("отпечаток SPKI не разбирается: {}", text_);
    case Kind::ChannelClosed:
      return fmt::format("канал {} закрыт", channel_);
    case Kind::PacerQueueFull:
      return fmt::format("очередь pacer'а полна: {} + {} > {} байт ({} мс данных)", n_[0], n_[1],
                         n_[2], queue_ms_);
    case Kind::RetxQueueFull:
      return fmt::format("резерв ретрансмиссий pacer'а полон: {} из {}", n_[0], n_[1]);
  }
  return {};
}

std::string TransportError::debug(bool alt) const {
  const std::string_view name = kind_name(kind_);
  const auto num = [](std::uint64_t v) { return fmt::format("{}", v); };
  const auto ch = [this] { return std::string(channel_name(channel_)); };
  switch (kind_) {
    case Kind::Bind:
    case Kind::Io:
    case Kind::Tls:
    case Kind::CertGen:
    case Kind::Connect:
    case Kind::Connection:
    case Kind::Write:
    case Kind::Read:
    case Kind::SendDatagram:
      return tuple_debug(name, wrapped_ ? library_debug(*wrapped_, alt) : std::string("None"), alt);
    case Kind::NoInitialCipherSuite:
      return tuple_debug(name,
                         struct_debug("NoInitialCipherSuite",
                                      {{"specific_suite", specific_ ? "true" : "false"}}, alt),
                         alt);
    case Kind::NotImplemented:
      return struct_debug(name, {{"what", zv::text::debug_quote(text_)}}, alt);
    case Kind::EndpointClosed:
      return std::string(name);
    case Kind::PreambleTruncated:
      return struct_debug(name, {{"got", num(n_[0])}}, alt);
    case Kind::UnknownChannel:
      return struct_debug(name, {{"raw", num(n_[0])}}, alt);
    case Kind::PreambleVersion:
      return struct_debug(name, {{"got", num(n_[0])}, {"expected", num(n_[1])}}, alt);
    case Kind::WrongMsgKind:
      return struct_debug(name, {{"channel", ch()}, {"kind", zv::text::debug_quote(text_)}}, alt);
    case Kind::StreamOpenSide:
      return struct_debug(name, {{"channel", ch()}, {"side", zv::text::debug_quote(text_)}}, alt);
    case Kind::NoPendingSlot:
    case Kind::ChannelClosed:
      return struct_debug(name, {{"channel", ch()}}, alt);
    case Kind::SliceTooLarge:
      return struct_debug(name, {{"bytes", num(n_[0])}, {"max", num(n_[1])}}, alt);
    case Kind::DatagramTooLarge:
      return struct_debug(name, {{"got", num(n_[0])}, {"max", num(n_[1])}}, alt);
    case Kind::DatagramBufferFull:
      return struct_debug(name, {{"len", num(n_[0])}, {"space", num(n_[1])}}, alt);
    case Kind::DatagramRejected:
      return tuple_debug(name, media::debug_string(datagram_, alt), alt);
    case Kind::FingerprintMismatch:
      return struct_debug(name, {{"expected", fp_expected_}, {"got", fp_got_}}, alt);
    case Kind::BadCertificate:
    case Kind::BadFingerprint:
      return struct_debug(name, {{"reason", zv::text::debug_quote(text_)}}, alt);
    case Kind::PacerQueueFull:
      return struct_debug(name,
                          {{"queued", num(n_[0])},
                           {"len", num(n_[1])},
                           {"cap", num(n_[2])},
                           {"queue_ms", num(queue_ms_)}},
                          alt);
    case Kind::RetxQueueFull:
      return struct_debug(name, {{"queued", num(n_[0])}, {"max", num(n_[1])}}, alt);
  }
  return std::string(name);
}

namespace {

// The I/O error kinds a session outlives: refused, reset, aborted, would block, timed out,
// interrupted.
bool passing_io_error(std::int64_t code) {
  switch (code) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

proto::Severity accept_error_kind(const TransportError& e) {
  using K = TransportError::Kind;
  using S = proto::Severity;
  switch (e.kind()) {
    case K::Bind:
    case K::Tls:
    case K::CertGen:
    case K::NoInitialCipherSuite:
    case K::NotImplemented:
    case K::BadFingerprint:
      return S::ProcessFatal;
    case K::Connect:
    case K::Connection:
    case K::EndpointClosed:
    case K::PreambleVersion:
    case K::FingerprintMismatch:
    case K::BadCertificate:
      return S::SessionFatal;
    case K::Io: {
      const LibraryError* lib = e.library_error();
      return lib && lib->name == "Os" && passing_io_error(lib->code) ? S::Recoverable
                                                                     : S::SessionFatal;
    }
    case K::Write:
    case K::Read:
    case K::SendDatagram:
    case K::PreambleTruncated:
    case K::UnknownChannel:
    case K::WrongMsgKind:
    case K::StreamOpenSide:
    case K::NoPendingSlot:
    case K::SliceTooLarge:
    case K::DatagramTooLarge:
    case K::DatagramBufferFull:
    case K::DatagramRejected:
    case K::ChannelClosed:
    case K::PacerQueueFull:
    case K::RetxQueueFull:
      return S::Recoverable;
  }
  return S::SessionFatal;
}

}  // namespace zv::transport
