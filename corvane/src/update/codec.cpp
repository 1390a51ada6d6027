/*
 * Installs and removes the OpenH264 library file in the host's folder and reports the result for
 * the view. An install refuses bad placements, looks for a release already there, then downloads,
 * unpacks and matches the bytes against the release table before anything is written. Depending on
 * the placement, the file is then handled in this process or by an elevated helper whose exit code
 * is translated back. Both ways end in one result type, which finish_codec_action turns into a
 * message and a list of hosts to restart.
 */
#include "corvane/update/codec.hpp"

#include "zv/platform/os_error.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/update/curl_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvane::update {

namespace fs = std::filesystem;
using i18n::UiMessage;

namespace {

// Takes the number as an argument because errno itself may be overwritten by clean-up calls made
// before the text is built; 2 ends in "(os error 2)".
std::string errno_text(int e) {
  return std::error_code(e, std::system_category()).message() + " (os error " + std::to_string(e) +
         ")";
}

// The error code overload keeps a missing or unreadable path from throwing; it simply counts as no
// regular file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // links followed
}

}  // namespace

namespace {

// Collects the body in memory, refusing the chunk that would pass the limit.
class LimitedBody final : public zv::update::BodySink {
 public:
  explicit LimitedBody(std::size_t limit) : limit_(limit) {}
  // The body is emptied for each response, so bytes of an earlier one can't be joined to the next.
  // A refused status ends the transfer before its body is collected.
  std::expected<void, zv::update::UpdateError> on_response(
      const zv::update::HttpResponse& response) override {
    body_.clear();
    if (auto ok = check_download_status(response.status); !ok) return stop(std::move(ok.error()));
    return {};
  }
  std::expected<void, zv::update::UpdateError> on_data(
      std::span<const std::uint8_t> chunk) override {
    // Written as a subtraction because adding the sizes first could overflow. It can't wrap: the
    // body never grows past limit_. With a limit of 10 and 8 bytes held, a chunk of 2 passes and
    // one of 3 is refused.
    if (chunk.size() > limit_ - body_.size())
      return stop(UiMessage::key("codec.net.too_big", {{"max", limit_}}));
    // Grown by doubling but never past the limit: the body holds at most `limit` bytes.
    const std::size_t needed = body_.size() + chunk.size();
    if (needed > body_.capacity())
      body_.reserve(std::min(limit_, std::max(needed, 2 * body_.capacity())));
    body_.insert(body_.end(), chunk.begin(), chunk.end());
    return {};
  }
  std::optional<UiMessage>& failure() { return failure_; }
  std::vector<std::uint8_t>& body() { return body_; }

 private:
  // The transport's error type can't carry a UiMessage, so the real reason is kept in failure_ and
  // the transfer is merely reported as cancelled.
  std::unexpected<zv::update::UpdateError> stop(UiMessage m) {
    failure_ = std::move(m);
    return std::unexpected(zv::update::UpdateError{zv::update::UpdateError::Kind::Cancelled, {}});
  }
  std::size_t limit_;
  std::vector<std::uint8_t> body_;
  std::optional<UiMessage> failure_;
};

}  // namespace

// The address is checked before any request goes out. On success the body is moved out of the
// sink, so no second copy of the download is held.
std::expected<std::vector<std::uint8_t>, UiMessage> download_openh264(
    zv::update::Transport& transport, std::string_view address, std::string_view publisher_host,
    std::size_t limit) {
  auto parts = split_download_address(address, publisher_host);
  if (!parts) return std::unexpected(std::move(parts.error()));
  LimitedBody sink(limit);
  auto response = transport.http_get(address, 0, sink);
  // Has to come before the look at the response: after a stop by the sink the transport's own
  // error says no more than cancelled, and the precise message would be lost.
  if (sink.failure()) return std::unexpected(std::move(*sink.failure()));
  if (!response)
    return std::unexpected(UiMessage::key("codec.net.request", {{"error", response.error().text}}));
  // A status the sink never saw (a response without a body callback).
  if (auto ok = check_download_status(response->status); !ok) return std::unexpected(ok.error());
  return std::move(sink.body());
}

std::shared_ptr<zv::update::Transport> codec_transport() {
  zv::update::CurlTransportOptions options;
  options.user_agent = "Corvane";
  options.connect_timeout = std::chrono::milliseconds(15000);
  options.stall_timeout = std::chrono::seconds(30);
  options.ca_file = zv::update::test_ca_file_from_environment();
  return std::make_shared<zv::update::CurlTransport>(std::move(options));
}

// Size and digest must both match; the file name plays no part. The result points into the
// caller's table, so the table must outlive it. On failure the error carries the computed digest,
// for display.
std::expected<const Release*, CodecError> release_of(std::span<const std::uint8_t> bytes,
                                                     Releases releases) {
  const std::string digest = zv::codec_sys::sha256_hex(bytes);
  for (const auto& r : releases)
    if (r.size == bytes.size() && r.sha256 == digest) return &r;
  return std::unexpected(CodecError::sha(digest));
}

// Returns the first table entry whose own file name holds exactly its bytes, or null. Unreadable
// files are passed over like missing ones.
const Release* find_installed_release(const fs::path& folder, Releases releases) {
  for (const auto& r : releases) {
    const fs::path path = folder / r.file_name;
    std::error_code ec;
    // Comparing the size first spares reading and hashing a file that can't match. ec is tested
    // last because file_size sets it.
    if (!regular_file(path) || fs::file_size(path, ec) != r.size || ec) continue;
    auto bytes = read_whole_file(path);
    if (!bytes) continue;
    auto found = release_of(*bytes, releases);
    // The pointers are compared, not just success: the bytes of another release lying under this
    // name don't count as this one being installed.
    if (found && *found == &r) return &r;
  }
  return nullptr;
}

bool hardware_encoder_present(const fs::path& system_library_folder) {
  return regular_file(system_library_folder / zv::codec_sys::kNvencRuntimeName) ||
         regular_file(system_library_folder / zv::codec_sys::kAmfRuntimeName);
}

// The path is put in front of the system's text here, since callers pass the error on as it is.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const fs::path& path) {
  auto text = zv::platform::read_whole_file(path);
  if (!text)
    return std::unexpected(path.string() + ": " + zv::platform::os_error_text(text.error()));
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// Places the bytes under the release's file name by writing a temporary file, flushing it,
// renaming it over the target and reading the target back. Bytes that match no table entry are
// refused before the folder is touched. The reader is a parameter, and it serves both the first
// comparison and the final check.
std::expected<const Release*, CodecError> write_codec_beside_host(
    const fs::path& folder, std::span<const std::uint8_t> bytes, Releases releases,
    const FileReader& reader) {
  auto release = release_of(bytes, releases);
  if (!release) return release;
  const fs::path target = folder / (*release)->file_name;
  // Identical content already in place counts as success without a write. A reader error is not
  // fatal here: it just leads on to the writing.
  if (auto there = reader(target); there && there->size() == bytes.size() &&
                                   std::equal(there->begin(), there->end(), bytes.begin()))
    return release;

  // The temporary file lies in the target's folder because rename can't cross file systems. The
  // process id keeps two processes from writing to the same name.
  const fs::path part = folder / ("." + std::string((*release)->file_name) + "." +
                                  std::to_string(::getpid()) + ".part");
  std::error_code ignored;
  // A leftover with this name would make the O_EXCL open below fail.
  fs::remove(part, ignored);
  auto write_failed = [&](int e) {
    fs::remove(part, ignored);
    return std::unexpected(CodecError::place(
        UiMessage::key("codec.err.write", {{"path", part.string()}, {"error", errno_text(e)}})));
  };
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return write_failed(errno);
  // write may take fewer bytes than offered, so the loop goes on from at until all are out: of 100
  // bytes, a first write of 60 leaves 40 for the next round.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it. The value is saved before
      // close, which may change errno.
      const int e = n == 0 ? EIO : errno;
      ::close(fd);
      return write_failed(e);
    }
    at += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the final name is not given to content that has not been
  // handed to the disk.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return write_failed(e);
  }
  if (::close(fd) != 0) return write_failed(errno);
  // rename swaps the file in one step: a reader of the target sees the old content or the new, not
  // a half-written mix.
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int e = errno;
    fs::remove(part, ignored);
    return std::unexpected(CodecError::place(
        UiMessage::key("codec.err.busy", {{"path", target.string()}, {"error", errno_text(e)}})));
  }

  // The second check: what lies there now is exactly what was meant to.
  auto back = reader(target);
  if (!back) {
    fs::remove(target, ignored);
    return std::unexpected(
        CodecError::place(UiMessage::key("codec.err.recheck", {{"error", back.error()}})));
  }
  // The target is removed on a mismatch, so a file with the wrong content isn't left under the
  // codec's name. The error reports the digest of what was read back.
  if (back->size() != bytes.size() || !std::equal(back->begin(), back->end(), bytes.begin())) {
    fs::remove(target, ignored);
    return std::unexpected(CodecError::sha(zv::codec_sys::sha256_hex(*back)));
  }
  return release;
}

// Returns whether anything was removed. The first failure ends the loop, and files removed before
// it stay removed.
std::expected<bool, CodecError> remove_codec_files(const fs::path& folder, Releases releases) {
  bool removed = false;
  for (const auto& r : releases) {
    const fs::path path = folder / r.file_name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is still found and
    // removed.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    // remove also returns false without an error when the file vanished in the meantime; that is
    // no failure.
    if (!fs::remove(path, ec) && ec)
      return std::unexpected(CodecError::place(UiMessage::key(
          "codec.err.busy", {{"path", path.string()}, {"error", errno_text(ec.value())}})));
    removed = true;
  }
  return removed;
}

// The order matters: a failure to run the helper and a declined request are settled before the
// exit code is looked at, as there may be none. Code 20 means done with the service restarted, 19
// done without the service starting, and 6 cancelled; other nonzero codes become errors, with the
// helper's reason if it gave one.
CodecActionResult interpret_helper_exit(const HelperEnd& end, UiMessage message, bool install) {
  if (end.failure) return CodecError::place(*end.failure);
  if (end.declined) return CodecCancelled{};
  if (!end.exit_code)
    return CodecError::place(UiMessage::key("codec.err.admin_exit", {{"code", "?"}}));
  switch (*end.exit_code) {
    case 0:
      return CodecDone{std::move(message), false};
    case 20:
      return CodecDone{std::move(message), true};
    case 19:
      return CodecNoStart{install};
    case 6:
      return CodecCancelled{};
    default:
      if (end.reason)
        return CodecError::place(UiMessage::key("host.role.exit.failed",
                                                {{"code", *end.exit_code}, {"what", *end.reason}}));
      return CodecError::place(
          UiMessage::key("codec.err.admin_exit", {{"code", std::to_string(*end.exit_code)}}));
  }
}

// Takes a freshly read view and adds the outcome to it. The restart list is rebuilt from nothing,
// so hosts from an earlier action don't linger; after an error or a cancellation it stays empty.
CodecView finish_codec_action(CodecView fresh, const CodecActionResult& result,
                              const std::vector<std::string>& running) {
  fresh.restart.clear();
  if (const auto* error = std::get_if<CodecError>(&result)) {
    fresh.message = codec_error_message(*error);
  } else if (const auto* done = std::get_if<CodecDone>(&result)) {
    for (const auto& host : running)
      if (!(done->service_restarted && host == "service")) fresh.restart.push_back(host);
    fresh.message = done->message;
  } else if (const auto* no_start = std::get_if<CodecNoStart>(&result)) {
    // The service is listed first even when it isn't among the running hosts, and the loop then
    // skips it so that it doesn't appear twice.
    fresh.restart.push_back("service");
    for (const auto& host : running)
      if (host != "service") fresh.restart.push_back(host);
    // The wish and what the fresh view found are compared. An install that left nothing installed,
    // or a removal that left the codec there, is told as unchanged.
    if (no_start->install)
      fresh.message = fresh.installed ? UiMessage::key("codec.done.installed_no_start",
                                                       {{"version", fresh.version}})
                                      : UiMessage::key("codec.err.unchanged_no_start");
    else
      fresh.message = fresh.installed ? UiMessage::key("codec.err.unchanged_no_start")
                                      : UiMessage::key("codec.done.removed_no_start");
  } else {
    fresh.message = UiMessage::key("host.msg.cancelled");
  }
  return fresh;
}

namespace {

// Nothing is returned for the two placements that can go ahead, so callers treat an empty result
// as permission to continue.
std::optional<CodecError> refused_placement(HostPlacement placement) {
  switch (placement) {
    case HostPlacement::reparse:
      return CodecError::target(UiMessage::key("codec.err.reparse"));
    case HostPlacement::no_host_beside:
      return CodecError::target(UiMessage::key("codec.err.no_host_beside"));
    case HostPlacement::dirs_differ:
      return CodecError::target(UiMessage::key("codec.err.dirs_differ"));
    case HostPlacement::elevated:
    case HostPlacement::direct:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Downloads the first release of the table, but accepts the unpacked bytes if they match any
// entry. The caller must therefore use the returned release and not assume the first.
std::expected<std::pair<std::vector<std::uint8_t>, const Release*>, CodecError> download_and_verify(
    const CodecDownloader& downloader, Releases releases) {
  if (releases.empty())
    return std::unexpected(CodecError::download(UiMessage::key("codec.err.no_version")));
  auto body = downloader(releases.front().url, kCodecDownloadLimit);
  if (!body) return std::unexpected(CodecError::download(std::move(body.error())));
  // Repeated here because the downloader is handed in by the caller and may not keep to the limit
  // it was given.
  if (body->size() > kCodecDownloadLimit) return std::unexpected(CodecError::too_large());
  auto dll = decompress_bzip2_limited(*body, kCodecFileLimit);
  if (!dll) return std::unexpected(std::move(dll.error()));
  auto release = release_of(*dll, releases);
  if (!release) return std::unexpected(std::move(release.error()));
  return std::pair{std::move(*dll), *release};
}

CodecActionResult install_openh264(const CodecDownloader& downloader, const fs::path& folder,
                                   HostPlacement placement, Releases releases,
                                   const CodecElevatedRunner& elevated) {
  // Refused before the folder is searched or anything is downloaded.
  if (auto refused = refused_placement(placement)) return std::move(*refused);
  if (const Release* there = find_installed_release(folder, releases))
    return CodecDone{
        UiMessage::key("codec.done.already", {{"version", std::string(there->version)}}), false};
  auto got = download_and_verify(downloader, releases);
  if (!got) return std::move(got.error());
  UiMessage message =
      UiMessage::key("codec.done.installed", {{"version", std::string(got->second->version)}});
  if (placement == HostPlacement::direct) {
    auto placed = write_codec_beside_host(folder, got->first, releases);
    if (!placed) return std::move(placed.error());
    return CodecDone{std::move(message), false};
  }
  // The helper receives the verified bytes themselves, so it has no need to download them again.
  return interpret_helper_exit(elevated(true, got->first), std::move(message), true);
}

// Removing what isn't there counts as done. In a direct placement the files are deleted here;
// otherwise the refusals apply and the helper takes over.
CodecActionResult remove_openh264(const fs::path& folder, HostPlacement placement,
                                  Releases releases, const CodecElevatedRunner& elevated) {
  UiMessage message = UiMessage::key("codec.done.removed");
  if (placement == HostPlacement::direct) {
    auto removed = remove_codec_files(folder, releases);
    if (!removed) return std::move(removed.error());
    return CodecDone{std::move(message), false};
  }
  if (auto refused = refused_placement(placement)) return std::move(*refused);
  // Looks first whether there is anything to remove, so that the helper isn't started for nothing.
  // Links count as files here, just as in remove_codec_files.
  bool any = false;
  for (const auto& r : releases) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / r.file_name, ec))) any = true;
  }
  if (!any) return CodecDone{std::move(message), false};
  return interpret_helper_exit(elevated(false, {}), std::move(message), false);
}

}  // namespace corvane::update
