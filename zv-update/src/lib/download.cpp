// The installer download into the updates folder: a partial file that resumes with a byte
// range, verified before it gets the installer's name.
#include <cerrno>
#include <system_error>

#include "lib/address.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/handle_fs.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/update/manifest.hpp"
#include "zv/update/signature.hpp"
#include "zv/update/updater.hpp"

namespace zv::update {
namespace {

namespace fs = std::filesystem;
using platform::kCurrentFolder;

UpdateError io_error(const std::error_code& ec) {
  return UpdateError::io(platform::os_error_text(ec));
}

bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory;
}

std::expected<void, UpdateError> remove_file(const fs::path& p) {
  auto removed = platform::remove_at(kCurrentFolder, p.string(), false);
  if (!removed && !is_missing(removed.error())) return std::unexpected(io_error(removed.error()));
  return {};
}

// Removes every plain file of the folder but the two kept; folders and links stay. A file that
// cannot be removed is only warned about.
void remove_other_files(const fs::path& folder, std::string_view keep_a, std::string_view keep_b) {
  auto dir = platform::open_at(kCurrentFolder, folder.string(), platform::OpenMode::folder);
  if (!dir) return;
  auto names = platform::folder_names(dir->get());
  if (!names) return;
  for (const auto& name : *names) {
    if (name == keep_a || name == keep_b) continue;
    auto info = platform::entry_info_at(dir->get(), name);
    if (!info || info->kind == platform::EntryKind::folder ||
        info->kind == platform::EntryKind::link)
      continue;
    if (auto removed = platform::remove_at(dir->get(), name, false); !removed) {
      ZV_WARN("zv_update", "old update file not removed",
              app::log::text("path", (folder / name).string()),
              app::log::text("error", platform::os_error_text(removed.error())));
    }
  }
}

// Opens the file without following a link and runs the file check through that descriptor.
std::expected<void, UpdateError> verify_file(const fs::path& p, const Manifest& manifest,
                                             const ReleaseKey& key) {
  auto fd = platform::open_at(kCurrentFolder, p.string(), platform::OpenMode::read);
  if (!fd) return std::unexpected(io_error(fd.error()));
  FdReader reader(fd->get());
  return verify_minisign(reader, manifest, key);
}

}  // namespace

std::expected<void, UpdateError> download_to_part(const UpdaterConfig& config,
                                                  const std::string& url, const fs::path& part,
                                                  std::uint64_t size, const Progress& progress,
                                                  const std::atomic<bool>& cancel) {
  std::uint64_t have = 0;
  if (auto info = platform::entry_info_at(kCurrentFolder, part.string());
      info && info->kind == platform::EntryKind::file)
    have = info->size;
  if (have > size) {
    auto removed = platform::remove_at(kCurrentFolder, part.string(), false);
    if (!removed) return std::unexpected(io_error(removed.error()));
    have = 0;
  }
  if (have == size) return {};

  auto fd = platform::open_at(kCurrentFolder, part.string(), platform::OpenMode::write_or_create);
  if (!fd) return std::unexpected(io_error(fd.error()));
  if (auto seek = platform::seek_to(fd->get(), have); !seek)
    return std::unexpected(io_error(seek.error()));
  if (!config.transport) return std::unexpected(UpdateError::network("no transport"));

  DownloadSink sink({.fd = fd->get(),
                     .start = have,
                     .size = size,
                     .window_min_bytes = config.window_min_bytes,
                     .speed_window = config.speed_window},
                    progress, cancel, config.clock);
  auto response = get_following_redirects(*config.transport, url, have, sink, config.allow_http);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200 && response->status != 206)
    return std::unexpected(UpdateError::http_status(response->status));
  if (sink.written() != size) return std::unexpected(UpdateError::size(sink.written(), size));
  return {};
}

std::expected<fs::path, UpdateError> download_update(const UpdaterConfig& config,
                                                     const Manifest& manifest,
                                                     const fs::path& folder,
                                                     const Progress& progress,
                                                     const std::atomic<bool>& cancel) {
  // The name becomes a path in the folder: only a name the manifest checks allow.
  if (!valid_installer_name(manifest.file_name, config.installer_suffix))
    return std::unexpected(UpdateError::manifest("file name " + manifest.file_name));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));

  const std::string part_name = manifest.file_name + ".part";
  const fs::path target = folder / manifest.file_name;
  const fs::path part = folder / part_name;
  remove_other_files(folder, manifest.file_name, part_name);

  if (platform::entry_info_at(kCurrentFolder, target.string())) {
    if (verify_file(target, manifest, config.release_key)) {
      if (progress) progress(manifest.size, manifest.size);
      return target;
    }
    // Not the announced file (or not readable): it is downloaded again.
    if (auto removed = remove_file(target); !removed) return std::unexpected(removed.error());
  }

  if (auto address = detail::parse_address(manifest.url); !address)
    return std::unexpected(UpdateError::manifest(address.error()));
  auto done = download_to_part(config, manifest.url, part, manifest.size, progress, cancel);
  if (!done && done.error().kind == UpdateError::Kind::Range) {
    // The server answered the range from another byte: once more from the start.
    (void)remove_file(part);
    done = download_to_part(config, manifest.url, part, manifest.size, progress, cancel);
  }
  if (!done) return std::unexpected(done.error());

  if (auto checked = verify_file(part, manifest, config.release_key); !checked) {
    (void)remove_file(part);
    return std::unexpected(checked.error());
  }
  fs::rename(part, target, ec);
  if (ec) return std::unexpected(io_error(ec));
  return target;
}

}  // namespace zv::update
