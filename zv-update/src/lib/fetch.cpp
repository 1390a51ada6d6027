// The manifest addresses and the endpoint loop of one update check.
#include "lib/address.hpp"
#include "zv/app/log.hpp"
#include "zv/update/manifest.hpp"
#include "zv/update/updater.hpp"

namespace zv::update {

std::vector<std::string> manifest_urls(const UpdaterConfig& config) {
  const std::string reference = std::string(kChannel) + "/" + config.platform + ".json";
  std::vector<std::string> urls;
  for (const auto& endpoint : config.endpoints) {
    std::string base = endpoint;
    if (!base.ends_with('/')) base += '/';
    if (!detail::parse_address(base)) continue;
    auto url = resolve_reference(base, reference);
    if (url) urls.push_back(std::move(*url));
  }
  return urls;
}

std::expected<CheckOutcome, UpdateError> fetch_manifest(const UpdaterConfig& config,
                                                        const Version& running,
                                                        std::uint64_t salt) {
  UpdateError last = UpdateError::network("no update address");
  for (const auto& url : manifest_urls(config)) {
    ManifestSink sink(config.clock() + config.manifest_time_limit, config.clock);
    auto attempt = [&]() -> std::expected<Manifest, UpdateError> {
      if (!config.transport) return std::unexpected(UpdateError::network("no transport"));
      auto response = get_following_redirects(*config.transport, url, 0, sink, config.allow_http);
      if (!response) return std::unexpected(response.error());
      if (response->status != 200)
        return std::unexpected(UpdateError::http_status(response->status));
      return parse_manifest(sink.body(), response->address, config.release_key,
                            config.installer_suffix, config.allow_http);
    };
    auto manifest = attempt();
    if (!manifest) {
      last = manifest.error();
      ZV_WARN("zv_update", "update manifest failed", app::log::text("manifest", url),
              app::log::text("error", last.display()));
      continue;
    }
    CheckOutcome outcome;
    outcome.version = manifest->version;
    if (manifest->version <= running) {
      outcome.kind = CheckOutcome::Kind::UpToDate;
    } else if (in_rollout(salt, manifest->version, manifest->rollout)) {
      outcome.kind = CheckOutcome::Kind::Offered;
      outcome.manifest = std::move(*manifest);
    } else {
      outcome.kind = CheckOutcome::Kind::OutsideRollout;
    }
    return outcome;
  }
  return std::unexpected(last);
}

}  // namespace zv::update
