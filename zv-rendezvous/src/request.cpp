// One request: one bidirectional stream carrying the signed envelope out and the server's
// whole answer back, within 5 s.

#include <fmt/format.h>

#include "internal.hpp"
#include "zv/transport/notifier_async.hpp"

namespace zv::rendezvous {
namespace {

using runtime::Task;
namespace rdv = proto::rdv;

RendezvousError stream_error(const quic::Error& e) {
  return RendezvousError::connection(e.message());
}

std::string bytes_debug(const proto::Bytes& b) {
  return fmt::format("[{}]", fmt::join(b, ", "));
}

std::string debug_of(const rdv::Policy& p) {
  return fmt::format(
      "Policy {{ try_local: {}, force_relay: {}, ipv6_first: {}, allow_predicted: {}, "
      "punch_deadline_ms: {} }}",
      p.try_local, p.force_relay, p.ipv6_first, p.allow_predicted, p.punch_deadline_ms);
}
std::string debug_of(const rdv::Reject& r) {
  return fmt::format("Reject {{ code: {}, pow_challenge: {}, pow_bits: {}, retry_after_ms: {} }}",
                     fmt_reject_code(reject_reason_from_code(r.code)), bytes_debug(r.pow_challenge),
                     r.pow_bits, r.retry_after_ms);
}
std::string debug_of(const rdv::RelayEndpoint& e) {
  return fmt::format(
      "RelayEndpoint {{ relay_id: {}, host: \"{}\", port: {}, region: \"{}\", load_pct: {}, "
      "quic_port: {}, server_name: \"{}\" }}",
      e.relay_id, e.host, e.port, e.region, e.load_pct, e.quic_port, e.server_name);
}
template <class T>
std::string optional_debug(const std::optional<T>& v) {
  return v ? "Some(" + debug_of(*v) + ")" : "None";
}

// The whole exchange, without its time limit.
Task<std::expected<quic::Bytes, RendezvousError>> exchange(const RendezvousConnection& c,
                                                           Bytes envelope) {
  quic::Connection conn = c.connection;
  const auto& changed = c.watch->changed;
  std::int64_t id = -1;
  for (;;) {
    const auto seen = changed.generation();
    auto opened = conn.open_stream(quic::StreamKind::Bidi);
    if (opened) {
      id = *opened;
      break;
    }
    if (opened.error().kind != quic::ErrorKind::StreamLimit)
      co_return std::unexpected(stream_error(opened.error()));
    co_await transport::async_wait(changed, seen);
  }
  struct Release {
    quic::Connection conn;
    std::int64_t id;
    bool done = false;
    ~Release() {
      if (!done) {
        (void)conn.reset(id, 0);
        (void)conn.stop_sending(id, 0);
      }
    }
  } release{conn, id};
  std::span<const std::uint8_t> rest(envelope);
  while (!rest.empty()) {
    const auto seen = changed.generation();
    auto wrote = conn.write(id, rest, false);
    if (!wrote) co_return std::unexpected(stream_error(wrote.error()));
    rest = rest.subspan(*wrote);
    if (!rest.empty()) co_await transport::async_wait(changed, seen);
  }
  if (auto fin = conn.finish(id); !fin) co_return std::unexpected(stream_error(fin.error()));
  quic::Bytes answer;
  for (;;) {
    const auto seen = changed.generation();
    auto chunk = conn.try_read(id, kMaxAnswerBytes + 1 - answer.size());
    if (!chunk) co_return std::unexpected(stream_error(chunk.error()));
    if (!*chunk) {
      co_await transport::async_wait(changed, seen);
      continue;
    }
    answer.insert(answer.end(), (*chunk)->data.begin(), (*chunk)->data.end());
    if (answer.size() > kMaxAnswerBytes)
      co_return std::unexpected(RendezvousError::connection("stream too long"));
    if ((*chunk)->fin) break;
  }
  release.done = true;
  co_return answer;
}

}  // namespace

std::expected<Answer, RendezvousError> answer_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxAnswerBytes)
    return std::unexpected(RendezvousError::protocol(fmt_envelope_error(
        {.kind = EnvelopeError::Kind::Decode,
         .text = fmt::format("{} байт больше потолка {}", bytes.size(), kMaxAnswerBytes)})));
  auto decoded = rdv::decode_response(bytes);
  if (!decoded)
    return std::unexpected(RendezvousError::protocol(fmt_envelope_error(
        {.kind = EnvelopeError::Kind::Decode, .text = decoded.error().message()})));
  return std::visit(
      [](auto& m) -> std::expected<Answer, RendezvousError> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, std::monostate>)
          return std::unexpected(RendezvousError::protocol("пустой ответ"));
        else if constexpr (std::is_same_v<M, rdv::Reject>)
          return std::unexpected(RendezvousError::rejected(reject_reason_from_code(m.code)));
        else
          return Answer(std::move(m));
      },
      decoded->k);
}

std::string debug_answer(const Answer& answer) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, rdv::Ack>) {
          return fmt::format("Ack(Ack {{ server_unix_ms: {}, ttl_s: {} }})", m.server_unix_ms,
                             m.ttl_s);
        } else if constexpr (std::is_same_v<M, rdv::LookupResult>) {
          std::vector<std::string> peers;
          for (const auto& p : m.peers)
            peers.push_back(fmt::format(
                "PeerBrief {{ fpr: {}, nat: {}, has_ipv6: {}, online: {}, label: \"{}\" }}",
                bytes_debug(p.fpr), p.nat, p.has_ipv6, p.online, p.label));
          return fmt::format("LookupResult(LookupResult {{ peers: [{}], request_keys: {} }})",
                             fmt::join(peers, ", "), m.request_keys);
        } else {
          return fmt::format(
              "PunchResponse(PunchResponse {{ session_id: {}, peer_pk: {}, relay_ticket: {}, "
              "policy: {}, reject: {}, relay: {} }})",
              bytes_debug(m.session_id), bytes_debug(m.peer_pk), bytes_debug(m.relay_ticket),
              optional_debug(m.policy), optional_debug(m.reject), optional_debug(m.relay));
        }
      },
      answer);
}

Task<std::expected<Answer, RendezvousError>> rendezvous_request(const RendezvousConnection& c,
                                                                RendezvousRequest request) {
  auto envelope = encode_envelope(build_signed_request(*c.identity, c.server_fingerprint, request));
  auto got = co_await runtime::wait_at_most(kRequestLimit, exchange(c, std::move(envelope)));
  if (!got) co_return std::unexpected(RendezvousError::timeout(kRequestLimit));
  if (!*got) co_return std::unexpected(std::move(got->error()));
  co_return answer_of(**got);
}

Task<std::expected<rdv::Ack, RendezvousError>> rendezvous_register(const RendezvousConnection& c,
                                                                   Bytes token) {
  Register r{.device_id = identity::derive_device_id(*c.identity), .token = std::move(token)};
  auto answer = co_await rendezvous_request(c, RendezvousRequest{std::move(r)});
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto* ack = std::get_if<rdv::Ack>(&*answer)) co_return *ack;
  co_return std::unexpected(
      RendezvousError::protocol("неожиданный ответ " + debug_answer(*answer)));
}

}  // namespace zv::rendezvous
