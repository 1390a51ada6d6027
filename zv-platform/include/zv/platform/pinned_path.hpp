#pragma once
// Reaching a folder and deleting it without ever following a symbolic link on the way: every
// folder from a starting folder down to the target's parent is opened with O_NOFOLLOW and
// kept open, and everything after that is done relative to those descriptors. A folder on
// the way that is replaced by a link meanwhile cannot redirect the work, and the tree is
// removed entry by entry with links deleted as links, their targets left alone.
//
//   auto chain = PinnedChain::open("/home/bob", {".local", "share"});
//   if (!chain) ...chain.error(): the link or non-folder met, or the failing call...
//   auto st = chain->entry_status("zv");       // none when it does not exist
//   chain->remove_tree("zv");
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zv::platform {

struct PinnedPathError {
  enum class Kind : std::uint8_t { Link, NotDirectory, Os };
  Kind kind = Kind::Os;
  std::filesystem::path path;  // the entry it is about
  std::error_code source;      // Os
};

// What an entry is, read without following it.
struct EntryStatus {
  bool link = false;
  bool directory = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner_uid = 0;
};

// The identity of what `path` leads to, following links (device and inode).
std::expected<EntryStatus, std::error_code> file_identity(const std::filesystem::path& path);
// What `path` itself is, without following a link at its last component.
std::expected<EntryStatus, std::error_code> entry_status_no_follow(
    const std::filesystem::path& path);

class PinnedChain {
 public:
  // Opens `base` (refusing a link at its last component) and then each of `components`
  // below it, refusing any link or non-folder. `base` must be absolute.
  static std::expected<PinnedChain, PinnedPathError> open(
      const std::filesystem::path& base, const std::vector<std::string>& components);

  PinnedChain(PinnedChain&& other) noexcept;
  PinnedChain& operator=(PinnedChain&& other) noexcept;
  PinnedChain(const PinnedChain&) = delete;
  PinnedChain& operator=(const PinnedChain&) = delete;
  ~PinnedChain();

  // The last folder of the chain.
  const std::filesystem::path& path() const { return path_; }
  // The entry `name` inside the last folder; none when it does not exist.
  std::expected<std::optional<EntryStatus>, std::error_code> entry_status(
      const std::string& name) const;
  // Removes the folder `name` inside the last folder with everything in it; links inside
  // are removed as links. A failure part-way leaves what was not removed yet.
  std::expected<void, std::error_code> remove_tree(const std::string& name) const;

 private:
  PinnedChain() = default;
  std::vector<int> fds_;
  std::filesystem::path path_;
};

}  // namespace zv::platform
