#pragma once
// Requests to the rendezvous server and their signed envelope, the strictly rising request
// nonce of the process, the connection offer made from a server's Punch push, and the
// fingerprint of a connecting client's key.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zv/identity/device_identity.hpp"
#include "zv/identity/spki_fingerprint.hpp"
#include "zv/proto/rendezvous.hpp"
#include "zv/rendezvous/error.hpp"

namespace zv::rendezvous {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kEnvelopeVersion = 1;
inline constexpr std::string_view kSigningContext = "zv-rdv/v1";

struct Register {
  std::uint64_t device_id = 0;
  Bytes token;                 // field 2
  std::uint32_t protocol = 1;  // field 3
  std::uint32_t flags = 0;     // field 4
};
struct Heartbeat {
  std::uint64_t device_id = 0;
  std::uint32_t load = 0;  // field 2
  bool busy = false;       // field 3
};
// The request's kind: member 1 or 2 of the choice, or none.
struct RendezvousRequest {
  std::variant<std::monostate, Register, Heartbeat> kind;
};
Bytes encode_request(const RendezvousRequest& request);

struct SignedEnvelope {
  std::uint32_t version = kEnvelopeVersion;
  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t nonce = 0;
  std::uint64_t unix_ms = 0;
  Bytes body;
  Bytes signature;  // 64 bytes, or empty when the signing input could not be built
};
// Fields 1 to 6 in order; zero numbers and empty byte strings are not written.
Bytes encode_envelope(const SignedEnvelope& envelope);

// The next nonce after `last`: the larger of last + 1 and `now_us`, stored by
// compare-and-swap so that concurrent requests get distinct, rising values.
std::uint64_t advance_nonce(std::atomic<std::uint64_t>& last, std::uint64_t now_us);
// The same on the process's one counter.
std::uint64_t next_request_nonce(std::uint64_t now_us);

SignedEnvelope sign_envelope(const identity::DeviceIdentity& identity,
                             std::span<const std::uint8_t> binding, std::uint64_t nonce,
                             std::uint64_t unix_ms, Bytes body);
// Reads the wall clock for the nonce and the time, and signs bound to the server's key.
SignedEnvelope build_signed_request(const identity::DeviceIdentity& identity,
                                    const identity::SpkiFingerprint& server,
                                    const RendezvousRequest& request);
// Whole Unix milliseconds of the wall clock; 0 before 1970.
std::uint64_t wall_unix_ms();

struct ConnectionOffer {
  std::string relay_host;
  std::string relay_server_name;
  std::array<std::uint8_t, 16> session_id{};
  std::array<std::uint8_t, 32> client_key{};
  std::array<std::uint8_t, 88> relay_ticket{};
  std::uint16_t relay_port = 0;
  std::uint16_t relay_quic_port = 0;
  std::optional<sockaddr_storage> client_address;  // port 0
};

std::expected<ConnectionOffer, RendezvousError> connection_offer_from_punch(
    std::span<const std::uint8_t> session_id, std::span<const std::uint8_t> peer_pk,
    std::span<const std::uint8_t> relay_ticket,
    const std::optional<proto::rdv::RelayEndpoint>& relay, std::span<const std::uint8_t> peer_ip);
std::expected<ConnectionOffer, RendezvousError> connection_offer_from_punch(
    const proto::rdv::Punch& punch);

identity::SpkiFingerprint fingerprint_of_peer_key(std::span<const std::uint8_t, 32> key);

}  // namespace zv::rendezvous
