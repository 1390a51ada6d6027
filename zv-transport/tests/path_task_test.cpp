// The path task on real UDP sockets in two network namespaces made by the test: opening
// packets leave the session socket in rounds of lowered TTL, then the PINGs follow on the
// timetable with the socket's default TTL, as a receiver on the far side sees them (with
// IP_RECVTTL, the tag checked with the path key). Also the opening-packet job when the socket
// is busy, when setting the TTL fails and during a simulated outage, and the ECHO exchange
// with a small relay that answers ECHO_REPLY, well-formed or not.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime_support.hpp"
#include "zv/proto/probe/probe.hpp"
#include "zv/testing/machine_load.hpp"
#include "zv/testing/netns.hpp"
#include "zv/testing/worker_log.hpp"
#include "zv/transport/outage_flag.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/path_task.hpp"
#include "zv/transport/path/probe_schedule.hpp"
#include "zv/transport/path/recovery.hpp"
#include "zv/transport/path/relay_leg.hpp"

namespace zv::transport::path {
namespace {

using namespace std::chrono_literals;
using zv::testing::NetSide;

const PathKey kKey = [] {
  PathKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}();

sockaddr_storage addr(const char* ip, std::uint16_t port) {
  sockaddr_storage s{};
  auto& x = reinterpret_cast<sockaddr_in&>(s);
  x.sin_family = AF_INET;
  x.sin_port = htons(port);
  inet_pton(AF_INET, ip, &x.sin_addr);
  return s;
}

std::uint16_t port_of(const sockaddr_storage& a) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

int ttl_of(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len);
  return v;
}

// A plain UDP socket on the far side that reports each datagram with its TTL.
class TtlReceiver {
 public:
  struct Got {
    std::vector<std::uint8_t> data;
    int ttl = -1;
    Clock::time_point at;
    sockaddr_storage from{};
  };
  explicit TtlReceiver(int fd) : fd_(fd) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
  }
  ~TtlReceiver() { ::close(fd_); }
  sockaddr_storage local() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  // Datagrams until `n` came in all or `limit` passed.
  std::vector<Got> take(std::size_t n, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (got_.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::vector<std::uint8_t> buf(2048);
      char control[64];
      iovec iov{buf.data(), buf.size()};
      sockaddr_storage from{};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t len = ::recvmsg(fd_, &m, MSG_DONTWAIT);
      if (len < 0) continue;
      Got g;
      g.at = Clock::now();
      buf.resize(static_cast<std::size_t>(len));
      g.data = std::move(buf);
      g.from = from;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
          std::memcpy(&g.ttl, CMSG_DATA(c), sizeof g.ttl);
      got_.push_back(std::move(g));
    }
    return got_;
  }

 private:
  int fd_;
  std::vector<Got> got_;
};

// The two namespaces with documentation addresses that count as public: the host's session
// socket on side a (198.51.100.1), the peer's receiver on side b (198.51.100.2).
class PathTaskInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = zv::testing::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    net_ = zv::testing::NetnsPair::create(&error);
    ASSERT_TRUE(net_) << error;
    const auto ip = zv::testing::system_tool("ip");
    ASSERT_EQ(net_->run(NetSide::a, {ip, "addr", "add", "198.51.100.1/24", "dev", "zv-a"}).status,
              0);
    ASSERT_EQ(net_->run(NetSide::b, {ip, "addr", "add", "198.51.100.2/24", "dev", "zv-b"}).status,
              0);
  }
  void TearDown() override {
    outage_flag().store(false);
    if (state_) {
      std::shared_ptr<TaskHandle> prober;
      {
        std::lock_guard lk(state_->paths_mu);
        prober = state_->paths.prober;
      }
      if (auto t = std::dynamic_pointer_cast<PathLayerTask>(prober)) {
        t->abort();
        wait_until([&] { return t->finished(); });
      }
      std::shared_ptr<TaskHandle> echo;
      {
        std::lock_guard lk(state_->echo_task_mu);
        echo = state_->echo_task;
      }
      if (auto t = std::dynamic_pointer_cast<PathLayerTask>(echo)) {
        t->abort();
        wait_until([&] { return t->finished(); });
      }
    }
  }

  template <class F>
  static bool wait_until(F&& ready, std::chrono::milliseconds limit = 5000ms) {
    const auto until = Clock::now() + limit;
    while (!ready()) {
      if (Clock::now() >= until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  int udp_in(NetSide side, const char* ip) {
    return net_->in(side, [&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const auto a = addr(ip, 0);
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in));
      return fd;
    });
  }

  // The host side: its session socket and its state, with `relay` as the relay's address.
  void make_host(RelaySlot slot, const sockaddr_storage& relay,
                 std::function<Instant()> clock = {}) {
    auto sock = UdpSocket::adopt(udp_in(NetSide::a, "198.51.100.1"));
    ASSERT_TRUE(sock);
    io_ = new_session_io(*sock);
    state_ = new_relay_state(relay, slot, 0x5a5a0001, 0, true, io_, std::move(clock));
    std::lock_guard lk(state_->paths_mu);
    state_->paths.key = kKey;
  }

  runtime::Executor executor() { return testing::test_runtime().context().get_executor(); }

  std::size_t opening(std::vector<sockaddr_storage> targets,
                      TtlControl ttl = TtlControl::system()) {
    return testing::start_task(send_opening_packets(state_, std::move(targets), kKey, ttl)).get();
  }

  std::optional<zv::testing::NetnsPair> net_;
  std::shared_ptr<SessionIo> io_;
  std::shared_ptr<RelayState> state_;
};

TEST_F(PathTaskInNamespaces, OpeningPacketsInTtlRoundsThenPingsOnTheTimetable) {
  struct Row {
    RelaySlot slot;
    std::vector<int> ttls;
  };
  const Row rows[] = {{RelaySlot::Host, {2, 3, 4}},
                      {RelaySlot::Initiator, {2, 3, 4, 5, 6, 7, 8, 9}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.slot == RelaySlot::Host ? "host" : "client");
    TearDown();
    TtlReceiver peer(udp_in(NetSide::b, "198.51.100.2"));
    make_host(r.slot, addr("198.51.100.2", 9));
    const int default_ttl = ttl_of(io_->current()->fd());
    Instant started;
    {
      std::lock_guard lk(state_->paths_mu);
      auto [p, wants] = new_direct_path(state_->paths, peer.local(), state_->now());
      ASSERT_TRUE(wants);
      started = p.started;
      state_->paths.paths.push_back(p);
    }
    start_path_task(executor(), state_);
    const std::vector<std::int64_t> offsets_ms{0, 100, 300, 700, 1500};
    // A timer may fire late on a busy machine (a PING 14 ms late was seen at about one runnable
    // thread per processor, under the sanitizers). The tight slack holds only on a machine that
    // is mostly idle; the wider one still tells each PING's place in the timetable from its
    // neighbours' (100 ms apart at least), whose exact times the timetable's own table checks.
    const double slack_ms = zv::testing::load_per_processor() > 0.5 ? 50.0 : 12.0;
    const auto got = peer.take(r.ttls.size() + offsets_ms.size(), 4000ms);
    ASSERT_EQ(got.size(), r.ttls.size() + offsets_ms.size());
    const std::uint8_t peer_role = r.slot == RelaySlot::Host ? 0 : 1;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto v = proto::verify_probe_packet(got[i].data, kKey, peer_role);
      ASSERT_TRUE(v) << i;
      EXPECT_EQ(v->kind, proto::probe_kind_long);
      EXPECT_EQ(v->role, static_cast<std::uint8_t>(r.slot));
      if (i < r.ttls.size()) {
        EXPECT_EQ(got[i].ttl, r.ttls[i]) << "opening packet " << i;
      } else {
        EXPECT_EQ(got[i].ttl, default_ttl) << "PING " << i;
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(got[i].at - started);
        EXPECT_NEAR(static_cast<double>(at.count()),
                    static_cast<double>(offsets_ms[i - r.ttls.size()]), slack_ms)
            << "PING " << i - r.ttls.size();
      }
    }
    EXPECT_EQ(ttl_of(io_->current()->fd()), default_ttl);
    // The fifth PING arrived; its send counts once the send call has returned.
    EXPECT_TRUE(wait_until([&] {
      return state_->path_counters.pings_sent.load() >= offsets_ms.size() &&
             state_->io_gate.load() == 0;
    }));
  }
}

TEST_F(PathTaskInNamespaces, BusySocketSkipsTheJobWithoutTouchingTheTtl) {
  zv::testing::WorkerLog log(testing::test_runtime(), 2, "debug");
  TtlReceiver peer(udp_in(NetSide::b, "198.51.100.2"));
  make_host(RelaySlot::Host, addr("198.51.100.2", 9));
  const int fd = io_->current()->fd();
  const int default_ttl = ttl_of(fd);
  std::atomic<int> sets{0};
  TtlControl counting = TtlControl::system();
  counting.set = [&, real = counting.set](int f, int t) {
    ++sets;
    return real(f, t);
  };
  ASSERT_TRUE(state_->gate_enter());  // a send that does not finish
  EXPECT_EQ(opening({peer.local()}, counting), 0u);
  EXPECT_EQ(sets.load(), 0) << "the TTL is never touched";
  EXPECT_EQ(ttl_of(fd), default_ttl);
  EXPECT_EQ(state_->io_gate.load(), 1u) << "the gate is open again, the send still counted";
  EXPECT_FALSE(log.wait_for("path: сокет занят, открывающие пакеты пропущены").empty());
  state_->gate_leave();
  // Once the send is done the job runs: the first packet the peer sees has TTL 2, so none
  // came from the skipped job.
  EXPECT_EQ(opening({peer.local()}), 3u);
  const auto got = peer.take(3, 2000ms);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ttl, 2);
}

TEST_F(PathTaskInNamespaces, FailingTtlChangeEndsTheJobAndRestoresTheDefault) {
  zv::testing::WorkerLog log(testing::test_runtime(), 2);
  struct Row {
    const char* name;
    int fail_from;       // setting this TTL or a later one fails
    bool restore_fails;  // setting the default fails too
    std::size_t sent;
  };
  const Row rows[] = {{"third round refused", 3, false, 1},
                      {"first round refused", 2, false, 0},
                      {"restore refused three times", 3, true, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TtlReceiver peer(udp_in(NetSide::b, "198.51.100.2"));
    make_host(RelaySlot::Host, addr("198.51.100.2", 9));
    const int fd = io_->current()->fd();
    const int default_ttl = ttl_of(fd);
    int restores = 0;
    TtlControl failing = TtlControl::system();
    failing.set = [&, real = failing.set](int f, int t) -> std::error_code {
      if (t == default_ttl) {
        ++restores;
        if (r.restore_fails) return std::make_error_code(std::errc::permission_denied);
      } else if (t >= r.fail_from) {
        return std::make_error_code(std::errc::invalid_argument);
      }
      return real(f, t);
    };
    EXPECT_EQ(opening({peer.local()}, failing), r.sent);
    if (!r.restore_fails) {
      EXPECT_EQ(restores, 1);
      EXPECT_EQ(ttl_of(fd), default_ttl);
      EXPECT_EQ(state_->io_gate.load(), 0u);
      continue;
    }
    EXPECT_EQ(restores, 3);
    EXPECT_EQ(state_->io_gate.load() & kGateHeld, kGateHeld) << "direct sending stays stopped";
    EXPECT_FALSE(log.wait_for("path: TTL сокета не восстановлен, отправка остановлена").empty())
        << log.dump();
    // Every direct send of the socket now reports would-block.
    const std::uint8_t b[1] = {0};
    const auto packed = pack_address(peer.local());
    ASSERT_TRUE(packed);
    const auto sent = send_direct(*state_, *io_, *packed, b);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(is_would_block(sent.error()));
  }
}

TEST_F(PathTaskInNamespaces, NothingLeavesDuringAnOutage) {
  TtlReceiver peer(udp_in(NetSide::b, "198.51.100.2"));
  make_host(RelaySlot::Host, addr("198.51.100.2", 9));
  outage_flag().store(true);
  EXPECT_EQ(opening({peer.local()}), 0u);
  const std::uint8_t byte = 1;
  const auto r =
      testing::start_task(send_gated(*state_, *io_->current(), std::span(&byte, 1), peer.local()))
          .get();
  EXPECT_TRUE(r) << "a send during the outage reports success";
  outage_flag().store(false);
  EXPECT_EQ(opening({peer.local()}), 3u);
  const auto got = peer.take(3, 2000ms);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ttl, 2) << "nothing from the outage came through";
}

// A QUIC leg that keeps the datagrams handed to it.
class RecordingLeg final : public QuicLeg {
 public:
  void leg_send_datagram(std::span<const std::uint8_t> frame) override {
    std::lock_guard lk(mu);
    frames.emplace_back(frame.begin(), frame.end());
  }
  void close_connection(std::uint64_t, std::string_view) override {}
  std::size_t count() {
    std::lock_guard lk(mu);
    return frames.size();
  }
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> frames;
};

// The relay PING as a relay DATA frame: the 8-byte header of this session, then a PING the
// peer accepts.
void expect_relay_ping(std::span<const std::uint8_t> frame) {
  ASSERT_EQ(frame.size(), 1208u);
  const auto h = read_relay_header(frame);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, static_cast<std::uint8_t>(RelayType::Data));
  EXPECT_EQ(h->slot, 1);
  EXPECT_EQ(h->session_tag, 0x5a5a0001u);
  const auto v = proto::verify_probe_packet(frame.subspan(8), kKey, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->probe_type, kPingActiveFlag) << "the host on the relay marks it active";
}

TEST_F(PathTaskInNamespaces, SleepingTaskWokenSendsRelayPingStrayAndReportsTheExpiredOne) {
  zv::testing::WorkerLog log(testing::test_runtime(), 2);
  TtlReceiver relay(udp_in(NetSide::b, "198.51.100.2"));
  TtlReceiver old_peer(udp_in(NetSide::b, "198.51.100.2"));
  make_host(RelaySlot::Host, relay.local());
  {
    std::lock_guard lk(state_->paths_mu);
    state_->paths.pending.push_back(PendingPing{TxId{9}, PathKind::relay(), state_->now() - 6s});
  }
  start_path_task(executor(), state_);
  // The first round expires the relay PING (and reports it); then nothing is due and the
  // task sleeps, an hour at most, until it is woken.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(state_->paths_mu);
    return state_->paths.relay_unanswered == 1;
  }));
  {
    std::lock_guard lk(state_->paths_mu);
    auto& t = state_->paths;
    const Instant now = state_->now();
    t.relay_next = now;
    t.stray = std::pair(now, old_peer.local());
  }
  state_->path_wake.notify_waiters();
  const auto frames = relay.take(1, 3000ms);
  ASSERT_EQ(frames.size(), 1u);
  expect_relay_ping(frames[0].data);
  const auto stray = old_peer.take(1, 3000ms);
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(std::string(stray[0].data.begin(), stray[0].data.end()), "zv-test-stray");
  EXPECT_TRUE(wait_until([&] { return state_->path_counters.relay_pings_sent.load() == 1; }));
  EXPECT_EQ(state_->path_counters.pings_sent.load(), 1u);
  EXPECT_GE(state_->data_sent.load(), 1u);
  EXPECT_NE(state_->relay_ping_sent_ms.load(), kUnset);
  const auto line = log.wait_for("path: резервный PING через relay без ответа");
  EXPECT_NE(line.find("unanswered=1"), std::string::npos) << line;
  EXPECT_FALSE(log.wait_for("ТЕСТ: непрошеный пакет на прежний адрес хоста").empty());
}

TEST_F(PathTaskInNamespaces, RelayPingGoesOverTheLegWhenThereIsOne) {
  TtlReceiver relay(udp_in(NetSide::b, "198.51.100.2"));
  make_host(RelaySlot::Host, relay.local());
  auto leg = std::make_shared<RecordingLeg>();
  state_->leg = leg;
  {
    std::lock_guard lk(state_->paths_mu);
    state_->paths.relay_next = state_->now();
  }
  start_path_task(executor(), state_);
  ASSERT_TRUE(wait_until([&] { return leg->count() >= 1; }));
  std::lock_guard lk(leg->mu);
  expect_relay_ping(leg->frames[0]);
  EXPECT_EQ(state_->path_counters.relay_pings_sent.load(), 1u);
}

TEST_F(PathTaskInNamespaces, EchoRoundsFollowTheHold) {
  // The state's clock runs ahead of the real one by a shift the test moves, so that a hold
  // can have begun long before the task started.
  auto shift = std::make_shared<std::atomic<std::int64_t>>(0);
  struct Row {
    const char* name;
    bool relay_heard_after_hold;  // the relay delivered something after the hold began
  };
  const Row rows[] = {{"no word from the relay", false}, {"relay heard late", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    shift->store(0);
    TtlReceiver relay(udp_in(NetSide::b, "198.51.100.2"));
    make_host(RelaySlot::Host, relay.local(),
              [shift] { return Clock::now() + std::chrono::milliseconds(shift->load()); });
    shift->store(100'000);
    const std::uint64_t now_ms = state_->now_ms() + 1;
    state_->echo_hold_ms.store(now_ms - 25'000);  // the hold began 25 s ago
    if (r.relay_heard_after_hold) state_->relay_rx_ms.store(now_ms - 1'000);
    std::mutex mu;
    std::vector<bool> released;  // timed out?
    ASSERT_TRUE(restart_echo_task(executor(), state_, [&](RelayState&, bool timed_out) {
      std::lock_guard lk(mu);
      released.push_back(timed_out);
    }));
    std::shared_ptr<PathLayerTask> task;
    {
      std::lock_guard lk(state_->echo_task_mu);
      task = std::dynamic_pointer_cast<PathLayerTask>(state_->echo_task);
    }
    // Rounds 0, 1 and 2 ask at once; from round 3 (0.8 s) on the hold decides.
    EXPECT_EQ(relay.take(4, 3000ms).size(), 4u) << "the fourth ECHO goes out under the hold";
    if (!r.relay_heard_after_hold) {
      {
        std::lock_guard lk(mu);
        ASSERT_FALSE(released.empty());
        EXPECT_TRUE(released.front()) << "20 s into the hold: released as timed out";
      }
      EXPECT_FALSE(task->finished());
      shift->fetch_add(21'000);  // 46 s into the hold
    } else {
      {
        std::lock_guard lk(mu);
        EXPECT_TRUE(released.empty()) << "a late answer is waited for, 10 s at most";
      }
      shift->fetch_add(10'000);
    }
    ASSERT_TRUE(wait_until([&] { return task->finished(); }, 3000ms));
    std::lock_guard lk(mu);
    ASSERT_FALSE(released.empty());
    EXPECT_FALSE(released.back()) << "the last release is not a time-out";
  }
}

// The relay's ECHO_REPLY body for `nonce`: the observed address, then zeros; `shape` spoils it.
enum class ReplyShape { Good, Short, TrailingByte, BadFamily };
std::vector<std::uint8_t> echo_reply(std::uint64_t nonce, const sockaddr_storage& seen,
                                     ReplyShape shape) {
  std::vector<std::uint8_t> body(56, 0);
  for (int i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  const auto& x = reinterpret_cast<const sockaddr_in&>(seen);
  body[8] = shape == ReplyShape::BadFamily ? 7 : 4;
  const auto port = ntohs(x.sin_port);
  body[9] = static_cast<std::uint8_t>(port);
  body[10] = static_cast<std::uint8_t>(port >> 8);
  std::memcpy(&body[11], &x.sin_addr, 4);
  if (shape == ReplyShape::TrailingByte) body[55] = 1;
  if (shape == ReplyShape::Short) body.pop_back();
  return relay_frame(RelayHeader{static_cast<std::uint8_t>(RelayType::EchoReply), 0, 0, 0}, body);
}

TEST_F(PathTaskInNamespaces, EchoAsksTheRelayAndTakesOnlyAWellFormedReply) {
  struct Row {
    const char* name;
    ReplyShape shape;
  };
  const Row rows[] = {{"well formed", ReplyShape::Good},
                      {"55-byte body", ReplyShape::Short},
                      {"non-zero trailing byte", ReplyShape::TrailingByte},
                      {"undecodable address", ReplyShape::BadFamily}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int relay_fd = udp_in(NetSide::b, "198.51.100.2");
    sockaddr_storage relay{};
    socklen_t len = sizeof relay;
    ::getsockname(relay_fd, reinterpret_cast<sockaddr*>(&relay), &len);
    make_host(RelaySlot::Host, relay);
    // The small relay: answers every ECHO with the row's reply and counts them.
    std::atomic<int> echoes{0};
    std::atomic<bool> bad_echo{false}, stop{false};
    std::thread relay_thread([&] {
      std::uint8_t buf[2048];
      while (!stop) {
        pollfd p{relay_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        const ssize_t n =
            ::recvfrom(relay_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        const auto h = read_relay_header(std::span<const std::uint8_t>(buf, n > 0 ? n : 0));
        if (n != 64 || !h || h->type != 4 || h->slot != 0 || h->flags != 0 || h->session_tag != 0 ||
            std::any_of(buf + 16, buf + 64, [](std::uint8_t b) { return b != 0; })) {
          bad_echo = true;
          continue;
        }
        ++echoes;
        std::uint64_t nonce = 0;
        for (int i = 0; i < 8; ++i) nonce |= std::uint64_t{buf[8 + i]} << (8 * i);
        const auto reply = echo_reply(nonce, from, r.shape);
        ::sendto(relay_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    ASSERT_TRUE(restart_echo_task(executor(), state_));
    std::optional<std::uint64_t> nonce;
    {
      std::lock_guard lk(state_->echo_nonce_mu);
      nonce = state_->echo_nonce;
    }
    ASSERT_TRUE(nonce);
    std::shared_ptr<PathLayerTask> task;
    {
      std::lock_guard lk(state_->echo_task_mu);
      task = std::dynamic_pointer_cast<PathLayerTask>(state_->echo_task);
    }
    ASSERT_TRUE(task);
    // The host's receive side: frames from the relay go where the path socket sends them.
    std::vector<std::uint8_t> buf(2048);
    EXPECT_TRUE(wait_until(
        [&] {
          if (auto got = io_->current()->recv_from(buf); got && same_address(got->from, relay))
            examine_relay_frame(*state_, *io_, std::span(buf).first(got->len));
          return task->finished();
        },
        3000ms));
    stop = true;
    relay_thread.join();
    ::close(relay_fd);
    EXPECT_FALSE(bad_echo.load());
    std::lock_guard lk(state_->echo_nonce_mu);
    if (r.shape == ReplyShape::Good) {
      const auto seen = state_->observed.get();
      ASSERT_TRUE(seen);
      EXPECT_EQ(port_of(*seen), port_of(*io_->current()->local_address()));
      EXPECT_FALSE(state_->echo_nonce) << "answered";
      EXPECT_LE(echoes.load(), 2);
    } else {
      EXPECT_FALSE(state_->observed.get());
      EXPECT_EQ(state_->echo_nonce, nonce) << "nothing counts as answered";
      EXPECT_EQ(echoes.load(), 3) << "rounds at 0, 0.1 and 0.3 s, then no hold keeps it going";
    }
  }
}

}  // namespace
}  // namespace zv::transport::path

namespace zv::transport::path {
namespace {

TEST_F(PathTaskInNamespaces, DeadTupleUnderALiveRelayRenewsTheSocketThenAsksEchoFromTheNewOne) {
  zv::testing::WorkerLog log(testing::test_runtime(), 2);
  // On loopback: the renewal binds its new socket where the path task runs.
  const auto loopback_udp = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto a = addr("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in));
    return fd;
  };
  TtlReceiver relay(loopback_udp());
  {
    auto sock = UdpSocket::adopt(loopback_udp());
    ASSERT_TRUE(sock);
    io_ = new_session_io(*sock);
    state_ = new_relay_state(relay.local(), RelaySlot::Initiator, 0x5a5a0001, 0, true, io_);
    std::lock_guard lk(state_->paths_mu);
    state_->paths.key = kKey;
  }
  const auto old_port = port_of(*io_->current()->local_address());
  const auto peer = addr("203.0.113.7", 5000);
  {
    std::lock_guard nk(state_->echo_nonce_mu);
    state_->echo_nonce = 0x1122334455667788ull;
  }
  {
    std::lock_guard lk(state_->paths_mu);
    auto& t = state_->paths;
    const Instant now = state_->now();
    // A public path that carried traffic, PINGed 8 times in 4 s without an answer, while
    // the peer is heard through the relay.
    auto p = DirectPath::make(peer, PathOrigin::Candidate, now + 3600s);
    p.lead_since = now - 4s;
    p.lead_first = now - 4s + 10ms;
    p.lead_pings = 8;
    t.add_path(p);
    t.note_validated_public(peer);
    t.relay_next = now + 3600s;
    state_->peer_relay_ms.store(state_->ms_at(now) + 1);
  }
  start_path_task(executor(), state_);
  ASSERT_TRUE(wait_until([&] { return state_->swaps.load() == 1; }));
  const auto new_port = port_of(*io_->current()->local_address());
  EXPECT_NE(new_port, old_port);
  const auto line = log.wait_for("path: кортеж к пиру мёртв при живом relay — новый сокет");
  EXPECT_NE(line.find("old_port=" + std::to_string(old_port)), std::string::npos) << line;
  EXPECT_NE(line.find("new_port=" + std::to_string(new_port)), std::string::npos) << line;
  EXPECT_NE(line.find("pings=8"), std::string::npos) << line;
  // Without a QUIC leg the relay learns the new source by REBIND.
  EXPECT_TRUE(state_->rebind_now.load());
  // Two ECHO requests from the new socket, 2 s apart, then the wait is dropped.
  const auto echoes = relay.take(2, 10000ms);
  ASSERT_EQ(echoes.size(), 2u);
  for (const auto& e : echoes) {
    ASSERT_EQ(e.data.size(), 64u);
    EXPECT_EQ(e.data[1], static_cast<std::uint8_t>(RelayType::Echo));
    EXPECT_EQ(e.data[8], 0x88);
    EXPECT_EQ(port_of(e.from), new_port);
  }
  EXPECT_GE(echoes[1].at - echoes[0].at, 1500ms);
  EXPECT_FALSE(log.wait_for("path: ECHO с нового сокета не ответил — ожидание снято").empty());
  std::lock_guard lk(state_->paths_mu);
  EXPECT_TRUE(state_->paths.swap_done);
  EXPECT_FALSE(state_->paths.swap_echo);
  EXPECT_EQ(state_->paths.swap_backoff, Duration(120s));
}

}  // namespace
}  // namespace zv::transport::path
