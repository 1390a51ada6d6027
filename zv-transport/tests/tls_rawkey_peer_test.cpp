// The verifiers against GnuTLS's own command-line peers with RFC 7250 raw public keys,
// over TCP on loopback: gnutls-serv as a host we connect to (trust on first use records
// its key), gnutls-cli as a viewer connecting to us (a key is required).

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <future>
#include <thread>

#include "quic_test_support.hpp"
#include "tls/gnutls_session.hpp"
#include "zv/testing/shared.hpp"

extern char** environ;

namespace zv::transport::testing {
namespace {

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0; }

void write_pem(const std::filesystem::path& path, const char* label, const std::vector<std::uint8_t>& der) {
  gnutls_datum_t in{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  gnutls_datum_t out{};
  ASSERT_EQ(gnutls_pem_base64_encode2(label, &in, &out), 0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
}

std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A child process, ended by its own id when the test is done.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv, const std::filesystem::path& out) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  int wait() {
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Runs one TLS handshake over a connected socket with our configuration.
int handshake(const TlsEndpointConfig& cfg, int fd, std::vector<std::uint8_t>* peer_entry = nullptr) {
  tls_detail::SessionRef ref;
  ref.config = &cfg;
  gnutls_session_t s = nullptr;
  int rv = tls_detail::new_stream_session(cfg, &ref, "zv-device", &s);
  if (rv != 0) return rv;
  gnutls_transport_set_int(s, fd);
  gnutls_handshake_set_timeout(s, 5000);
  do rv = gnutls_handshake(s);
  while (rv < 0 && !gnutls_error_is_fatal(rv));
  if (rv == 0 && peer_entry) {
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(s, &n);
    if (list && n) peer_entry->assign(list[0].data, list[0].data + list[0].size);
  }
  if (rv == 0) gnutls_bye(s, GNUTLS_SHUT_WR);
  gnutls_deinit(s);
  return rv;
}

int connect_tcp(std::uint16_t port, std::chrono::milliseconds wait) {
  const auto deadline = in(wait);
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

const char* kRawKeyPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

class RawKeyPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("gnutls-serv") || !have("gnutls-cli")) GTEST_SKIP() << "gnutls-bin missing: run scripts/setup";
  }
  // Key files of a fresh device key, for the GnuTLS tools.
  EndpointIdentity keys(const char* name) {
    auto id = make_identity(false);
    write_pem(dir / (std::string(name) + ".key"), "PRIVATE KEY", id.private_key_pkcs8);
    write_pem(dir / (std::string(name) + ".pub"), "PUBLIC KEY", id.chain[0]);
    return id;
  }
  zv::testing::TempDir dir;
};

TEST_F(RawKeyPeers, TrustOnFirstUseRecordsTheKeyGnutlsServPresents) {
  const auto host = keys("host");
  const auto port = free_tcp_port();
  Child serv({"gnutls-serv", "--rawpkkeyfile", (dir / "host.key").string(), "--rawpkfile", (dir / "host.pub").string(),
              "--priority", kRawKeyPriority, "-p", std::to_string(port)},
             dir / "serv.log");
  ASSERT_GT(serv.pid, 0);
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
  EXPECT_EQ(*observer->get(), host.fingerprint);
}

TEST_F(RawKeyPeers, GnutlsCliMustPresentAKey) {
  const auto host = make_identity(false);
  auto cfg = build_quic_crypto_config(host, kSessionAlpn);
  ASSERT_TRUE(cfg);
  const auto viewer = keys("viewer");
  for (bool with_key : {true, false}) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t l = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
    std::vector<std::string> argv = {"gnutls-cli", "--insecure", "--alpn", "zv/1", "--priority", kRawKeyPriority,
                                     "-p", std::to_string(ntohs(a.sin_port)), "127.0.0.1"};
    if (with_key) {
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
    cli.wait();
    if (with_key) {
      EXPECT_EQ(rv, 0) << gnutls_strerror(rv);
      EXPECT_EQ(spki_fingerprint(entry), viewer.fingerprint);
    } else {
      EXPECT_NE(rv, 0) << "a viewer without a key must be refused";
    }
  }
}

}  // namespace
}  // namespace zv::transport::testing
