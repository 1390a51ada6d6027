#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/host_admin/admin_engine.hpp"
#include "corvane/i18n/language.hpp"
#include "corvane/update/codec.hpp"
#include "dialog_text.hpp"

namespace corvane::host_admin {

namespace fs = std::filesystem;
using K = AdminStep::Kind;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

AdminError codec_failure(const update::CodecError& error) {
  return AdminError::codec(
      i18n::render_message(update::codec_error_message(error), i18n::process_language()));
}

// One codec action's work on the files, given the platform and the accepted builds.
class CodecChange {
 public:
  CodecChange(CodecPlatform& codec, update::Releases releases)
      : codec_(codec), releases_(releases) {}

  // The staged library, read whole and matched to an accepted build; the service is not
  // touched before this has passed.
  std::expected<std::string, AdminError> staged_release() {
    auto staged = codec_.read_staged_codec();
    if (!staged) return std::unexpected(AdminError::codec(staged.error()));
    auto release = update::release_of(bytes_of(*staged), releases_);
    if (!release) return std::unexpected(codec_failure(release.error()));
    return std::move(*staged);
  }

  // The folder of the service's program, with that program found safe.
  std::expected<fs::path, AdminError> target_folder() {
    auto folder = codec_.host_install_dir();
    if (!folder) return std::unexpected(AdminError::scm(folder.error()));
    if (auto unsafe = checked(*folder); !unsafe) return std::unexpected(unsafe.error());
    return std::move(*folder);
  }

  std::expected<void, AdminError> install() {
    auto staged = staged_release();
    if (!staged) return std::unexpected(staged.error());
    auto folder = target_folder();
    if (!folder) return std::unexpected(folder.error());
    const update::FileReader reader =
        [this](const fs::path& path) -> std::expected<std::vector<std::uint8_t>, std::string> {
      auto text = codec_.read_codec_file(path);
      if (!text) return std::unexpected(text.error());
      return std::vector<std::uint8_t>(text->begin(), text->end());
    };
    auto placed = update::write_codec_beside_host(*folder, bytes_of(*staged), releases_, reader);
    if (!placed) return std::unexpected(codec_failure(placed.error()));
    // The program's folder once more, now with the library in it: a library the host would
    // refuse to trust (or a folder changed meanwhile) is taken away again.
    if (auto after = checked(*folder); !after) {
      std::error_code ignored;
      fs::remove(*folder / (*placed)->file_name, ignored);
      return std::unexpected(after.error());
    }
    return {};
  }

  std::expected<void, AdminError> remove() {
    auto folder = target_folder();
    if (!folder) return std::unexpected(folder.error());
    if (auto removed = update::remove_codec_files(*folder, releases_); !removed)
      return std::unexpected(codec_failure(removed.error()));
    return {};
  }

 private:
  std::expected<void, AdminError> checked(const fs::path& folder) {
    auto objection = codec_.check_host_binary_in(folder);
    if (!objection) return std::unexpected(AdminError::scm(objection.error()));
    if (*objection) return std::unexpected(AdminError::unsafe_binary(**objection));
    return {};
  }

  CodecPlatform& codec_;
  update::Releases releases_;
};

}  // namespace

std::expected<AdminOutcome, AdminError> run_codec_action(AdminPlatform& platform,
                                                         CodecPlatform& codec, AdminAction action,
                                                         update::Releases releases,
                                                         const ServiceTimings& timings) {
  if (action != AdminAction::InstallOpenH264 && action != AdminAction::RemoveOpenH264)
    return std::unexpected(AdminError::codec("not a codec action"));
  const bool install = action == AdminAction::InstallOpenH264;
  CodecChange change(codec, releases);
  const auto make_change = [&] { return install ? change.install() : change.remove(); };

  auto state = platform.service_state();
  if (!state) return std::unexpected(AdminError::scm(state.error()));
  if (!*state || (*state)->run_state != ServiceRunState::Running) {
    if (auto done = make_change(); !done) return std::unexpected(done.error());
    return AdminOutcome::Done;
  }

  // The service runs: everything that can be checked is, before it is stopped.
  auto binary = platform.check_service_binary(false);
  if (!binary) return std::unexpected(AdminError::scm(binary.error()));
  if (*binary) return std::unexpected(AdminError::unsafe_binary(**binary));
  if (install) {
    if (auto staged = change.staged_release(); !staged) return std::unexpected(staged.error());
  }
  if (auto folder = change.target_folder(); !folder) return std::unexpected(folder.error());

  const std::vector<AdminStep> stop = {{.kind = K::StopService}, {.kind = K::WaitStopped}};
  const std::vector<AdminStep> start = {{.kind = K::StartService}, {.kind = K::WaitRunning}};
  if (auto stopped = run_service_steps(platform, stop, nullptr, timings); !stopped)
    return std::unexpected(stopped.error());
  auto changed = make_change();
  // The service is started again whatever the change came to.
  auto restarted = run_service_steps(platform, start, nullptr, timings);
  if (changed && restarted) return AdminOutcome::Restarted;
  if (changed) return std::unexpected(AdminError::restart_after_apply(restarted.error()));
  if (restarted) return std::unexpected(changed.error());
  return std::unexpected(AdminError::codec_and_restart(changed.error(), restarted.error()));
}

}  // namespace corvane::host_admin
