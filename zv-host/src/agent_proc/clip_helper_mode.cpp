#include "agent_proc/clip_helper_mode.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent_proc/agent_mode.hpp"
#include "agent_proc/launch.hpp"
#include "agent_proc/pipe_io.hpp"
#include "mode/error_severity.hpp"
#include "mode/startup_checks.hpp"
#include "run/media_pipeline.hpp"
#include "service/clip/clip_agent.hpp"
#include "service/clip/paste_worker.hpp"
#include "zv/app/config.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::agent_proc {

namespace {

namespace lg = app::log;
namespace clip = service::clip;
using namespace std::chrono_literals;

constexpr std::string_view kHelperTarget = "zv_host::clip_helper";
constexpr auto kHelperConnectBudget = 15000ms;
constexpr auto kHelperHelloWait = 15s;
constexpr auto kHelperOutWait = 100ms;
constexpr std::uint32_t kHelperRefused = 0x0110;
using HelperFrameQueue = Channel<std::vector<std::uint8_t>>;

// The frames to the service: answers first, then the clipboard's items; `wake` tells the
// writer that one of them has something.
struct HelperOutbox {
  std::shared_ptr<HelperFrameQueue> control =
      std::make_shared<HelperFrameQueue>(kHelperControlQueue);
  std::shared_ptr<HelperFrameQueue> clip = std::make_shared<HelperFrameQueue>(kHelperClipQueue);
  std::shared_ptr<Channel<int>> wake = std::make_shared<Channel<int>>(1);
  void poke() const { (void)wake->try_send(1); }
  void close() const {
    control->close();
    clip->close();
    wake->close();
  }
};

Task<void> write_helper_outbox(PipeSocket& socket, HelperOutbox out,
                               std::shared_ptr<std::atomic<bool>> broken) {
  for (;;) {
    auto next = out.control->try_recv();
    if (!next) next = out.clip->try_recv();
    if (!next) {
      if (!co_await out.wake->async_receive()) co_return;
      continue;
    }
    if (auto w = co_await write_frame(socket, *next); !w) {
      ZV_DEBUG(kHelperTarget, "пайп закрылся при записи", lg::text("error", w.error().message()));
      broken->store(true);
      out.close();
      co_return;
    }
  }
}

bool is_stop_command(const ipc::Command& c) {
  return std::holds_alternative<proto::agent_cmd::Stop>(c.command);
}

bool runs_as_system(const platform::SessionTable& table) {
  if (::geteuid() != 0) return false;
  auto s = table.session_of_process(static_cast<std::uint32_t>(::getpid()));
  return !s || *s == 0;
}

}  // namespace

bool route_clip_to_helper(clip::ClipLinkState& link, ipc::ClipRequest item) {
  switch (item.head.kind) {
    case 19:
    case 20:
    case 22:
    case 23:
    case 24:
      // The viewer's files go to the running engine's paste worker, not through the thread.
      clip::deliver_to_paste_worker(link, std::move(item));
      return true;
    default:
      break;
  }
  const bool data_request = item.head.kind == clip::helper::kDataRequest;
  if (link.requests->try_send(std::move(item))) return true;
  ZV_WARN(kHelperTarget, "clipboard: очередь потока буфера помощника полна — сообщение выброшено");
  if (data_request) {
    ipc::ClipMessage e;
    e.head.kind = clip::hub::kRequestError;
    e.head.w2 = kHelperRefused;
    (void)link.messages->try_send(std::move(e));
  }
  return false;
}

app::LogSettings clip_helper_log_settings(const Cli& cli) {
  app::LogSettings settings;
  if (cli.log_dir) {
    settings.dir = *cli.log_dir;
  } else if (auto data = identity::user_data_dir()) {
    // ZV_DATA_DIR when set and not empty, else the per-user folder.
    settings.dir = *data / "logs";
  } else {
    settings.dir = std::filesystem::path("zv-data") / "logs";
  }
  settings.filter = cli.log_filter.value_or("info");
  settings.stderr = false;
  return settings;
}

HostOutcome run_clip_helper_mode(const Cli& cli) {
  const std::uint32_t session = cli.session.value_or(0);
  const std::string pipe = cli.pipe.value_or(std::string());
  // The helper reads no configuration: its log goes where its command line says, else to the
  // per-user data folder, and never to standard error (nobody reads the helper's).
  auto logging = app::init_logging(clip_helper_log_settings(cli), "zv-clip-helper");
  if (!logging) return HostError::app(app::AppError{app::AppError::Logging{logging.error().text}});
  warn_refused_run_dir();
  ZV_INFO(kHelperTarget, "zv-host --clip-helper стартует", lg::field("session_id", session),
          lg::text("pipe", pipe));

  auto table = platform::system_session_table();
  if (runs_as_system(*table)) {
    ZV_ERROR(kHelperTarget, "помощник буфера запущен под root вне сеанса пользователя — отказ");
    return service_ctl::ipc_host_error(ipc::IpcError::peer_rejected(
        "помощник буфера не работает под root вне сеанса пользователя"));
  }

  auto rt = runtime::Runtime::start({.name = "zv-clip-helper-rt", .workers = 1});
  if (!rt) return ExitCode{1};
  auto link = clip::new_in_process_link();
  std::optional<clip::ClipboardAgentHandle> clip_thread;
  std::optional<runtime::EdgeThread> out_thread;
  HelperOutbox out;
  auto strand = runtime::make_strand(*rt);
  const int code =
      boost::asio::co_spawn(
          strand,
          runtime::with_task_scope(
              strand,
              [&](runtime::TaskScope& scope) -> Task<int> {
                auto connected = co_await connect_with_retry(pipe, kHelperConnectBudget);
                if (!connected) {
                  ZV_ERROR(kHelperTarget, "помощник не подключился к пайпу службы",
                           lg::text("error", connected.error().message()));
                  co_return 1;
                }
                PipeSocket socket = std::move(*connected);
                if (auto ok = check_pipe_server(socket.native_handle(), platform::parent_process(),
                                                *table);
                    !ok) {
                  ZV_ERROR(kHelperTarget, "сервер пайпа помощника — не служба, отказ",
                           lg::text("error", ok.error().message()));
                  co_return 1;
                }
                auto probe = clipboard_secure_probe("");
                clip_thread = clip::spawn_clipboard_agent_thread(
                    link, clip::clipboard_engine_factory(probe), probe);
                if (!clip_thread) co_return 1;
                ZV_INFO(kHelperTarget, "помощник буфера подключён к службе",
                        lg::field("session_id", session));
                auto messages = std::make_shared<MessageChannel>(64);
                scope.spawn(pump_messages(socket, messages));
                auto broken = std::make_shared<std::atomic<bool>>(false);
                scope.spawn(write_helper_outbox(socket, out, broken));
                // The clipboard thread's items, as frames for the writer.
                auto stop_out = std::make_shared<std::atomic<bool>>(false);
                auto started = runtime::EdgeThread::start(
                    runtime::EdgeThreadOptions{.name = "zv-clip-helper-out"},
                    [link, out, stop_out] {
                      while (!stop_out->load()) {
                        auto m = link->messages->recv(kHelperOutWait);
                        if (m.status == runtime::RecvStatus::closed) return;
                        if (!m) continue;
                        auto frame = encode_frame(ipc::IpcMsg{std::move(*m)});
                        // Waits for room in slices, so that a stop is seen within one; a send
                        // that timed out leaves the frame here.
                        while (!stop_out->load()) {
                          auto r = out.clip->send(std::move(frame), kHelperOutWait);
                          if (r) break;
                          if (r.status == runtime::SendStatus::closed) return;
                        }
                        out.poke();
                      }
                    });
                if (!started) co_return 1;
                out_thread = std::move(*started);
                struct StopOut {
                  std::shared_ptr<std::atomic<bool>> s;
                  ~StopOut() { s->store(true); }
                } stops_out{stop_out};

                // The service's ServiceHello comes first.
                bool hello = false;
                for (;;) {
                  auto got = co_await runtime::wait_at_most(hello ? 24h : kHelperHelloWait,
                                                            messages->async_receive());
                  if (!got) {
                    ZV_ERROR(kHelperTarget, "канал службы",
                             lg::text("error", ipc::IpcError::timeout("ServiceHello").message()));
                    co_return 1;
                  }
                  if (!*got) co_return 0;
                  PipeRead r = std::move(**got);
                  if (!r) {
                    if (r.error().kind == ipc::IpcError::Kind::Closed) {
                      ZV_INFO(kHelperTarget, "служба закрыла пайп помощника");
                      co_return 0;
                    }
                    ZV_ERROR(kHelperTarget, "канал службы", lg::text("error", r.error().message()));
                    co_return 1;
                  }
                  ipc::IpcMsg& msg = *r;
                  if (!hello) {
                    auto* v = std::get_if<ipc::ChannelVersion>(&msg);
                    if (!v) {
                      ZV_ERROR(
                          kHelperTarget, "канал службы",
                          lg::text(
                              "error",
                              ipc::IpcError::framing(
                                  fmt::format("первым сообщением службы обязан быть ServiceHello, "
                                              "пришло 0x{:04X}",
                                              ipc::ipc_message_code(msg)))
                                  .message()));
                      co_return 1;
                    }
                    if (auto ok = ipc::check_channel_version(*v); !ok) {
                      ZV_ERROR(kHelperTarget, "канал службы",
                               lg::text("error", ok.error().message()));
                      co_return 1;
                    }
                    hello = true;
                    continue;
                  }
                  if (auto* ping = std::get_if<ipc::ServiceHello>(&msg)) {
                    (void)out.control->try_send(
                        encode_frame(ipc::IpcMsg{ipc::AgentPong{ping->seq, mono_now_ns()}}));
                    out.poke();
                  } else if (auto* c = std::get_if<ipc::Command>(&msg); c && is_stop_command(*c)) {
                    ZV_INFO(kHelperTarget, "служба попросила помощника остановиться");
                    co_return 0;
                  } else if (auto* item = std::get_if<ipc::ClipRequest>(&msg)) {
                    (void)route_clip_to_helper(*link, std::move(*item));
                  } else if (!std::holds_alternative<ipc::ChannelVersion>(msg)) {
                    ZV_DEBUG(kHelperTarget, "сообщение не для помощника — пропускаю",
                             lg::field("msg_type", ipc::ipc_message_code(msg)));
                  }
                  if (broken->load()) co_return 1;
                }
              }),
          boost::asio::use_future)
          .get();
  out.close();
  if (out_thread && out_thread->joinable()) out_thread->join();
  if (clip_thread) clip_thread->stop_and_join();
  rt->stop();
  rt->join();
  ZV_INFO(kHelperTarget, "помощник буфера завершается", lg::field("exit", code));
  logging->reset();
  return ExitCode{code};
}

}  // namespace zv::host::agent_proc
