#include "service/control_pipe/pipe_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <cerrno>
#include <optional>
#include <utility>

#include "zv/app/log.hpp"
#include "zv/platform/file_lock.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {
namespace {

namespace asio = boost::asio;
namespace lg = app::log;
using namespace std::chrono_literals;
using namespace runtime::operators;
constexpr std::string_view kServerLog = "zv_host::service::control_pipe::win";
constexpr std::string_view kConnLog = "zv_host::service::control_pipe";
constexpr std::string_view kNotUp =
    "канал службы не поднялся (имя занято или нет доступа) — повтор через 5 с";
constexpr std::uint32_t kBusyRetries = 100;

using Permits = runtime::Channel<bool>;

// A permit of the server, given back when it goes.
class Permit {
 public:
  explicit Permit(std::shared_ptr<Permits> p) : permits_(std::move(p)) {}
  Permit(Permit&& o) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (permits_) (void)permits_->try_send(true);
  }

 private:
  std::shared_ptr<Permits> permits_;
};

bool stopped(const ControlPipeOptions& o) {
  return o.stop && o.stop->load(std::memory_order_acquire);
}

// Waits `d`, looking at the stop flag every 100 ms.
runtime::Task<void> wait_or_stop(std::chrono::milliseconds d, const ControlPipeOptions& o) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!stopped(o) && std::chrono::steady_clock::now() < deadline) co_await runtime::timer(100ms);
}

bool busy_error(const std::error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS;
}

struct Listener {
  platform::FileLock lock;
  asio::local::stream_protocol::acceptor acceptor;
};

// The lock first, then the socket: only the lock's holder may reclaim the name.
std::expected<Listener, std::string> open_listener(const ControlPipeOptions& o,
                                                   const runtime::Executor& ex) {
  auto lock = platform::FileLock::try_acquire(o.path.string() + ".lock");
  if (!lock) {
    if (lock.error().value() == EWOULDBLOCK) return std::unexpected(std::string("NameTaken"));
    return std::unexpected("flock: " + lock.error().message());
  }
  auto fd = platform::create_pipe_listener(o.path, platform::PipeAccess{.everyone = true},
                                           static_cast<int>(kControlPipeInstances));
  if (!fd) {
    if (fd.error().code.value() == EADDRINUSE) return std::unexpected(std::string("NameTaken"));
    return std::unexpected(std::string(fd.error().call) + ": " + fd.error().code.message());
  }
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd->release(), ec);
  if (ec) return std::unexpected("assign: " + ec.message());
  return Listener{std::move(*lock), std::move(acceptor)};
}

runtime::Task<void> watch_hub_changes(std::shared_ptr<const std::atomic<bool>> stop,
                                      std::shared_ptr<ControlHub> hub) {
  while (!(stop && stop->load(std::memory_order_acquire))) {
    co_await runtime::timer(1s);
    hub->watch_agent_session();
    hub->poll_encoder_status();
  }
}

runtime::Task<void> run_connection_task(ControlSocket socket, Permit permit, SidSlot slot,
                                        ConnectionDeps deps) {
  // The socket and the slot go with the connection; the permit comes back after them.
  co_await run_control_connection(std::move(socket), std::move(slot), std::move(deps));
  (void)permit;
}

}  // namespace

AcceptCall system_accept() {
  return [](int listener) -> std::expected<platform::UniqueFd, std::error_code> {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return platform::UniqueFd(fd);
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  };
}

std::filesystem::path control_pipe_path() {
  return platform::service_run_dir() / std::string(kControlPipeName);
}

runtime::Task<void> run_control_pipe_server(ControlPipeOptions o, runtime::TaskScope& tasks) {
  const auto ex = co_await asio::this_coro::executor;
  auto permits = std::make_shared<Permits>(kControlPipeInstances);
  for (std::size_t i = 0; i < kControlPipeInstances; ++i) (void)permits->try_send(true);
  auto table = std::make_shared<SidConnectionTable>();
  tasks.spawn(watch_hub_changes(o.stop, o.deps.hub));

  std::optional<Listener> listener;
  bool listening_logged = false;
  std::uint32_t busy_retries = 0;
  while (!stopped(o)) {
    // 1. A permit, looking at the stop flag every 500 ms.
    auto got = co_await (permits->async_receive() || runtime::timer(500ms));
    if (got.index() == 1 || !std::get<0>(got)) continue;
    Permit permit(permits);

    // 2. The listening socket, under the name's lock.
    if (!listener) {
      auto opened = open_listener(o, ex);
      if (auto first = std::exchange(o.first_attempt, nullptr)) first();
      if (!opened) {
        busy_retries = 0;
        ZV_ERROR(kServerLog, kNotUp, lg::text("pipe", o.path.string()),
                 lg::text("error", opened.error()));
        listening_logged = false;
        co_await wait_or_stop(5s, o);
        continue;
      }
      listener.emplace(std::move(*opened));
    }
    if (!listening_logged) {
      ZV_INFO(kServerLog, "канал службы слушает", lg::text("pipe", o.path.string()),
              lg::text("sddl", kControlPipeAccess));
      listening_logged = true;
    }

    // 3. A client, in 500 ms slices.
    bool pending = false;
    while (!pending && !stopped(o)) {
      auto w = co_await (listener->acceptor.async_wait(asio::socket_base::wait_read,
                                                       asio::as_tuple(asio::use_awaitable)) ||
                         runtime::timer(500ms));
      pending = w.index() == 0;
    }
    if (!pending) break;
    auto fd = o.accept(listener->acceptor.native_handle());
    if (!fd) {
      const auto& ec = fd.error();
      if (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) continue;
      if (busy_error(ec)) {
        if (busy_retries < kBusyRetries) {
          ++busy_retries;
          { Permit back = std::move(permit); }
          co_await runtime::timer(20ms);
          continue;
        }
        busy_retries = 0;
        ZV_ERROR(kServerLog, kNotUp, lg::text("pipe", o.path.string()),
                 lg::text("error", "accept: " + ec.message()));
        listening_logged = false;
        co_await wait_or_stop(5s, o);
        continue;
      }
      ZV_DEBUG(kServerLog, "канал службы: подключение не состоялось",
               lg::text("error", "accept: " + ec.message()));
      continue;
    }
    busy_retries = 0;

    // 4. The user's slot, before a byte is read: a fifth connection of one user goes at once.
    auto creds = platform::peer_credentials(fd->get());
    if (!creds) {
      ZV_DEBUG(kServerLog, "канал службы: подключение не состоялось",
               lg::text("error", "SO_PEERCRED: " + creds.error().message()));
      continue;
    }
    const std::string sid = sid_of_uid(creds->uid);
    auto slot = table->acquire(sid);
    if (!slot) {
      ZV_WARN(kConnLog, "канал службы: лимит соединений на SID — закрываю", lg::text("sid", sid),
              lg::field("limit", kConnectionsPerSid));
      continue;
    }
    ControlSocket socket(tasks.strand());
    boost::system::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd->release(), ec);
    if (ec) {
      ZV_DEBUG(kServerLog, "канал службы: подключение не состоялось",
               lg::text("error", "assign: " + ec.message()));
      continue;
    }
    tasks.spawn(
        run_connection_task(std::move(socket), std::move(permit), std::move(*slot), o.deps));
  }

  // Stopped before the first try: whoever waits for it need not wait longer.
  if (auto first = std::exchange(o.first_attempt, nullptr)) first();
  // The name goes with its lock: nobody else bound it while the lock was held.
  if (listener) {
    boost::system::error_code ec;
    listener->acceptor.close(ec);
    ::unlink(o.path.c_str());
  }
}

}  // namespace zv::host::service
