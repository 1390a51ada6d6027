#pragma once
// Release manifests for the tests: a minisign key pair, signature fields made by minisign for
// any file name and version, and manifest bodies built from members.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "minisign_peer.hpp"
#include "zv/update/signature.hpp"

namespace zv::update::testing {

class ReleaseSigner {
 public:
  explicit ReleaseSigner(const fs::path& dir) : dir_(dir), key_(dir / "key") {
    key_value_ = *load_release_key(key_.public_text());
  }

  const ReleaseKey& key() const { return key_value_; }
  const MinisignKey& minisign() const { return key_; }

  // The `signature` member for `name` and `version`: the base64 of minisign's signature file
  // of `bytes` (a file named `name`) with the trusted comment the manifest check wants.
  std::string field(const std::string& name, const std::string& version,
                    const std::string& bytes = "installer") {
    const auto id = std::make_tuple(name, version, bytes);
    if (auto it = cache_.find(id); it != cache_.end()) return it->second;
    const fs::path file = dir_ / ("f" + std::to_string(cache_.size())) / name;
    fs::create_directories(file.parent_path());
    zv::testing::write_file(file, bytes);
    const auto text = key_.sign(file, "file:" + name + " version:" + version);
    return cache_[id] = base64(text);
  }

 private:
  fs::path dir_;
  MinisignKey key_;
  ReleaseKey key_value_;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> cache_;
};

// The members of a valid manifest for the installer `bytes` named `name` at `url`.
inline nlohmann::json manifest_members(ReleaseSigner& signer, const std::string& version,
                                       const std::string& name, const std::string& bytes,
                                       const std::string& url) {
  std::string hex;
  for (auto b : sha256_of(bytes)) hex += fmt::format("{:02x}", b);
  return {{"version", version},
          {"pub_date", "2026-03-01"},
          {"notes", "Fixes."},
          {"url", url},
          {"size", bytes.size()},
          {"sha256", hex},
          {"signature", signer.field(name, version, bytes)}};
}

}  // namespace zv::update::testing
