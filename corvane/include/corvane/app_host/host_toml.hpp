#pragma once
// host.toml, the configuration file of the app-mode host: where it lies, the default document
// written before the first start, the app-mode PIN stored only as its Argon2id record under
// `[auth] pin_hash`, and whether a PIN is set.
//
//   auto path = host_toml_path();                                  // or err.no_localappdata
//   auto server = client_rendezvous_server();                      // the viewer's server, if any
//   ensure_app_host_toml(*path, server);                           // before a start
//   set_app_host_pin(*path, pin, server);                          // 64 MiB of Argon2id: a
//                                                                  // blocking worker, never the
//                                                                  // window's thread
//   bool set = host_toml_pin_hash(*path);
//
// Every read-modify-write of the file holds the lock "host.toml.lock" beside it from the read to
// the rename (the host's own configuration edits take the same one), so two edits at the same
// time never drop each other's change; `edit_host_toml` is that protocol for any edit. The file
// is replaced whole, owner-only, through a temporary file; an edit that fails writes nothing.
// Comments, order and the spelling of everything an edit does not touch stay as they were.
//
// The PIN itself is never written, logged or returned.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/i18n/language.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/control/wipe.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/platform/file_lock.hpp"
#include "zv/runtime/task.hpp"
#include "zv/toml/toml.hpp"

namespace corvane::app_host {

inline constexpr std::string_view kHostTomlName = "host.toml";
// The cost of the app-mode PIN's record (64 MiB, 3 passes, 1 lane; a 16-byte salt).
inline constexpr zv::identity::PinParams kAppHostPinParams{.m = 65536, .t = 3, .p = 1};

// local_appdata_dir()/host.toml ("$XDG_DATA_HOME/zv", else "~/.local/share/zv"; the host's
// ZV_DATA_DIR does not move it); err.no_localappdata without either folder. Nothing is created.
std::expected<std::filesystem::path, i18n::UiMessage> host_toml_path();
std::expected<std::filesystem::path, i18n::UiMessage> host_toml_path(const i18n::EnvLookup& env);

// The default document: the two comment lines, [host] with listen = "0.0.0.0:47990", an empty
// line, [rendezvous] with `enabled` (the server text trimmed of Unicode white space is not empty)
// and `server` (the trimmed text) only when a server text is given, then direct = true. Every
// line ends with one line feed.
std::string write_app_host_toml(const std::optional<std::string>& server);

// client.toml's "rendezvous.server" when the file parses and the key holds a text; none for a
// missing or unreadable file, a parse failure, no key or a value of another type.
std::optional<std::string> client_rendezvous_server();
std::optional<std::string> client_rendezvous_server_of(std::string_view client_toml_text);

// Writes `bytes` to the path as a whole, or fails with the text to show.
using HostTomlWriter = std::function<std::expected<void, std::string>(
    const std::filesystem::path&, std::span<const std::uint8_t>)>;
// The application's writer: zv-identity's write_secret_file (a temporary file beside the target,
// created owner-only, flushed and renamed over it; the folder made when missing). Its failure
// text is "<path>: <system message> (os error N)".
HostTomlWriter secret_file_writer();

// Writes `text` through `writer`. A failure logs the warning "host.toml не записан" (target
// corvane_lib::app_host::config, fields `path` and `error`) and is apphost.toml_write {error}.
std::expected<void, i18n::UiMessage> write_host_toml_file(const std::filesystem::path& path,
                                                          std::string_view text,
                                                          const HostTomlWriter& writer);

// Writes the default document for `server` when the file's metadata cannot be read (checked
// again under the lock); true when it wrote it, false when a file was there, whatever it holds.
std::expected<bool, i18n::UiMessage> ensure_app_host_toml(
    const std::filesystem::path& path, const std::optional<std::string>& server,
    const HostTomlWriter& writer = secret_file_writer());

// True only when the file is UTF-8 TOML whose `auth` (a standard or inline table) holds a text
// `pin_hash` that parses as a PIN record; false for everything else, a missing file included.
bool host_toml_pin_hash(const std::filesystem::path& path);
bool host_toml_text_has_pin_record(std::string_view text);

// The cross-process lock of host.toml: "host.toml.lock" beside it (the folder is made when
// missing). None when the lock file cannot be opened there: the edit goes on without it, and its
// write then reports what is wrong with the folder.
struct HostTomlLock {
  std::optional<zv::platform::FileLock> held;
};
HostTomlLock lock_host_toml(const std::filesystem::path& host_toml);
std::filesystem::path host_toml_lock_path(const std::filesystem::path& host_toml);

// One read-modify-write of host.toml under its lock: read the whole file as UTF-8 (a missing
// file is the default document for `server`; any other failure is "host.toml: " and the
// system's text), parse it with the layout-keeping reader (host.settings.err.toml_parse), run
// `edit` on the document, and write the result. The first failing step writes nothing.
using HostTomlEdit = std::function<std::expected<void, i18n::UiMessage>(zv::toml::Document&)>;
std::expected<void, i18n::UiMessage> edit_host_toml(const std::filesystem::path& path,
                                                    const std::optional<std::string>& server,
                                                    const HostTomlEdit& edit,
                                                    const HostTomlWriter& writer);

// In `doc`: `auth` (a new [auth] at the end when there is none; a standard or inline table
// serves, anything else is host.settings.err.not_table {section "auth"}) gets `pin_hash` =
// `record_text` (in place or appended) and loses `pin`.
std::expected<void, i18n::UiMessage> put_pin_record(zv::toml::Document& doc,
                                                    std::string_view record_text);

// Stores the record of `pin` (checked first: host.role.exit.pin_len, before any file access;
// Argon2id with kAppHostPinParams and a fresh salt, failing as apphost.pin_hash {error}) in
// host.toml through edit_host_toml. `server` names the rendezvous server of a default document
// when the file does not exist yet. Blocks for the Argon2id computation.
std::expected<void, i18n::UiMessage> set_app_host_pin(
    const std::filesystem::path& path, std::string_view pin,
    const std::optional<std::string>& server, const HostTomlWriter& writer = secret_file_writer());

// The same on the blocking pool of the run time the calling task runs on; `pin` is wiped when it
// returns, whatever the result.
zv::runtime::Task<std::expected<void, i18n::UiMessage>> set_app_host_pin_on_pool(
    std::filesystem::path path, zv::control::WipedString pin, std::optional<std::string> server);

}  // namespace corvane::app_host
