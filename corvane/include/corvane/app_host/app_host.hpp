#pragma once
// The app-mode host as the application's child: `zv-host --app-host --config host.toml` started
// from binaries/ beside the program, talked to through "ZVCTL " lines on its standard streams,
// stopped in order, and restarted after a crash at most 3 times in 5 minutes. It never outlives
// the application: it leads a process group of its own, gets the kernel's parent-death signal,
// and a stop that it ignores ends the whole group.
//
//   auto host = new_app_host([app](AppHostView v) { emit_app_host_status(*app, v); });
//   host->set_reply_listener([app](const zv::control::Reply& r) { ... });
//   AppHostView v = host->start();      // starting, then running at its HelloAck
//   host->stop();                       // off at once; the child gets Quit, then the kill
//   host->shutdown();                   // the application's exit: stop, then every thread joined
//
// Each child has three threads (its standard-output reader, its standard-error reader, and the
// watcher of its end); a stop has its "app-host-quit" thread and a granted restart its delayed
// restart. The state's lock is held only for short steps: the status sink and the reply
// listener are never called with it held. Every change of the status is published once.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/control/view.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/control/reply.hpp"

namespace corvane::app_host {

using i18n::UiMessage;

// The child's state as the pages see it.
enum class AppHostState : std::uint8_t { off, starting, running, restarting, error };
// "off", "starting", "running", "restarting", "error".
std::string_view state_word(AppHostState state) noexcept;

// What the pages receive in "app-host-status" and the app-mode commands answer.
struct AppHostView {
  AppHostState state = AppHostState::off;
  std::optional<UiMessage> message;       // what explains the state
  std::optional<std::int32_t> exit_code;  // the last unexpected exit; −N for signal N
  std::uint32_t restarts = 0;             // automatic restarts since the last start or stop
  bool pin_set = false;                   // host.toml holds a PIN record (read at each snapshot)
  control::View host;                     // the child host as its control lines tell it
  bool operator==(const AppHostView&) const = default;
};
// {"state","message","exit_code","restarts","pin_set","host"} in that order.
std::string view_json(const AppHostView& view);

// ---- the child's command ----

struct AppHostCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::string> env;  // "NAME=value" each
};
using CommandFactory = std::function<std::expected<AppHostCommand, UiMessage>()>;

// `environment` without every variable whose name, upper-cased in ASCII, begins with "ZV_"; a
// build the tests drive keeps ZV_TEST_APP_HOST_LOCK, the place of the host's app-host lock,
// ZV_TEST_HIDE_SYSTEM_OPENH264, which hides the system's OpenH264 from the host as from itself,
// and ZV_RUN_DIR and ZV_SERVICE_TABLE, the service folder and table the program itself reads.
std::vector<std::string> app_host_environment(std::span<const std::string> environment);
// Whether this build hands those to its host (a build the tests drive).
bool app_host_test_switches_built() noexcept;
// binaries/zv-host beside the program in `program_folder`, with "--app-host", "--config" and
// the path, run in binaries/, with app_host_environment(environment); apphost.no_host_exe {path}
// when that is not a plain file (links followed).
std::expected<AppHostCommand, UiMessage> build_app_host_command(
    const std::filesystem::path& host_toml, const std::filesystem::path& program_folder,
    std::span<const std::string> environment);
// The same for this program and this process's environment; "current_exe: " and the error's
// text when the program's own path is unknown.
std::expected<AppHostCommand, UiMessage> build_app_host_command(
    const std::filesystem::path& host_toml);

// ---- the pieces of the supervision, without I/O ----

using Clock = std::chrono::steady_clock;

// The automatic restarts granted within the last `window`, oldest first.
struct RestartLimiter {
  Clock::duration window = std::chrono::seconds(300);
  std::size_t max_restarts = 3;
  std::deque<Clock::time_point> granted;
};
// Forgets the times `window` or more ago (a time after `now` counts as now); refuses when
// `max_restarts` remain, else records `now` and grants.
bool allow_restart(RestartLimiter& limiter, Clock::time_point now);

// What the child's end means.
struct ExitOutcome {
  enum class Kind : std::uint8_t { self_stopped, refused, crashed };
  Kind kind = Kind::crashed;
  UiMessage message;
};
// 0 stopped by itself; 20, 21, 22 its refusals (no PIN, the service active, another app-mode
// host); any other code, or none, a crash.
ExitOutcome app_host_exit_outcome(std::optional<std::int32_t> code);

// The status record the state keeps (the view without its pin_set, computed at each snapshot).
struct AppHostStatus {
  AppHostState state = AppHostState::off;
  std::optional<UiMessage> message;
  std::optional<std::int32_t> exit_code;
  std::uint32_t restarts = 0;
  control::View host;
};
struct ReplyEffect {
  bool changed = false;  // publish
  bool refresh = false;  // ask for the whole status again
  bool operator==(const ReplyEffect&) const = default;
};
// HelloAck: connected at t1 (t0 stays t0), running, no message: changed and refresh. Error with
// id 0: its code logged, nothing else. Other Errors: nothing. Lagged: refresh. Everything else
// goes through the view's own rules.
ReplyEffect apply_app_host_reply(AppHostStatus& status, zv::control::Reply reply);

// ---- the manager ----

struct AppHostTimings {
  std::chrono::milliseconds restart_delay{1000};
  std::chrono::milliseconds quit_wait{2000};  // each of the stop's two waits
  std::chrono::milliseconds reply_timeout{5000};
  // How long a restart waits for the new child to come up (or to give up after its automatic
  // restarts), and how long a child that came up must then stay.
  std::chrono::milliseconds come_back_wait{20000};
  std::chrono::milliseconds settle_after_hello{2000};
};

using StatusSink = std::function<void(AppHostView)>;
using ReplyListener = std::function<void(const zv::control::Reply&)>;

class AppHost {
 public:
  struct Core;
  // `host_toml` serves pin_set; `factory` makes the command of every launch.
  AppHost(std::optional<std::filesystem::path> host_toml, CommandFactory factory, StatusSink sink,
          AppHostTimings timings = {});
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;
  // shutdown() first.
  ~AppHost();

  void set_reply_listener(ReplyListener listener);
  // Explicit start: wanted running again, the limiter emptied; a child is launched unless one
  // runs. The view after it, published first.
  AppHostView start();
  // Off at once (published), then Quit for the child and its input closed, up to `quit_wait` for
  // its end, the kill of its process group, and up to `quit_wait` more. Blocks up to ~4 s.
  void stop();
  // Stop and start when a child runs (its settings or PIN changed), then wait up to
  // `come_back_wait` for the new child: its HelloAck, and no end within `settle_after_hello` after
  // it, is success; an end that leaves it off or in error (its automatic restarts spent) is
  // apphost.restart_failed {reason} with the host's last reason; no HelloAck in time is the same
  // with apphost.start_timeout {s}. Running nothing: success at once.
  std::expected<void, UiMessage> restart_if_running();
  bool running() const;
  AppHostView view() const;
  void publish() const;

  // The application's exit: no start after it, the child stopped, every thread of the manager
  // joined. Later calls do nothing.
  void shutdown();

  // For the commands: the running child's requests (requests.hpp).
  const std::shared_ptr<Core>& core() const noexcept { return core_; }
  const AppHostTimings& timings() const noexcept;

 private:
  std::shared_ptr<Core> core_;
};

// The application's instance: host_toml_path() read once (none when it fails), the default
// command factory over it (err.no_localappdata without a path).
std::shared_ptr<AppHost> new_app_host(StatusSink sink);

}  // namespace corvane::app_host
