/*
 * Opens the OpenH264 licence page by spawning the opener program with the URL as its only
 * argument, then judges the attempt by how that child behaves during a short wait. Both failure
 * paths log the cause and return the same message, which carries the URL.
 */
#include "corvane/desktop/codec_license.hpp"

#include <string>

#include "zv/app/log.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/os_error.hpp"

extern char** environ;

namespace corvane {

std::expected<void, i18n::UiMessage> open_codec_license(const LicenseOpener& opener) {
  const auto failed = [] {
    return std::unexpected(i18n::UiMessage::key("codec.err.open_license",
                                                {{"url", std::string(kOpenH264LicenseUrl)}}));
  };
  zv::platform::SpawnRequest request;
  request.program = opener.program;
  request.args = {std::string(kOpenH264LicenseUrl)};
  for (char** e = environ; e && *e; ++e) request.env.emplace_back(*e);
  request.detached = true;  // the browser it starts stays when the application ends
  auto child = zv::platform::Spawner::process().spawn(request);
  if (!child) {
    ZV_WARN("corvane_lib", "страница лицензии не открыта",
            zv::app::log::text("call", child.error().call),
            zv::app::log::text("error", zv::platform::os_error_text(child.error().code)));
    return failed();
  }
  // An opener still running when the wait is over counts as success; one that ended in time must
  // have exited with status 0 and not by a signal.
  if (!child->wait_for(opener.verdict_wait)) return {};
  const auto end = child->exit_status();
  if (end && !end->signaled && end->value == 0) return {};
  ZV_WARN("corvane_lib", "страница лицензии не открыта",
          zv::app::log::field("код", end ? end->code() : 0u));
  return failed();
}

}  // namespace corvane
