// The host endpoint against quic-go, an independent QUIC stack, in X.509 mode.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>

#include "quic_test_support.hpp"

namespace zv::transport::testing {
namespace {

// What one client process left behind. A status of -1 means it could not be started or did not
// exit by itself.
struct ClientRun {
  int status = -1;
  std::vector<std::string> lines;
  // Compares whole lines, so "echo ok 10" is not found in "echo ok 150000".
  bool has(std::string_view line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// Blocks until the client exits. The command goes through the shell, and 2>&1 is needed because
// popen reads standard output only, while errors should land in the lines too.
ClientRun run_client(const std::string& args) {
  ClientRun r;
  const std::string cmd = std::string(ZV_QUIC_GO_CLIENT) + " " + args + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  // A line longer than 4095 characters arrives as several entries, since fgets stops when the
  // buffer is full.
  while (std::fgets(buf, sizeof(buf), f)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    r.lines.push_back(line);
  }
  const int st = ::pclose(f);
  // pclose returns a wait status, not an exit code; a client ended by a signal counts as -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Lower case, high half first: 0xAF becomes "af". The text is compared with what the client
// prints, so the case matters.
std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  static const char* d = "0123456789abcdef";
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

class QuicGo : public ::testing::Test {
 protected:
  // Skipping here also keeps the test body from running, so the tests may take host and addr as
  // set.
  void SetUp() override {
    if (!std::filesystem::exists(ZV_QUIC_GO_CLIENT))
      GTEST_SKIP() << "quic-go client not built (Go missing: run scripts/setup): "
                   << ZV_QUIC_GO_CLIENT;
    id = make_identity(true);
    quic::EndpointOptions opts;
    opts.tls_server = server_config(id);
    host = bind_loopback(std::move(opts));
    // The port is read back from the bound endpoint, so the client is given the one really in use.
    addr = "127.0.0.1:" + std::to_string(quic::address_port(host->local_address()));
  }
  EndpointIdentity id;
  std::shared_ptr<quic::Endpoint> host;
  std::string addr;
};

TEST_F(QuicGo, HandshakeEchoAndDatagramsBothWays) {
  constexpr int kDatagrams = 5;
  // run_client returns only when the process ends, and the client needs this thread to accept and
  // echo, so it runs beside it. The future's destructor waits, so a failed ASSERT still returns
  // only after the client has gone.
  auto client = std::async(std::launch::async, [&] {
    return run_client(addr + " zv/1 150000 " + std::to_string(kDatagrams));
  });
  auto conn = host->accept(in(10000ms));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->alpn(), "zv/1");
  // The viewer's key reached us.
  EXPECT_TRUE(spki_fingerprint_of_cert(*conn, true).has_value());

  auto stream = conn->accept_stream(in(10000ms));
  ASSERT_TRUE(stream) << stream.error().message();
  std::size_t echoed = 0;
  // The end of the stream may come with the last data or with an empty chunk; both leave the loop
  // after the echo.
  for (bool fin = false; !fin;) {
    auto chunk = conn->read(stream->first, 65536, in(10000ms));
    ASSERT_TRUE(chunk) << chunk.error().message();
    fin = chunk->fin;
    std::size_t off = 0;
    // A write may take only part of the data, so the rest is offered again from off.
    while (off < chunk->data.size()) {
      auto n = conn->write(stream->first, std::span(chunk->data).subspan(off));
      ASSERT_TRUE(n);
      off += *n;
    }
    echoed += chunk->data.size();
  }
  // The client's echo is complete only once it sees the end of the stream.
  ASSERT_TRUE(conn->finish(stream->first));
  EXPECT_EQ(echoed, 150000u);

  for (int i = 0; i < kDatagrams; ++i) {
    // QUIC promises neither delivery nor order for datagrams; the test counts on loopback for
    // both.
    auto d = conn->recv_datagram(in(10000ms));
    ASSERT_TRUE(d) << d.error().message();
    std::string text(d->begin(), d->end());
    EXPECT_EQ(text, "ping-" + std::to_string(i));
    const std::string reply = "pong-" + std::to_string(i);
    ASSERT_TRUE(conn->send_datagram(
        std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size())));
  }
  // Collected after the last reply: waiting earlier would leave both sides waiting for each other.
  const ClientRun r = client.get();
  std::ostringstream all;
  for (auto& l : r.lines) all << l << "\n";
  EXPECT_EQ(r.status, 0) << all.str();
  EXPECT_TRUE(r.has("alpn zv/1")) << all.str();
  EXPECT_TRUE(r.has("echo ok 150000")) << all.str();
  for (int i = 0; i < kDatagrams; ++i)
    EXPECT_TRUE(r.has("dgram pong-" + std::to_string(i))) << all.str();
  // quic-go read the same SubjectPublicKeyInfo out of our certificate as our own reader.
  auto spki = extract_spki(id.chain.front());
  ASSERT_TRUE(spki);
  EXPECT_TRUE(r.has("server-spki " + hex(*spki))) << all.str();
}

TEST_F(QuicGo, WrongAlpnIsRefusedWithAlert120) {
  // No thread is needed, as the handshake fails without an accept() here. QUIC carries a TLS alert
  // as 0x100 plus its number: 120 is 0x78, hence 0x178.
  const ClientRun r = run_client(addr + " zv/2 10 0");
  EXPECT_NE(r.status, 0);
  ASSERT_FALSE(r.lines.empty());
  // quic-go reports the CRYPTO_ERROR 0x178 (TLS alert no_application_protocol).
  EXPECT_NE(r.lines.front().find("0x178"), std::string::npos) << r.lines.front();
  // The failed handshake must not surface as a connection, so this wait has to run out.
  EXPECT_FALSE(host->accept(in(200ms)));
}

// In TLS 1.3 a client can finish its side before the server has judged its certificate, so refusal
// is read from the missing echo and from accept() finding nothing.
TEST_F(QuicGo, ClientWithoutKeyIsRefusedAndTheNextIsAccepted) {
  const ClientRun refused = run_client(addr + " zv/1 10 0 nocert");
  EXPECT_FALSE(refused.has("echo ok 10"));
  EXPECT_FALSE(host->accept(in(300ms)));
  // Uses the same endpoint as the refused client, to show that the refusal left it able to accept.
  auto client = std::async(std::launch::async, [&] { return run_client(addr + " zv/1 10 0"); });
  auto conn = host->accept(in(10000ms));
  ASSERT_TRUE(conn) << conn.error().message();
  auto stream = conn->accept_stream(in(10000ms));
  ASSERT_TRUE(stream);
  std::vector<std::uint8_t> got;
  for (bool fin = false; !fin;) {
    auto chunk = conn->read(stream->first, 65536, in(10000ms));
    ASSERT_TRUE(chunk);
    fin = chunk->fin;
    got.insert(got.end(), chunk->data.begin(), chunk->data.end());
  }
  // Ten bytes are gathered first and echoed in one write, which also ends the stream, as no
  // finish() follows.
  ASSERT_TRUE(conn->write(stream->first, got, true));
  EXPECT_EQ(client.get().status, 0);
}

}  // namespace
}  // namespace zv::transport::testing
