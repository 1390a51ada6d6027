#pragma once
// One side of a session over a path socket as the namespace tests run it, each side in a
// process of its own inside its namespace: the path socket over a relay address, the QUIC
// endpoint over it (the Host listens, the Client connects to the virtual peer), a control
// stream that carries the candidate generations both ways as control envelopes, and the
// candidate exchange driven from a thread as the session's control code drives it. Also the
// data stream whose bytes follow a pattern, so that the reader sees every lost or repeated
// byte, and a raw-UDP relay that forwards DATA frames between two slots and counts what it
// carried.

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quic_test_support.hpp"
#include "runtime_support.hpp"
#include "zv/app/log.hpp"
#include "zv/proto/control.hpp"
#include "zv/testing/xvfb.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/candidates.hpp"
#include "zv/transport/path/path_task.hpp"
#include "zv/transport/path/relay_leg.hpp"
#include "zv/transport/path/session_io.hpp"
#include "zv/transport/path/socket.hpp"

namespace zv::transport::path::peer_tests {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

inline constexpr ExporterContext kPeerContext = {0x5a, 1, 2,  3,  4,  5,  6,  7,
                                                 8,    9, 10, 11, 12, 13, 14, 15};
inline constexpr std::uint32_t kPeerTag = 0x7e57'0001;
inline constexpr std::uint64_t kPeerFeatures = kFeaturePathCandidates;

inline sockaddr_storage parse_socket_address(const std::string& s) {
  const auto colon = s.rfind(':');
  return quic::make_address(s.substr(0, colon),
                            static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1))));
}

inline std::uint16_t port_of(const sockaddr_storage& a) {
  return quic::address_port(a);
}

inline std::int64_t ms_since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

// The byte at `offset` of the data stream.
inline std::uint8_t pattern_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 11));
}

// The process's records to standard error, so that the outer test reads both sides' logs.
inline std::optional<app::LogGuard> log_to_stderr(const char* prefix) {
  app::LogSettings s;
  s.filter = "info,zv_transport::path=debug";
  if (const char* f = std::getenv("ZV_PEER_LOG")) s.filter = f;
  s.stderr = true;
  auto g = app::init_logging(s, prefix);
  if (!g) {
    std::cerr << "logging: " << g.error().text << std::endl;
    return std::nullopt;
  }
  return std::move(*g);
}

// One side: its path socket, connection, control stream and candidate exchange.
class PathPeer {
 public:
  // A path socket over `relay` for a relay session the test's relay set up without BIND.
  static std::shared_ptr<PathSocket> unbound_socket(std::shared_ptr<UdpSocket> socket,
                                                    const sockaddr_storage& relay, RelaySlot slot) {
    auto io = new_session_io(std::move(socket));
    return std::make_shared<PathSocket>(io,
                                        new_relay_state(relay, slot, kPeerTag, 20'000, true, io));
  }

  // `candidates`: the host candidates this side announces; none walks the adapters of the
  // process's namespace.
  explicit PathPeer(std::shared_ptr<PathSocket> socket,
                    std::vector<sockaddr_storage> candidates = {})
      : candidates_(std::move(candidates)),
        io_(socket->io()),
        state_(socket->state()),
        socket_(std::move(socket)) {}
  ~PathPeer() { stop(); }

  const std::shared_ptr<RelayState>& state() const { return state_; }
  const std::shared_ptr<SessionIo>& io() const { return io_; }
  quic::Connection& conn() { return conn_; }
  bool is_host() const { return state_->slot == RelaySlot::Host; }

  // The handshake through the relay; the Client opens the control stream.
  ::testing::AssertionResult connect(std::chrono::milliseconds limit) {
    if (is_host()) {
      auto ep = server_over_relay(socket_, tls_);
      if (!ep) return ::testing::AssertionFailure() << ep.error().message();
      host_ = std::move(*ep);
      auto a = accept_incoming(*host_, testing::in(limit));
      if (!a || !*a) return ::testing::AssertionFailure() << "no viewer came";
      hconn_ = **a;
      conn_ = hconn_->quic;
    } else {
      quic::EndpointOptions opts;
      opts.tls_client = testing::client_config(tls_);
      opts.keep_fixed_bit = true;
      auto ep = quic::Endpoint::over_socket(socket_, std::move(opts));
      if (!ep) return ::testing::AssertionFailure() << ep.error().message();
      client_ = *ep;
      auto c = client_->connect(virtual_peer(), testing::in(limit));
      if (!c) return ::testing::AssertionFailure() << c.error().message();
      conn_ = *c;
      auto id = conn_.open_stream(quic::StreamKind::Bidi, testing::in(limit));
      if (!id) return ::testing::AssertionFailure() << id.error().message();
      control_ = *id;
    }
    socket_.reset();  // the endpoint holds it now
    return ::testing::AssertionSuccess();
  }

  // The candidate exchange on the connection, driven every 20 ms from a thread of its own.
  void start_exchange() {
    auto src = system_exchange_sources(conn_, kPeerContext);
    if (!candidates_.empty()) {
      src.gather = [cands = candidates_](std::uint16_t) {
        std::vector<LocalCandidate> out;
        for (const auto& c : cands)
          out.push_back(LocalCandidate{c, 0x5A0003FF, CandidateKind::Host});
        return std::expected<std::vector<LocalCandidate>, std::error_code>(std::move(out));
      };
      src.tun_route = [](const sockaddr_storage&) { return std::optional<std::string>{}; };
    }
    src.start_path_task = [](const std::shared_ptr<RelayState>& st) {
      start_path_task(testing::test_runtime().context().get_executor(), st);
      return true;
    };
    src.control = [this](const proto::PathCandidates& c) {
      auto env = proto::encode_control_envelope(proto::ControlMessage{c});
      if (!env) return false;
      out_.insert(out_.end(), env->begin(), env->end());
      return true;
    };
    const auto local = io_->current()->local_address();
    exchange_.emplace(state_, std::move(src), local ? port_of(*local) : 0);
    driver_ = std::thread([this] { drive(); });
  }

  std::uint32_t own_generation() const { return own_gen_.load(); }
  std::uint32_t peer_generation() const { return peer_gen_.load(); }

  void stop() {
    stop_ = true;
    if (driver_.joinable()) driver_.join();
  }

  // Ends the session's objects and waits until the path layer's tasks have let go of its
  // state (their abort runs on the run time), so that nothing of it is left at the exit.
  void shut_down() {
    stop();
    exchange_.reset();
    conn_ = {};
    hconn_.reset();
    host_.reset();
    client_.reset();
    socket_.reset();
    io_.reset();
    std::weak_ptr<RelayState> gone = state_;
    state_.reset();
    EXPECT_TRUE(testing::eventually([&] { return gone.expired(); }, 10s))
        << "the path layer's tasks still hold the session's state";
  }

 private:
  void drive() {
    Bytes in;
    while (!stop_ && !conn_.is_closed()) {
      const auto now = state_->now();
      exchange_->send_path_candidates(kPeerFeatures, now);
      own_gen_ = exchange_->gen();
      if (!control_) {
        if (auto s = conn_.try_accept_stream(); s && *s && (*s)->second == quic::StreamKind::Bidi)
          control_ = (*s)->first;
      }
      if (control_) {
        while (!out_.empty()) {
          auto w = conn_.write(*control_, out_);
          if (!w || *w == 0) break;
          out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(*w));
        }
        while (auto chunk = conn_.try_read(*control_, 65536)) {
          if (!*chunk || (*chunk)->data.empty()) break;
          in.insert(in.end(), (*chunk)->data.begin(), (*chunk)->data.end());
        }
        for (;;) {
          auto env = proto::read_control_envelope(in);
          if (!env) break;
          auto msg = proto::decode_control_envelope(env->msg_type, env->payload);
          const auto used = static_cast<std::ptrdiff_t>(env->consumed);
          if (msg)
            if (auto* c = std::get_if<proto::PathCandidates>(&*msg)) {
              exchange_->handle_path_candidates(kPeerFeatures, *c, state_->now());
              peer_gen_ = c->gen;
            }
          in.erase(in.begin(), in.begin() + used);
        }
      }
      if (trace_ && SteadyClock::now() >= next_trace_) {
        next_trace_ = SteadyClock::now() + 250ms;
        const auto& c = state_->path_counters;
        std::cerr << "trace now_ms=" << state_->now_ms() << " slot=" << std::hex
                  << state_->send_slot.load() << std::dec
                  << " tx_since=" << state_->direct_tx_since.load()
                  << " auth=" << state_->direct_auth_ms.load() << " dsent=" << c.direct_sent.load()
                  << " drecv=" << c.direct_received.load()
                  << " unval=" << c.unvalidated_dropped.load()
                  << " dropped=" << state_->dropped.load()
                  << " data_rx=" << state_->data_received.load()
                  << " data_tx=" << state_->data_sent.load() << " val0=" << std::hex
                  << state_->validated[0].load() << " val1=" << state_->validated[1].load()
                  << std::dec << " gate=" << state_->io_gate.load()
                  << " resume=" << state_->send_resume_ms.load() << std::endl;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  bool trace_ = std::getenv("ZV_PEER_TRACE") != nullptr;
  SteadyClock::time_point next_trace_{};

  std::vector<sockaddr_storage> candidates_;
  EndpointIdentity tls_ = testing::make_identity(false);
  std::shared_ptr<SessionIo> io_;
  std::shared_ptr<RelayState> state_;
  std::shared_ptr<PathSocket> socket_;
  std::optional<Endpoint> host_;
  TransportConnectionPtr hconn_;
  std::shared_ptr<quic::Endpoint> client_;
  quic::Connection conn_;
  std::optional<std::int64_t> control_;
  std::optional<CandidateExchange> exchange_;
  Bytes out_;
  std::atomic<std::uint32_t> own_gen_{0}, peer_gen_{0};
  std::atomic<bool> stop_{false};
  std::thread driver_;
};

// The Host's side of the data stream: the pattern at about `kbps` until `finish`.
class PatternWriter {
 public:
  PatternWriter(quic::Connection conn, std::uint32_t kbps) : conn_(conn), kbps_(kbps) {
    thread_ = std::thread([this] { run(); });
  }
  ~PatternWriter() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t written() const { return written_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void run() {
    auto id = conn_.open_stream(quic::StreamKind::Uni, testing::in(5s));
    if (!id) {
      failed_ = true;
      return;
    }
    const std::size_t chunk = std::max<std::size_t>(1, kbps_ * 1000 / 8 / 100);  // per 10 ms
    Bytes buf(chunk);
    std::uint64_t off = 0;
    auto next = SteadyClock::now();
    while (!stop_) {
      for (std::size_t i = 0; i < chunk; ++i) buf[i] = pattern_byte(off + i);
      std::size_t done = 0;
      while (done < chunk && !stop_) {
        auto w = conn_.write(*id, std::span(buf).subspan(done));
        if (!w) {
          failed_ = true;
          return;
        }
        done += *w;
        if (done < chunk) (void)conn_.wait_writable(*id, testing::in(200ms));
      }
      off += done;
      written_ = off;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    if (!conn_.finish(*id)) failed_ = true;
  }

  quic::Connection conn_;
  std::uint32_t kbps_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<std::uint64_t> written_{0};
  std::thread thread_;
};

// The Client's side: reads the stream to its end, checks every byte, and measures the longest
// pause between two arrivals.
struct PatternReadResult {
  std::uint64_t bytes = 0;
  bool intact = true;
  bool ended = false;
  std::int64_t longest_gap_ms = 0;
  std::string error;
};

inline PatternReadResult read_pattern(quic::Connection& conn, std::chrono::seconds limit) {
  PatternReadResult r;
  auto s = conn.accept_stream(testing::in(limit));
  if (!s) {
    r.error = s.error().message();
    return r;
  }
  const auto until = testing::in(limit);
  std::optional<SteadyClock::time_point> last;
  for (;;) {
    auto chunk = conn.read(s->first, 65536, until);
    if (!chunk) {
      r.error = chunk.error().message();
      return r;
    }
    const auto now = SteadyClock::now();
    if (last && !chunk->data.empty())
      r.longest_gap_ms = std::max<std::int64_t>(
          r.longest_gap_ms,
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count());
    if (!chunk->data.empty()) last = now;
    for (std::size_t i = 0; i < chunk->data.size() && r.intact; ++i)
      if (chunk->data[i] != pattern_byte(r.bytes + i)) r.intact = false;
    r.bytes += chunk->data.size();
    if (chunk->fin) {
      r.ended = true;
      return r;
    }
  }
}

// A relay over raw UDP for one session: DATA frames from one slot's address go unchanged to
// the other's. The Host's address is given; the Initiator's is the first other source that
// sends a DATA frame of slot 0. Counts what it carried: probes and QUIC datagrams apart.
class RawUdpRelay {
 public:
  RawUdpRelay(std::shared_ptr<UdpSocket> socket, sockaddr_storage host)
      : socket_(std::move(socket)), host_(host) {
    thread_ = std::thread([this] { run(); });
  }
  ~RawUdpRelay() {
    stop_ = true;
    thread_.join();
  }
  sockaddr_storage address() const { return *socket_->local_address(); }

  struct Counts {
    std::uint64_t quic_to_host = 0, quic_to_client = 0, probes_to_host = 0, probes_to_client = 0,
                  other = 0;
  };
  Counts counts() const {
    std::lock_guard lk(mu_);
    return counts_;
  }

 private:
  void run() {
    Bytes buf(65536);
    std::optional<sockaddr_storage> client;
    while (!stop_) {
      pollfd p{socket_->fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      auto got = socket_->recv_from(buf);
      if (!got) continue;
      const std::span<const std::uint8_t> f(buf.data(), got->len);
      const auto h = read_relay_header(f);
      const bool from_host = same_address(got->from, host_);
      if (!h || h->type != 2 || h->session_tag != kPeerTag) {
        std::lock_guard lk(mu_);
        ++counts_.other;
        continue;
      }
      if (!from_host && h->slot == 0) client = got->from;
      if (!from_host && (!client || !same_address(got->from, *client))) continue;
      const bool probe = is_probe_packet(f.subspan(kRelayHeader));
      {
        std::lock_guard lk(mu_);
        auto& n = from_host ? (probe ? counts_.probes_to_client : counts_.quic_to_client)
                            : (probe ? counts_.probes_to_host : counts_.quic_to_host);
        ++n;
      }
      if (from_host && client)
        (void)socket_->send_to(f, *client);
      else if (!from_host)
        (void)socket_->send_to(f, host_);
    }
  }

  std::shared_ptr<UdpSocket> socket_;
  sockaddr_storage host_;
  mutable std::mutex mu_;
  Counts counts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A peer process of a namespace test: its output lines as they come, and its end.
struct PeerChild {
  std::string name;
  std::optional<zv::testing::ChildProcess> proc;
  std::string output;
  std::optional<int> status;

  void pump() {
    while (proc && !status) {
      if (auto l = proc->read_line(20ms)) {
        if (std::getenv("ZV_PEER_ECHO")) std::cerr << name << "| " << *l << std::endl;
        output += *l + "\n";
        continue;
      }
      status = proc->wait(0ms);
      if (!status) return;
    }
    while (proc && status)
      if (auto rest = proc->read_line(20ms))
        output += *rest + "\n";
      else
        break;
  }
  std::optional<std::string> value(const std::string& key) const {
    std::smatch m;
    const std::regex re("(^|\\s)" + key + "=(\\S+)");
    if (std::regex_search(output, m, re)) return m[2];
    return std::nullopt;
  }
};

// The send-target switches a side logged, in order, as (reason, path, epoch).
struct Switch {
  std::string reason, path;
  unsigned epoch = 0;
};
inline std::vector<Switch> switches_in(const std::string& log) {
  std::vector<Switch> out;
  static const std::regex line("path: смена пути отправки[^\n]*");
  static const std::regex field("(epoch|path|reason)=(\\S+)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    Switch s;
    const std::string l = it->str();
    for (std::sregex_iterator f(l.begin(), l.end(), field), fe; f != fe; ++f) {
      if ((*f)[1] == "epoch") s.epoch = static_cast<unsigned>(std::stoul((*f)[2]));
      std::string v = (*f)[2];
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      if ((*f)[1] == "path") s.path = v;
      if ((*f)[1] == "reason") s.reason = v;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace zv::transport::path::peer_tests
