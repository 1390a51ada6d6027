#pragma once
// The OpenH264 library beside the host program: its checks and its file work, without the
// network. A file is a release's only when it has exactly the release's size and SHA-256; every
// failure is a CodecError whose message the pages show.
//
//   auto parts = split_download_address(url, "ciscobinary.openh264.org");  // (host, path)
//   auto dll = decompress_bzip2_limited(body, kCodecFileLimit);              // ≤ limit + 1 read
//   auto release = write_codec_beside_host(folder, *dll, releases, read_whole_file);
//   auto removed = remove_codec_files(folder, releases);
//
// Downloaded bytes are never placed unless they are exactly a known release; what is placed is
// read back and deleted again when it differs, so no unverified library stays beside the host.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/i18n/message.hpp"
#include "corvane/update/codec_view.hpp"
#include "zv/codec_sys/runtime.hpp"
#include "zv/update/http.hpp"

namespace corvane::update {

using Release = zv::codec_sys::CodecDescriptor;
using Releases = std::span<const Release>;

// The accepted releases and the one host their addresses may name.
struct CodecTable {
  Releases releases;
  std::string_view publisher_host;
};
// The build's table; in a build the tests drive, ZV_TEST_OPENH264_RELEASE ("HOST:PORT SIZE
// SHA256", parse_test_codec_table) replaces it when it is set and well formed.
const CodecTable& codec_table();
// A tests' table: the release 2.6.0 under its release name, fetched from
// https://HOST:PORT/<name>.bz2, of SIZE bytes with the digest SHA256 (64 lower-case hexadecimal
// digits). Its release's texts are this record's.
struct TestCodecTable {
  std::string host, digest, url;
  std::uint64_t size = 0;
  Release release() const;
};
// None for any text other than "HOST:PORT SIZE SHA256".
std::optional<TestCodecTable> parse_test_codec_table(std::string_view text);

// The compressed download and the decompressed library at most.
inline constexpr std::size_t kCodecDownloadLimit = 2097152;
inline constexpr std::size_t kCodecFileLimit = 4194304;

// A failure of a download, a check or a placement, with what it carries.
struct CodecError {
  enum class Kind : std::uint8_t { download, too_large, decompress, sha, target, place };
  Kind kind = Kind::download;
  // Download, Decompress, Target, Place: a message or a ready text; Sha: the digest as text.
  std::optional<i18n::UiMessage> carried;
  std::string got;  // Sha: the digest found

  static CodecError download(i18n::UiMessage m) { return {Kind::download, std::move(m), {}}; }
  static CodecError too_large() { return {Kind::too_large, std::nullopt, {}}; }
  static CodecError decompress(i18n::UiMessage m) { return {Kind::decompress, std::move(m), {}}; }
  static CodecError sha(std::string digest) { return {Kind::sha, std::nullopt, std::move(digest)}; }
  static CodecError target(i18n::UiMessage m) { return {Kind::target, std::move(m), {}}; }
  static CodecError place(i18n::UiMessage m) { return {Kind::place, std::move(m), {}}; }
  bool operator==(const CodecError&) const = default;
};
// codec.err.download/decompress/target/place {error} (a carried message nested, a carried
// text as text), codec.err.too_large, codec.err.sha {got}.
i18n::UiMessage codec_error_message(const CodecError& error);

// ("host", "/path") of an address "https://host/path" when the host is `publisher_host` byte
// for byte; codec.err.https_only, codec.err.no_path, codec.err.host_only {host}.
std::expected<std::pair<std::string, std::string>, i18n::UiMessage> split_download_address(
    std::string_view address, std::string_view publisher_host);

// 200 passes; 300..399 are codec.err.redirect {status}; any other status the text "HTTP <n>".
std::expected<void, i18n::UiMessage> check_download_status(long status);

// The bytes of one bzip2 stream, at most `limit` + 1 of them ever produced: a damaged stream is
// Decompress with the decoder's text, more than `limit` bytes TooLarge, nothing Decompress
// {codec.err.empty_stream}.
std::expected<std::vector<std::uint8_t>, CodecError> decompress_bzip2_limited(
    std::span<const std::uint8_t> bytes, std::size_t limit);

// The first release whose size and SHA-256 are those of `bytes`, or Sha with their digest.
std::expected<const Release*, CodecError> release_of(std::span<const std::uint8_t> bytes,
                                                     Releases releases);

// The first release whose file in `folder` is that release's (a regular file, links followed,
// of exactly its size, with its digest); none when no file is, or it cannot be read.
const Release* find_installed_release(const std::filesystem::path& folder, Releases releases);

// Whether a hardware encoder's runtime lies in the system library folder as a regular file
// (links followed): NVENC's, else AMF's.
bool hardware_encoder_present(const std::filesystem::path& system_library_folder);

// Reads a whole file, or gives the system's text.
using FileReader = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    const std::filesystem::path&)>;
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path);

// Places `bytes` (they must be a release's) beside the host as the release's file: nothing is
// written when the file already holds them; otherwise "." + name + "." + pid + ".part" is created
// new, written whole, flushed and renamed over the file, then read back. Every failure removes
// the temporary file (Place {codec.err.write {path, error}}, Place {codec.err.busy {path,
// error}}); a read-back that fails or differs removes the placed file (Place
// {codec.err.recheck {error}}, Sha).
std::expected<const Release*, CodecError> write_codec_beside_host(
    const std::filesystem::path& folder, std::span<const std::uint8_t> bytes, Releases releases,
    const FileReader& reader = read_whole_file);

// Deletes every release's file in `folder` (looked at without following links); whether one
// was there. A deletion that fails is Place {codec.err.busy {path, error}} at once.
std::expected<bool, CodecError> remove_codec_files(const std::filesystem::path& folder,
                                                   Releases releases);

// What an installation or removal came to, before the fresh status is added.
struct CodecDone {
  i18n::UiMessage message;
  bool service_restarted = false;  // the helper restarted the service itself
};
struct CodecNoStart {
  bool install = false;  // the file step ran, the service did not start again
};
struct CodecCancelled {};
using CodecActionResult = std::variant<CodecError, CodecDone, CodecNoStart, CodecCancelled>;

// The elevated helper's end: the declined prompt, its exit code, or why it could not be started.
struct HelperEnd {
  bool declined = false;
  std::optional<int> exit_code;
  std::optional<i18n::UiMessage> failure;
  std::optional<std::string> reason;  // what no window of the helper's showed
};
// A helper that could not be started: Place {failure}. Declined or 6: Cancelled; 0: Done; 20:
// Done, the service restarted; 19: NoStart; anything else, or no code: Place
// {codec.err.admin_exit {code}}, or {host.role.exit.failed {code} {reason}} with a reason.
CodecActionResult interpret_helper_exit(const HelperEnd& end, i18n::UiMessage message,
                                        bool install);

// The answer to an installation or removal: `fresh` (the status taken after it) with the
// outcome's message and the hosts to restart, `running` being the hosts that run ("service"
// before "app"). A failure restarts nothing; Done restarts the running hosts (less the service
// when the helper restarted it); NoStart puts the service first and words the message by what
// `fresh` shows; Cancelled is host.msg.cancelled.
CodecView finish_codec_action(CodecView fresh, const CodecActionResult& result,
                              const std::vector<std::string>& running);

// ---- installation and removal ----

// The verdict on the host folder.
enum class HostPlacement : std::uint8_t { elevated, direct, reparse, no_host_beside, dirs_differ };

// Fetches an address with a byte limit: the body, or a message or text.
using CodecDownloader = std::function<std::expected<std::vector<std::uint8_t>, i18n::UiMessage>(
    std::string_view address, std::size_t limit)>;

// One GET of `address` (split_download_address against `publisher_host`, so https on its
// default port only) through `transport`, which follows no redirect: a status other than 200
// is check_download_status's; more than `limit` bytes end the transfer before they are taken
// (codec.net.too_big {max}); the transport's failures are codec.net.request {error}.
std::expected<std::vector<std::uint8_t>, i18n::UiMessage> download_openh264(
    zv::update::Transport& transport, std::string_view address, std::string_view publisher_host,
    std::size_t limit);
// The product's transport for it: user agent "Corvane", 15 s to connect, 30 s of no progress.
std::shared_ptr<zv::update::Transport> codec_transport();

// No release: Download {codec.err.no_version}. The first release's address fetched with
// kCodecDownloadLimit (its failure is Download carrying it; a longer body, from a downloader that
// ignored the limit, TooLarge), decompressed with kCodecFileLimit, and matched to a release.
std::expected<std::pair<std::vector<std::uint8_t>, const Release*>, CodecError> download_and_verify(
    const CodecDownloader& downloader, Releases releases);

// The elevated helper's run: the install action with the library's bytes, or the removal.
using CodecElevatedRunner =
    std::function<HelperEnd(bool install, std::span<const std::uint8_t> bytes)>;

// A refused placement is Target {codec.err.reparse / no_host_beside / dirs_differ}; an installed
// release is Done {codec.done.already {version}} with nothing fetched; otherwise the download,
// then the file placed here (Direct) or by the helper (Elevated), Done {codec.done.installed
// {version}}.
CodecActionResult install_openh264(const CodecDownloader& downloader,
                                   const std::filesystem::path& folder, HostPlacement placement,
                                   Releases releases, const CodecElevatedRunner& elevated);
// Done {codec.done.removed} after removing here (Direct), or through the helper (Elevated) only
// when some release's file is there; a refused placement as for the installation.
CodecActionResult remove_openh264(const std::filesystem::path& folder, HostPlacement placement,
                                  Releases releases, const CodecElevatedRunner& elevated);

}  // namespace corvane::update
