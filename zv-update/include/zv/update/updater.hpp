#pragma once
// One update check and one installer download: the settings they run with, the manifest
// addresses, the endpoint loop, and the download into the updates folder.
//
//   zv::update::UpdaterConfig config;
//   config.endpoints = endpoints;  // the deployment's HTTPS bases, each ending in "/updates/"
//   config.release_key = *zv::update::load_release_key(kReleaseKeyText);
//   config.transport = std::make_shared<zv::update::CurlTransport>(options);
//   auto outcome = zv::update::fetch_manifest(config, running, salt);
//   if (outcome && outcome->kind == zv::update::CheckOutcome::Kind::Offered) {
//     auto target = zv::update::download_update(config, *outcome->manifest, folder, progress,
//                                               cancel);
//     ...launch_installer(*target, …)
//   }
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv/update/error.hpp"
#include "zv/update/http.hpp"
#include "zv/update/platform.hpp"
#include "zv/update/types.hpp"

namespace zv::update {

// Everything one check or one download needs; built by the caller, only read here.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // base addresses, tried in order
  ReleaseKey release_key;
  std::uint64_t window_min_bytes = 65536;                            // download speed floor …
  std::chrono::nanoseconds speed_window = std::chrono::seconds(60);  // … per window
  std::chrono::nanoseconds manifest_time_limit = std::chrono::seconds(60);
  std::shared_ptr<Transport> transport;  // every request goes through it (CurlTransport)
  std::string platform{kPlatform};       // names the manifest: "stable/<platform>.json"
  std::string installer_suffix{kInstallerSuffix};
  bool allow_http = false;  // besides https; the transport must allow it too
  // The clock of the manifest deadline and the speed windows (tests give their own).
  SteadyClock clock = system_steady_clock();
};

// The manifest's answer to one check.
struct CheckOutcome {
  enum class Kind : std::uint8_t {
    UpToDate,        // not newer than the running version
    OutsideRollout,  // newer, but this installation is outside its rollout
    Offered,         // newer and in the rollout: `manifest` holds it
  };
  Kind kind = Kind::UpToDate;
  Version version;
  std::optional<Manifest> manifest;
};

// The release channel.
inline constexpr std::string_view kChannel = "stable";

// One manifest address per usable endpoint, in order: "/" appended when missing, then
// "stable/<platform>.json" resolved against it; endpoints that are no absolute address are
// skipped without a message.
std::vector<std::string> manifest_urls(const UpdaterConfig& config);

// Asks the manifest addresses in order; the first valid manifest decides (later endpoints are
// not asked). Each failing address is logged as the warning "update manifest failed" (target
// zv_update, fields `manifest` and `error`) and the next one is tried; when all fail the last
// error is the result, Network "no update address" when there was none.
std::expected<CheckOutcome, UpdateError> fetch_manifest(const UpdaterConfig& config,
                                                        const Version& running, std::uint64_t salt);

// Downloads `url` into the partial file `part` until it holds `size` bytes: a partial file
// below the size is resumed from its length (a Range request), one above it is deleted and
// started over, one of exactly the size is success without a request. The partial file stays
// whatever the outcome. Final statuses other than 200 and 206 are Status; a complete response
// with another length is Size.
std::expected<void, UpdateError> download_to_part(const UpdaterConfig& config,
                                                  const std::string& url,
                                                  const std::filesystem::path& part,
                                                  std::uint64_t size, const Progress& progress,
                                                  const std::atomic<bool>& cancel);

// The installer of `manifest` in `folder` (made when missing) as a verified file named
// manifest.file_name: every other plain file there is removed first (a failure only warned:
// "old update file not removed"); a verified target already there is used without a request;
// otherwise the download goes into "<file_name>.part" (once more from byte 0 after Range),
// is verified, and only then renamed to the target. The result is the target's path.
std::expected<std::filesystem::path, UpdateError> download_update(
    const UpdaterConfig& config, const Manifest& manifest, const std::filesystem::path& folder,
    const Progress& progress, const std::atomic<bool>& cancel);

}  // namespace zv::update
