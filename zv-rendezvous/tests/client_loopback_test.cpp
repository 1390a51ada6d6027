// The client against the test rendezvous server (tools/rendezvous-test) on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_server.hpp"
#include "zv/rendezvous/client.hpp"
#include "zv/runtime/task.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::rendezvous {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const identity::DeviceIdentity> test_identity() {
  identity::Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 3);
  return std::make_shared<const identity::DeviceIdentity>("/nonexistent/key", seed);
}

class RendezvousLoopback : public ::testing::Test {
 protected:
  RendezvousLoopback() : rt_(*runtime::Runtime::start({.name = "rdv-test", .workers = 2})) {}

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }
  ConnectionResult connect(std::vector<ServerDoor> doors) {
    return run(rendezvous_connect(std::move(doors), std::nullopt, identity_));
  }
  std::expected<proto::rdv::Ack, RendezvousError> register_on(const RendezvousConnection& c) {
    return run(rendezvous_register(c, {}));
  }

  runtime::Runtime rt_;
  std::shared_ptr<const identity::DeviceIdentity> identity_ = test_identity();
};

TEST_F(RendezvousLoopback, RegisterAndHeartbeatPassTheServersEnvelopeCheck) {
  TestServer server({});
  ASSERT_FALSE(server.address().empty());
  for (const std::string& entry : {server.address(), "localhost:" + server.port()}) {
    auto c = connect({ServerDoor{entry, std::nullopt}});
    ASSERT_TRUE(c) << fmt_rendezvous_error(c.error());
    EXPECT_EQ(c->label, entry);
    auto ack = register_on(*c);
    ASSERT_TRUE(ack) << fmt_rendezvous_error(ack.error());
    EXPECT_EQ(ack->ttl_s, 60u);
    const auto line = server.next_request();
    EXPECT_NE(line.find("kind=register"), std::string::npos) << line;
    EXPECT_NE(line.find(fmt::format("device_id={}", identity::derive_device_id(*identity_))),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("envelope=ok"), std::string::npos) << line;
    auto hb = run(rendezvous_request(
        *c, RendezvousRequest{Heartbeat{.device_id = identity::derive_device_id(*identity_)}}));
    ASSERT_TRUE(hb) << fmt_rendezvous_error(hb.error());
    const auto second = server.next_request();
    EXPECT_NE(second.find("kind=heartbeat"), std::string::npos) << second;
    EXPECT_NE(second.find("envelope=ok"), std::string::npos) << second;
  }
}

TEST_F(RendezvousLoopback, RefusalsAndBadAnswers) {
  const struct {
    std::vector<std::string> knobs;
    const char* error;  // empty: an Ack
  } cases[] = {
      {{"--reject", "2"}, "rendezvous: отказ RateLimited"},
      {{"--reject", "40"}, "rendezvous: отказ NotFoundOrOffline"},
      {{"--answer-bytes", "4096"}, ""},
      {{"--answer-bytes", "4097"}, "rendezvous: соединение: stream too long"},
      {{"--malformed"}, "rendezvous: протокол: rendezvous: protobuf не разбирается: "},
  };
  for (const auto& c : cases) {
    TestServer server(c.knobs);
    ASSERT_FALSE(server.address().empty());
    auto conn = connect({ServerDoor{server.address(), std::nullopt}});
    ASSERT_TRUE(conn) << fmt_rendezvous_error(conn.error());
    auto ack = register_on(*conn);
    if (*c.error == '\0') {
      EXPECT_TRUE(ack) << c.knobs[0] << ": " << fmt_rendezvous_error(ack.error());
      continue;
    }
    ASSERT_FALSE(ack) << c.knobs[0];
    EXPECT_TRUE(fmt_rendezvous_error(ack.error()).starts_with(c.error))
        << c.knobs[0] << ": " << fmt_rendezvous_error(ack.error());
  }
}

TEST_F(RendezvousLoopback, PushedPunchReadsAsAConnectionOffer) {
  TestServer server({});
  auto c = connect({ServerDoor{server.address(), std::nullopt}});
  ASSERT_TRUE(c) << fmt_rendezvous_error(c.error());
  ASSERT_TRUE(register_on(*c));
  (void)server.next_request();
  ASSERT_TRUE(server.command("punch"));
  const auto said = server.next_request();
  ASSERT_TRUE(said.starts_with("punch session=")) << said;
  auto stream = c->connection.accept_stream(Clock::now() + 5s);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->second, quic::StreamKind::Uni);
  quic::Bytes bytes;
  for (;;) {
    auto chunk = c->connection.read(stream->first, 8192, Clock::now() + 5s);
    ASSERT_TRUE(chunk) << chunk.error().message();
    bytes.insert(bytes.end(), chunk->data.begin(), chunk->data.end());
    if (chunk->fin) break;
  }
  auto push = proto::rdv::decode_push(bytes);
  ASSERT_TRUE(push) << push.error().message();
  const auto* punch = std::get_if<proto::rdv::Punch>(&push->k);
  ASSERT_NE(punch, nullptr);
  auto offer = connection_offer_from_punch(*punch);
  ASSERT_TRUE(offer) << fmt_rendezvous_error(offer.error());
  EXPECT_EQ(offer->relay_host, "192.0.2.50");
  EXPECT_EQ(offer->relay_server_name, "192.0.2.50");
  EXPECT_EQ(offer->relay_port, 7400);
  EXPECT_EQ(offer->relay_quic_port, 7401);
  std::string hex;
  for (const auto b : offer->session_id) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(said, "punch session=" + hex);
}

TEST_F(RendezvousLoopback, MuteServerTimesOutAfterFiveSeconds) {
  TestServer server({"--mute"});
  auto c = connect({ServerDoor{server.address(), std::nullopt}});
  ASSERT_TRUE(c) << fmt_rendezvous_error(c.error());
  const auto start = Clock::now();
  auto ack = register_on(*c);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().kind, RendezvousError::Kind::Timeout);
  EXPECT_EQ(fmt_rendezvous_error(ack.error()), "rendezvous: протокол: нет ответа за 5.0 с");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
}

// A UDP socket that takes packets and never answers: a server without a handshake.
struct SilentPort {
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  }
  ~SilentPort() { ::close(fd); }
  int fd = -1;
  std::string address;
};

TEST_F(RendezvousLoopback, SecondDoorWinsAfterTheStaggerWhenTheFirstIsSilent) {
  testing::WorkerLog log(rt_, 2, "info");
  SilentPort silent;
  TestServer server({});
  const auto start = Clock::now();
  auto c = connect(
      {ServerDoor{silent.address, std::nullopt}, ServerDoor{server.address(), std::nullopt}});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(c) << fmt_rendezvous_error(c.error());
  EXPECT_EQ(c->label, server.address());
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);
  const auto line = log.wait_for("соединение через запасной вход сервера");
  EXPECT_NE(line.find("attempt=2"), std::string::npos) << log.dump();
  EXPECT_TRUE(register_on(*c));
}

TEST_F(RendezvousLoopback, DoorFallsBackToItsLastWorkingAddress) {
  testing::WorkerLog log(rt_, 2, "info");
  SilentPort silent;
  TestServer server({});
  RendezvousDoor door;
  door.address = *parse_socket_address(silent.address);
  door.last_working = *parse_socket_address(server.address());
  door.cache = CacheContext{"rdv.test:7301", "/nonexistent/rendezvous-addr.toml"};
  auto c = run(connect_door(door, 1s, identity_));
  ASSERT_TRUE(c) << fmt_rendezvous_error(c.error());
  ASSERT_TRUE(c->fresh_address);
  EXPECT_EQ(transport::quic::address_text(*c->fresh_address), silent.address);
  EXPECT_NE(log.wait_for("адрес из DNS не отвечает — пробую последний рабочий адрес"), "");
  EXPECT_TRUE(register_on(*c));
  // A refusal is final for the door: the last working address is not tried.
  EXPECT_FALSE(fallback_to_last_working(door, RendezvousError::rejected(RejectReason::Banned)));
}

TEST_F(RendezvousLoopback, ServerWithoutHandshakeGivesTheConnectError) {
  SilentPort silent;
  auto c = connect({ServerDoor{silent.address, std::nullopt}});
  ASSERT_FALSE(c);
  EXPECT_EQ(fmt_rendezvous_error(c.error()),
            "rendezvous: подключение: " + silent.address + ": нет ответа за 5.0 с");
}

}  // namespace
}  // namespace zv::rendezvous
