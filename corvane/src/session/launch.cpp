#include "corvane/session/launch.hpp"

#include <fcntl.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>

#include "corvane/settings/client_settings.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/text/utf8.hpp"

extern char** environ;

namespace corvane::session {

namespace {

namespace cs = zv::client_shell;
using i18n::UiMessage;

constexpr std::string_view kPinVariable = "ZV_CLIENT_PIN";

// The session pumps of the process. A pump ends by itself; its handle is joined when the next
// one starts, or when the pumps are stopped.
class SessionPumps {
 public:
  static SessionPumps& process() {
    static SessionPumps* pumps = new SessionPumps();  // threads may outlive static destruction
    return *pumps;
  }

  std::expected<void, zv::runtime::RuntimeError> start(
      std::move_only_function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = zv::runtime::EdgeThread::start(
        {.name = "corvane-session-pump"},
        [body = std::move(body), done](std::stop_token stop) mutable {
          body(stop);
          done->store(true);
        });
    if (!thread) return std::unexpected(thread.error());
    pumps_.push_back({std::move(*thread), std::move(done)});
    return {};
  }

  void stop_all() {
    std::list<Pump> stopping;
    {
      std::lock_guard lock(mutex_);
      stopping.swap(pumps_);
    }
    for (auto& p : stopping) p.thread.request_stop();
    for (auto& p : stopping) p.thread.join();
  }

 private:
  struct Pump {
    zv::runtime::EdgeThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked() {
    for (auto it = pumps_.begin(); it != pumps_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = pumps_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::list<Pump> pumps_;
};

// This process's environment without the PIN's variable, and with it when there is a PIN. The
// entry that holds the PIN comes last, made in place, and is zeroed by the caller.
std::vector<std::string> viewer_environment(const std::optional<zv::control::SecretText>& pin) {
  std::size_t count = 0;
  for (char** e = environ; e && *e; ++e) ++count;
  std::vector<std::string> env;
  env.reserve(count + 1);  // no reallocation moves the PIN's entry
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(kPinVariable) && entry.size() > kPinVariable.size() &&
        entry[kPinVariable.size()] == '=')
      continue;
    env.emplace_back(entry);
  }
  if (pin) {
    std::string entry;
    entry.reserve(kPinVariable.size() + 1 + pin->size() + 16);  // never in the string itself
    entry.append(kPinVariable);
    entry.push_back('=');
    entry.append(pin->view());
    env.push_back(std::move(entry));
  }
  return env;
}

void zero_environment(std::vector<std::string>& env) {
  for (auto& e : env) ::explicit_bzero(e.data(), e.capacity());
}

// The target as the status shows it: the ID or the address, trimmed.
std::string target_text(const ConnectRequest& r) {
  return std::string(zv::text::trim_unicode_space(r.mode == ConnectMode::id ? r.id : r.address));
}

}  // namespace

std::expected<SessionStatus, UiMessage> launch_viewer(const std::shared_ptr<Session>& session,
                                                      const ViewerLocation& where,
                                                      ViewerLaunchSpec plan, ConnectRequest first,
                                                      ConnectRequest second, SessionEventSink sink,
                                                      const LaunchOptions& options) {
  auto rec = session->lock();
  if (rec->viewer) return std::unexpected(UiMessage::key("sess.err.busy"));
  auto present = options.read_present ? options.read_present() : settings::load_client_present();
  if (!present) return std::unexpected(std::move(present.error()));

  std::vector<std::string> args = std::move(plan.args);
  args.insert(args.end(), {"--shell", "--present", *present});

  ++rec->generation;
  const std::uint64_t generation = rec->generation;
  rec->mode = first.mode;
  rec->target = target_text(first);
  rec->key = host_key(new_connect_target(first));
  rec->pending_trust.reset();
  rec->pending_replace.reset();
  rec->exit.reset();
  rec->log_path.reset();
  rec->quit_sent_at.reset();
  rec->client_monitor.reset();
  rec->stream_window_shown = false;

  auto wake = std::make_shared<WakeChannel>(1);

  // The log places; never fatal: the viewer then runs without log and CSV folder.
  auto log_state = std::make_shared<ViewerLogState>();
  std::optional<std::string> log_path;
  std::optional<std::string> held_warning;
  if (!where.logs_dir) {
    held_warning = "Не удалось сохранить лог/CSV клиента: не задан XDG_DATA_HOME";
  } else if (auto opened = open_viewer_log(*where.logs_dir, file_time_now()); !opened) {
    held_warning =
        "Не удалось сохранить лог/CSV клиента: " + zv::platform::os_error_text(opened.error());
  } else {
    log_state->file = std::move(opened->file);
    log_path = zv::text::to_valid_utf8(opened->log_path.string());
    args.push_back("--csv");
    args.push_back(zv::text::to_valid_utf8(opened->csv_path.string()));
  }

  zv::platform::SpawnRequest request;
  request.program = where.program;
  request.args = std::move(args);
  request.env = viewer_environment(plan.pin);
  std::error_code cwd_ec;
  request.cwd = std::filesystem::current_path(cwd_ec);
  if (cwd_ec) request.cwd = "/";
  request.std_pipes = true;
  request.parent_death = false;
  auto child = zv::platform::Spawner::process().spawn(request);
  zero_environment(request.env);
  plan.pin.reset();

  if (!child) {
    const std::string text = zv::platform::os_error_text(child.error().code);
    rec->model = cs::spawn_failed(std::move(rec->model), text);
    rec->exit = ExitRecord{std::nullopt, ExitKind::spawn, false};
    publish_session_status_forced(*rec, sink, std::chrono::steady_clock::now());
    return std::unexpected(UiMessage::key("session.msg.spawn_failed", {{"error", text}}));
  }

  auto viewer = std::make_unique<ViewerProcess>();
  viewer->timings = options.timings;
  viewer->child = std::move(*child);
  zv::platform::StdPipes pipes = viewer->child.take_std_pipes();
  viewer->input = std::move(pipes.input);
  (void)::fcntl(viewer->input.get(), F_SETFL, ::fcntl(viewer->input.get(), F_GETFL) | O_NONBLOCK);
  viewer->output = std::make_shared<ViewerOutputChannel>(kOutputChannelCapacity);
  if (held_warning) {
    (void)viewer->output->try_send(ViewerOutput{ViewerOutput::Kind::Stderr, *held_warning});
  }
  struct Stream {
    zv::platform::UniqueFd& fd;
    ViewerOutput::Kind kind;
    char tag;
  };
  for (Stream s : {Stream{pipes.output, ViewerOutput::Kind::Stdout, 'O'},
                   Stream{pipes.error, ViewerOutput::Kind::Stderr, 'E'}}) {
    ReaderSetup setup{viewer->output,         wake, log_state, s.kind, std::move(s.fd), s.tag,
                      viewer->readers_running};
    viewer->readers_running->started();
    auto thread =
        zv::runtime::EdgeThread::start({.name = "zv-client-shell-reader"},
                                       [setup = std::move(setup)](std::stop_token stop) mutable {
                                         read_viewer_output(std::move(setup), stop);
                                       });
    if (thread) {
      viewer->readers.push_back(std::move(*thread));
    } else {
      viewer->readers_running->ended();  // the viewer runs on without that stream
    }
  }
  viewer->log_path = log_path;
  rec->log_path = log_path;
  for (const auto& line : rec->ui_text_lines) (void)write_viewer_line(*viewer, line);
  rec->viewer = std::move(viewer);
  rec->trust_target = std::move(first);
  rec->replace_target = std::move(second);
  rec->model = cs::start_connecting(std::move(rec->model), rec->mode == ConnectMode::id);
  SessionStatus status =
      publish_session_status_forced(*rec, sink, std::chrono::steady_clock::now());
  rec.unlock();

  PumpSetup pump_setup{wake,
                       session,
                       sink,
                       generation,
                       options.timings.pump_tick,
                       options.foreground.ours ? options.foreground : desktop_foreground()};
  auto pump =
      SessionPumps::process().start([setup = std::move(pump_setup)](std::stop_token stop) mutable {
        pump_session(std::move(setup), stop);
      });
  if (!pump) {
    // Nobody would watch this viewer: it is ended now, and the launch fails.
    const std::string error = zv::platform::os_error_text(pump.error().code);
    std::unique_ptr<ViewerProcess> orphan;
    {
      auto again = session->lock();
      if (again->generation == generation) {
        orphan = std::move(again->viewer);
        again->exit = ExitRecord{std::nullopt, ExitKind::spawn, false};
        again->model = cs::spawn_failed(std::move(again->model), error);
        publish_session_status_forced(*again, sink, std::chrono::steady_clock::now());
      }
    }
    orphan.reset();  // finished outside the lock
    return std::unexpected(UiMessage::key("sess.err.thread", {{"error", error}}));
  }
  return status;
}

void stop_session_pumps() {
  SessionPumps::process().stop_all();
}

}  // namespace corvane::session
