#pragma once
// The values the updater's steps hand to each other: a release version, the publisher's
// release key and a validated release manifest.
#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace zv::update {

// A release version: major, minor, patch. Ordered part by part, major first.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "a.b.c" in decimal without leading zeros.
std::string version_text(const Version& v);

// The publisher's minisign public key (load_release_key, signature.hpp).
struct ReleaseKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  friend bool operator==(const ReleaseKey&, const ReleaseKey&) = default;
};

// A release manifest that passed every check (parse_manifest, manifest.hpp): an owned value
// that moves to whoever acts on it.
struct Manifest {
  Version version;
  std::string pub_date;   // as received, not interpreted
  std::string notes;      // cut to its first 1000 characters (Unicode scalar values)
  std::string url;        // the installer's absolute https (or allowed http) address
  std::string file_name;  // the last segment of the address's path, literally
  std::string signature;  // the decoded minisign signature file text
  std::string source;     // the address the manifest was read from, after redirects
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::uint8_t rollout = 100;  // percent, 0 to 100
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace zv::update
