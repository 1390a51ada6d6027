// zv-rendezvous-test: a rendezvous server for tests. It listens with ALPN "zv-rdv/1", takes
// one signed envelope per bidirectional stream, checks it (version 1, the key the client
// presented in TLS, the signature over this server's own fingerprint, a nonce above every
// nonce seen before) and answers Ack, or Reject when a knob says so. Every request is
// printed on standard output as one line:
//
//   listening 127.0.0.1:40123 fingerprint ZV1-…
//   request kind=register device_id=123456789 nonce=… envelope=ok
//
// Knobs: --listen ADDR:PORT, --reject CODE, --mute (never answer), --answer-bytes N (an Ack
// padded to N bytes), --malformed (an answer that does not decode), --close (close the
// connection instead of answering), --push-bytes N (pushes padded to N bytes), --push-slow
// (a push sends its first half and then nothing), --reject-heartbeats CODE (heartbeats only).
// When a connection ends the server prints "closed code=… reason=…".
//
// A line "punch" on standard input pushes a Punch (random session id, client key and 88-byte
// ticket, relay 192.0.2.50 port 7400, QUIC port 7401) on a new unidirectional stream of the
// newest connection, and prints "punch session=<hex>". Words after it change that one push:
// "bytes=N" (padded to N bytes with a field the client does not know), "ticket=N" (a ticket of
// N bytes), "slow" (half of it, then nothing), "empty" (a Push without its Punch), "garbage"
// (bytes that do not decode).
//
// With --relay HOST:PORT[/QUIC_PORT] and --relay-key-file FILE (the HMAC key of a
// zv-relay-test), a punch names that relay and carries a real ticket for the host's slot
// (held by the key the host registered with); the server also makes the viewer's key and
// ticket for slot 0 and prints, besides "punch session=…", the line a viewer needs:
//
//   offer session=<hex> relay=HOST:PORT ticket=<hex> seed=<hex>
//
// Further words of a punch: "quic=N" (another QUIC port, 0 for none), "peer-ip=A.B.C.D".
//
// A viewer that knows a host only by its ID asks on a stream of its own with the text
// "connect device_id=N" (not an envelope): the server prints "request kind=connect
// device_id=N" and, when a host registered with that ID on a connection that is still open
// and a relay is configured, pushes that host a punch as above and answers with the offer
// line; otherwise it answers "offline" (no such host) or "refused no-relay". --reject CODE
// answers "refused code=CODE", --mute nothing, --close closes the connection.

#include <arpa/inet.h>
#include <sodium.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zv/blake3/blake3.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/transport/quic.hpp"
#include "zv/transport/tls_identity.hpp"

namespace {

namespace quic = zv::transport::quic;
using Bytes = std::vector<std::uint8_t>;

struct Knobs {
  std::string listen = "127.0.0.1:0";
  std::optional<std::uint32_t> reject;
  std::optional<std::uint32_t> reject_heartbeats;
  bool mute = false;
  bool malformed = false;
  bool close = false;
  std::size_t answer_bytes = 0;
  std::size_t push_bytes = 0;
  bool push_slow = false;
  std::string relay_host;  // empty: the fixed relay 192.0.2.50 and a random ticket
  std::uint32_t relay_port = 0;
  std::uint32_t relay_quic_port = 0;
  Bytes relay_key;
};

// ---- a small protocol-buffer reader and writer ----

bool read_varint(std::span<const std::uint8_t>& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const std::uint8_t b = in.front();
    in = in.subspan(1);
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Field number → the last value of each field (numbers as varints, bytes as spans).
struct Fields {
  std::map<std::uint32_t, std::uint64_t> numbers;
  std::map<std::uint32_t, std::span<const std::uint8_t>> bytes;
};
std::optional<Fields> read_fields(std::span<const std::uint8_t> in) {
  Fields f;
  while (!in.empty()) {
    std::uint64_t key = 0;
    if (!read_varint(in, key)) return std::nullopt;
    const auto field = static_cast<std::uint32_t>(key >> 3);
    if ((key & 7) == 0) {
      std::uint64_t v = 0;
      if (!read_varint(in, v)) return std::nullopt;
      f.numbers[field] = v;
    } else if ((key & 7) == 2) {
      std::uint64_t len = 0;
      if (!read_varint(in, len) || len > in.size()) return std::nullopt;
      f.bytes[field] = in.first(len);
      in = in.subspan(len);
    } else {
      return std::nullopt;
    }
  }
  return f;
}

void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_number(Bytes& out, std::uint32_t field, std::uint64_t v) {
  if (!v) return;
  put_varint(out, std::uint64_t{field} << 3);
  put_varint(out, v);
}
void put_bytes(Bytes& out, std::uint32_t field, std::span<const std::uint8_t> b) {
  put_varint(out, (std::uint64_t{field} << 3) | 2);
  put_varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

std::uint64_t now_unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// ---- the envelope check ----

struct Server {
  Knobs knobs;
  zv::identity::SpkiFingerprint own;
  std::mutex mu;
  std::uint64_t last_nonce = 0;

  void say(const std::string& line) {
    std::lock_guard lock(mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  // "ok", or why the envelope fails.
  std::string check(std::span<const std::uint8_t> bytes, const zv::identity::SpkiFingerprint& tls,
                    std::string& kind, std::uint64_t& device_id, std::uint64_t& nonce) {
    auto env = read_fields(bytes);
    if (!env) return "undecodable";
    const std::uint64_t version = env->numbers[1];
    const auto key = env->bytes[2];
    nonce = env->numbers[3];
    const std::uint64_t unix_ms = env->numbers[4];
    const auto body = env->bytes[5];
    const auto sig = env->bytes[6];
    if (auto req = read_fields(body)) {
      if (req->bytes.contains(1)) kind = "register";
      if (req->bytes.contains(2)) kind = "heartbeat";
      if (auto inner = read_fields(req->bytes.contains(1) ? req->bytes[1] : req->bytes[2]))
        device_id = inner->numbers[1];
    }
    if (version != 1) return "version";
    if (key.size() != 32) return "key length";
    std::array<std::uint8_t, 44> spki{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                      0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::memcpy(spki.data() + 12, key.data(), 32);
    {
      std::lock_guard lock(mu);
      host_key = Bytes(key.begin(), key.end());
    }
    const auto digest = zv::blake3::hash(spki);
    if (!std::equal(tls.bytes.begin(), tls.bytes.end(), digest.begin()))
      return "key is not the TLS key";
    Bytes msg{'z', 'v', '-', 'r', 'd', 'v', '/', 'v', '1', 20};
    msg.insert(msg.end(), own.bytes.begin(), own.bytes.end());
    for (int i = 0; i < 4; ++i) msg.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
    msg.insert(msg.end(), key.begin(), key.end());
    for (int i = 0; i < 8; ++i) msg.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
    for (int i = 0; i < 8; ++i) msg.push_back(static_cast<std::uint8_t>(unix_ms >> (8 * i)));
    const auto body_hash = zv::blake3::hash(body);
    msg.insert(msg.end(), body_hash.begin(), body_hash.end());
    if (sig.size() != 64 ||
        crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) != 0)
      return "signature";
    std::lock_guard lock(mu);
    if (nonce <= last_nonce) return "replayed nonce";
    last_nonce = nonce;
    return "ok";
  }

  Bytes answer(bool envelope_ok, const std::string& kind) const {
    Bytes out;
    if (knobs.malformed) return Bytes{0x0A, 0x09, 0x08};
    const bool reject_this = knobs.reject_heartbeats && kind == "heartbeat";
    if (knobs.reject || reject_this || !envelope_ok) {
      Bytes r;
      put_number(r, 1, reject_this ? *knobs.reject_heartbeats : knobs.reject.value_or(8));
      put_bytes(out, 8, r);
      return out;
    }
    Bytes ack;
    put_number(ack, 1, now_unix_ms());
    put_number(ack, 2, 60);
    put_bytes(out, 1, ack);
    if (knobs.answer_bytes > out.size() + 3) {
      const std::size_t pad = knobs.answer_bytes - out.size() - 3;
      out.push_back(0x7A);  // field 15, unknown to the client, as two length bytes
      out.push_back(static_cast<std::uint8_t>((pad & 0x7F) | 0x80));
      out.push_back(static_cast<std::uint8_t>(pad >> 7));
      out.insert(out.end(), pad, 0);
    }
    return out;
  }

  std::optional<quic::Connection> newest;
  std::optional<Bytes> host_key;  // the key of the newest registration
  // The hosts by the device ID of their last accepted register or heartbeat: the connection
  // and the key they registered with (under mu).
  struct Registered {
    quic::Connection conn;
    Bytes key;
  };
  std::map<std::uint64_t, Registered> hosts;

  // A ticket of the relay's key for `slot` of `session`, held by `holder`, valid an hour.
  Bytes relay_ticket(const Bytes& session, std::uint8_t slot, const Bytes& holder) const {
    Bytes t(88, 0);
    std::memcpy(t.data(), session.data(), 16);
    t[16] = slot;
    const auto exp = static_cast<std::uint32_t>(::time(nullptr) + 3600);
    for (int i = 0; i < 4; ++i) t[17 + i] = static_cast<std::uint8_t>(exp >> (8 * i));
    std::memcpy(t.data() + 24, holder.data(), 32);
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, knobs.relay_key.data(), knobs.relay_key.size());
    crypto_auth_hmacsha256_update(&st, t.data(), 56);
    crypto_auth_hmacsha256_final(&st, t.data() + 56);
    return t;
  }

  void push_punch(std::string_view args) {
    std::optional<quic::Connection> conn;
    Bytes hk;
    {
      std::lock_guard lock(mu);
      conn = newest;
      if (host_key) hk = *host_key;
    }
    if (!conn) {
      say("punch error=no connection");
      return;
    }
    (void)push_punch_to(*conn, hk, args);
  }

  // Pushes a punch on a new stream of `conn` to the host that registered `hk`; the offer line
  // for the viewer when a relay is configured (empty otherwise or on failure).
  std::string push_punch_to(quic::Connection conn, const Bytes& hk, std::string_view args) {
    std::size_t push_bytes = knobs.push_bytes;
    std::size_t ticket_bytes = 88;
    bool slow = knobs.push_slow, empty = false, garbage = false;
    std::uint32_t quic_port = knobs.relay_quic_port;
    std::optional<std::string> peer_ip;
    while (!args.empty()) {
      const auto sp = args.find(' ');
      const std::string_view w = args.substr(0, sp);
      args = sp == std::string_view::npos ? std::string_view() : args.substr(sp + 1);
      if (w.starts_with("bytes=")) push_bytes = std::stoul(std::string(w.substr(6)));
      if (w.starts_with("ticket=")) ticket_bytes = std::stoul(std::string(w.substr(7)));
      if (w.starts_with("quic="))
        quic_port = static_cast<std::uint32_t>(std::stoul(std::string(w.substr(5))));
      if (w.starts_with("peer-ip=")) peer_ip = std::string(w.substr(8));
      if (w == "slow") slow = true;
      if (w == "empty") empty = true;
      if (w == "garbage") garbage = true;
    }
    Bytes session(16), key(32), ticket(ticket_bytes), seed(32);
    randombytes_buf(session.data(), session.size());
    randombytes_buf(key.data(), key.size());
    randombytes_buf(ticket.data(), ticket.size());
    std::string host = "192.0.2.50";
    std::uint32_t port = 7400;
    if (!knobs.relay_host.empty()) {
      if (hk.size() != 32) {
        say("punch error=no registration");
        return {};
      }
      randombytes_buf(seed.data(), seed.size());
      Bytes sk(64);
      crypto_sign_seed_keypair(key.data(), sk.data(), seed.data());
      sodium_memzero(sk.data(), sk.size());
      host = knobs.relay_host;
      port = knobs.relay_port;
      if (ticket_bytes == 88) ticket = relay_ticket(session, 1, hk);
    } else {
      quic_port = 7401;
    }
    Bytes relay;
    put_bytes(relay, 2, {reinterpret_cast<const std::uint8_t*>(host.data()), host.size()});
    put_number(relay, 3, port);
    put_number(relay, 6, quic_port);
    // The test relay's QUIC port takes any TLS server name; the fixed relay has none.
    if (!knobs.relay_host.empty()) {
      const std::string server_name = "relay.test";
      put_bytes(relay, 7,
                {reinterpret_cast<const std::uint8_t*>(server_name.data()), server_name.size()});
    }
    Bytes punch;
    put_bytes(punch, 1, session);
    put_bytes(punch, 2, key);
    put_bytes(punch, 6, ticket);
    put_bytes(punch, 9, relay);
    if (peer_ip) {
      Bytes ip(4);
      if (::inet_pton(AF_INET, peer_ip->c_str(), ip.data()) == 1) put_bytes(punch, 10, ip);
    }
    Bytes push;
    if (!empty) put_bytes(push, 1, punch);
    if (garbage) push = Bytes{0x0A, 0x7F, 0x01};
    if (push_bytes > push.size() + 3) {
      const std::size_t pad = push_bytes - push.size() - 3;
      push.push_back(0x7A);
      push.push_back(static_cast<std::uint8_t>((pad & 0x7F) | 0x80));
      push.push_back(static_cast<std::uint8_t>(pad >> 7));
      push.insert(push.end(), pad, 0);
    }
    auto id = conn.open_stream(quic::StreamKind::Uni, quic::Clock::now() + std::chrono::seconds(5));
    if (!id) {
      say("punch error=" + id.error().message());
      return {};
    }
    const std::size_t len = slow ? push.size() / 2 : push.size();
    std::span<const std::uint8_t> rest(push.data(), len);
    while (!rest.empty()) {
      auto n = conn.write(*id, rest, false);
      if (!n) break;
      rest = rest.subspan(*n);
      if (!rest.empty())
        (void)conn.wait_writable(*id, quic::Clock::now() + std::chrono::seconds(5));
    }
    if (!slow) (void)conn.finish(*id);
    std::string hex;
    for (const auto b : session) hex += fmt::format("{:02x}", b);
    say("punch session=" + hex);
    if (knobs.relay_host.empty()) return {};
    const auto hexed = [](const Bytes& b) {
      std::string out;
      for (const auto x : b) out += fmt::format("{:02x}", x);
      return out;
    };
    std::string offer = fmt::format("offer session={} relay={}:{} ticket={} seed={}", hex, host,
                                    port, hexed(relay_ticket(session, 0, key)), hexed(seed));
    say(offer);
    return offer;
  }

  // A viewer's "connect device_id=N": the answer text.
  std::string connect_answer(std::string_view text) {
    std::uint64_t device_id = 0;
    if (const auto at = text.find("device_id="); at != std::string_view::npos) {
      const auto digits = text.substr(at + 10);
      (void)std::from_chars(digits.data(), digits.data() + digits.size(), device_id);
    }
    say(fmt::format("request kind=connect device_id={}", device_id));
    if (knobs.reject) return fmt::format("refused code={}", *knobs.reject);
    std::optional<Registered> host;
    {
      std::lock_guard lock(mu);
      if (const auto it = hosts.find(device_id); it != hosts.end() && !it->second.conn.is_closed())
        host = it->second;
    }
    if (!host) return "offline";
    if (knobs.relay_host.empty()) return "refused no-relay";
    auto offer = push_punch_to(host->conn, host->key, {});
    return offer.empty() ? std::string("refused no-relay") : offer;
  }

  void serve(quic::Connection conn, std::stop_token stop) {
    serve_requests(conn, stop);
    if (!stop.stop_requested())
      (void)conn.wait_closed(quic::Clock::now() + std::chrono::seconds(120));
    const auto info = conn.close_info();
    say(fmt::format("closed code={} reason={}", info ? info->code : 0,
                    info ? info->reason : std::string("?")));
  }

  void serve_requests(quic::Connection conn, std::stop_token stop) {
    const auto fp = zv::transport::spki_fingerprint_of_cert(conn, false);
    if (!fp) return;
    while (!stop.stop_requested() && !conn.is_closed()) {
      auto s = conn.accept_stream(quic::Clock::now() + std::chrono::milliseconds(500));
      if (!s) {
        if (s.error().kind == quic::ErrorKind::TimedOut) continue;
        return;
      }
      Bytes got;
      for (;;) {
        auto chunk = conn.read(s->first, 65536, quic::Clock::now() + std::chrono::seconds(10));
        if (!chunk) return;
        got.insert(got.end(), chunk->data.begin(), chunk->data.end());
        if (chunk->fin) break;
      }
      Bytes a;
      static constexpr std::string_view kConnect = "connect ";
      if (got.size() >= kConnect.size() &&
          std::equal(kConnect.begin(), kConnect.end(), got.begin())) {
        const std::string text(got.begin(), got.end());
        const std::string reply = connect_answer(text);
        if (knobs.close) {
          conn.close(0, "закрыт по требованию");
          return;
        }
        if (knobs.mute) continue;
        a.assign(reply.begin(), reply.end());
        a.push_back('\n');
      } else {
        std::string kind = "none";
        std::uint64_t device_id = 0, nonce = 0;
        const std::string verdict = check(got, *fp, kind, device_id, nonce);
        say(fmt::format("request kind={} device_id={} nonce={} envelope={}", kind, device_id, nonce,
                        verdict));
        if (kind == "register" || kind == "heartbeat") {
          std::lock_guard lock(mu);
          newest = conn;
          if (verdict == "ok" && host_key) hosts[device_id] = Registered{conn, *host_key};
        }
        if (knobs.close) {
          conn.close(0, "закрыт по требованию");
          return;
        }
        if (knobs.mute) continue;
        a = answer(verdict == "ok", kind);
      }
      std::span<const std::uint8_t> rest(a);
      while (!rest.empty()) {
        auto n = conn.write(s->first, rest, false);
        if (!n) return;
        rest = rest.subspan(*n);
        if (!rest.empty())
          (void)conn.wait_writable(s->first, quic::Clock::now() + std::chrono::seconds(5));
      }
      (void)conn.finish(s->first);
    }
  }
};

int usage() {
  std::fputs(
      "zv-rendezvous-test [--listen ADDR:PORT] [--reject CODE] [--mute] [--answer-bytes N] "
      "[--malformed] [--close] [--push-bytes N] [--push-slow] [--reject-heartbeats CODE] "
      "[--relay HOST:PORT[/QUIC_PORT] --relay-key-file FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  Server server;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--listen") {
      auto v = value();
      if (!v) return usage();
      server.knobs.listen = *v;
    } else if (a == "--reject") {
      auto v = value();
      if (!v) return usage();
      server.knobs.reject = static_cast<std::uint32_t>(std::stoul(*v));
    } else if (a == "--reject-heartbeats") {
      auto v = value();
      if (!v) return usage();
      server.knobs.reject_heartbeats = static_cast<std::uint32_t>(std::stoul(*v));
    } else if (a == "--answer-bytes") {
      auto v = value();
      if (!v) return usage();
      server.knobs.answer_bytes = std::stoul(*v);
    } else if (a == "--push-bytes") {
      auto v = value();
      if (!v) return usage();
      server.knobs.push_bytes = std::stoul(*v);
    } else if (a == "--push-slow") {
      server.knobs.push_slow = true;
    } else if (a == "--mute") {
      server.knobs.mute = true;
    } else if (a == "--malformed") {
      server.knobs.malformed = true;
    } else if (a == "--close") {
      server.knobs.close = true;
    } else if (a == "--relay") {
      auto v = value();
      if (!v) return usage();
      std::string r = *v;
      if (const auto slash = r.find('/'); slash != std::string::npos) {
        server.knobs.relay_quic_port = static_cast<std::uint32_t>(std::stoul(r.substr(slash + 1)));
        r = r.substr(0, slash);
      }
      const auto c = r.rfind(':');
      if (c == std::string::npos) return usage();
      server.knobs.relay_host = r.substr(0, c);
      server.knobs.relay_port = static_cast<std::uint32_t>(std::stoul(r.substr(c + 1)));
    } else if (a == "--relay-key-file") {
      auto v = value();
      if (!v) return usage();
      std::FILE* f = std::fopen(v->c_str(), "rb");
      if (!f) return usage();
      server.knobs.relay_key.resize(256);
      server.knobs.relay_key.resize(std::fread(server.knobs.relay_key.data(), 1, 256, f));
      std::fclose(f);
    } else {
      return usage();
    }
  }
  const auto colon = server.knobs.listen.rfind(':');
  if (colon == std::string::npos) return usage();
  std::string host = server.knobs.listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const auto listen = quic::make_address(
      host, static_cast<std::uint16_t>(std::stoul(server.knobs.listen.substr(colon + 1))));

  zv::identity::Seed seed;
  randombytes_buf(seed.data(), seed.size());
  auto pkcs8 = zv::identity::ed25519_pkcs8_der(seed);
  auto id = zv::transport::generate_self_signed_identity(pkcs8.span(), false);
  if (!id) return 1;
  server.own = id->fingerprint;
  auto tls = zv::transport::build_quic_crypto_config(*id, "zv-rdv/1");
  if (!tls) return 1;
  quic::EndpointOptions options;
  options.tls_server = *tls;
  options.settings.datagram_receive_buffer = 0;
  auto ep = quic::Endpoint::bind(listen, std::move(options));
  if (!ep) {
    std::fprintf(stderr, "zv-rendezvous-test: %s\n", ep.error().message().c_str());
    return 1;
  }
  server.say(fmt::format("listening {} fingerprint {}", quic::address_text((*ep)->local_address()),
                         zv::identity::format_spki_fingerprint(server.own)));
  std::vector<zv::runtime::EdgeThread> threads;
  // Commands on standard input.
  auto commands = zv::runtime::EdgeThread::start({.name = "zv-rdv-test-cmd"}, [&server] {
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
      std::string_view l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      if (l.starts_with("punch"))
        server.push_punch(l.size() > 6 ? l.substr(6) : std::string_view());
    }
  });
  if (!commands) return 1;
  for (;;) {
    auto conn = (*ep)->accept(quic::Clock::now() + std::chrono::hours(24));
    if (!conn) {
      if (conn.error().kind == quic::ErrorKind::TimedOut) continue;
      break;
    }
    auto t = zv::runtime::EdgeThread::start(
        {.name = "zv-rdv-test-conn"},
        [&server, c = std::move(*conn)](std::stop_token stop) mutable { server.serve(c, stop); });
    if (t) threads.push_back(std::move(*t));
  }
  return 0;
}
