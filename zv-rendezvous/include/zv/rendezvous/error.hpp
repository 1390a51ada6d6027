#pragma once
// The rendezvous client's errors and their texts: `RendezvousError` (talking to a server) and
// `EnvelopeError` (building or reading a signed envelope), each one line of Russian text with
// the prefix "rendezvous: ".

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zv/rendezvous/reject_reason.hpp"

namespace zv::rendezvous {

// The step of a request sequence at which the client gave up.
enum class RequestStep : std::uint8_t { Connect, Lookup, Punch };
std::string_view fmt_request_step(RequestStep s) noexcept;
std::string_view fmt_reject_code(RejectReason r) noexcept;

struct RendezvousError {
  enum class Kind : std::uint8_t {
    Address,       // no usable address for the server (text)
    Connect,       // the QUIC connection could not be set up (text)
    Rejected,      // the server answered with a Reject (reason)
    TooFrequent,   // the server asked to come back later (duration)
    Protocol,      // an answer or a push broke the protocol (text)
    Timeout,       // no answer within a request's time limit (duration)
    Connection,    // the established connection failed or was closed (text)
    Exhausted,     // given up after several attempts (attempts, step, last, text)
    Relay,         // a relay leg or bind failed (the relay error's own text)
    HostNotFound,  // no registered host at that server (address)
  };

  Kind kind = Kind::Address;
  std::string text;
  RejectReason reason = RejectReason::Offline;
  std::chrono::nanoseconds duration{};
  std::uint32_t attempts = 0;
  RequestStep step = RequestStep::Connect;
  std::shared_ptr<const RendezvousError> last;
  sockaddr_storage address{};

  static RendezvousError address_error(std::string text);
  static RendezvousError connect(std::string text);
  static RendezvousError rejected(RejectReason reason);
  static RendezvousError too_frequent(std::chrono::nanoseconds wait);
  static RendezvousError protocol(std::string text);
  static RendezvousError timeout(std::chrono::nanoseconds limit);
  static RendezvousError connection(std::string text);
  static RendezvousError exhausted(std::uint32_t attempts, RequestStep step, RendezvousError last,
                                   std::string text);
  static RendezvousError relay(std::string relay_text);
  static RendezvousError host_not_found(const sockaddr_storage& server);

  // Only these three make the connect path try a door's last working address.
  bool tries_last_working() const noexcept {
    return kind == Kind::Connect || kind == Kind::Timeout || kind == Kind::Connection;
  }
};

std::string fmt_rendezvous_error(const RendezvousError& e);

struct EnvelopeError {
  enum class Kind : std::uint8_t {
    Decode,              // text
    UnsupportedVersion,  // version
    FieldLength,         // field, found, required
    SignatureMismatch,
    ServerNameTooLong,
  };
  Kind kind = Kind::Decode;
  std::string text;  // Decode: the decoder's description; FieldLength: the field's name
  std::uint32_t version = 0;
  std::size_t found = 0;
  std::size_t required = 0;
};

std::string fmt_envelope_error(const EnvelopeError& e);

// A duration in seconds with one decimal ("2.5", "30.0").
std::string seconds_text(std::chrono::nanoseconds d);

}  // namespace zv::rendezvous
