#pragma once
// Release manifests: the JSON document an update endpoint serves per channel and platform,
// every check that turns it into a trusted Manifest, release versions and the staged rollout.
//
// The document is one JSON object; unknown members are ignored, a member named twice is an
// error, null is never accepted, `size` and `rollout` are non-negative integers:
//
//   {"version": "0.5.0", "pub_date": "2026-03-01", "notes": "…",
//    "url": "corvane-0.5.0.run",              // may be relative to the manifest's address
//    "size": 48213, "sha256": "<64 lower-case hex digits>",
//    "signature": "<base64 of the minisign signature file>", "rollout": 25}
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "zv/update/error.hpp"
#include "zv/update/types.hpp"

namespace zv::update {

// The largest installer a manifest may announce (300 MiB).
inline constexpr std::uint64_t kMaxInstallerSize = 314572800;
// The longest installer address, in bytes.
inline constexpr std::size_t kMaxUrlBytes = 512;
// Release notes are cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kMaxNotesChars = 1000;

// "a.b.c": exactly three parts of ASCII digits, no leading zero (unless the part is "0"),
// each at most 4294967295. Anything else is no version.
std::optional<Version> parse_version(std::string_view text);

// Checks a manifest body read from `base` (its final address, after redirects), in this
// order, the first failure deciding: the JSON reader (Manifest with its message, ending with
// the line and column); the version ("version " + text); the size ("size 0", TooLarge above
// kMaxInstallerSize); the rollout ("rollout " + value above 100); "sha256" (64 lower-case hex
// digits); "url" (1 to 512 bytes, no white space); its resolution against `base` ("url: " +
// the address parser's message); Insecure unless https (or http with `allow_http`); the file
// name ("file name " + name: the last path segment, literally, 1 to 128 bytes of ASCII
// letters, digits, "-", "." and "_", not beginning with ".", ending with `installer_suffix`
// byte for byte and longer than it); the signature field (check_manifest_signature).
std::expected<Manifest, UpdateError> parse_manifest(std::span<const std::uint8_t> body,
                                                    std::string_view base, const ReleaseKey& key,
                                                    std::string_view installer_suffix,
                                                    bool allow_http);

// An installer's file name as a manifest may give it: 1 to 128 bytes of ASCII letters,
// digits, "-", "." and "_", not beginning with ".", ending with `suffix` and longer than it.
bool valid_installer_name(std::string_view name, std::string_view suffix);

// Whether this installation (its rollout salt) is offered a release of `version` with the
// manifest's rollout percentage: always from 100 up; otherwise when the first 8 bytes of
// SHA-256(salt as 8 bytes little-endian ‖ "a.b.c"), read as a little-endian u64, mod 100, are
// below the rollout. Each version draws an independent bucket.
bool in_rollout(std::uint64_t salt, const Version& version, std::uint8_t rollout);

}  // namespace zv::update
