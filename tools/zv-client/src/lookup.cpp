/*
 * Asks a server about one device id over a fresh QUIC connection and returns the kind of answer
 * with its text. The steps depend on each other in order: address, local socket, identity,
 * connection, stream, request, reply. A step that reports failure ends the lookup with NoAnswer
 * and its message.
 */
#include "zv/standin/lookup.hpp"

#include <fmt/format.h>
#include <netinet/in.h>

#include <array>

#include "zv/platform/random.hpp"
#include "zv/probe/viewer.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/quic.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::standin {

namespace quic = transport::quic;

LookupAnswer ask_rendezvous(const std::string& server, const std::string& id,
                            std::chrono::milliseconds limit) {
  using Kind = LookupAnswer::Kind;
  // Fixed once and passed to each later network wait, so those waits share the limit instead of
  // each getting a new one.
  const auto deadline = quic::Clock::now() + limit;
  const auto addr = probe::resolve_endpoint(server);
  if (!addr) return {Kind::NoAnswer, fmt::format("адрес сервера «{}» не найден", server)};
  // The local socket must be of the same address family as the server; port 0 lets the system
  // choose a free one.
  auto ep = transport::Endpoint::client(
      addr->ss_family == AF_INET6 ? quic::make_address("::", 0) : quic::make_address("0.0.0.0", 0));
  if (!ep) return {Kind::NoAnswer, "сокет не открыт: " + ep.error().message()};
  // A key of this lookup only: the server asks every client for one.
  std::array<std::uint8_t, 32> seed{};
  if (!platform::system_random(seed)) return {Kind::NoAnswer, "нет случайных байтов"};
  auto identity =
      transport::generate_self_signed_identity(transport::wrap_ed25519_seed(seed), false);
  // The seed is wiped before the result is checked, so it is cleared on failure too.
  seed.fill(0);
  if (!identity) return {Kind::NoAnswer, identity.error().message()};
  auto tls = transport::build_unpinned_client_config(
      *identity, std::make_shared<transport::HostKeyObserver>(), transport::kRendezvousAlpn);
  if (!tls) return {Kind::NoAnswer, tls.error().message()};
  auto conn = (*ep)->connect(*addr, deadline, *tls);
  if (!conn) return {Kind::NoAnswer, conn.error().message()};
  // Returns after this point go through here, so the connection is closed on errors as well as on
  // answers.
  const auto done = [&](LookupAnswer a) {
    conn->close(0, "lookup done");
    return a;
  };
  auto stream = conn->open_stream(quic::StreamKind::Bidi, deadline);
  if (!stream) return done({Kind::NoAnswer, stream.error().message()});
  const std::string request = "connect device_id=" + id;
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(request.data()),
                                     request.size());
  while (!rest.empty()) {
    auto n = conn->write(*stream, rest, false);
    if (!n) return done({Kind::NoAnswer, n.error().message()});
    // A write may take only part of the request; the rest is sent after waiting for room.
    rest = rest.subspan(*n);
    if (!rest.empty()) (void)conn->wait_writable(*stream, deadline);
  }
  (void)conn->finish(*stream);
  std::string answer;
  for (;;) {
    auto chunk = conn->read(*stream, 4096, deadline);
    if (!chunk) return done({Kind::NoAnswer, chunk.error().message()});
    answer.append(chunk->data.begin(), chunk->data.end());
    // Reading stops at the end of the stream, at a newline or past 8192 bytes, so a server that
    // sends no newline cannot make the text grow without bound.
    if (chunk->fin || answer.find('\n') != std::string::npos || answer.size() > 8192) break;
  }
  // Without a newline find gives npos, and substr then keeps the whole text.
  answer = answer.substr(0, answer.find('\n'));
  // An offer is recognised by its prefix and "offline" only as the whole line. Any other line,
  // including an empty one, counts as a refusal.
  if (answer.starts_with("offer ")) return done({Kind::Offer, answer});
  if (answer == "offline") return done({Kind::Offline, answer});
  return done({Kind::Refused, answer.empty() ? std::string("пустой ответ") : answer});
}

}  // namespace zv::standin
