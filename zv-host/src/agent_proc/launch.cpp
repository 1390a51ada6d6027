#include "agent_proc/launch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <thread>
#include <utility>

#include "agent_proc/pipe_io.hpp"
#include "ipc/ring.hpp"
#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/first_of.hpp"

extern char** environ;

namespace zv::host::agent_proc {
namespace {
namespace asio = boost::asio;
namespace lg = app::log;
using runtime::Task;
constexpr std::string_view kLaunchTarget = "zv_host::agent_proc";

std::string_view kind_name(SessionNoticeKind k) {
  switch (k) {
    case SessionNoticeKind::Logon:
      return "Logon";
    case SessionNoticeKind::Logoff:
      return "Logoff";
    case SessionNoticeKind::Lock:
      return "Lock";
    case SessionNoticeKind::Unlock:
      return "Unlock";
    case SessionNoticeKind::ConsoleConnect:
      return "ConsoleConnect";
    case SessionNoticeKind::ConsoleDisconnect:
      return "ConsoleDisconnect";
    case SessionNoticeKind::Other:
      return "Other";
  }
  return "Other";
}

Task<void> terminate_agent(const platform::ChildProcess& child, std::chrono::milliseconds wait) {
  co_await runtime::run_blocking([&] {
    child.terminate(wait);
    return 0;
  });
}

std::string exit_code_text(const platform::ChildProcess& child) {
  if (auto e = child.exit_status()) return fmt::format("0x{:08X}", e->code());
  return "жив";
}

struct FrameForAgent {
  std::vector<std::uint8_t> frame;
};
struct NoticesClosed {};
struct PingTick {};
struct RingFailed {
  ipc::IpcError error;
};
struct StopNow {};
// What the pipe loop waits for, in one queue.
using LoopEvent = std::variant<PipeRead, FrameForAgent, SessionNotice, NoticesClosed, PingTick,
                               RingFailed, StopNow>;

struct HandedOver {
  std::optional<std::filesystem::path> config;
  std::filesystem::path log_dir;
};

// The copy of the configuration and the log folder an agent running as `user` needs.
std::expected<HandedOver, ipc::IpcError> hand_over_to_user(const AgentSupervisorContext& ctx,
                                                           std::uint32_t session_id,
                                                           const platform::UserAccount& user) {
  auto fail = [](std::string_view call, int e) {
    return std::unexpected(ipc::IpcError::win32(call, std::error_code(e, std::system_category())));
  };
  HandedOver out;
  out.log_dir = ctx.data_dir / "logs" / fmt::format("session-{}", session_id);
  std::error_code ec;
  std::filesystem::create_directories(out.log_dir, ec);
  struct stat st {};
  // Never through a link: the folder is given to the user.
  if (::lstat(out.log_dir.c_str(), &st) != 0) return fail("lstat", errno);
  if (!S_ISDIR(st.st_mode)) return fail("mkdir", ENOTDIR);
  if (::lchown(out.log_dir.c_str(), user.uid, user.gid) != 0) return fail("chown", errno);
  if (::chmod(out.log_dir.c_str(), 0700) != 0) return fail("chmod", errno);

  std::filesystem::path source = ctx.config_path.value_or(ctx.data_dir / "config.toml");
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    if (errno == ENOENT && !ctx.config_path) return out;  // no file: defaults for both
    return fail("open", errno);
  }
  platform::UniqueFd src(in);
  out.config = ctx.run_dir / fmt::format("ZV-agent-{}.toml", session_id);
  (void)::unlink(out.config->c_str());
  platform::UniqueFd dst(
      ::open(out.config->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return fail("open", errno);
  if (::fchown(dst.get(), user.uid, user.gid) != 0) return fail("fchown", errno);
  char buf[8192];
  for (ssize_t n; (n = ::read(src.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(dst.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("write", errno);
      done += w;
    }
  }
  return out;
}

}  // namespace

std::string to_string(const SessionNotice& n) {
  return fmt::format("{}({})", kind_name(n.kind), n.session_id);
}

std::vector<std::string> agent_environment(const platform::SessionInfo& session,
                                           const std::optional<platform::UserAccount>& user,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  if (!session.display.empty()) env.push_back("DISPLAY=" + session.display);
  if (!session.xauthority.empty()) env.push_back("XAUTHORITY=" + session.xauthority.string());
  if (!session.runtime_dir.empty())
    env.push_back("XDG_RUNTIME_DIR=" + session.runtime_dir.string());
  if (user) {
    env.push_back("HOME=" + user->home.string());
    env.push_back("USER=" + user->name);
    env.push_back("LOGNAME=" + user->name);
  }
  // The service's own search paths go along: the program path, the library path through which
  // the vendor runtimes are loaded, and the program roots that the runtime search accepts.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("PATH=") || v.starts_with("LANG=") || v.starts_with("ZV_") ||
        v.starts_with("LD_LIBRARY_PATH=") || v.starts_with("ProgramW6432=") ||
        v.starts_with("ProgramFiles="))
      env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> agent_arguments(std::uint32_t session_id,
                                         const std::filesystem::path& pipe,
                                         const std::optional<std::filesystem::path>& config) {
  // Each argument travels as its own word: nothing in a path can become another option.
  std::vector<std::string> args{"--agent", "--session", std::to_string(session_id), "--pipe",
                                pipe.string()};
  if (config) {
    args.push_back("--config");
    args.push_back(config->string());
  }
  return args;
}

std::expected<void, ipc::IpcError> check_agent_peer(int fd, std::uint32_t started_pid,
                                                    const std::filesystem::path& agent_exe) {
  auto peer = platform::peer_credentials(fd);
  if (!peer) return std::unexpected(ipc::IpcError::win32("SO_PEERCRED", peer.error()));
  if (peer->pid != started_pid)
    return std::unexpected(ipc::IpcError::peer_rejected(
        fmt::format("к пайпу подключился PID {}, а служба запускала {}", peer->pid, started_pid)));
  auto theirs = platform::process_image(peer->pid);
  auto ours = platform::program_image(agent_exe);
  if (!ours) return std::unexpected(ipc::IpcError::io(ours.error()));
  if (!theirs || *theirs != *ours) {
    const auto path = platform::process_image_path(peer->pid);
    return std::unexpected(ipc::IpcError::peer_rejected(
        fmt::format("образ клиента {} не совпал с образом службы {}",
                    path ? path->string() : std::string("?"), agent_exe.string())));
  }
  return {};
}

std::expected<void, ipc::IpcError> check_pipe_server(int fd, std::optional<std::uint32_t> parent,
                                                     const platform::SessionTable& sessions) {
  auto peer = platform::peer_credentials(fd);
  if (!peer) return std::unexpected(ipc::IpcError::win32("SO_PEERCRED", peer.error()));
  const auto optional_text = [](std::optional<std::uint32_t> v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  if (!parent || *parent != peer->pid)
    return std::unexpected(ipc::IpcError::peer_rejected(fmt::format(
        "сервер пайпа — PID {}, а запустил помощника {}", peer->pid, optional_text(parent))));
  const auto session = sessions.session_of_process(peer->pid);
  if (session && *session == 0) return {};
  // A session that cannot be read is refused too: a failed query proves nothing.
  return std::unexpected(ipc::IpcError::peer_rejected(
      fmt::format("сервер пайпа в сеансе {}, служба — в сеансе 0",
                  optional_text(session ? std::optional<std::uint32_t>(*session) : std::nullopt))));
}

bool notice_names_console(const SessionNotice& n, const platform::SessionTable& sessions) {
  if (n.kind == SessionNoticeKind::ConsoleConnect) return true;
  if (n.kind == SessionNoticeKind::Logon) return sessions.active_console_session() == n.session_id;
  return false;
}

Task<void> post_agent_event(AgentSupervisorContext& ctx, ipc::AgentEvent event) {
  if (auto r = ctx.agent_events->try_send(std::move(event)); r.status != runtime::SendStatus::full)
    co_return;
  (void)co_await runtime::first_of(ctx.agent_events->async_send(std::move(event)),
                                   wait_stopped(ctx.stop_requested.get_token()));
}

namespace {

using Result = std::expected<AgentRunOutcome, ipc::IpcError>;

// How a launch ends before it serves: the outcome or the error launch_agent returns at once.
struct LaunchEnd {
  Result result;
};
template <class T>
using Launched = std::expected<T, LaunchEnd>;

LaunchEnd launch_end(AgentRunOutcome outcome) {
  return LaunchEnd{std::move(outcome)};
}
LaunchEnd launch_end(ipc::IpcError error) {
  return LaunchEnd{std::unexpected(std::move(error))};
}

// A file removed when this goes (none when the path is empty); a moved one is left to the
// new owner.
class RemovedAtEnd {
 public:
  RemovedAtEnd() = default;
  explicit RemovedAtEnd(std::filesystem::path p) : path_(std::move(p)) {}
  RemovedAtEnd(RemovedAtEnd&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  RemovedAtEnd& operator=(RemovedAtEnd&& o) noexcept {
    if (this != &o) {
      remove();
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }
  ~RemovedAtEnd() { remove(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  std::filesystem::path path_;
};

// The session the agent runs in, and its user when the agent runs as that user.
struct SessionUser {
  platform::SessionInfo session;
  std::optional<platform::UserAccount> user;
  bool as_user = false;
};

std::expected<SessionUser, ipc::IpcError> find_session_user(const AgentSupervisorContext& ctx,
                                                            std::uint32_t session_id) {
  auto session = ctx.sessions->session(session_id);
  if (!session)
    return std::unexpected(
        ipc::IpcError::win32("session", std::make_error_code(std::errc::no_such_process)));
  SessionUser out{std::move(*session), std::nullopt};
  if (out.session.uid) {
    auto u = platform::lookup_user(*out.session.uid);
    if (u) {
      out.user = std::move(*u);
      ZV_DEBUG(kLaunchTarget, "пользователь сессии", lg::field("session_id", session_id),
               lg::field("sid", out.user->uid));
    }
  }
  if (ctx.agent_as_user && !out.user)
    return std::unexpected(ipc::IpcError::win32(
        "session user", std::make_error_code(std::errc::no_such_file_or_directory)));
  out.as_user = ctx.agent_as_user && out.user && out.user->uid != ::geteuid();
  return out;
}

// The agent's pipe "ZV-agent-<session>" in the run folder, the user's to connect to when the
// agent runs as the user; it is removed when this goes.
struct AgentPipe {
  RemovedAtEnd file;
  platform::UniqueFd listener;
};

std::expected<AgentPipe, ipc::IpcError> open_agent_pipe(const AgentSupervisorContext& ctx,
                                                        std::uint32_t session_id,
                                                        const SessionUser& su) {
  const std::filesystem::path path = ctx.run_dir / fmt::format("ZV-agent-{}", session_id);
  platform::PipeAccess access;
  if (su.as_user) access.user = su.user->uid;
  auto listener = platform::create_pipe_listener(path, access);
  if (!listener)
    return std::unexpected(ipc::IpcError::win32(listener.error().call, listener.error().code));
  return AgentPipe{RemovedAtEnd(path), std::move(*listener)};
}

// The slice ring the agent writes into, and its setup message; its frame ids go on from the
// previous agent's.
struct AgentRing {
  ipc::RingSetup setup;
  std::uint32_t first_frame_id = 0;
  ipc::SliceRing ring;
};

std::expected<AgentRing, ipc::IpcError> create_agent_ring(const AgentSupervisorContext& ctx,
                                                          const SessionUser& su,
                                                          const ipc::ClockSample& service_clock) {
  const ipc::RingNames names =
      ipc::make_ring_names(static_cast<std::uint32_t>(::getpid()), ipc::next_ring_seed());
  const std::uint32_t first_frame_id = ctx.next_frame_id->load();
  const ipc::RingSetup setup =
      ipc::make_ring_setup(names, ctx.ring_capacity, first_frame_id, service_clock);
  auto ring = ipc::SliceRing::create(
      names, ctx.ring_capacity,
      su.as_user ? std::optional<std::uint32_t>(su.user->uid) : std::nullopt);
  if (!ring) return std::unexpected(ring.error());
  return AgentRing{setup, first_frame_id, std::move(*ring)};
}

// The agent's process, and the copy of the configuration made for it (removed when this goes,
// after the process handle).
struct SpawnedAgent {
  RemovedAtEnd config_copy;
  platform::ChildProcess child;
  std::uint32_t pid = 0;
};

std::expected<SpawnedAgent, ipc::IpcError> spawn_agent(AgentSupervisorContext& ctx,
                                                       std::uint32_t session_id,
                                                       const SessionUser& su,
                                                       const std::filesystem::path& pipe_path) {
  platform::SpawnRequest req;
  req.program = ctx.agent_exe;
  std::optional<std::filesystem::path> config = ctx.config_path;
  std::optional<std::filesystem::path> log_dir;
  RemovedAtEnd config_copy;
  if (su.as_user) {
    // An agent running as the user can neither read the service's owner-only configuration nor
    // write the service's log folder: it gets a copy of the configuration only it may read, and
    // a log folder of its session that it owns.
    auto handed = hand_over_to_user(ctx, session_id, *su.user);
    if (!handed) return std::unexpected(handed.error());
    if (handed->config) config_copy = RemovedAtEnd(*handed->config);
    config = handed->config;
    log_dir = handed->log_dir;
  }
  req.args = agent_arguments(session_id, pipe_path, config);
  if (log_dir) {
    req.args.push_back("--log-dir");
    req.args.push_back(log_dir->string());
  }
  req.env = agent_environment(su.session, su.as_user ? su.user : std::nullopt, ctx.extra_env);
  if (su.as_user) req.as_user = su.user;
  auto spawned = platform::Spawner::process().spawn(req);
  if (!spawned)
    return std::unexpected(ipc::IpcError::win32(spawned.error().call, spawned.error().code));
  const std::uint32_t pid = spawned->pid();
  ZV_INFO(kLaunchTarget, "агент запущен", lg::field("session_id", session_id),
          lg::field("pid", pid), lg::field("as_user", su.as_user),
          lg::text("pipe", pipe_path.string()));
  return SpawnedAgent{std::move(config_copy), std::move(*spawned), pid};
}

// The agent's connection to its pipe, within the connect time; it must come from the process
// the service started, running the service's agent image. Nobody else may connect after it.
Task<Launched<PipeSocket>> accept_agent(const AgentSupervisorContext& ctx,
                                        asio::local::stream_protocol::acceptor& acceptor,
                                        const SpawnedAgent& agent) {
  const LaunchTimings& t = ctx.timings;
  auto accepted = co_await runtime::wait_at_most(
      t.connect, acceptor.async_accept(asio::as_tuple(asio::use_awaitable)));
  if (!accepted) {
    co_await terminate_agent(agent.child, t.terminate_wait);
    co_return std::unexpected(launch_end(AgentRunOutcome::restart("агент не подключился к пайпу")));
  }
  auto [accept_ec, socket] = std::move(*accepted);
  if (accept_ec) {
    co_await terminate_agent(agent.child, t.terminate_wait);
    co_return std::unexpected(launch_end(ipc::IpcError::io(accept_ec)));
  }
  // One agent per lifetime: nobody else may connect from here on.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (auto ok = check_agent_peer(socket.native_handle(), agent.pid, ctx.agent_exe); !ok) {
    co_await terminate_agent(agent.child, t.terminate_wait);
    co_return std::unexpected(launch_end(ok.error()));
  }
  co_return std::move(socket);
}

// The connected agent as the steps after the connection see it.
struct Connected {
  AgentSupervisorContext& ctx;
  std::uint32_t session_id;
  const SpawnedAgent& agent;
  PipeSocket& socket;
  std::shared_ptr<MessageChannel> messages;
};

Task<std::expected<void, ipc::IpcError>> write_message(PipeSocket& socket, const ipc::IpcMsg& m) {
  auto frame = encode_frame(m);
  co_return co_await write_frame(socket, frame);
}

// The greeting: the channel version and the ring setup out, then the agent's AgentHello within
// the first-message time (an agent whose encoder did not come up says so instead).
Task<Launched<ipc::AgentHello>> greet_agent(Connected& c, const ipc::RingSetup& setup) {
  const LaunchTimings& t = c.ctx.timings;
  const auto& child = c.agent.child;
  // Messages are named before a co_await: the compiler mishandles some temporaries inside
  // co_await expressions.
  const ipc::IpcMsg version{ipc::ChannelVersion{ipc::kChannelVersion}};
  const ipc::IpcMsg ring_setup{setup};
  if (auto w = co_await write_message(c.socket, version); !w)
    co_return std::unexpected(launch_end(w.error()));
  if (auto w = co_await write_message(c.socket, ring_setup); !w)
    co_return std::unexpected(launch_end(w.error()));
  auto first = co_await runtime::wait_at_most(t.first_message, c.messages->async_receive());
  if (!first) {
    co_await terminate_agent(child, t.terminate_wait);
    co_return std::unexpected(
        launch_end(AgentRunOutcome::restart("агент не представился за 30 с")));
  }
  PipeRead r = (*first) ? std::move(**first) : PipeRead(std::unexpected(ipc::IpcError::closed()));
  if (!r) {
    const bool ended = co_await runtime::run_blocking(
        [&] { return child.wait_for(std::chrono::milliseconds(500)); });
    ZV_WARN(kLaunchTarget, "агент закрыл канал до AgentHello",
            lg::field("session_id", c.session_id), lg::field("pid", c.agent.pid),
            lg::text("exit_code", ended ? exit_code_text(child) : "жив"),
            lg::text("error", r.error().message()));
    co_await terminate_agent(child, t.terminate_wait);
    co_return std::unexpected(launch_end(r.error()));
  }
  if (auto* ev = std::get_if<ipc::AgentEvent>(&*r)) {
    if (auto* eu = std::get_if<ipc::agent_event::EncoderUnavailable>(ev)) {
      const std::string text = eu->detail;
      co_await post_agent_event(c.ctx, std::move(*ev));
      co_await terminate_agent(child, t.terminate_wait);
      co_return std::unexpected(
          launch_end(AgentRunOutcome::restart("энкодер не поднялся: " + text)));
    }
  }
  auto* hello = std::get_if<ipc::AgentHello>(&*r);
  if (!hello) {
    co_await terminate_agent(child, t.terminate_wait);
    co_return std::unexpected(launch_end(ipc::IpcError::framing(
        fmt::format("первым сообщением агента обязан быть AgentHello, пришло 0x{:04X}",
                    ipc::ipc_message_code(*r)))));
  }
  if (auto ok = ipc::check_agent_hello(*hello, c.agent.pid); !ok) {
    co_await terminate_agent(child, t.terminate_wait);
    co_return std::unexpected(launch_end(ok.error()));
  }
  co_return std::move(*hello);
}

// What the agent said of itself goes to the status the service reports.
void publish_greeting(Connected& c, const ipc::AgentHello& hello,
                      const ipc::AgentClockMap& clock_map) {
  auto& ctx = c.ctx;
  {
    std::lock_guard g(ctx.status_mutex);
    ctx.agent_backend = hello.backend;
    ctx.agent_display = {true, hello.width, hello.height, hello.refresh_hz};
    ctx.agent_pid = c.agent.pid;
  }
  ctx.agent_session->store(c.session_id);
  ZV_INFO(kLaunchTarget, "агент представился", lg::field("session_id", c.session_id),
          lg::field("pid", c.agent.pid), lg::text("backend", hello.backend),
          lg::field("width", hello.width), lg::field("height", hello.height),
          lg::field("refresh_hz", hello.refresh_hz),
          lg::field("clock_delta_us", clock_map.offset_ns() / 1000));
}

// The thread that takes the agent's slices from the ring; its failure reaches `errors`.
std::expected<runtime::EdgeThread, ipc::IpcError> start_consumer(
    Connected& c, AgentRing& ring, const ipc::AgentClockMap& clock_map,
    const std::shared_ptr<Channel<ipc::IpcError>>& errors) {
  ipc::RingConsumerSetup consumer{std::move(ring.ring), clock_map, c.ctx.slices,
                                  c.ctx.next_frame_id,
                                  [errors](const ipc::IpcError& e) { (void)errors->try_send(e); }};
  auto thread = ipc::start_ring_consumer(std::move(consumer));
  if (!thread)
    return std::unexpected(
        ipc::IpcError::io(std::make_error_code(std::errc::resource_unavailable_try_again)));
  return std::move(*thread);
}

// What was queued for the previous agent, dropped and counted.
struct StaleCounts {
  std::uint64_t commands = 0, ticks = 0, other = 0;
};

Task<StaleCounts> drop_stale_queues(AgentSupervisorContext& ctx) {
  StaleCounts n;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) co_await runtime::timer(std::chrono::milliseconds(2));
    while (ctx.agent_commands->try_recv()) ++n.commands;
    while (auto f = ctx.to_agent->try_recv()) {
      const auto& b = *f;
      const std::uint16_t code = b.size() >= 3 ? static_cast<std::uint16_t>(b[1] | (b[2] << 8)) : 0;
      if (b.size() >= 3 && code == ipc::code::kCommand)
        ++n.commands;
      else if (b.size() >= 3 && code == ipc::code::kInput)
        ++n.ticks;
      else
        ++n.other;
    }
  }
  co_return n;
}

// Re-arming: the desktop recheck a lock asked for, and the replay of what the sessions have in
// force (streaming, the audio mode, a pause). Returns why the replay did not go out, if it did
// not.
Task<std::optional<std::string>> rearm_agent(Connected& c, std::uint32_t first_frame_id,
                                             const StaleCounts& stale) {
  auto& ctx = c.ctx;
  std::optional<std::string> replay_failure;
  if (ctx.desktop_recheck->exchange(false)) {
    const ipc::IpcMsg recheck{ipc::InjectorFlag{}};
    (void)co_await write_message(c.socket, recheck);
  }
  const bool streaming = ctx.session_streaming->load();
  const auto base = replay_base(streaming);
  // The audio mode in force is the one the sessions store into the service's queue.
  if (ctx.audio)
    ctx.link->audio_mode.store(ctx.audio->control->mode_word.load(std::memory_order_acquire),
                               std::memory_order_relaxed);
  const auto list = replay_list(base, *ctx.link, ctx.video_paused->load(), *ctx.request_ids);
  for (const auto& cmd : list) {
    const ipc::IpcMsg m{ipc::Command{cmd}};
    if (auto w = co_await write_message(c.socket, m); !w) {
      replay_failure = "повтор активации не ушёл: " + w.error().message();
      break;
    }
  }
  const std::string activation =
      streaming ? "сессия активна — повтор активации (RequestIdr + SetStreaming(true)) отправлен"
                : "сессия не активна — отправлен SetStreaming(false)";
  ZV_INFO(kLaunchTarget,
          fmt::format("агент подключён: {}; очереди мёртвого агента выброшены", activation),
          lg::field("session_id", c.session_id), lg::field("pid", c.agent.pid),
          lg::field("first_frame_id", first_frame_id), lg::field("replayed", streaming),
          lg::field("stale_commands", stale.commands), lg::field("stale_input_ticks", stale.ticks),
          lg::field("stale_other", stale.other));
  co_return replay_failure;
}

// Every source of the serving loop feeds one queue through a task of its own, so that the loop
// waits on one receive: an item taken from a source is never lost to a race another source
// won.
std::shared_ptr<Channel<LoopEvent>> start_feeders(
    runtime::TaskScope& scope, Connected& c, std::shared_ptr<Channel<ipc::IpcError>> ring_errors) {
  auto& ctx = c.ctx;
  auto events = std::make_shared<Channel<LoopEvent>>(64);
  scope.spawn([](std::shared_ptr<MessageChannel> from,
                 std::shared_ptr<Channel<LoopEvent>> to) -> Task<void> {
    while (true) {
      auto r = co_await from->async_receive();
      if (!r) {
        LoopEvent closed{PipeRead(std::unexpected(ipc::IpcError::closed()))};
        (void)co_await to->async_send(std::move(closed));
        co_return;
      }
      const bool last = !r->has_value();
      LoopEvent ev{std::move(*r)};
      if (!co_await to->async_send(std::move(ev)) || last) co_return;
    }
  }(c.messages, events));
  scope.spawn([](std::shared_ptr<ipc::FrameQueue> from,
                 std::shared_ptr<Channel<LoopEvent>> to) -> Task<void> {
    while (true) {
      auto r = co_await from->async_receive();
      if (!r) co_return;  // a closed queue only drops out of the waiting
      // Named first: the compiler mishandles an aggregate temporary inside co_await.
      LoopEvent ev{FrameForAgent{std::move(*r)}};
      if (!co_await to->async_send(std::move(ev))) co_return;
    }
  }(ctx.to_agent, events));
  scope.spawn([](std::shared_ptr<SessionNoticeChannel> from,
                 std::shared_ptr<Channel<LoopEvent>> to) -> Task<void> {
    while (true) {
      auto r = co_await from->async_receive();
      if (!r) {
        LoopEvent ev{NoticesClosed{}};
        (void)co_await to->async_send(std::move(ev));
        co_return;
      }
      LoopEvent ev{*r};
      if (!co_await to->async_send(std::move(ev))) co_return;
    }
  }(ctx.session_notices, events));
  scope.spawn([](std::shared_ptr<Channel<ipc::IpcError>> from,
                 std::shared_ptr<Channel<LoopEvent>> to) -> Task<void> {
    auto r = co_await from->async_receive();
    if (!r) co_return;
    LoopEvent ev{RingFailed{std::move(*r)}};
    (void)co_await to->async_send(std::move(ev));
  }(std::move(ring_errors), events));
  // The ping interval: a tick at once, then every interval; a late tick is not made up.
  scope.spawn(
      [](std::shared_ptr<Channel<LoopEvent>> to, std::chrono::milliseconds interval) -> Task<void> {
        while (true) {
          LoopEvent ev{PingTick{}};
          if (!co_await to->async_send(std::move(ev))) co_return;
          co_await runtime::timer(interval);
        }
      }(events, ctx.timings.ping_interval));
  scope.spawn([](std::shared_ptr<Channel<LoopEvent>> to, std::stop_token stop) -> Task<void> {
    co_await wait_stopped(stop);
    LoopEvent ev{StopNow{}};
    (void)co_await to->async_send(std::move(ev));
  }(events, ctx.stop_requested.get_token()));
  return events;
}

// The serving loop's state: the pings sent and not answered.
struct Serving {
  Connected& c;
  const ipc::AgentClockMap& clock_map;
  std::uint64_t next_seq = 1;
  std::uint32_t missed = 0;
  std::optional<std::chrono::steady_clock::time_point> last_ping;
};

using Handled = std::optional<AgentRunOutcome>;

// A message from the agent (or the end of its pipe): pongs, events, the pointer, statistics,
// slices and sound go where they belong.
Task<Handled> on_agent_message(Serving& sv, PipeRead& m) {
  auto& ctx = sv.c.ctx;
  const auto& clock_map = sv.clock_map;
  if (!m) {
    const bool closed = m.error().kind == ipc::IpcError::Kind::Closed;
    co_return closed
        ? AgentRunOutcome::restart("пайп закрыт агентом")
        : AgentRunOutcome::restart(
              // An I/O error's text already names the agent's channel.
              m.error().kind == ipc::IpcError::Kind::Io ? m.error().message()
                                                        : "канал агента: " + m.error().message());
  }
  ipc::IpcMsg& msg = *m;
  if (auto* pong = std::get_if<ipc::AgentPong>(&msg)) {
    if (pong->seq != 0 && pong->seq < sv.next_seq) sv.missed = 0;
  } else if (auto* ev = std::get_if<ipc::AgentEvent>(&msg)) {
    if (auto* st = std::get_if<ipc::agent_event::AgentStopped>(ev))
      co_return AgentRunOutcome::restart(st->reason.empty() ? std::string("агент остановился")
                                                            : st->reason);
    if (auto* sh = std::get_if<ipc::agent_event::SequenceHeader>(ev))
      ipc::raise_next_frame(*ctx.next_frame_id, sh->frame_id);
    co_await post_agent_event(ctx, std::move(*ev));
  } else if (auto* cs = std::get_if<ipc::CursorSample>(&msg)) {
    cs->t_ns = cs->t_ns ? clock_map.to_service(cs->t_ns) : 0;
    std::lock_guard g(ctx.status_mutex);
    ctx.pointer_state = *cs;
  } else if (auto* stats = std::get_if<ipc::AgentStats>(&msg)) {
    merge_agent_stats(*stats, *ctx.link);
    std::lock_guard g(ctx.status_mutex);
    ctx.agent_stats = *stats;
    ctx.agent_stats_received.fetch_add(1);
  } else if (auto* slice = std::get_if<ipc::EncodedSlice>(&msg)) {
    ipc::raise_next_frame(*ctx.next_frame_id, slice->frame_id);
    ipc::translate_slice_stamps(*slice, clock_map);
    if (!ctx.slices->try_send(std::move(*slice)))
      ZV_DEBUG(kLaunchTarget, "канал слайсов полон — слайс из пайпа выброшен");
  } else if (auto* frame = std::get_if<ipc::AudioFrame>(&msg)) {
    if (ctx.audio) {
      frame->stamp_ns = frame->stamp_ns ? clock_map.to_service(frame->stamp_ns) : 0;
      audio::push_audio_frame(*ctx.audio, std::move(*frame));
    } else {
      ZV_TRACE(kLaunchTarget, "звук агента без очереди звука сессии — выброшен");
    }
  } else {
    ZV_DEBUG(kLaunchTarget, "сообщение не для службы — пропускаю",
             lg::text("msg_type", fmt::format("0x{:04X}", ipc::ipc_message_code(msg))));
  }
  co_return std::nullopt;
}

// A session notice: a logon or console connect elsewhere on the console moves the agent, the
// log-off or disconnect of its own session detaches it, a lock or unlock of its own session
// asks it to recheck its desktop.
Task<Handled> on_session_notice(Serving& sv, const SessionNotice& notice) {
  auto& c = sv.c;
  const bool own = notice.session_id == c.session_id;
  switch (notice.kind) {
    case SessionNoticeKind::Logon:
    case SessionNoticeKind::ConsoleConnect:
      if (own)
        ZV_DEBUG(kLaunchTarget, "агент уже работает в этой сессии",
                 lg::text("event", to_string(notice)));
      else if (notice_names_console(notice, *c.ctx.sessions))
        co_return AgentRunOutcome::move(notice.session_id);
      else
        ZV_INFO(kLaunchTarget, "сессия не на консоли — агент остаётся",
                lg::text("event", to_string(notice)));
      break;
    case SessionNoticeKind::Logoff:
    case SessionNoticeKind::ConsoleDisconnect:
      if (own) co_return AgentRunOutcome::detached(to_string(notice));
      break;
    case SessionNoticeKind::Lock:
    case SessionNoticeKind::Unlock:
      if (own) {
        const ipc::IpcMsg recheck{ipc::InjectorFlag{}};
        if (auto w = co_await write_message(c.socket, recheck); !w)
          co_return AgentRunOutcome::restart("запись в пайп: " + w.error().message());
      }
      break;
    case SessionNoticeKind::Other:
      break;
  }
  co_return std::nullopt;
}

// The ping tick: a process that has ended or too many pings without an answer restart the
// agent; otherwise the next ping goes out.
Task<Handled> on_ping_tick(Serving& sv) {
  const LaunchTimings& t = sv.c.ctx.timings;
  const auto now = std::chrono::steady_clock::now();
  if (sv.c.agent.child.exit_status())
    co_return AgentRunOutcome::restart("процесс агента завершился");
  // Pings keep their spacing; a tick that reaches the loop a little early (the previous one was
  // handled late) still counts as a whole interval.
  if (sv.last_ping && now - *sv.last_ping < t.ping_interval * 9 / 10) co_return std::nullopt;
  if (sv.missed >= t.missed_pings_limit)
    co_return AgentRunOutcome::restart(
        fmt::format("агент не ответил на {} пингов подряд", sv.missed));
  const ipc::IpcMsg ping{ipc::ServiceHello{sv.next_seq, mono_now_ns()}};
  if (auto w = co_await write_message(sv.c.socket, ping); !w)
    co_return AgentRunOutcome::restart("пинг не ушёл: " + w.error().message());
  ++sv.next_seq;
  ++sv.missed;
  sv.last_ping = now;
  co_return std::nullopt;
}

// Serving: the loop handles what comes from the agent, the sessions and the service until one
// of them ends the agent's run (at once when the re-arming failed).
Task<AgentRunOutcome> serve_agent(Connected& c, runtime::TaskScope& scope,
                                  const ipc::AgentClockMap& clock_map,
                                  std::shared_ptr<Channel<ipc::IpcError>> ring_errors,
                                  std::optional<std::string> replay_failure) {
  Handled outcome;
  if (replay_failure) outcome = AgentRunOutcome::restart(*replay_failure);
  auto events = start_feeders(scope, c, std::move(ring_errors));
  Serving sv{c, clock_map};
  while (!outcome) {
    if (c.ctx.stop_requested.stop_requested()) co_return AgentRunOutcome::stop();
    auto next = co_await events->async_receive();
    if (!next) co_return AgentRunOutcome::stop();
    LoopEvent& got = *next;
    if (auto* m = std::get_if<PipeRead>(&got)) {
      outcome = co_await on_agent_message(sv, *m);
    } else if (auto* f = std::get_if<FrameForAgent>(&got)) {
      if (auto w = co_await write_frame(c.socket, f->frame); !w)
        outcome = AgentRunOutcome::restart("запись в пайп: " + w.error().message());
    } else if (auto* notice = std::get_if<SessionNotice>(&got)) {
      outcome = co_await on_session_notice(sv, *notice);
    } else if (std::holds_alternative<NoticesClosed>(got)) {
      outcome = AgentRunOutcome::stop();
    } else if (std::holds_alternative<PingTick>(got)) {
      outcome = co_await on_ping_tick(sv);
    } else if (auto* failed = std::get_if<RingFailed>(&got)) {
      outcome = AgentRunOutcome::restart(failed->error.message());
    } else {
      outcome = AgentRunOutcome::stop();  // StopNow
    }
  }
  co_return std::move(*outcome);
}

// Stopping: the agent is asked to stop and given its grace (longer while a display restore
// journal is there), then ended; the ring consumer ends after it.
Task<void> stop_agent(Connected& c, runtime::EdgeThread& consumer, const AgentRunOutcome& outcome) {
  const LaunchTimings& t = c.ctx.timings;
  const auto& child = c.agent.child;
  const ipc::IpcMsg stop_command{ipc::Command{proto::agent_cmd::Stop{}}};
  (void)co_await runtime::wait_at_most(t.stop_write, write_message(c.socket, stop_command));
  std::error_code ec;
  const bool journal = std::filesystem::exists(c.ctx.data_dir / "display-restore.json", ec);
  const auto grace = journal ? t.grace_with_journal : t.grace;
  const bool ended = co_await runtime::run_blocking([&] { return child.wait_for(grace); });
  if (!ended) {
    ZV_WARN(kLaunchTarget, "агент не вышел сам — завершаю", lg::field("session_id", c.session_id),
            lg::field("pid", c.agent.pid),
            lg::field("wait_ms", static_cast<std::int64_t>(grace.count())));
    co_await terminate_agent(child, t.terminate_wait);
  }
  co_await runtime::run_blocking([&] {
    consumer.request_stop();
    consumer.join();
    return 0;
  });
  ZV_INFO(kLaunchTarget, "агент остановлен", lg::field("session_id", c.session_id),
          lg::field("pid", c.agent.pid), lg::text("exit", to_diag(outcome).render()));
  c.messages->close();
  boost::system::error_code ignored;
  c.socket.cancel(ignored);
}

}  // namespace

Task<std::expected<AgentRunOutcome, ipc::IpcError>> launch_agent(AgentSupervisorContext& ctx,
                                                                 std::uint32_t session_id) {
  const ipc::ClockSample service_clock = ipc::take_clock_sample();
  auto su = find_session_user(ctx, session_id);
  if (!su) co_return std::unexpected(su.error());
  auto pipe = open_agent_pipe(ctx, session_id, *su);
  if (!pipe) co_return std::unexpected(pipe.error());
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex, asio::local::stream_protocol(),
                                                  pipe->listener.release());
  auto ring = create_agent_ring(ctx, *su, service_clock);
  if (!ring) co_return std::unexpected(ring.error());
  auto agent = spawn_agent(ctx, session_id, *su, pipe->file.path());
  if (!agent) co_return std::unexpected(agent.error());
  auto socket = co_await accept_agent(ctx, acceptor, *agent);
  if (!socket) co_return std::move(socket.error().result);

  co_return co_await runtime::with_task_scope(
      runtime::make_strand(ex), [&](runtime::TaskScope& scope) -> Task<Result> {
        Connected c{ctx, session_id, *agent, *socket, std::make_shared<MessageChannel>(64)};
        scope.spawn(pump_messages(*socket, c.messages));
        auto hello = co_await greet_agent(c, ring->setup);
        if (!hello) co_return std::move(hello.error().result);
        const ipc::AgentClockMap clock_map{hello->agent_clock, service_clock};
        publish_greeting(c, *hello, clock_map);
        auto ring_errors = std::make_shared<Channel<ipc::IpcError>>(1);
        auto consumer = start_consumer(c, *ring, clock_map, ring_errors);
        if (!consumer) co_return std::unexpected(consumer.error());
        {
          // A named event: g++ 12 mishandles the lifetime of a temporary built in a co_await.
          ipc::AgentEvent connected{ipc::agent_event::AgentConnected{
              session_id, hello->width, hello->height, hello->refresh_hz}};
          co_await post_agent_event(ctx, std::move(connected));
        }
        const StaleCounts stale = co_await drop_stale_queues(ctx);
        auto replay_failure = co_await rearm_agent(c, ring->first_frame_id, stale);
        const auto outcome =
            co_await serve_agent(c, scope, clock_map, ring_errors, std::move(replay_failure));
        co_await stop_agent(c, *consumer, outcome);
        co_return outcome;
      });
}

}  // namespace zv::host::agent_proc
