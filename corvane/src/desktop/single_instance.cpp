/*
 * Keeps one running instance per folder and lets a later start ask the first one to show its
 * window. instance_dir chooses and checks the folder, and acquire_instance takes the lock there
 * and opens a listening socket. A start that gets an empty optional instead can call
 * hand_over_to_running, which sends the line "show" to that socket; serve_instance, running in the
 * holder of the lock, reads it and calls on_show.
 */
#include "corvane/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "corvane/desktop/instance_server.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/local_pipe.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as missing, so instance_dir goes on to its next
// choice.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::string sys_text(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + "(" + path.string() + "): " + std::generic_category().message(err);
}

}  // namespace

std::expected<fs::path, std::string> instance_dir() {
  fs::path base;
  if (auto run = env_dir("XDG_RUNTIME_DIR")) {
    base = *run;
  } else if (auto cache = env_dir("XDG_CACHE_HOME")) {
    base = *cache;
  } else if (auto home = env_dir("HOME")) {
    base = *home / ".cache";
  } else {
    return std::unexpected("нет каталога для блокировки единственного экземпляра");
  }
  const fs::path dir = base / "corvane";
  // Only the last level is made, so the base folder must exist already. EEXIST is no failure,
  // since an earlier start may have left the folder; the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(sys_text("mkdir", dir, errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in this place is refused even if it leads to a
  // good folder. Of the modes, 0700 passes, while 0750 fails because 0750 & 0077 leaves 0050.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_text("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    return std::unexpected("каталог " + dir.string() +
                           " не принадлежит пользователю или открыт другим");
  return dir;
}

// The lock is taken before the socket is made, so a start that finds it held leaves the holder's
// socket alone. On success the caller owns both and must keep the lock for as long as it wants to
// be the one instance.
std::expected<std::optional<InstanceHeld>, std::string> acquire_instance(const fs::path& dir) {
  auto lock = zv::platform::acquire_single_instance(dir / "instance.lock");
  if (!lock) return std::unexpected(sys_text("flock", dir / "instance.lock", lock.error().value()));
  if (!*lock) return std::optional<InstanceHeld>{};
  auto listener = zv::platform::create_pipe_listener(dir / "instance.sock", {}, 4);
  if (!listener) {
    return std::unexpected(std::string(listener.error().call) + "(" +
                           (dir / "instance.sock").string() +
                           "): " + listener.error().code.message());
  }
  return std::optional<InstanceHeld>(InstanceHeld{std::move(**lock), std::move(*listener)});
}

// Goes on after a partial send: if 2 of the 5 bytes went out, the next call offers the other 3.
// True means that the socket took the whole line, not that the other instance has acted on it.
bool hand_over_to_running(const fs::path& dir) {
  auto fd = zv::platform::connect_pipe(dir / "instance.sock");
  if (!fd) return false;
  constexpr std::string_view kLine = "show\n";
  std::size_t sent = 0;
  while (sent < kLine.size()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE, which would end
    // the process by default.
    const ssize_t n = ::send(fd->get(), kLine.data() + sent, kLine.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd->get(), POLLOUT, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

zv::runtime::Task<void> serve_instance(zv::platform::UniqueFd listener,
                                       std::function<void()> on_show) {
  namespace asio = boost::asio;
  using Local = asio::local::stream_protocol;
  auto ex = co_await asio::this_coro::executor;
  // release gives the descriptor up to the acceptor, which closes it from then on.
  Local::acceptor acceptor(ex, Local(), listener.release());
  const auto own_uid = static_cast<std::uint32_t>(::geteuid());
  for (;;) {
    // An accept error is thrown out of the loop and ends the task; a bad peer only leads to the
    // next accept.
    Local::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
    auto cred = zv::platform::peer_credentials(peer.native_handle());
    if (!cred || cred->uid != own_uid) {
      ZV_WARN("corvane_lib", "чужой процесс у сокета единственного экземпляра",
              zv::app::log::field("uid", cred ? cred->uid : 0u));
      continue;
    }
    // At most 64 bytes are buffered. A peer that sends more without a newline makes the read fail,
    // which counts as 0 bytes.
    asio::streambuf line(64);
    // Peers are served one after another, so the time limit keeps a silent one from holding up
    // those behind it.
    auto read = co_await zv::runtime::wait_at_most(
        std::chrono::seconds(2), [&]() -> zv::runtime::Task<std::size_t> {
          auto [ec, n] = co_await asio::async_read_until(peer, line, '\n',
                                                         asio::as_tuple(asio::use_awaitable));
          co_return ec ? 0 : n;
        }());
    if (!read || *read == 0) continue;
    // The count ends with the newline, while the buffer may hold more, so only that many bytes are
    // compared.
    std::string text(asio::buffers_begin(line.data()),
                     asio::buffers_begin(line.data()) + static_cast<std::ptrdiff_t>(*read));
    if (text == "show\n") {
      ZV_INFO("corvane_lib", "второй запуск: показываю главное окно");
      on_show();
    }
  }
}

}  // namespace corvane
