#pragma once
// The application's side of the updater: what the running build is, where it asks, one update
// check from start to end, the once-per-version announcement, beginning an installation on its
// own thread, the install worker, and the thread of the schedule. The application reaches in
// through UpdateHost, its table of operations (update_bodies.hpp fills it).
//
//   auto host = std::make_shared<UpdateHost>(...);
//   auto started = start_update_check_thread(state, host);   // a failure fails start-up
//   auto answer = begin_update_install(state, host, confirm); // the command update_install
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/i18n/message.hpp"
#include "corvane/settings/app_settings.hpp"
#include "corvane/update/update_state.hpp"
#include "zv/runtime/runtime_error.hpp"
#include "zv/update/updater.hpp"

namespace corvane::update {

// The running version, read with parse_version at every check.
inline constexpr std::string_view kRunningVersion = "0.4.33";
// The project's release key: the public text of its minisign key pair (the secret key is kept
// by whoever signs releases, never in this repository).
inline constexpr std::string_view kReleaseKeyText =
    "RWTqeiFiz7pvbkcqveWGgeKz6/dz6YNtyrkls1u2g/LiOAlsu8eK0QkG";
// The update service the build names (build setting ZV_UPDATE_ENDPOINTS), none by default;
// update.endpoints replaces them.
std::vector<std::string> built_in_update_endpoints();
// The installer's arguments and how long an early failure of it is waited for.
inline constexpr std::chrono::seconds kInstallerWait{5};

// What a build checks with; the application's comes from build_update_settings(), tests set
// their own server, CA and key.
struct UpdateBuild {
  std::string version{kRunningVersion};
  std::string release_key{kReleaseKeyText};
  std::vector<std::string> built_in_endpoints = built_in_update_endpoints();
  // The only CA trusted instead of the system's store (test builds).
  std::optional<std::filesystem::path> ca_file;
  // The updates folder; none fails the installation.
  std::optional<std::filesystem::path> updates_folder;
  std::chrono::nanoseconds installer_wait = kInstallerWait;
};

// The application's build: the built-in key and endpoints, and the updates folder
// $XDG_DATA_HOME/corvane/updates. A build with the test settings compiled in
// (ZV_UI_AUTOMATION) takes the release key from ZV_TEST_RELEASE_KEY and the CA from
// ZV_TEST_CA_FILE when they are set; a shipped build never does.
UpdateBuild build_update_settings();

// The table of operations through which the updater reaches the application.
struct UpdateHost {
  UpdateBuild build;
  std::function<settings::UpdateSection()> settings;
  std::function<std::uint64_t()> salt;
  std::function<void(const UpdateView&)> emit_status;
  std::function<bool()> viewer_running;
  std::function<bool()> host_in_use;
  std::function<void()> end_viewer_session;
  std::function<void()> exit_application;
  std::function<void(const std::string& version)> announce;
};

// Trimmed entries of update.endpoints that begin with "https://", the first four; the built-in
// ones when none is left (so none at all in a build that names none and settings without any).
std::vector<std::string> update_endpoints(const settings::UpdateSection& section,
                                          const UpdateBuild& build);

// One check: nothing while a check or an installation runs, and no request at all without an
// endpoint (the view then says so); otherwise "checking" is sent, the manifest asked, the
// outcome recorded and sent, a new offer announced once, and a confirmation left during the
// check started.
void check_for_update(const std::shared_ptr<UpdateState>& state,
                      const std::shared_ptr<const UpdateHost>& host);

// update.notified differs from an offered latest version: the announce operation with it.
void announce_offer_once(const UpdateView& view, const UpdateHost& host);

// The command update_install: the view, or update.err.no_offer, or update.err.launch when the
// install thread cannot be made (the state then leaves "downloading").
std::expected<UpdateView, i18n::UiMessage> begin_update_install(
    const std::shared_ptr<UpdateState>& state, const std::shared_ptr<const UpdateHost>& host,
    const Confirm& confirm);

// The command update_prepare: the question for the offered version with the sessions that
// would close, or update.err.platform / update.err.no_offer.
std::expected<Confirm, i18n::UiMessage> prepare_update_install(const UpdateState& state,
                                                               const UpdateHost& host);

// The offered version for the session panel while it is not being installed.
std::optional<std::string> offered_version_for_panel(const UpdateState* state);

// The install worker (the body of "update-install"): download and verify, ask again when a
// session started meanwhile, end the confirmed viewer session, start the installer, wait for
// its early failure, report, and close the application when it runs.
void run_update_install(const std::shared_ptr<UpdateState>& state,
                        const std::shared_ptr<const UpdateHost>& host,
                        zv::update::Manifest manifest, Confirm confirm);

// Starts "update-check" with the schedule; the state keeps the thread.
std::expected<void, zv::runtime::RuntimeError> start_update_check_thread(
    const std::shared_ptr<UpdateState>& state, const std::shared_ptr<const UpdateHost>& host);

}  // namespace corvane::update
