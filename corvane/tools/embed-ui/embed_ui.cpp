// corvane-embed-ui: turns the pages' folder into the one generated C++ source that the program
// carries them in. Every file is stored brotli-compressed under its path ("/css/base.css"); the
// SHA-256 of each uncompressed script (".js") goes into the sorted list of script hashes that the
// pages' Content-Security-Policy names.
//
//   corvane-embed-ui <ui folder> <drawn folder> <output.cpp>
//
// The set of files is fixed: a file of the list that is missing, or a file in the embedded folders
// (the top-level pages, js/, css/, i18n/, img/) that is not on it, fails the build. The fonts and
// their licences are read from the npm packages in ui/node_modules, the pictures drawn at build
// time from the drawn folder (ui_source.hpp); a fonts/ folder of the pages' own, or a drawn
// picture in ui/, would be a second source of them and fails the build too.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ui_source.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 62> kFiles = {
    "/index.html",
    "/panel.html",
    "/js/boot.js",
    "/js/i18n.js",
    "/js/settings-catalog.js",
    "/js/quality-profiles.js",
    "/js/screen-parts.js",
    "/js/screen-connect.js",
    "/js/screen-host.js",
    "/js/screen-host-settings.js",
    "/js/screen-settings.js",
    "/js/screens.js",
    "/js/session.js",
    "/js/model-rules.js",
    "/js/model-connect.js",
    "/js/model-settings.js",
    "/js/model-window.js",
    "/js/model.js",
    "/js/app-rules.js",
    "/js/app-connect.js",
    "/js/app-settings.js",
    "/js/app-input.js",
    "/js/app.js",
    "/js/panel-rules.js",
    "/js/panel.js",
    "/js/panel-app.js",
    "/js/panel-bridge.js",
    "/js/page-bridge.js",
    "/css/fonts.css",
    "/css/base.css",
    "/css/theme-a.css",
    "/css/theme-b.css",
    "/css/theme-c.css",
    "/css/app.css",
    "/css/panel.css",
    "/i18n/ru.json",
    "/i18n/en.json",
    "/i18n/de.json",
    "/i18n/format-cases.json",
    "/i18n/pending-de.txt",
    "/i18n/lint-allow.txt",
    "/fonts/space-grotesk-latin-wght-normal.woff2",
    "/fonts/space-grotesk-latin-ext-wght-normal.woff2",
    "/fonts/outfit-latin-wght-normal.woff2",
    "/fonts/outfit-latin-ext-wght-normal.woff2",
    "/fonts/jetbrains-mono-latin-wght-normal.woff2",
    "/fonts/jetbrains-mono-latin-ext-wght-normal.woff2",
    "/fonts/jetbrains-mono-cyrillic-wght-normal.woff2",
    "/fonts/manrope-cyrillic-wght-normal.woff2",
    "/fonts/jost-cyrillic-wght-normal.woff2",
    "/fonts/OFL-SpaceGrotesk.txt",
    "/fonts/OFL-Outfit.txt",
    "/fonts/OFL-JetBrainsMono.txt",
    "/fonts/OFL-Manrope.txt",
    "/fonts/OFL-Jost.txt",
    "/img/corvane-logo-dark.svg",
    "/img/corvane-logo-dark.png",
    "/img/corvane-logo-dark@2x.png",
    "/img/corvane-logo-light.svg",
    "/img/corvane-logo-light.png",
    "/img/corvane-logo-light@2x.png",
    "/img/corvane-mark-dark.svg",
};

constexpr std::array<std::string_view, 4> kEmbeddedFolders = {"js", "css", "i18n", "img"};

// Every file the embedded part of the folder holds, as table paths; the fonts, which come from
// the npm packages, and the drawn pictures, from the drawn folder, when each source exists.
std::set<std::string> files_present(const fs::path& root, const fs::path& drawn) {
  std::set<std::string> found;
  for (std::string_view path : kFiles) {
    const bool from_drawn = corvane::embed::drawn_at_build(path);
    if (!from_drawn && !path.starts_with("/fonts/")) continue;
    const auto source = corvane::embed::ui_source(path);
    if (source && fs::is_regular_file((from_drawn ? drawn : root) / *source))
      found.insert(std::string(path));
  }
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".html")
      found.insert("/" + entry.path().filename().string());
  }
  for (std::string_view folder : kEmbeddedFolders) {
    const fs::path dir = root / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_directory()) continue;
      found.insert("/" + fs::relative(entry.path(), root).generic_string());
    }
  }
  return found;
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& raw, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

// "sha256-" and the padded standard Base64 of the SHA-256 of `raw`.
std::string script_hash(const std::string& raw) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  std::array<char,
             sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)>
      text{};
  sodium_bin2base64(text.data(), text.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return "sha256-" + std::string(text.data());
}

// `bytes` as adjacent string literals, three-digit octal escapes for everything but plain
// printable ASCII.
void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr std::size_t kPerLine = 96;
  out << "\n    \"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= kPerLine) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++column;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out << esc;
      column += 4;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: corvane-embed-ui <ui folder> <drawn folder> <output.cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "corvane-embed-ui: libsodium did not start\n";
    return 1;
  }
  const fs::path root = argv[1];
  const fs::path drawn = argv[2];
  const fs::path output = argv[3];

  std::set<std::string> expected(kFiles.begin(), kFiles.end());
  std::set<std::string> present;
  try {
    present = files_present(root, drawn);
  } catch (const fs::filesystem_error& e) {
    std::cerr << "corvane-embed-ui: " << e.what() << "\n";
    return 1;
  }
  bool ok = true;
  if (fs::exists(root / "fonts")) {
    std::cerr << "corvane-embed-ui: " << (root / "fonts").string()
              << " must not exist: the fonts come from ui/node_modules (bash scripts/setup)\n";
    ok = false;
  }
  for (std::string_view path : corvane::embed::kDrawnFiles) {
    if (fs::exists(root / path.substr(1))) {
      std::cerr << "corvane-embed-ui: " << (root / path.substr(1)).string()
                << " must not exist: the build draws it from its SVG\n";
      ok = false;
    }
  }
  for (const auto& path : expected) {
    if (!present.contains(path)) {
      std::cerr << "corvane-embed-ui: missing file " << path;
      if (path.starts_with("/fonts/"))
        std::cerr << " (" << corvane::embed::ui_source(path).value_or("?")
                  << ": bash scripts/setup installs the pages' npm packages)";
      std::cerr << "\n";
      ok = false;
    }
  }
  for (const auto& path : present) {
    if (!expected.contains(path)) {
      std::cerr << "corvane-embed-ui: file not in the embedded list " << path << "\n";
      ok = false;
    }
  }
  if (!ok) return 1;

  struct Entry {
    std::string path;
    std::string compressed;
    std::size_t raw_size;
  };
  std::vector<Entry> entries;
  std::vector<std::string> hashes;
  for (const auto& path : expected) {  // std::set: sorted by the bytes of the path
    std::string raw;
    const fs::path& from = corvane::embed::drawn_at_build(path) ? drawn : root;
    if (!read_file(from / corvane::embed::ui_source(path).value(), raw)) {
      std::cerr << "corvane-embed-ui: cannot read " << path << "\n";
      return 1;
    }
    Entry entry{path, {}, raw.size()};
    if (!compress(raw, entry.compressed)) {
      std::cerr << "corvane-embed-ui: brotli failed on " << path << "\n";
      return 1;
    }
    if (path.ends_with(".js")) hashes.push_back(script_hash(raw));
    entries.push_back(std::move(entry));
  }
  std::sort(hashes.begin(), hashes.end());

  std::ostringstream out;
  out << "// Generated by corvane-embed-ui from the pages' folder: do not edit.\n"
      << "#include \"context/embedded_table.hpp\"\n\n"
      << "namespace corvane::context::detail {\n\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].path << "\nconstexpr char kData" << i << "[] =";
    write_literal(out, entries[i].compressed);
    out << ";\n";
  }
  out << "}  // namespace\n\nextern const EmbeddedEntry kEmbeddedEntries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {\"" << entries[i].path << "\", {kData" << i << ", " << entries[i].compressed.size()
        << "}, " << entries[i].raw_size << "},\n";
  }
  out << "};\nextern const std::size_t kEmbeddedEntryCount = " << entries.size() << ";\n\n"
      << "extern const std::string_view kScriptHashes[] = {\n";
  for (const auto& h : hashes) out << "    \"" << h << "\",\n";
  out << "};\nextern const std::size_t kScriptHashCount = " << hashes.size() << ";\n\n"
      << "}  // namespace corvane::context::detail\n";

  // Written only when it changed, so an unchanged page folder recompiles nothing.
  std::string previous;
  if (read_file(output, previous) && previous == out.str()) return 0;
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    std::cerr << "corvane-embed-ui: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
