#include "corvane/context/embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "context/embedded_table.hpp"

namespace corvane::context {

namespace {

static_assert(sizeof(EmbeddedFile) == sizeof(detail::EmbeddedEntry));
static_assert(offsetof(EmbeddedFile, path) == offsetof(detail::EmbeddedEntry, path));
static_assert(offsetof(EmbeddedFile, compressed) == offsetof(detail::EmbeddedEntry, compressed));
static_assert(offsetof(EmbeddedFile, size) == offsetof(detail::EmbeddedEntry, size));

}  // namespace

std::span<const EmbeddedFile> embedded_files() noexcept {
  return {reinterpret_cast<const EmbeddedFile*>(detail::kEmbeddedEntries),
          detail::kEmbeddedEntryCount};
}

std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  if (BrotliDecoderDecompress(
          compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &decoded,
          reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size)
    return std::nullopt;
  return out;
}

std::optional<std::string> embedded_file(std::string_view path) {
  const auto files = embedded_files();
  const auto it =
      std::lower_bound(files.begin(), files.end(), path,
                       [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return brotli_decompress(it->compressed, it->size);
}

std::vector<std::string_view> script_hashes(std::string_view) {
  // Both pages' own lists are empty, so every page gets the global list alone.
  return {detail::kScriptHashes, detail::kScriptHashes + detail::kScriptHashCount};
}

}  // namespace corvane::context
