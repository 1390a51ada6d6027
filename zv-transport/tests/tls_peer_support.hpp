/*
 * Lets a test start an external tool, wait until its port accepts, and run a blocking handshake
 * with it on the same thread. Child starts the process with its output going to a file, and
 * connect_tcp retries until something listens. handshake then works on the connected descriptor,
 * which it leaves open for the caller to close. Key files have to be written before the Child that
 * reads them is started.
 */
#pragma once
// Independent TLS peers for the verifier tests: GnuTLS's command-line tools as child
// processes, PEM files for them, and one TLS handshake over TCP with our configuration.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quic_test_support.hpp"
#include "tls/gnutls_session.hpp"

extern char** environ;

namespace zv::transport::testing {

inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

inline void write_pem(const std::filesystem::path& path, const char* label,
                      const std::vector<std::uint8_t>& der) {
  gnutls_datum_t in{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  gnutls_datum_t out{};
  ASSERT_EQ(gnutls_pem_base64_encode2(label, &in, &out), 0);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
  // tool started next reads the whole file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
}

inline std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname reads it back.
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
    // These pointers refer to the strings of argv, which is taken by value and therefore lives
    // until the spawn call has returned.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so stderr is joined to the log only after
    // stdout has been opened on it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // A pid of -1 means there is no child; wait() and the destructor then do nothing.
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  int wait() {
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
      // Once reaped, the id may be reused by the system, so it is cleared to keep the destructor
      // from signalling another process.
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
// `verify_failure` receives the verifier's reason when it refused the peer.
inline int handshake(const TlsEndpointConfig& cfg, int fd,
                     std::vector<std::uint8_t>* peer_entry = nullptr,
                     std::string* verify_failure = nullptr) {
  tls_detail::SessionRef ref;
  ref.config = &cfg;
  gnutls_session_t s = nullptr;
  int rv = tls_detail::new_stream_session(cfg, &ref, "zv-device", &s);
  if (rv != 0) return rv;
  gnutls_transport_set_int(s, fd);
  gnutls_handshake_set_timeout(s, 5000);
  // Non-fatal codes such as an interrupted read only ask for another call; the timeout set above
  // bounds the whole handshake.
  do rv = gnutls_handshake(s);
  while (rv < 0 && !gnutls_error_is_fatal(rv));
  if (rv == 0 && peer_entry) {
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(s, &n);
    // The list belongs to the session, so the peer's own entry, which comes first, is copied
    // before gnutls_deinit.
    if (list && n) peer_entry->assign(list[0].data, list[0].data + list[0].size);
  }
  if (rv == 0) gnutls_bye(s, GNUTLS_SHUT_WR);
  if (verify_failure) *verify_failure = ref.verify_failure;
  gnutls_deinit(s);
  return rv;
}

inline int connect_tcp(std::uint16_t port, std::chrono::milliseconds wait) {
  const auto deadline = in(wait);
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Until the server listens, connect is refused; each try uses a new socket, and the one that
    // succeeds passes to the caller.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

}  // namespace zv::transport::testing
