#pragma once
// The table the build tool generates (corvane-embed-ui): the embedded pages sorted by path, each
// brotli-compressed, and the sorted script hashes.
#include <cstddef>
#include <string_view>

namespace corvane::context::detail {

struct EmbeddedEntry {
  std::string_view path;
  std::string_view compressed;
  std::size_t size;  // uncompressed
};

extern const EmbeddedEntry kEmbeddedEntries[];
extern const std::size_t kEmbeddedEntryCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;

}  // namespace corvane::context::detail
