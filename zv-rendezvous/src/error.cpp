#include "zv/rendezvous/error.hpp"

#include <fmt/format.h>

#include <array>

#include <arpa/inet.h>

namespace zv::rendezvous {

std::string_view fmt_request_step(RequestStep s) noexcept {
  static constexpr std::array<std::string_view, 3> kWords{"connect", "lookup", "punch"};
  return kWords[static_cast<std::size_t>(s)];
}

std::string_view fmt_reject_code(RejectReason r) noexcept {
  return name_of(r);
}

std::string seconds_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  const float s = static_cast<float>(ns / 1'000'000'000) +
                  static_cast<float>(ns % 1'000'000'000) / 1'000'000'000.0f;
  return fmt::format("{:.1f}", s);
}

namespace {

std::string socket_address_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(v6.sin6_port));
}

}  // namespace

RendezvousError RendezvousError::address_error(std::string text) {
  return RendezvousError{.kind = Kind::Address, .text = std::move(text)};
}
RendezvousError RendezvousError::connect(std::string text) {
  return RendezvousError{.kind = Kind::Connect, .text = std::move(text)};
}
RendezvousError RendezvousError::rejected(RejectReason reason) {
  return RendezvousError{.kind = Kind::Rejected, .reason = reason};
}
RendezvousError RendezvousError::too_frequent(std::chrono::nanoseconds wait) {
  return RendezvousError{.kind = Kind::TooFrequent, .duration = wait};
}
RendezvousError RendezvousError::protocol(std::string text) {
  return RendezvousError{.kind = Kind::Protocol, .text = std::move(text)};
}
RendezvousError RendezvousError::timeout(std::chrono::nanoseconds limit) {
  return RendezvousError{.kind = Kind::Timeout, .duration = limit};
}
RendezvousError RendezvousError::connection(std::string text) {
  return RendezvousError{.kind = Kind::Connection, .text = std::move(text)};
}
RendezvousError RendezvousError::exhausted(std::uint32_t attempts, RequestStep step,
                                           RendezvousError last, std::string text) {
  return RendezvousError{.kind = Kind::Exhausted,
                         .text = std::move(text),
                         .attempts = attempts,
                         .step = step,
                         .last = std::make_shared<const RendezvousError>(std::move(last))};
}
RendezvousError RendezvousError::relay(std::string relay_text) {
  return RendezvousError{.kind = Kind::Relay, .text = std::move(relay_text)};
}
RendezvousError RendezvousError::host_not_found(const sockaddr_storage& server) {
  return RendezvousError{.kind = Kind::HostNotFound, .address = server};
}

std::string fmt_rendezvous_error(const RendezvousError& e) {
  using K = RendezvousError::Kind;
  switch (e.kind) {
    case K::Address:
      return "rendezvous: адрес " + e.text;
    case K::Connect:
      return "rendezvous: подключение: " + e.text;
    case K::Rejected:
      return fmt::format("rendezvous: отказ {}", fmt_reject_code(e.reason));
    case K::TooFrequent:
      return fmt::format("rendezvous: слишком частые подключения, повтор через {} с",
                         seconds_text(e.duration));
    case K::Protocol:
      return "rendezvous: протокол: " + e.text;
    case K::Timeout:
      return fmt::format("rendezvous: протокол: нет ответа за {} с", seconds_text(e.duration));
    case K::Connection:
      return "rendezvous: соединение: " + e.text;
    case K::Exhausted:
      return fmt::format("rendezvous: нет ответа после {} попыток, шаг {}: {}; {}", e.attempts,
                         fmt_request_step(e.step), e.last ? fmt_rendezvous_error(*e.last) : "",
                         e.text);
    case K::Relay:
      return e.text;
    case K::HostNotFound:
      return "rendezvous: хоста нет на сервере " + socket_address_text(e.address);
  }
  return {};
}

std::string fmt_envelope_error(const EnvelopeError& e) {
  using K = EnvelopeError::Kind;
  switch (e.kind) {
    case K::Decode:
      return "rendezvous: protobuf не разбирается: " + e.text;
    case K::UnsupportedVersion:
      return fmt::format("rendezvous: версия конверта {} не поддерживается", e.version);
    case K::FieldLength:
      return fmt::format("rendezvous: поле {} длиной {} вместо {}", e.text, e.found, e.required);
    case K::SignatureMismatch:
      return "rendezvous: подпись конверта не сходится";
    case K::ServerNameTooLong:
      return "rendezvous: имя сервера длиннее 255 байт";
  }
  return {};
}

}  // namespace zv::rendezvous
