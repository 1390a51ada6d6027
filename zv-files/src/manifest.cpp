#include "zv/files/manifest.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "le_bytes.hpp"
#include "zv/text/unicode.hpp"

namespace zv::files {
namespace {

std::uint64_t varint_bytes(std::uint64_t v) noexcept {
  std::uint64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

ManifestError over_limit(std::string_view reason) {
  return {ManifestError::Kind::OverLimit, 0, PathError::Empty, reason};
}
ManifestError invalid(std::string_view reason, std::uint32_t index = 0) {
  return {ManifestError::Kind::Invalid, index, PathError::Empty, reason};
}

// A folder of the plan: the receiver root or a planned folder entry.
struct PlanNode {
  std::optional<std::uint32_t> index;
  std::string final_name;
  std::unordered_set<std::string> taken;                  // keys of the names placed here
  std::unordered_map<std::string, std::uint32_t> next;    // kind + leaf key -> next number
  std::unordered_map<std::string, std::size_t> children;  // sanitised manifest name -> node
};

}  // namespace

std::string ManifestError::text() const {
  switch (kind) {
    case Kind::Path:
      return fmt::format("entry {}: {}", index, path_error_text(path_error));
    case Kind::OverLimit:
      return fmt::format("manifest over limit: {}", reason);
    case Kind::Invalid:
      return fmt::format("manifest invalid: {}", reason);
    case Kind::NoFreeName:
      return fmt::format("entry {}: no free name", index);
  }
  return "manifest invalid";
}

FilesStatusCode ManifestError::status_code() const noexcept {
  switch (kind) {
    case Kind::Path:
      return path_error == PathError::TooDeep ? FilesStatusCode::FileJobTooLarge
                                              : FilesStatusCode::FileNameInvalid;
    case Kind::OverLimit:
      return FilesStatusCode::FileJobTooLarge;
    case Kind::Invalid:
      return FilesStatusCode::FileJobInvalid;
    case Kind::NoFreeName:
      return FilesStatusCode::FileExists;
  }
  return FilesStatusCode::FileJobInvalid;
}

std::uint64_t entry_encoded_size(const FileEntry& e) noexcept {
  std::uint64_t body = 0;
  if (!e.relative_path.empty()) {
    body += 1 + varint_bytes(e.relative_path.size()) + e.relative_path.size();
  }
  if (e.size != 0) body += 1 + varint_bytes(e.size);
  if (e.mtime_unix_ns != 0) body += 1 + varint_bytes(e.mtime_unix_ns);
  if (e.attributes != 0) body += 1 + varint_bytes(e.attributes);
  if (e.is_dir) body += 2;
  return 1 + varint_bytes(body) + body;
}

std::uint64_t manifest_encoded_size(std::span<const FileEntry> entries) noexcept {
  std::uint64_t total = 0;
  for (const auto& e : entries) total += entry_encoded_size(e);
  return total;
}

blake3::Digest digest_manifest(std::span<const FileEntry> entries) {
  blake3::Hasher h;
  std::vector<std::uint8_t> fixed;
  for (const auto& e : entries) {
    const std::string path = text::to_nfc(e.relative_path);
    fixed.clear();
    detail::append_le<std::uint32_t>(
        fixed, static_cast<std::uint32_t>(
                   std::min<std::size_t>(path.size(), std::numeric_limits<std::uint32_t>::max())));
    h.update(fixed);
    h.update(path);
    fixed.clear();
    detail::append_le<std::uint64_t>(fixed, e.size);
    fixed.push_back(e.is_dir ? 1 : 0);
    detail::append_le<std::uint64_t>(fixed, e.mtime_unix_ns);
    detail::append_le<std::uint32_t>(fixed, e.attributes);
    h.update(fixed);
  }
  return h.finalize();
}

std::expected<std::vector<std::string>, PathError> join_checked_path(std::string_view path,
                                                                     bool keep_names) {
  if (auto e = check_wire_path(path)) return std::unexpected(*e);
  std::vector<std::string> names;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = path.find('/', from);
    const std::string_view part =
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    std::string name = keep_names ? text::to_nfc(part) : sanitize_file_name(part);
    if (name.size() > kMaxComponentBytes) return std::unexpected(PathError::ComponentTooLong);
    names.push_back(std::move(name));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return names;
}

ManifestResult plan_manifest(std::span<const FileEntry> entries) {
  std::vector<PlanNode> nodes(1);
  std::vector<PlannedEntry> planned;
  planned.reserve(entries.size());
  const std::uint64_t budget = 2 * static_cast<std::uint64_t>(entries.size()) + 16;
  std::uint64_t attempts = 0;

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& e = entries[i];
    const auto index = static_cast<std::uint32_t>(i);
    auto names = join_checked_path(e.relative_path);
    if (!names)
      return std::unexpected(ManifestError{ManifestError::Kind::Path, index, names.error(), {}});
    if (names->empty()) return std::unexpected(invalid(kEmptyPath, index));

    std::size_t at = 0;
    for (std::size_t c = 0; c + 1 < names->size(); ++c) {
      auto child = nodes[at].children.find((*names)[c]);
      if (child == nodes[at].children.end()) return std::unexpected(invalid(kParentMissing, index));
      at = child->second;
    }
    std::string& leaf = names->back();
    PlannedEntry out{nodes[at].index, {}, index, e.size, e.is_dir, false};

    if (e.is_dir) {
      if (auto same = nodes[at].children.find(leaf); same != nodes[at].children.end()) {
        out.name = nodes[same->second].final_name;
        out.merged = true;
        planned.push_back(std::move(out));
        continue;
      }
    }

    std::string key = fold_name_key(leaf);
    std::string final_name;
    if (!nodes[at].taken.contains(key)) {
      final_name = leaf;
    } else {
      const std::string counter_key = (e.is_dir ? "d" : "f") + key;
      auto slot = nodes[at].next.try_emplace(counter_key, 2).first;
      std::uint32_t number = slot->second;
      while (true) {
        if (++attempts > budget) return std::unexpected(invalid(kTooManyClashes, index));
        if (number > kMaxClashNumber) {
          return std::unexpected(
              ManifestError{ManifestError::Kind::NoFreeName, index, PathError::Empty, {}});
        }
        std::string candidate = numbered_name(leaf, number, e.is_dir);
        ++number;
        std::string candidate_key = fold_name_key(candidate);
        if (nodes[at].taken.contains(candidate_key)) continue;
        final_name = std::move(candidate);
        key = std::move(candidate_key);
        break;
      }
      slot->second = number;  // the next clash of this name continues from here
    }
    nodes[at].taken.insert(std::move(key));

    if (e.is_dir) {
      const std::size_t node = nodes.size();
      PlanNode folder;
      folder.index = index;
      folder.final_name = final_name;
      nodes.push_back(std::move(folder));
      nodes[at].children.emplace(std::move(leaf), node);
    }
    out.name = std::move(final_name);
    planned.push_back(std::move(out));
  }
  return planned;
}

ManifestResult check_manifest(std::span<const FileEntry> entries, const ManifestRequest& request) {
  if (entries.size() > kMaxManifestEntries) return std::unexpected(over_limit(kTooManyEntries));
  if (manifest_encoded_size(entries) > kMaxManifestBodyBytes) {
    return std::unexpected(over_limit(kBodiesOver16MiB));
  }
  if (entries.size() != request.entry_count) return std::unexpected(invalid(kEntryCountDiffers));
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& e = entries[i];
    if (e.is_dir) {
      if (e.size != 0)
        return std::unexpected(invalid(kFolderWithSize, static_cast<std::uint32_t>(i)));
      continue;
    }
    if (total > std::numeric_limits<std::uint64_t>::max() - e.size) {
      return std::unexpected(invalid(kTotalOverflows, static_cast<std::uint32_t>(i)));
    }
    total += e.size;
    ++files;
  }
  if (files != request.file_count) return std::unexpected(invalid(kFileCountDiffers));
  if (total != request.total_size) return std::unexpected(invalid(kTotalDiffers));
  if (digest_manifest(entries) != request.manifest_blake3)
    return std::unexpected(invalid(kDigestDiffers));
  return plan_manifest(entries);
}

}  // namespace zv::files
