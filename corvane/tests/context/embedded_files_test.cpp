/*
 * Compares the files embedded in the program with their sources on disk, so that a stale or
 * damaged table is noticed. The helpers read a source, count the scripts and compute hashes
 * without using the table, and the tests hold the table, script_hashes and the page policies
 * against those results. The last test covers which path is served for a request and which content
 * type it gets.
 */
#include "corvane/context/embedded_files.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "../../tools/embed-ui/ui_source.hpp"
#include "corvane/context/app_context.hpp"

namespace corvane::context {
namespace {

// The file an embedded path was made from: in ui/, for the fonts in ui/node_modules, for the
// pictures drawn from ui/'s SVGs in the build's folder of them.
std::string read_source(std::string_view path) {
  const auto source = embed::ui_source(path);
  // The marker text equals no real file, so a path without a source fails the comparison and names
  // itself in the output.
  if (!source) return "<no source for " + std::string(path) + ">";
  const std::filesystem::path root = embed::drawn_at_build(path)
                                         ? std::filesystem::path(CORVANE_UI_DRAWN_DIR)
                                         : std::filesystem::path(ZV_SOURCE_DIR) / "ui";
  // Binary mode keeps the bytes exact, which the comparison and the hashes need.
  std::ifstream in(root / *source, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The number of scripts in the pages' folder (ui/js): each is embedded and named by its hash.
std::size_t scripts_in_folder() {
  std::size_t n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(ZV_SOURCE_DIR) / "ui" / "js"))
    if (e.path().extension() == ".js") ++n;
  return n;
}

std::string sha256_b64(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length includes the terminating zero: 32 hash bytes become 44 characters, the last of them
  // '=', in a buffer of 45.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return b64;
}

TEST(EmbeddedFilesTest, TableHoldsThePagesFolderSortedAndExact) {
  const auto files = embedded_files();
  // A fixed count, to be changed whenever a file is added to the embedded set or removed from it.
  ASSERT_EQ(files.size(), 62u);
  // Strictly less, so this rules out duplicate paths as well as a wrong order.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_TRUE(f.path.starts_with("/"));
    const auto bytes = embedded_file(f.path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, read_source(f.path));  // every file round-trips, the fonts too
  }
  // The faces are the npm packages' fonts, not placeholders.
  for (const auto& family : embed::kFontFamilies) {
    const auto face =
        embedded_file("/fonts/" + std::string(family.package) + "-latin-wght-normal.woff2");
    if (face) {
      EXPECT_TRUE(face->starts_with("wOF2")) << family.package;
    }
  }
  // The drawn logos are pictures of the size the bar shows them, and twice that.
  for (std::string_view path : embed::kDrawnFiles) {
    const auto png = embedded_file(path);
    ASSERT_TRUE(png) << path;
    // Width and height end at byte 24 of a PNG: 8 bytes of signature, 4 of length, the name IHDR
    // at 12, the width at 16 and the height at 20. Shorter data could not be read below.
    ASSERT_GE(png->size(), 24u) << path;
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << path;
    // PNG numbers are big-endian: 00 00 00 69 is 105. Each char passes through uint8_t first,
    // since a signed one of 0x80 or more would spread its sign over the higher bits.
    const auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t((*png)[at])) << 24) |
             (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint8_t((*png)[at + 3]);
    };
    // The @2x pictures must measure 210 by 48, the others 105 by 24.
    const std::uint32_t scale = path.ends_with("@2x.png") ? 2 : 1;
    EXPECT_EQ(png->substr(12, 4), "IHDR") << path;
    EXPECT_EQ(std::pair(be32(16), be32(20)), std::pair(105u * scale, 24u * scale)) << path;
  }
  EXPECT_TRUE(embedded_file("/index.html"));
  // Lookup is exact: the leading slash, the case and a trailing space all matter, and a folder is
  // not a file.
  EXPECT_FALSE(embedded_file("index.html"));
  EXPECT_FALSE(embedded_file("/INDEX.HTML"));
  EXPECT_FALSE(embedded_file("/index.html "));
  EXPECT_FALSE(embedded_file("/"));
  EXPECT_FALSE(embedded_file("/js/"));
}

TEST(EmbeddedFilesTest, ScriptHashesAreOfTheUncompressedScripts) {
  std::set<std::string> want;
  for (const auto& f : embedded_files()) {
    if (f.path.ends_with(".js")) want.insert("sha256-" + sha256_b64(read_source(f.path)));
  }
  // Two scripts with the same content would share one hash and make the set smaller than the
  // folder's count.
  ASSERT_EQ(want.size(), scripts_in_folder());
  const auto got = script_hashes("/index.html");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  // Both pages get the same list, whichever scripts each of them loads.
  EXPECT_EQ(script_hashes("/panel.html"), got);
}

TEST(EmbeddedFilesTest, PagePolicyNamesSelfAndTheHashOfEveryScript) {
  const auto ctx = generate_app_context();
  for (const std::string* policy : {&ctx.main_page_policy, &ctx.panel_page_policy}) {
    EXPECT_TRUE(
        policy->starts_with("default-src 'self'; connect-src 'self'; script-src 'self' 'sha256-"))
        << *policy;
    std::size_t count = 0;
    // Starting one past the last match finds the next hash, so the count is that of the hashes
    // named in the policy.
    for (std::size_t at = policy->find("'sha256-"); at != std::string::npos;
         at = policy->find("'sha256-", at + 1))
      ++count;
    EXPECT_EQ(count, scripts_in_folder());
    // The last hash ends in its base64 padding and the closing quote, so nothing may follow the
    // script sources.
    EXPECT_TRUE(policy->ends_with("='"));
  }
}

TEST(EmbeddedFilesTest, ServedPathAndContentType) {
  EXPECT_EQ(served_path("/css/base.css").path, "/css/base.css");
  EXPECT_FALSE(served_path("/css/base.css").missed);
  // An unknown path is answered with the main page, and missed tells the caller that this was a
  // fallback.
  EXPECT_EQ(served_path("/nothing").path, "/index.html");
  EXPECT_TRUE(served_path("/nothing").missed);
  struct Case {
    std::string_view path, bytes, type;
  };
  // Neither the name nor the content decides alone. HTML content wins over .txt, even after white
  // space and in capitals, yet .svg wins over HTML content. An empty .woff2 keeps its type, a PNG
  // signature is enough under .bin, and what matches nothing is application/octet-stream.
  const Case cases[] = {
      {"/index.html", "<!doctype html><html>", "text/html"},
      {"/x.txt", "\n <HTML>", "text/html"},
      {"/a.woff2", "wOF2....", "font/woff2"},
      {"/a.woff2", "", "font/woff2"},
      {"/img/a.svg", "<!doctype html>", "image/svg+xml"},
      {"/js/a.js", "'use strict';", "text/javascript"},
      {"/css/a.css", "body{}", "text/css"},
      {"/i18n/ru.json", "{}", "application/json"},
      {"/i18n/x.txt", "", "text/plain"},
      {"/p.bin", "\x89PNG\r\n\x1a\n", "image/png"},
      {"/unknown", "zz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

}  // namespace
}  // namespace corvane::context
