// The verifiers against GnuTLS's own command-line peers with RFC 7250 raw public keys,
// over TCP on loopback: gnutls-serv as a host we connect to (trust on first use records
// its key), gnutls-cli as a viewer connecting to us (a key is required).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tls_peer_support.hpp"
#include "zv/testing/shared.hpp"

namespace zv::transport::testing {
namespace {

// Removes all protocol versions and adds back TLS 1.3 alone, then allows raw public keys as the
// certificate type of both client and server.
const char* kRawKeyPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

class RawKeyPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping inside SetUp keeps the test body from running, so a machine without the tools
    // reports a skip and not a failure.
    if (!have("gnutls-serv") || !have("gnutls-cli"))
      GTEST_SKIP() << "gnutls-bin missing: run scripts/setup";
  }
  // Key files of a fresh device key, for the GnuTLS tools.
  EndpointIdentity keys(const char* name) {
    auto id = make_identity(false);
    // The labels must fit the DER inside: PKCS #8 for the private key, SubjectPublicKeyInfo for
    // the public one. Both names are fixed by the argument, so "host" gives host.key and host.pub.
    write_pem(dir / (std::string(name) + ".key"), "PRIVATE KEY", id.private_key_pkcs8);
    write_pem(dir / (std::string(name) + ".pub"), "PUBLIC KEY", id.chain[0]);
    return id;
  }
  zv::testing::TempDir dir;
};

TEST_F(RawKeyPeers, TrustOnFirstUseRecordsTheKeyGnutlsServPresents) {
  const auto host = keys("host");
  const auto port = free_tcp_port();
  Child serv(
      {"gnutls-serv", "--rawpkkeyfile", (dir / "host.key").string(), "--rawpkfile",
       (dir / "host.pub").string(), "--priority", kRawKeyPriority, "-p", std::to_string(port)},
      dir / "serv.log");
  ASSERT_GT(serv.pid, 0);
  // The server needs time to load its keys and listen, hence up to five seconds of retries.
  const int fd = connect_tcp(port, 5000ms);
  ASSERT_GE(fd, 0) << "gnutls-serv did not start";
  auto observer = std::make_shared<HostKeyObserver>();
  const auto viewer = make_identity(false);
  auto cfg = build_unpinned_client_config(viewer, observer, kSessionAlpn);
  ASSERT_TRUE(cfg);
  std::vector<std::uint8_t> entry;
  EXPECT_EQ(handshake(**cfg, fd, &entry), 0);
  ::close(fd);
  EXPECT_EQ(entry, host.chain[0]);  // a raw key entry is the SubjectPublicKeyInfo itself
  ASSERT_TRUE(observer->get());
  // The observer must hold the fingerprint of the very key the server read from its file, not
  // merely some key.
  EXPECT_EQ(*observer->get(), host.fingerprint);
}

TEST_F(RawKeyPeers, GnutlsCliMustPresentAKey) {
  const auto host = make_identity(false);
  auto cfg = build_quic_crypto_config(host, kSessionAlpn);
  ASSERT_TRUE(cfg);
  const auto viewer = keys("viewer");
  // Each pass has its own listener, child process and connection; only the host configuration and
  // the key files are shared.
  for (bool with_key : {true, false}) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t l = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
    // With --insecure the tool does not reject the host key, which it cannot know, so the outcome
    // depends on our demand for a viewer key.
    std::vector<std::string> argv = {
        "gnutls-cli", "--insecure",    "--alpn", "zv/1",
        "--priority", kRawKeyPriority, "-p",     std::to_string(ntohs(a.sin_port)),
        "127.0.0.1"};
    if (with_key) {
      // The key options go right after the program name, ahead of the others and of the host
      // address at the end.
      argv.insert(argv.begin() + 1, {"--rawpkkeyfile", (dir / "viewer.key").string(), "--rawpkfile",
                                     (dir / "viewer.pub").string()});
    }
    Child cli(argv, dir / "cli.log");
    ASSERT_GT(cli.pid, 0);
    const int fd = ::accept(lfd, nullptr, nullptr);
    ::close(lfd);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> entry;
    const int rv = handshake(**cfg, fd, &entry);
    ::close(fd);
    // Waiting comes after the close, so the tool sees the connection end and is not left with an
    // open peer.
    cli.wait();
    if (with_key) {
      EXPECT_EQ(rv, 0) << gnutls_strerror(rv);
      // Hashing the received entry shows that the key from viewer.pub arrived, not just that a
      // handshake succeeded.
      EXPECT_EQ(spki_fingerprint(entry), viewer.fingerprint);
    } else {
      EXPECT_NE(rv, 0) << "a viewer without a key must be refused";
    }
  }
}

}  // namespace
}  // namespace zv::transport::testing
