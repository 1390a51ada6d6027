/*
 * Runs the updater: it looks for a newer version, offers it, downloads it and starts its
 * installer. The shared UpdateState decides whether a check or an installation may begin, and the
 * views it returns are sent to the application through the UpdateHost callbacks. A check runs on
 * the calling thread, while each installation gets a thread of its own. An installation confirmed
 * during a check is held by the state and begun when that check finishes. The user's consent
 * travels along as a Confirm and is compared with the situation again after the download.
 */
#include "corvane/update/update_flow.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "corvane/settings/store.hpp"
#include "corvane/update/schedule.hpp"
#include "log_target.hpp"
#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"
#include "zv/update/curl_transport.hpp"
#include "zv/update/installer.hpp"
#include "zv/update/manifest.hpp"
#include "zv/update/platform.hpp"
#include "zv/update/signature.hpp"

namespace corvane::update {

namespace log = zv::app::log;
namespace fs = std::filesystem;

namespace {

// Caps the addresses taken from the settings; the built-in list is used uncapped.
constexpr std::size_t kMaxEndpoints = 4;

// The callback is optional; without one the view is dropped.
void emit(const UpdateHost& host, const UpdateView& view) {
  if (host.emit_status) host.emit_status(view);
}

// Everything one check or download runs with, as the application builds it.
std::expected<zv::update::UpdaterConfig, zv::update::UpdateError> updater_config(
    const UpdateHost& host) {
  auto key = zv::update::load_release_key(host.build.release_key);
  if (!key) return std::unexpected(key.error());
  zv::update::CurlTransportOptions options;
  options.user_agent = zv::update::user_agent(host.build.version);
  options.ca_file = host.build.ca_file;
  zv::update::UpdaterConfig config;
  // The settings are read anew for each check or download, so a changed address list takes effect
  // without a restart.
  config.endpoints = update_endpoints(host.settings(), host.build);
  config.release_key = *key;
  config.window_min_bytes = 65536;
  config.manifest_time_limit = std::chrono::seconds(60);
  config.speed_window = std::chrono::seconds(60);
  config.transport = std::make_shared<zv::update::CurlTransport>(std::move(options));
  return config;
}

// Yields either a message for the user or what fetch_manifest found. The running version is parsed
// first, since without it there is nothing to compare an offer with and no request is worth
// making.
CheckResult run_check(const UpdateHost& host) {
  const auto running = zv::update::parse_version(host.build.version);
  if (!running)
    return i18n::UiMessage::key("update.err.version", {{"version", host.build.version}});
  auto config = updater_config(host);
  if (!config) {
    // The built-in key is part of the build: a key that does not load is a defect of it.
    ZV_ERROR(kTarget, "release key not loaded", log::text("error", config.error().display()));
    return update_error_message(config.error());
  }
  const std::uint64_t salt = host.salt ? host.salt() : 0;
  auto outcome = zv::update::fetch_manifest(*config, *running, salt);
  if (!outcome) return update_error_message(outcome.error());
  return std::move(*outcome);
}

// Prepares the folder and downloads the file, but launches nothing. Its success value already
// reads as started; run_update_install does the actual launch and replaces the value if that
// fails.
InstallOutcome install(const std::shared_ptr<UpdateState>& state, const UpdateHost& host,
                       const zv::update::Manifest& manifest) {
  using zv::update::UpdateError;
  if (!host.build.updates_folder) return InstallOutcome::failed(UpdateError::io("XDG_DATA_HOME"));
  const fs::path folder = *host.build.updates_folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The permissions are set even when the folder already existed, so one created earlier with
  // wider access is narrowed to its owner.
  if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return InstallOutcome::failed(UpdateError::io(folder.string() + ": " + ec.message()));
  auto config = updater_config(host);
  if (!config) return InstallOutcome::failed(config.error());
  const auto target = zv::update::download_update(
      *config, manifest, folder,
      [&](std::uint64_t done, std::uint64_t total) {
        // Progress goes out just when the state hands back a view; otherwise the step passes
        // silently.
        if (auto view = state->record_progress(done, total)) emit(host, *view);
      },
      state->cancel_flag());
  if (!target) return InstallOutcome::failed(target.error());
  const std::string version = version_word(manifest.version);
  ZV_INFO(kTarget, "update downloaded and verified", log::text("version", version),
          log::text("path", target->string()));
  return InstallOutcome::started_installer();
}

}  // namespace

UpdateBuild build_update_settings() {
  UpdateBuild build;
  // The application's own data folder beside the system's "zv": $XDG_DATA_HOME/corvane (the
  // worker makes it 0700).
  if (auto zv_data = settings::local_appdata_dir())
    build.updates_folder = zv_data->parent_path() / "corvane" / "updates";
#ifdef ZV_UI_AUTOMATION
  // An empty variable counts as unset and keeps the key of the build.
  if (const char* key = std::getenv("ZV_TEST_RELEASE_KEY"); key != nullptr && *key != '\0')
    build.release_key = key;
  build.ca_file = zv::update::test_ca_file_from_environment();
#endif
  return build;
}

std::vector<std::string> built_in_update_endpoints() {
#ifdef CORVANE_UPDATE_ENDPOINTS
  // The build setting: the addresses separated by blanks.
  const std::string_view list = CORVANE_UPDATE_ENDPOINTS;
#else
  const std::string_view list;
#endif
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    // Clamping the end lets the last address need no blank after it. For "a  b" the rounds give
    // "a", then an empty piece that is dropped, then "b"; start becomes 5, past the end, and the
    // loop stops.
    const auto end = std::min(list.find(' ', start), list.size());
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> update_endpoints(const settings::UpdateSection& section,
                                          const UpdateBuild& build) {
  std::vector<std::string> out;
  for (const auto& entry : section.endpoints) {
    const std::string_view trimmed = zv::text::trim_unicode_space(entry);
    if (trimmed.empty() || !trimmed.starts_with("https://")) continue;
    out.emplace_back(trimmed);
    if (out.size() == kMaxEndpoints) break;
  }
  if (out.empty()) out = build.built_in_endpoints;
  return out;
}

// One complete check, run on the caller's thread. It returns early when no server is known or when
// the state doesn't allow a check to begin.
void check_for_update(const std::shared_ptr<UpdateState>& state,
                      const std::shared_ptr<const UpdateHost>& host) {
  const bool has_server =
      !update_endpoints(host->settings ? host->settings() : settings::UpdateSection{}, host->build)
           .empty();
  // Sent just on a change, so that repeated checks don't repeat an unchanged view.
  if (state->snapshot().has_server != has_server) emit(*host, state->set_has_server(has_server));
  if (!has_server) return;  // nothing to ask
  if (!state->begin_check()) return;
  // Shows the check as begun before the request, which may take a while.
  emit(*host, state->snapshot());
  auto finished = state->finish_check(run_check(*host));
  ZV_INFO(kTarget, "update check", log::text("phase", update_phase_word(finished.view.phase)),
          log::text("latest", finished.view.latest.value_or("")));
  emit(*host, finished.view);
  announce_offer_once(finished.view, *host);
  // A confirmation that was queued during the check is taken up now, after the finished view went
  // out. Nobody waits for its answer, so a failure is logged.
  if (finished.start) {
    if (auto begun = begin_update_install(state, host, *finished.start); !begun) {
      ZV_WARN(kTarget, "queued update install not started",
              log::text("error", i18n::message_for_log(begun.error())));
    }
  }
}

// Stores nothing itself: it compares the offer with the version noted in the settings. Unless that
// note is updated elsewhere, the next check announces the same version again.
void announce_offer_once(const UpdateView& view, const UpdateHost& host) {
  if (!view.latest || !view.offered || !view.supported) return;
  if (host.settings && host.settings().notified == *view.latest) return;
  if (host.announce) host.announce(*view.latest);
}

// Asks the state for leave and, if it is given, starts the worker thread. The returned view tells
// the caller what became of the request; being queued or already installing is not an error.
std::expected<UpdateView, i18n::UiMessage> begin_update_install(
    const std::shared_ptr<UpdateState>& state, const std::shared_ptr<const UpdateHost>& host,
    const Confirm& confirm) {
  auto begun = state->begin_install(confirm);
  switch (begun.kind) {
    case InstallBegun::Kind::no_offer:
      return std::unexpected(i18n::UiMessage::key("update.err.no_offer"));
    case InstallBegun::Kind::queued:
    case InstallBegun::Kind::already_installing:
      return begun.view;
    case InstallBegun::Kind::other_version:
      emit(*host, begun.view);  // a confirmation queued during a check has no caller to answer
      return begun.view;
    case InstallBegun::Kind::started:
      break;
  }
  // The thread holds its own references to state and host, so both live as long as the work does.
  // The manifest is moved in, and begun.view remains usable below.
  auto thread = zv::runtime::EdgeThread::start(
      {.name = "update-install"},
      [state, host, manifest = std::move(*begun.manifest), confirm]() mutable {
        run_update_install(state, host, std::move(manifest), std::move(confirm));
      });
  if (!thread) {
    const std::string text = thread.error().message();
    // The state already says "downloading": it goes back to the offer, so that later checks and
    // installations can begin.
    emit(*host,
         state->finish_install(InstallOutcome::failed(zv::update::UpdateError::launch(text))));
    return std::unexpected(i18n::UiMessage::key("update.err.launch", {{"error", text}}));
  }
  // Handing the thread to the state keeps it from being tied to this function's scope; the
  // installation is already running by then.
  state->keep_install_thread(std::move(*thread));
  return begun.view;
}

// Records what is in use at the moment of asking. run_update_install later compares these two
// flags with the situation after the download, so they must reflect what the user was shown.
std::expected<Confirm, i18n::UiMessage> prepare_update_install(const UpdateState& state,
                                                               const UpdateHost& host) {
  const UpdateView view = state.snapshot();
  if (!view.supported) return std::unexpected(i18n::UiMessage::key("update.err.platform"));
  // Both are required: a latest version can be known without being offered, and then there is
  // nothing to confirm.
  if (view.latest && view.offered) {
    return Confirm{*view.latest, host.viewer_running && host.viewer_running(),
                   host.host_in_use && host.host_in_use()};
  }
  return std::unexpected(i18n::UiMessage::key("update.err.no_offer"));
}

// A missing state counts as no offer. The version is also held back while it is being installed,
// so the panel doesn't offer it a second time.
std::optional<std::string> offered_version_for_panel(const UpdateState* state) {
  if (state == nullptr) return std::nullopt;
  const UpdateView view = state->snapshot();
  if (!view.supported || !view.offered || view.phase == UpdatePhase::installing)
    return std::nullopt;
  return view.latest;
}

// The body of the install thread: download, compare the consent, launch, wait, report. Each
// failure replaces the outcome, and the single finish_install near the end receives whichever one
// stands, so the state leaves its busy phase on every path.
void run_update_install(const std::shared_ptr<UpdateState>& state,
                        const std::shared_ptr<const UpdateHost>& host,
                        zv::update::Manifest manifest, Confirm confirm) {
  const std::string version = version_word(manifest.version);
  InstallOutcome outcome = install(state, *host, manifest);
  if (outcome.kind == InstallOutcome::Kind::started) {
    // Asked again here because a download can take long and a session may have begun since the
    // user agreed.
    const bool client = host->viewer_running && host->viewer_running();
    const bool in_use = host->host_in_use && host->host_in_use();
    // Only a session the user did not agree to interrupt counts. With confirm.client false and a
    // viewer now running, the question is put again; had it been true, the installation would go
    // on. A session that has ended meanwhile changes nothing.
    if ((client && !confirm.client) || (in_use && !confirm.host)) {
      ZV_INFO(kTarget, "update: a session started during the download, asking again",
              log::field("client", client), log::field("host", in_use));
      outcome = InstallOutcome::ask_again(Confirm{version, client, in_use});
    } else {
      // Ended just before the launch, once consent is settled, so a failed download or a new
      // question leaves the session alone.
      if (client && host->end_viewer_session) host->end_viewer_session();
      auto key = zv::update::load_release_key(host->build.release_key);
      // updates_folder has a value here, because install() fails without one and this branch is
      // then not reached.
      const fs::path target = *host->build.updates_folder / manifest.file_name;
      auto launched = key ? zv::update::launch_installer(target, manifest, *key,
                                                         zv::update::kInstallerParameters)
                          : std::unexpected(key.error());
      if (!launched) {
        outcome = InstallOutcome::failed(launched.error());
      } else {
        ZV_INFO(kTarget, "update installer started", log::text("version", version),
                log::text("path", launched->path),
                log::text("args", zv::update::kInstallerParameters));
        // A failure reported while waiting also turns the outcome into a failed one, which keeps
        // the application running.
        if (auto waited =
                zv::update::wait_installer(std::move(*launched), host->build.installer_wait);
            !waited)
          outcome = InstallOutcome::failed(waited.error());
      }
    }
  }
  // The state and the view are updated before the application is asked to exit, as nothing may run
  // after that. Exiting is left out for failures and for a repeated question.
  emit(*host, state->finish_install(outcome));
  if (outcome.kind == InstallOutcome::Kind::started && host->exit_application)
    host->exit_application();
}

// Starts the thread that runs the schedule with the real clocks. Deadlines use the steady clock,
// which changes to the system time don't move, while the wall clock feeds just the jitter. The
// stop token reaches the loop through wait_for_wake, so a stop is noticed while waiting and not in
// the middle of a check.
std::expected<void, zv::runtime::RuntimeError> start_update_check_thread(
    const std::shared_ptr<UpdateState>& state, const std::shared_ptr<const UpdateHost>& host) {
  auto thread = zv::runtime::EdgeThread::start({.name = "update-check"}, [state, host](
                                                                             std::stop_token stop) {
    run_schedule({
        .now = [] { return std::chrono::steady_clock::now(); },
        .wall_ns =
            [] {
              return std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                  .count();
            },
        .wait = [&](std::chrono::milliseconds limit) { return state->wait_for_wake(stop, limit); },
        .checks_enabled = [&] { return host->settings().check; },
        .check = [&] { check_for_update(state, host); },
    });
  });
  if (!thread) return std::unexpected(thread.error());
  state->keep_check_thread(std::move(*thread));
  return {};
}

}  // namespace corvane::update
