#pragma once
// The app-host mode: `zv-host --app-host --config host.toml`, the whole host in the desktop
// user's own process, run by the desktop application as its child and driven by "ZVCTL "
// lines on standard input and output. Start-up checks and refuses in a fixed order (exit
// codes 20 no PIN record, 21 service active, 22 another app-host, 1 any other failure, each
// with one line "zv-host --app-host: …" on standard error), then the in-process pipeline
// serves viewers while the session talks to the application and watches the service.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "app_host/app_host_session.hpp"
#include "mode/cli.hpp"
#include "run/host_run.hpp"
#include "zv/app/config.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::app_host {

inline constexpr int kExitNoPin = 20;
inline constexpr int kExitServiceActive = 21;
inline constexpr int kExitAlreadyRunning = 22;
inline constexpr std::string_view kStderrPrefix = "zv-host --app-host: ";
inline constexpr std::uint16_t kServicePort = 47989;
inline constexpr std::uint16_t kAppHostPort = 47990;
inline constexpr std::chrono::seconds kPipelineGrace{1};
inline constexpr std::chrono::milliseconds kRuntimeShutdown{200};
// The refusal of the service's own configuration file, with the service's data folder.
std::string service_config_refused(const std::filesystem::path& service_data_dir);
inline constexpr std::string_view kPipelineHungText = "конвейер не остановился за 1 с";

// The machine's one app-host lock. A build the tests drive (ZV_UI_AUTOMATION) takes the lock
// file that ZV_TEST_APP_HOST_LOCK names instead, when that is an absolute path: the tests' hosts
// then take turns among themselves, not with a user's app-mode host on the same machine.
inline constexpr const char* kTestLockVariable = "ZV_TEST_APP_HOST_LOCK";
std::filesystem::path app_host_lock_path();

struct RefusalNoPin {};
struct RefusalServiceActive {
  service_ctl::HostServiceState state;
};
struct RefusalAlreadyRunning {};
using AppHostRefusal = std::variant<RefusalNoPin, RefusalServiceActive, RefusalAlreadyRunning>;

// The refusal's text (without the "zv-host --app-host: " prefix) and its exit code.
std::string fmt_app_host_exit(const AppHostRefusal& r);
int refusal_exit_code(const AppHostRefusal& r);

// The adjustments of the app-host to a loaded configuration: the service's port 47989 becomes
// 47990 (the address stays), and the plain PIN is cleared.
void adjust_app_host_config(app::ResolvedConfig& config);

// The pipeline's result, or the mark that it had not ended `grace` after the session did.
struct PipelineTimedOut {};
using PipelineResult = std::expected<RunSummary, HostError>;
using BodyResult = std::variant<PipelineResult, PipelineTimedOut>;

// Runs the pipeline and the session on `rt` and blocks until the pipeline ends or `grace`
// has passed since the session ended, whichever comes first. A session that fails leaves the
// decision to the pipeline. Neither task is waited for beyond that.
BodyResult app_host_runtime_body(runtime::Runtime& rt, runtime::Task<PipelineResult> pipeline,
                                 runtime::Task<AppHostStopReason> session,
                                 std::chrono::steady_clock::duration grace = kPipelineGrace);

// The end of a run whose pipeline did not stop in time: the warning, the line on standard
// error, and exit code 1 at once, without releasing anything (a hang is not a normal end).
[[noreturn]] void exit_pipeline_hung();

// The whole mode; returns the process exit code.
int run_app_host(const Cli& cli);

}  // namespace zv::host::app_host
