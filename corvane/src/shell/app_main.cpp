#include "corvane/shell/app_main.hpp"

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "corvane/bodies/host/host_role_bodies.hpp"
#include "corvane/bodies/host/host_status.hpp"
#include "corvane/bodies/panel/panel_bodies.hpp"
#include "corvane/bodies/update/update_bodies.hpp"
#include "corvane/context/app_context.hpp"
#include "corvane/core/application.hpp"
#include "corvane/core/command_task.hpp"
#include "corvane/core/entry.hpp"
#include "corvane/core/tray_actions.hpp"
#include "corvane/desktop/instance_server.hpp"
#include "corvane/desktop/paths.hpp"
#include "corvane/desktop/share_clipboard.hpp"
#include "corvane/desktop/single_instance.hpp"
#include "corvane/host_admin/helper_entry.hpp"
#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"
#include "corvane/shell/admin_dialogs.hpp"
#include "corvane/shell/desktop_notices.hpp"
#include "corvane/shell/dialogs.hpp"
#include "corvane/tray/tray_hub.hpp"
#include "corvane/tray/tray_menu.hpp"
#include "shell/automation.hpp"
#include "shell/gtk_clipboard.hpp"
#include "shell/gtk_panel.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/gtk_tray.hpp"
#include "zv/app/log.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace corvane::shell {

namespace {

namespace log = zv::app::log;

// The name of the desktop shell in the start-up failure's text.
constexpr std::string_view kShellName = "WebKitGTK";
constexpr std::size_t kContextStackBytes = 8'388'608;

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(kExitFatal);
}

[[noreturn]] void fatal_startup() {
  fatal("Corvane: запуск " + std::string(kShellName));
}

// Step 1: an application started as root shows why it will not run, in the user's language, and
// ends with 3 once the box is closed. Logging has not started.
void refuse_if_elevated() {
  if (::geteuid() != 0) return;
  i18n::set_process_language(i18n::detect_ui_language());
  const i18n::Lang lang = i18n::process_language();
  show_error_box(i18n::i18n_text(lang, "admin.not_elevated"),
                 i18n::i18n_text(lang, "admin.dialog.error.caption"));
  std::exit(kExitElevated);
}

std::optional<zv::app::LogGuard> start_logging() {
  auto dir = client_logs_dir();
  if (!dir) return std::nullopt;
  zv::app::LogSettings settings;
  settings.dir = *dir;
  settings.filter = "info";
  settings.stderr = false;
  auto guard = zv::app::init_logging(settings, "zv-app");
  if (!guard) return std::nullopt;  // runs without a log file, silently
  return std::move(*guard);
}

context::AppContext build_context() {
  std::optional<context::AppContext> built;
  std::atomic<bool> failed{false};
  {
    auto thread = zv::runtime::EdgeThread::start(
        {.name = "corvane-context", .stack_bytes = kContextStackBytes}, [&] {
          try {
            built.emplace(context::generate_app_context());
          } catch (...) {
            failed = true;
          }
        });
    if (!thread) fatal("unable to create thread with 8MiB stack");
    thread->join();
  }
  if (failed || !built) {
    std::fprintf(stderr, "Corvane: контекст приложения не создан\n");
    std::exit(kExitFatal);
  }
  return std::move(*built);
}

int run_app(std::vector<std::string> args, bool automation) {
  refuse_if_elevated();
  // A viewer or helper that closed its end of a pipe is a failed write, never the end of the
  // application (the children it starts get the default back).
  ::signal(SIGPIPE, SIG_IGN);
  auto log_guard = start_logging();
  zv::runtime::name_current_thread("zv-ui");

  Application app;
  app.args = std::move(args);
  register_application(app);
  const context::AppContext context = build_context();

  // The single-instance check: a second start hands over and ends before set-up.
  auto dir = instance_dir();
  std::optional<InstanceHeld> instance;
  if (dir) {
    auto held = acquire_instance(*dir);
    if (held && !*held) {
      const bool handed = hand_over_to_running(*dir);
      ZV_INFO("corvane_lib", "Corvane уже запущен: передаю показ окна",
              log::field("передано", handed));
      return 0;
    }
    if (held) {
      instance = std::move(**held);
    } else {
      ZV_WARN("corvane_lib", "единственный экземпляр не обеспечен",
              log::text("error", held.error()));
    }
  } else {
    ZV_WARN("corvane_lib", "единственный экземпляр не обеспечен", log::text("error", dir.error()));
  }

  if (!gtk_init_check(nullptr, nullptr)) fatal_startup();
  // The native theme before the first window, which is then styled once: set later, it makes
  // the toolkit reload its style sheets and restyle a window already shown.
  const UiState state = app.ui_state();
  GtkShell::apply_native_theme(state.theme);
  auto runtime = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 2});
  if (!runtime) fatal_startup();
  CommandTasks tasks(*runtime);
  app.dispatcher.set_tasks(&tasks);

  int code = 0;
  {
    GtkShell shell(app, context, automation);
    app.shell = &shell;
    // The main window first: its page loads, and the web process starts, while the rest is set
    // up (the page's requests and calls are answered once the event loop runs, after set-up).
    const bool visible = !starts_hidden(app.args);
    if (!shell.create_window(std::string(kMainLabel), context::kMainPage,
                             init_script(state, app.current_bundle(false)), visible, 1200, 820, 960,
                             640, state.theme))
      fatal_startup();
    // The shared text's clipboard is the desktop's CLIPBOARD; the exit path lets go of it.
    GtkClipboardPort clipboard_port;
    if (auto share = app.states.find<ShareClipboard>()) {
      if (auto delay = share_clear_delay_for_tests()) share->set_delay(*delay);
      share->attach(&clipboard_port, [&shell](std::move_only_function<void()> task) {
        shell.post(std::move(task));
      });
    }
    if (instance) {
      tasks.spawn(
          serve_instance(std::move(instance->listener), [&shell] { shell.show_main_window(); }));
    }

    // The rest of set-up, in its order: the session panel's runtime and worker first.
    if (auto panel = attach_panel(app, shell.panel_layer()); !panel) {
      ZV_WARN("corvane_lib", "поток панели не запущен", log::text("error", panel.error()));
      fatal_startup();
    }
    auto control_client =
        start_control_client(app, runtime->context().get_executor(), tray_host_status_sinks(app));
    // The tray's notices are shown as desktop notifications.
    if (auto hub = app.states.find<tray::TrayHub>())
      hub->set_notice_target(desktop_notice_target());
    shell.hook_session_end();
    // The host role's reconciliation every 2 s; a start without it leaves the app-mode host to
    // the page's commands alone. A build the tests drive leaves it out with ZV_TEST_ROLE_POLL=off,
    // so that those commands are tested without the role starting or stopping the host.
    const char* poll_setting = automation_built() ? std::getenv("ZV_TEST_ROLE_POLL") : nullptr;
    std::expected<zv::runtime::EdgeThread, std::string> role_poll = zv::runtime::EdgeThread();
    if (!(poll_setting && std::string_view(poll_setting) == "off")) {
      role_poll = start_host_role_poll(app);
      if (!role_poll)
        ZV_WARN("corvane_lib", "поток роли хоста не запущен",
                log::text("error", role_poll.error()));
    }
    // The schedule of update checks; a start without it is refused.
    if (auto updater = start_app_updater(app); !updater) {
      ZV_ERROR("corvane_lib", "поток проверки обновлений не запущен",
               log::text("error", updater.error()));
      fatal_startup();
    }
    // The tray item and its menu in the language in force; its status follows the trackers as
    // they are, applied by the first refresh.
    auto tray_item = GtkTray::create(app, app.language_in_force(), state.theme,
                                     [&shell](bool available) { shell.set_tray_area(available); });
    if (!tray_item) fatal_startup();
    app.states.manage(std::make_shared<tray::TrayMenu>(tray::TrayMenu{tray_item}));
    if (auto hub = app.states.find<tray::TrayHub>()) hub->clear_applied_status();
    tray::refresh_tray(app);
    // The access marks of a role view published before the tray was there; later views refresh
    // them as they come.
    tray::refresh_tray_checks(app);
    // A command whose body was attached twice is a start-up that went wrong: it stops here, with
    // the command's name.
    if (const auto refused = app.dispatcher.refused()) {
      ZV_ERROR("corvane_lib", "тело команды присоединено дважды",
               log::text("команда", command_name(*refused)));
      fatal("Corvane: тело команды " + std::string(command_name(*refused)) +
            " присоединено дважды");
    }
    ZV_INFO("corvane_lib", "Corvane запущен", log::field("окно_видно", visible));

    code = shell.run();
    shell.panel_layer()->close();  // the panel's waits for the windows' thread end here
    // No reconciliation may start the app-mode host again once the exit path stops it.
    if (role_poll) *role_poll = zv::runtime::EdgeThread();
    app.exit_path.run();
    tasks.close();
    control_client->stop();  // its sinks reach the windows: it ends before they do
    shell.close_windows();
    app.shell = nullptr;
  }
  app.dispatcher.set_tasks(nullptr);
  ZV_INFO("corvane_lib", "Corvane завершён", log::field("код", code));
  return code;
}

}  // namespace

int app_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // One name whichever file started the program (the launcher's link or the program itself):
  // the window class the launcher's StartupWMClass names, and the launcher's own name.
  g_set_prgname("corvane");
  g_set_application_name("Corvane");
  gdk_set_program_class("Corvane");
  bool automation = false;
  if (automation_built()) {
    automation = has_automation_flag(args);
    args = without_automation_flag(args);
  } else {
    // A shipped program opens no inspector to anyone who sets these.
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  const EntryDecision decision = decide_entry(args);
  if (std::holds_alternative<BadAdminForm>(decision)) return kExitBadAdminForm;
  if (const auto* form = std::get_if<AdminForm>(&decision)) {
    i18n::set_process_language(form->lang ? *form->lang : i18n::detect_ui_language());
    GtkAdminDialogs dialogs;
    return host_admin::run_host_admin_helper(form->action, dialogs);
  }
  return run_app(std::move(args), automation);
}

}  // namespace corvane::shell
