// Field tables of the rendezvous server's answers and pushes.

#include "messages/tables.hpp"

namespace zv::proto::codec {

// Maps the rendezvous records to their wire field numbers with the same macros as the control
// messages. Plain records list their members through F, while Response and Push use choice
// entries, in which several field numbers share the single member k and each number selects the
// record type to hold. A Response with field 3, for instance, puts a LookupResult into k, and one
// with field 8 a Reject. Gaps in the numbering are allowed, since the compile-time check only asks
// for ascending order.
#define F ZV_PROTO_FIELD

// The type is given twice because the second name is pasted into the identifier kAckFields, where
// the qualified rdv::Ack could not be used. That short name is also the one that appears in fault
// paths.
ZV_PROTO_RECORD(rdv::Ack, Ack, F(rdv::Ack, server_unix_ms, 1), F(rdv::Ack, ttl_s, 2))

ZV_PROTO_RECORD(rdv::PeerBrief, PeerBrief, F(rdv::PeerBrief, fpr, 1), F(rdv::PeerBrief, nat, 2),
                F(rdv::PeerBrief, has_ipv6, 3), F(rdv::PeerBrief, online, 4),
                F(rdv::PeerBrief, label, 5))

ZV_PROTO_RECORD(rdv::LookupResult, LookupResult, F(rdv::LookupResult, peers, 1),
                F(rdv::LookupResult, request_keys, 2))

ZV_PROTO_RECORD(rdv::Policy, Policy, F(rdv::Policy, try_local, 1), F(rdv::Policy, force_relay, 2),
                F(rdv::Policy, ipv6_first, 3), F(rdv::Policy, allow_predicted, 4),
                F(rdv::Policy, punch_deadline_ms, 5))

ZV_PROTO_RECORD(rdv::RelayEndpoint, RelayEndpoint, F(rdv::RelayEndpoint, relay_id, 1),
                F(rdv::RelayEndpoint, host, 2), F(rdv::RelayEndpoint, port, 3),
                F(rdv::RelayEndpoint, region, 4), F(rdv::RelayEndpoint, load_pct, 5),
                F(rdv::RelayEndpoint, quic_port, 6), F(rdv::RelayEndpoint, server_name, 7))

ZV_PROTO_RECORD(rdv::Reject, Reject, F(rdv::Reject, code, 1), F(rdv::Reject, pow_challenge, 2),
                F(rdv::Reject, pow_bits, 3), F(rdv::Reject, retry_after_ms, 4))

// Field numbers 3, 4, 5 and 8 are not read.
ZV_PROTO_RECORD(rdv::Punch, Punch, F(rdv::Punch, session_id, 1), F(rdv::Punch, peer_pk, 2),
                F(rdv::Punch, relay_ticket, 6), F(rdv::Punch, policy, 7), F(rdv::Punch, relay, 9),
                F(rdv::Punch, peer_ip, 10))

// Field numbers 3, 4 and 5 are not read.
ZV_PROTO_RECORD(rdv::PunchResponse, PunchResponse, F(rdv::PunchResponse, session_id, 1),
                F(rdv::PunchResponse, peer_pk, 2), F(rdv::PunchResponse, relay_ticket, 6),
                F(rdv::PunchResponse, policy, 7), F(rdv::PunchResponse, reject, 8),
                F(rdv::PunchResponse, relay, 9))

// The choice `k`; field numbers 2, 4, 6 and 7 and all others are skipped.
ZV_PROTO_RECORD(rdv::Response, Response, (choice<&rdv::Response::k, rdv::Ack>(1, "k")),
                (choice<&rdv::Response::k, rdv::LookupResult>(3, "k")),
                (choice<&rdv::Response::k, rdv::PunchResponse>(5, "k")),
                (choice<&rdv::Response::k, rdv::Reject>(8, "k")))

ZV_PROTO_RECORD(rdv::Push, Push, (choice<&rdv::Push::k, rdv::Punch>(1, "k")))

#undef F

}  // namespace zv::proto::codec
