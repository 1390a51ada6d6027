/*
 * Starts the host program as a child process, follows its output and exit, and restarts it after a
 * crash within a limit. A launch gives each child three threads: one turns stdout lines into
 * replies that update the shared status, one keeps the stderr lines, and a watcher waits for the
 * exit and decides what follows. Status, child, generation and the wish to run are guarded by the
 * core's state lock; changes are made under it and published after its release. A stop raises the
 * generation, so late replies, exits and pending restarts of an earlier child are dropped. Threads
 * share ownership of the core, and shutdown joins them.
 */
#include "corvane/app_host/app_host.hpp"

#include <signal.h>

#include <future>
#include <system_error>

#include "app_host/core.hpp"
#include "corvane/app_host/host_lines.hpp"
#include "corvane/app_host/host_toml.hpp"
#include "corvane/i18n/json_writer.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/text/utf8.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace corvane::app_host {

namespace fs = std::filesystem;
namespace ctl = zv::control;
namespace log = zv::app::log;

namespace {

// The first target marks this program's own log records, the second the lines passed on from the
// child's output.
constexpr std::string_view kTarget = "corvane_lib::app_host";
constexpr std::string_view kHostTarget = "zv_host";

// File names on Linux are arbitrary bytes, while a message needs valid UTF-8. Use the result for
// display only: the command line gets the path's bytes unchanged.
std::string shown_path(const fs::path& p) {
  return zv::text::to_valid_utf8(p.string());
}

// The status of a child that is not there: no status, not connected.
void disconnect(AppHostStatus& status) {
  status.host = control::View{};
}

}  // namespace

// ---- the view ----

std::string_view state_word(AppHostState state) noexcept {
  switch (state) {
    case AppHostState::off:
      return "off";
    case AppHostState::starting:
      return "starting";
    case AppHostState::running:
      return "running";
    case AppHostState::restarting:
      return "restarting";
    case AppHostState::error:
      return "error";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler's switch warning can point out a newly added state that has no word here.
  return "off";
}

std::string view_json(const AppHostView& view) {
  auto w = JsonWriter::lenient();
  w.begin_object().key("state").string(state_word(view.state)).key("message");
  if (view.message)
    w.message(*view.message);
  else
    w.null();
  w.key("exit_code").number(view.exit_code).key("restarts").number(view.restarts);
  w.key("pin_set").boolean(view.pin_set).key("host").raw(control::view_json(view.host));
  w.end_object();
  // When the writer cannot finish, the result is an empty string, never half an object.
  return std::move(w).finish().value_or(std::string());
}

// ---- the command ----

bool app_host_test_switches_built() noexcept {
#ifdef ZV_UI_AUTOMATION
  return true;
#else
  return false;
#endif
}

// Copies the environment without the entries whose name begins with ZV_ in either letter case, so
// this program's own settings do not leak into the host. "zv_x=1" is dropped, while "ZVX=1" stays
// because its third character is no underscore. The exceptions for test builds are compared
// exactly, so "zv_run_dir" is dropped even there.
std::vector<std::string> app_host_environment(std::span<const std::string> environment) {
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const auto& entry : environment) {
    // An entry without '=' makes find return npos, and the whole entry is then taken as the name.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const bool host_setting = name.size() >= 3 && (name[0] == 'Z' || name[0] == 'z') &&
                              (name[1] == 'V' || name[1] == 'v') && name[2] == '_';
    // The tests' own lock, so that their hosts run beside a user's app-mode host, their hiding
    // of the system's OpenH264, which the host must see as the program does, and their own
    // service folder and table, so that the host looks for the service where the program did
    // (else a machine's real ZV-Host service stops every test's app-mode host).
    const bool test_switch =
        app_host_test_switches_built() &&
        (name == "ZV_TEST_APP_HOST_LOCK" || name == "ZV_TEST_HIDE_SYSTEM_OPENH264" ||
         name == "ZV_RUN_DIR" || name == "ZV_SERVICE_TABLE");
    if (!host_setting || test_switch) out.push_back(entry);
  }
  return out;
}

std::expected<AppHostCommand, UiMessage> build_app_host_command(
    const fs::path& host_toml, const fs::path& program_folder,
    std::span<const std::string> environment) {
  const fs::path exe = program_folder / "binaries" / "zv-host";
  std::error_code ec;
  // Links are followed, so a link to a regular file passes, while a folder or a missing file gives
  // the message. Checking here names the path to the user, which a failed spawn would not do.
  // Whether host_toml exists is not looked at.
  const auto st = fs::status(exe, ec);
  if (ec || !fs::is_regular_file(st))
    return std::unexpected(UiMessage::key("apphost.no_host_exe", {{"path", shown_path(exe)}}));
  return AppHostCommand{exe,
                        {"--app-host", "--config", host_toml.string()},
                        exe.parent_path(),
                        app_host_environment(environment)};
}

std::expected<AppHostCommand, UiMessage> build_app_host_command(const fs::path& host_toml) {
  auto own = zv::platform::own_program_path();
  if (!own) return std::unexpected(UiMessage::text("current_exe: " + own.error().message()));
  std::vector<std::string> env;
  // The environment is copied at each call. The factory runs for every launch, so an automatic
  // restart also takes the environment as it is at that moment.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return build_app_host_command(host_toml, own->parent_path(), env);
}

// ---- the supervision's pieces ----

bool allow_restart(RestartLimiter& limiter, Clock::time_point now) {
  while (!limiter.granted.empty()) {
    const Clock::time_point t = limiter.granted.front();
    // A grant later than `now` counts as just made, which keeps the difference from going
    // negative.
    const auto ago = t > now ? Clock::duration::zero() : now - t;
    if (ago < limiter.window) break;
    limiter.granted.pop_front();
  }
  if (limiter.granted.size() >= limiter.max_restarts) return false;
  limiter.granted.push_back(now);
  return true;
}

// Sorts an exit by whether a restart makes sense: only `crashed` leads to one. Codes 20 to 22 are
// the host's own refusals, which would simply repeat. Death by a signal arrives as a negative
// number, so SIGKILL is -9 and falls under the default as a crash.
ExitOutcome app_host_exit_outcome(std::optional<std::int32_t> code) {
  using K = ExitOutcome::Kind;
  if (!code) return {K::crashed, UiMessage::key("apphost.exit.crash_no_code")};
  switch (*code) {
    case 0:
      return {K::self_stopped, UiMessage::key("apphost.exit.self_stopped")};
    case 20:
      return {K::refused, UiMessage::key("apphost.exit.no_pin")};
    case 21:
      return {K::refused, UiMessage::key("apphost.exit.service_active")};
    case 22:
      return {K::refused, UiMessage::key("apphost.exit.already_running")};
    default:
      return {K::crashed, UiMessage::key("apphost.exit.crash", {{"code", *code}})};
  }
}

// Changes only the status handed in, so the caller must hold the lock that guards it. The first
// member of the result asks for publishing, the second for a fresh GetStatus.
ReplyEffect apply_app_host_reply(AppHostStatus& status, ctl::Reply reply) {
  if (const auto* hello = std::get_if<ctl::HelloAck>(&reply)) {
    // A new greeting starts from an empty view, so nothing of an earlier child shows through. The
    // message, perhaps the reason of the last crash, is cleared too, while the restart count
    // stays.
    status.host = control::View{};
    status.host.connected = true;
    // Only an explicit T0 is kept; every other level is shown as T1.
    status.host.level =
        hello->level == ctl::AccessLevel::T0 ? ctl::AccessLevel::T0 : ctl::AccessLevel::T1;
    status.state = AppHostState::running;
    status.message.reset();
    return {true, true};
  }
  if (const auto* error = std::get_if<ctl::ErrorRecord>(&reply)) {
    if (error->id == 0)
      ZV_WARN(kTarget, "хост отверг строку stdio-контракта",
              log::text("code", ctl::variant_name(error->code)));
    return {};
  }
  // The view itself does not change here, but events were missed, so the full status is asked for
  // again.
  if (std::holds_alternative<ctl::Lagged>(reply)) return {false, true};
  return {control::apply_event_to_view(status.host, std::move(reply)), false};
}

// ---- the child ----

void AppHostChild::kill_group() const {
  (void)process.signal_group(SIGKILL);
}

// The flag is set only after the process has ended and both of its output pipes were read to the
// end, so true means more than the death of the process. It returns at once when that has already
// happened, and false when the limit passes first.
bool AppHostChild::wait_exited(std::chrono::milliseconds limit) {
  std::unique_lock lock(exited_mutex);
  return exited_cv.wait_for(lock, limit, [this] { return exited; });
}

// Removing the slot under the lock gives it to one caller only; a second reply with the same id
// finds nothing and gets null.
std::shared_ptr<ReplySlot> AppHostChild::take_slot(std::uint32_t id) {
  std::lock_guard lock(pending_mutex);
  auto it = pending.find(id);
  if (it == pending.end()) return nullptr;
  auto slot = std::move(it->second);
  pending.erase(it);
  return slot;
}

void AppHostChild::close_slots() {
  std::map<std::uint32_t, std::shared_ptr<ReplySlot>> left;
  {
    std::lock_guard lock(pending_mutex);
    // The map is emptied under the lock but the slots are closed after it, so that waiters woken
    // by the closing do not meet a held lock.
    left.swap(pending);
  }
  for (auto& [id, slot] : left) slot->close();
}

// ---- the core ----

AppHostView AppHost::Core::snapshot() const {
  AppHostView view;
  {
    std::lock_guard lock(mutex);
    view.state = status.state;
    view.message = status.message;
    view.exit_code = status.exit_code;
    view.restarts = status.restarts;
    view.host = status.host;
  }
  // Looked up anew for every snapshot and outside the lock, so reading the configuration does not
  // hold up the threads that apply replies. The path itself is set once, at construction.
  view.pin_set = host_toml && host_toml_pin_hash(*host_toml);
  return view;
}

// Must be called without the state's lock, because the snapshot takes it. The sink runs on the
// calling thread with no lock held, so it may ask for the view itself.
void AppHost::Core::publish() const {
  if (status_sink) status_sink(snapshot());
  {
    std::lock_guard lock(mutex);  // a waiter between its check and its wait sees this one
  }
  published.notify_all();
}

// Hands out a copy, so the listener runs without the lock and may replace itself.
ReplyListener AppHost::Core::current_listener() {
  std::lock_guard lock(listener_mutex);
  return listener;
}

namespace {

using CorePtr = std::shared_ptr<AppHost::Core>;
using ChildPtr = std::shared_ptr<AppHostChild>;

// Runs on the stdout thread, so a slow listener or sink delays the reading of further lines. The
// order is fixed: status first, then listener, publication and the waiting request, so whoever is
// woken finds the status already updated.
void route_reply(const CorePtr& core, const ChildPtr& child, ctl::Reply reply) {
  std::shared_ptr<ReplySlot> slot;
  if (const auto id = reply_request_id(reply)) slot = child->take_slot(*id);
  ReplyEffect effect;
  {
    std::lock_guard lock(core->mutex);
    // The child belongs to a start that has since been stopped or replaced. Its reply must not
    // touch the newer status, and closing the slot frees the waiter without an answer.
    if (core->generation != child->generation) {
      if (slot) slot->close();
      return;
    }
    // Passes a copy, since the listener and the slot still need the reply.
    effect = apply_app_host_reply(core->status, reply);
  }
  if (auto listener = core->current_listener()) listener(reply);
  if (effect.changed) core->publish();
  if (slot) {
    (void)slot->try_send(std::move(reply));  // a waiter that gave up drops it
    slot->close();
  }
  // No slot is registered for this request: its answer comes back through this same function and
  // updates the view like any event.
  if (effect.refresh) (void)write_ctl_line(ctl::GetStatus{child->input.take_id()}, child->input);
}

// Returns when the pipe ends. Ordinary output only goes to the debug log, and a line that cannot
// be parsed is reported and skipped, so neither stops the reading.
void read_app_host_stdout(zv::platform::UniqueFd fd, const CorePtr& core, const ChildPtr& child) {
  read_pipe_lines(fd.get(), kStdoutLineMax, [&](std::string_view line, bool over_long) {
    HostLine l = classify_host_line(line, over_long);
    if (auto* text = std::get_if<std::string>(&l)) {
      ZV_DEBUG(kHostTarget, *text);
    } else if (std::holds_alternative<UnparseableLine>(l)) {
      ZV_WARN(kTarget, "неразборчивая строка ZVCTL от хоста");
    } else {
      route_reply(core, child, std::move(std::get<ctl::Reply>(l)));
    }
  });
}

// The collected lines go back to the watcher through a future, which takes the last one as the
// readable reason for a crash.
StderrRing read_app_host_stderr(zv::platform::UniqueFd fd) {
  StderrRing ring;
  read_pipe_lines(fd.get(), kStderrLineMax, [&](std::string_view line, bool) {
    auto text = StderrRing::line_text(line);
    if (!text) return;
    if (debug_host_record(*text))
      ZV_DEBUG(kHostTarget, *text);
    else
      ZV_INFO(kHostTarget, *text);
    ring.push(std::move(*text));
  });
  return ring;
}

// Declared ahead because launching starts the watcher, the watcher schedules the delayed restart,
// and that launches again.
void launch_locked(const CorePtr& core);

// Waits on its own thread and then checks everything again, since a stop, a start or the shutdown
// may have happened during the pause. The restarted child keeps the same generation; only start
// and stop raise it.
void delayed_restart(const CorePtr& core, std::uint64_t generation, std::stop_token stop) {
  if (!zv::runtime::pause_for(stop, core->timings.restart_delay)) return;
  {
    std::lock_guard lock(core->mutex);
    if (core->closed || core->generation != generation || !core->want_running || core->child)
      return;
    launch_locked(core);
  }
  core->publish();
}

// The end of the child: what it means, unless it was asked for or a newer start replaced it.
void watch_app_host(const CorePtr& core, const ChildPtr& child, std::future<void> out_done,
                    std::future<StderrRing> err_done) {
  while (!child->process.wait_for(std::chrono::hours(1))) {
  }
  std::optional<std::int32_t> code;
  if (const auto ended = child->process.exit_status())
    code = ended->signaled ? -ended->value : ended->value;
  // Whatever the child left of its process group goes with it.
  child->kill_group();
  out_done.wait();
  const StderrRing ring = err_done.get();
  {
    std::lock_guard lock(child->exited_mutex);
    child->exited = true;
  }
  child->exited_cv.notify_all();
  const std::optional<std::string> last = ring.last();
  child->close_slots();

  bool publish = false;
  {
    std::lock_guard lock(core->mutex);
    if (core->child == child) core->child.reset();
    // An exit that was asked for, or one from an earlier generation, changes no status: stop has
    // already reset it, and a newer child may be running by now.
    if (!child->input.stopping() && core->generation == child->generation) {
      publish = true;
      AppHostStatus& st = core->status;
      disconnect(st);
      st.exit_code = code;
      ExitOutcome outcome = app_host_exit_outcome(code);
      switch (outcome.kind) {
        case ExitOutcome::Kind::self_stopped:
          core->want_running = false;
          st.state = AppHostState::off;
          st.message = std::move(outcome.message);
          break;
        case ExitOutcome::Kind::refused:
          core->want_running = false;
          st.state = AppHostState::error;
          st.message = std::move(outcome.message);
          break;
        case ExitOutcome::Kind::crashed: {
          UiMessage reason = last ? UiMessage::key("apphost.exit.with_reason",
                                                   {{"text", outcome.message}, {"line", *last}})
                                  : outcome.message;
          // The wish to run is tested first, so no grant is used up when no restart is wanted.
          if (core->want_running && allow_restart(core->limiter, Clock::now())) {
            st.state = AppHostState::restarting;
            ++st.restarts;
            st.message = reason;
            // Remembered for the delayed thread, which gives up if a stop or a new start has
            // raised the number meanwhile.
            const std::uint64_t generation = core->generation;
            if (!core->threads.start("app-host-restart", [core, generation](std::stop_token stop) {
                  delayed_restart(core, generation, stop);
                })) {
              core->want_running = false;
              st.state = AppHostState::error;
              st.message =
                  UiMessage::key("apphost.spawn", {{"error", "поток перезапуска не создан"}});
            }
          } else {
            core->want_running = false;
            st.state = AppHostState::error;
            st.message =
                UiMessage::key("apphost.exit.limit",
                               {{"reason", std::move(reason)},
                                {"max", static_cast<std::int64_t>(core->limiter.max_restarts)}});
          }
          break;
        }
      }
    }
  }
  // The lock is released by now, as publishing requires.
  if (publish) core->publish();
}

// Needs the state's lock. Dropping the wish to run makes a failed launch final: it is not retried,
// even when it was itself an automatic restart.
void fail_launch(AppHost::Core& core, UiMessage message) {
  core.want_running = false;
  core.status.state = AppHostState::error;
  disconnect(core.status);
  core.status.message = std::move(message);
}

// Starts one child; with the state's lock held. The caller publishes after it.
void launch_locked(const CorePtr& core) {
  // This error stands when no factory was given. The factory is called under the state's lock, so
  // it must not call back into the manager.
  std::expected<AppHostCommand, UiMessage> command =
      std::unexpected(UiMessage::key("err.no_localappdata"));
  if (core->command_factory) command = core->command_factory();
  if (!command) return fail_launch(*core, std::move(command.error()));
  zv::platform::SpawnRequest request;
  request.program = command->program;
  request.args = command->args;
  request.env = command->env;
  request.cwd = command->cwd;
  request.std_pipes = true;
  auto spawned = zv::platform::Spawner::process().spawn(request);
  if (!spawned) {
    const auto& e = spawned.error();
    return fail_launch(*core, UiMessage::key("apphost.spawn",
                                             {{"error", std::string(e.call) + ": " +
                                                            zv::platform::os_error_text(e.code)}}));
  }
  // The pipes are taken out before the process object is moved into the child record.
  zv::platform::StdPipes pipes = spawned->take_std_pipes();
  auto child =
      std::make_shared<AppHostChild>(core->generation, std::move(pipes.input), std::move(*spawned));

  std::promise<void> out_promise;
  std::promise<StderrRing> err_promise;
  auto out_done = out_promise.get_future();
  auto err_done = err_promise.get_future();
  // These threads may run before the lines below have set the child and the starting state. That
  // does no harm, because the caller holds the state's lock: a greeting or an exit waits for it
  // before touching the status and so cannot be overwritten by "starting".
  const bool started =
      core->threads.start("app-host-out",
                          [fd = std::move(pipes.output), core, child,
                           p = std::move(out_promise)](std::stop_token) mutable {
                            read_app_host_stdout(std::move(fd), core, child);
                            p.set_value();
                          }) &&
      core->threads.start(
          "app-host-err",
          [fd = std::move(pipes.error), p = std::move(err_promise)](std::stop_token) mutable {
            p.set_value(read_app_host_stderr(std::move(fd)));
          }) &&
      core->threads.start("app-host-watch", [core, child, o = std::move(out_done),
                                             e = std::move(err_done)](std::stop_token) mutable {
        watch_app_host(core, child, std::move(o), std::move(e));
      });
  if (!started) {
    // Without its threads nobody would follow it: it goes at once.
    child->input.set_stopping();
    child->kill_group();
    return fail_launch(
        *core, UiMessage::key("apphost.spawn", {{"error", "поток чтения хоста не создан"}}));
  }
  core->child = std::move(child);
  core->status.state = AppHostState::starting;
  disconnect(core->status);
  core->status.message.reset();
}

}  // namespace

// ---- the manager ----

AppHost::AppHost(std::optional<fs::path> host_toml, CommandFactory factory, StatusSink sink,
                 AppHostTimings timings)
    : core_(std::make_shared<Core>()) {
  core_->host_toml = std::move(host_toml);
  core_->timings = timings;
  core_->command_factory = std::move(factory);
  core_->status_sink = std::move(sink);
}

AppHost::~AppHost() {
  shutdown();
}

const AppHostTimings& AppHost::timings() const noexcept {
  return core_->timings;
}

// A reply being routed may still reach the previous listener after this returns, because the
// routing calls a copy. What the old listener refers to must live that long.
void AppHost::set_reply_listener(ReplyListener listener) {
  std::lock_guard lock(core_->listener_mutex);
  core_->listener = std::move(listener);
}

// With a child already running, only the restart allowance is renewed. Without one, the raised
// generation also cancels a delayed restart that is still pausing, so the two cannot launch two
// children. After the shutdown nothing is launched and the present view is returned.
AppHostView AppHost::start() {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->closed) {
      core_->want_running = true;
      core_->limiter.granted.clear();
      if (!core_->child) {
        core_->status.restarts = 0;
        ++core_->generation;
        launch_locked(core_);
      }
    }
  }
  core_->publish();
  return core_->snapshot();
}

// Detaches the child under the lock first, so that its end counts as wanted, then waits outside
// the lock. The wait is quit_wait for a voluntary exit and, after the kill, once more at most:
// with 5 s set, about 10 s in all.
void AppHost::stop() {
  ChildPtr child;
  {
    std::lock_guard lock(core_->mutex);
    core_->want_running = false;
    ++core_->generation;
    child = std::move(core_->child);
    core_->child.reset();
    core_->status = AppHostStatus{};
  }
  core_->publish();
  if (!child) return;
  child->input.set_stopping();
  // Writing has its own thread because a host that no longer reads its input could block the
  // write, and the time limit below would not be reached.
  if (!core_->threads.start("app-host-quit",
                            [child](std::stop_token) { send_app_host_quit(child->input); }))
    ZV_WARN(kTarget, "поток Quit не создан: хост будет снят по истечении ожидания");
  if (child->wait_exited(core_->timings.quit_wait)) return;
  child->kill_group();
  if (!child->wait_exited(core_->timings.quit_wait))
    ZV_WARN(kTarget, "хост режима приложения не вышел после снятия задания");
}

// Success also covers the case of no child, including the pause before an automatic restart, where
// nothing is done. Otherwise it blocks through the stop and until the new host has answered and
// stayed up for the settling time, or has failed.
std::expected<void, UiMessage> AppHost::restart_if_running() {
  if (!running()) return {};
  stop();
  (void)start();
  const auto failed = [](UiMessage reason) {
    return std::unexpected(
        UiMessage::key("apphost.restart_failed", {{"reason", std::move(reason)}}));
  };
  const auto deadline = Clock::now() + core_->timings.come_back_wait;
  std::unique_lock lock(core_->mutex);
  for (;;) {
    // Starting and restarting do not end this wait, so a host that crashes once and is restarted
    // automatically can still succeed before the deadline.
    const bool answered = core_->published.wait_until(lock, deadline, [this] {
      const AppHostState s = core_->status.state;
      return core_->closed || s == AppHostState::running || s == AppHostState::off ||
             s == AppHostState::error;
    });
    if (!answered) {
      const auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(core_->timings.come_back_wait);
      return failed(UiMessage::key("apphost.start_timeout",
                                   {{"s", static_cast<std::int64_t>(secs.count())}}));
    }
    if (core_->closed || core_->status.state != AppHostState::running) break;
    // Its control channel answers before it takes its listener: a host that ends right after
    // its HelloAck (the port taken, say) did not come back either.
    const bool ended = core_->published.wait_for(lock, core_->timings.settle_after_hello, [this] {
      return core_->closed || core_->status.state != AppHostState::running;
    });
    // Leaving the running state goes round the loop again: off or error then ends it with the
    // reason, while restarting waits on against the same deadline.
    if (!ended) return {};
  }
  const AppHostStatus& st = core_->status;
  return failed(st.message ? *st.message : UiMessage::key("apphost.finished"));
}

// True from the launch on, before the host has answered. False during the pause before a restart,
// and as soon as a stop has detached the child, even if its process is still ending.
bool AppHost::running() const {
  std::lock_guard lock(core_->mutex);
  return core_->child != nullptr;
}

AppHostView AppHost::view() const {
  return core_->snapshot();
}

void AppHost::publish() const {
  core_->publish();
}

// Setting the flag first keeps start and a pausing restart from launching a child after the stop,
// which would leave the join waiting for its threads. A second call returns at once, so the
// destructor may follow an explicit shutdown.
void AppHost::shutdown() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
    core_->closed = true;
  }
  stop();
  core_->threads.join_all();
}

// Without a configuration path the manager is still created: its view shows no PIN, and each start
// ends in the error state with the factory's message.
std::shared_ptr<AppHost> new_app_host(StatusSink sink) {
  std::optional<fs::path> path;
  if (auto p = host_toml_path()) path = std::move(*p);
  CommandFactory factory;
  if (path) {
    factory = [p = *path] { return build_app_host_command(p); };
  } else {
    factory = [] {
      return std::expected<AppHostCommand, UiMessage>(
          std::unexpected(UiMessage::key("err.no_localappdata")));
    };
  }
  return std::make_shared<AppHost>(std::move(path), std::move(factory), std::move(sink));
}

}  // namespace corvane::app_host
