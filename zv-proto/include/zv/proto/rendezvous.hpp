#pragma once
// Messages that the rendezvous server sends to the host: the answer to a request
// (`Response`) and a push (`Push`). Each stream carries exactly one message as its whole
// content, without a control envelope.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zv/proto/error.hpp"
#include "zv/proto/messages.hpp"

namespace zv::proto::rdv {

struct Ack {
  std::uint64_t server_unix_ms = 0;
  std::uint32_t ttl_s = 0;
  bool operator==(const Ack&) const = default;
};

struct PeerBrief {
  Bytes fpr;
  std::uint32_t nat = 0;
  bool has_ipv6 = false;
  bool online = false;
  std::string label;
  bool operator==(const PeerBrief&) const = default;
};

struct LookupResult {
  std::vector<PeerBrief> peers;
  bool request_keys = false;
  bool operator==(const LookupResult&) const = default;
};

struct Policy {
  bool try_local = false;
  bool force_relay = false;
  bool ipv6_first = false;
  bool allow_predicted = false;
  std::uint32_t punch_deadline_ms = 0;
  bool operator==(const Policy&) const = default;
};

struct RelayEndpoint {
  std::uint32_t relay_id = 0;
  std::string host;
  std::uint32_t port = 0;
  std::string region;
  std::uint32_t load_pct = 0;
  std::uint32_t quic_port = 0;
  std::string server_name;
  bool operator==(const RelayEndpoint&) const = default;
};

struct Reject {
  std::uint32_t code = 0;
  Bytes pow_challenge;
  std::uint32_t pow_bits = 0;
  std::uint32_t retry_after_ms = 0;
  bool operator==(const Reject&) const = default;
};

struct Punch {
  Bytes session_id;
  Bytes peer_pk;
  Bytes relay_ticket;
  std::optional<Policy> policy;
  std::optional<RelayEndpoint> relay;
  Bytes peer_ip;
  bool operator==(const Punch&) const = default;
};

struct PunchResponse {
  Bytes session_id;
  Bytes peer_pk;
  Bytes relay_ticket;
  std::optional<Policy> policy;
  std::optional<Reject> reject;
  std::optional<RelayEndpoint> relay;
  bool operator==(const PunchResponse&) const = default;
};

// The server's answer: one member of the choice, or none when the body held no member.
struct Response {
  std::variant<std::monostate, Ack, LookupResult, PunchResponse, Reject> k;
  bool operator==(const Response&) const = default;
};

// A message the server sends on its own.
struct Push {
  std::variant<std::monostate, Punch> k;
  bool operator==(const Push&) const = default;
};

#define ZV_PROTO_RENDEZVOUS_RECORDS(X) \
  X(Response)                          \
  X(Push)                              \
  X(Ack)                               \
  X(LookupResult)                      \
  X(PeerBrief)                         \
  X(Punch)                             \
  X(PunchResponse)                     \
  X(Policy)                            \
  X(RelayEndpoint)                     \
  X(Reject)

// The same operations as the control records (see messages.hpp).
#define ZV_PROTO_DECLARE_OPS(T)                                             \
  std::size_t encoded_len(const T& msg);                                    \
  Bytes encode_body(const T& msg);                                          \
  void encode_nested(std::uint32_t field_number, const T& msg, Bytes& out); \
  std::expected<void, ProtoError> merge_from(std::span<const std::uint8_t> body, T& msg);
ZV_PROTO_RENDEZVOUS_RECORDS(ZV_PROTO_DECLARE_OPS)
#undef ZV_PROTO_DECLARE_OPS

// Decodes the whole content of one answer or push stream. Fields the host does not read
// are skipped; the last member of the choice read is the answer, and a member read twice
// in a row is merged.
std::expected<Response, ProtoError> decode_response(std::span<const std::uint8_t> body);
std::expected<Push, ProtoError> decode_push(std::span<const std::uint8_t> body);

// Read one length-delimited record at the front of `input` into an existing record
// (merging into fields already set) and advance `input` past it.
std::expected<void, ProtoError> merge_lookup_result(LookupResult& into,
                                                    std::span<const std::uint8_t>& input);
std::expected<void, ProtoError> merge_punch_response(PunchResponse& into,
                                                     std::span<const std::uint8_t>& input);
std::expected<void, ProtoError> merge_relay_endpoint(RelayEndpoint& into,
                                                     std::span<const std::uint8_t>& input);
std::expected<void, ProtoError> merge_ack(Ack& into, std::span<const std::uint8_t>& input);
std::expected<void, ProtoError> merge_punch(Punch& into, std::span<const std::uint8_t>& input);
std::expected<void, ProtoError> merge_policy(Policy& into, std::span<const std::uint8_t>& input);
std::expected<void, ProtoError> merge_reject(Reject& into, std::span<const std::uint8_t>& input);

}  // namespace zv::proto::rdv
