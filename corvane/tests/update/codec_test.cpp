// The codec's checks and file work on real files in a temporary folder, with a release table of
// the test's own (a small file standing in for the library) and bzip2 streams made here.
#include "corvane/update/codec.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zv/testing/counting_alloc.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/https_server.hpp"
#include "zv/testing/shared.hpp"
#include "zv/update/curl_transport.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using i18n::UiMessage;

// Compresses raw with libbz2 so the tests need no stored bzip2 files. A failed compression is
// reported by EXPECT_EQ, which does not stop the calling test.
std::vector<std::uint8_t> bzip2_of(const std::vector<std::uint8_t>& raw) {
  // libbz2 documents a worst case of the input plus 1% plus 600 bytes, so this buffer is large
  // enough for any input. For 978 bytes it is 978 + 9 + 1024 = 2011.
  std::vector<char> out(raw.size() + raw.size() / 100 + 1024);
  // Goes in as the buffer's capacity and comes back as the compressed length, which the return
  // below uses to drop the unused tail.
  auto len = static_cast<unsigned>(out.size());
  // The C interface takes a non-const source although it only reads it, hence the const_cast. 9 is
  // the largest block size, and the zeros mean no log output and the default work factor.
  const int rc = BZ2_bzBuffToBuffCompress(
      out.data(), &len, const_cast<char*>(reinterpret_cast<const char*>(raw.data())),
      static_cast<unsigned>(raw.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  return {out.begin(), out.begin() + len};
}

// Byte i is (i * 31 + seed) mod 256, so seed 7 gives 7, 38, 69 and so on. The same length with
// another seed differs at each position, which gives content of the right size and the wrong
// digest.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

// A file that cannot be read comes back as an empty vector, so a comparison with dll fails instead
// of the read throwing.
std::vector<std::uint8_t> read(const fs::path& p) {
  return read_whole_file(p).value_or(std::vector<std::uint8_t>{});
}

// A fresh folder for each test, and a table whose one release describes dll exactly. The fields
// are initialised in the order they are declared: digest needs dll, table needs digest and dll,
// and target needs dir, so they cannot be reordered freely.
class Codec : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> dll = pattern(978);
  std::string digest = zv::codec_sys::sha256_hex(dll);
  std::vector<Release> table{
      Release{"2.6.0", "libopenh264-test.so", digest, "https://pub.example/x.so.bz2", dll.size()}};
  zv::testing::TempDir dir;
  fs::path target = dir.path() / "libopenh264-test.so";

  // Lists whatever is in the folder, so a forgotten temporary file shows up as an extra name. The
  // order of a directory listing is unspecified; the tests therefore compare with one name or
  // none.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    return out;
  }
};

TEST(CodecChecks, TheDownloadAddressAndTheStatus) {
  const std::string_view host = "pub.example";
  // A row without an error is an address that must be accepted. The rows show that scheme and host
  // are compared by exact case and that a port counts as part of the host.
  const struct {
    std::string_view address;
    std::optional<UiMessage> error;
  } cases[] = {
      {"https://pub.example/libopenh264.so.bz2", std::nullopt},
      {"http://pub.example/libopenh264.so.bz2", UiMessage::key("codec.err.https_only")},
      {"HTTPS://pub.example/a", UiMessage::key("codec.err.https_only")},
      {"https://pub.example", UiMessage::key("codec.err.no_path")},
      {"https://other.example/a", UiMessage::key("codec.err.host_only", {{"host", "pub.example"}})},
      {"https://Pub.example/a", UiMessage::key("codec.err.host_only", {{"host", "pub.example"}})},
      {"https://pub.example:443/a",
       UiMessage::key("codec.err.host_only", {{"host", "pub.example"}})},
  };
  for (const auto& c : cases) {
    const auto got = split_download_address(c.address, host);
    if (!c.error) {
      ASSERT_TRUE(got) << c.address;
      // This pair is fixed, so a further accepted row must have the same host and path or bring
      // its own expectation.
      EXPECT_EQ(*got, (std::pair<std::string, std::string>{"pub.example", "/libopenh264.so.bz2"}));
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error(), *c.error) << c.address;
    }
  }
  EXPECT_TRUE(check_download_status(200));
  // Both ends of the range 300 to 399 are tried; its neighbours 299 and 400 are in the next loop
  // and get the plain text instead.
  for (long s : {300L, 302L, 399L})
    EXPECT_EQ(check_download_status(s).error(),
              UiMessage::key("codec.err.redirect", {{"status", s}}));
  // 204 is here because only 200 passes: another success status is refused like a failure.
  for (long s : {204L, 404L, 500L, 299L, 400L})
    EXPECT_EQ(check_download_status(s).error(), UiMessage::text("HTTP " + std::to_string(s)));
}

TEST(CodecChecks, DecompressionStopsAtTheLimit) {
  const auto raw = pattern(5000);
  // The limit is inclusive: 5000 bytes pass a limit of 5000, and the same stream fails at 4999.
  auto whole = decompress_bzip2_limited(bzip2_of(raw), 5000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, raw);
  EXPECT_EQ(decompress_bzip2_limited(bzip2_of(raw), 4999).error(), CodecError::too_large());
  // Highly compressible: a small stream that decodes past the limit is cut there.
  const std::vector<std::uint8_t> zeros(kCodecFileLimit + 10, 0);
  // Compressed before the counting starts, so the large buffer in bzip2_of is not measured.
  const auto packed = bzip2_of(zeros);
  zv::testing::g_largest_allocation = 0;
  zv::testing::g_counting = true;
  const auto over = decompress_bzip2_limited(packed, kCodecFileLimit);
  // Switched off before the expectations, whose own allocations should not be counted.
  zv::testing::g_counting = false;
  EXPECT_EQ(over.error(), CodecError::too_large());
  // One byte of room past the limit is enough to tell output that ends at the limit from output
  // that goes on. Equality also fails for a buffer that grows by doubling past that size.
  EXPECT_EQ(zv::testing::g_largest_allocation, kCodecFileLimit + 1) << "the limit and one byte";
  // What `bzip2 </dev/null` writes: the header and the end of the stream, no block.
  const std::vector<std::uint8_t> empty = {'B',  'Z',  'h',  '9',  0x17, 0x72, 0x45,
                                           0x38, 0x50, 0x90, 0x00, 0x00, 0x00, 0x00};
  // The stream is well formed but holds no data, and that is an error of its own, not an empty
  // result.
  EXPECT_EQ(decompress_bzip2_limited(empty, 100).error(),
            CodecError::decompress(UiMessage::key("codec.err.empty_stream")));
  auto damaged = bzip2_of(raw);
  // Flipping a byte in the middle leaves the header intact, so the fault is met while decoding.
  // Only the kind is checked below, since the exact bzip2 error depends on where the damage lands.
  damaged[damaged.size() / 2] ^= 0xff;
  const auto bad = decompress_bzip2_limited(damaged, 1 << 20);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CodecError::Kind::decompress);
  EXPECT_EQ(decompress_bzip2_limited(std::vector<std::uint8_t>{'x', 'y'}, 10).error().kind,
            CodecError::Kind::decompress);
  const auto cut = bzip2_of(raw);
  // Half a stream ends before its end mark. It must be an error and not a shorter result, even
  // though the limit would fit the whole output.
  EXPECT_EQ(decompress_bzip2_limited(std::span(cut).first(cut.size() / 2), 5000).error().kind,
            CodecError::Kind::decompress);
}

TEST(CodecChecks, MessagesNestACarriedMessageAndKeepATextAsText) {
  // A carried text becomes a plain string parameter, while a carried key stays a nested message
  // with its own key, as the next expectation shows.
  EXPECT_EQ(codec_error_message(CodecError::download(UiMessage::text("HTTP 404"))),
            UiMessage::key("codec.err.download", {{"error", "HTTP 404"}}));
  EXPECT_EQ(
      codec_error_message(CodecError::target(UiMessage::key("codec.err.no_host_beside"))),
      UiMessage::key("codec.err.target", {{"error", UiMessage::key("codec.err.no_host_beside")}}));
  EXPECT_EQ(codec_error_message(CodecError::sha("ab")),
            UiMessage::key("codec.err.sha", {{"got", "ab"}}));
  EXPECT_EQ(codec_error_message(CodecError::too_large()), UiMessage::key("codec.err.too_large"));
}

TEST_F(Codec, OnlyTheReleasesExactFileCountsAsInstalled) {
  EXPECT_EQ(find_installed_release(dir.path(), table), nullptr);
  auto changed = dll;
  // One flipped bit keeps the size at 978, so only the digest can tell this file from the release.
  changed[10] ^= 1;
  zv::testing::write_file(target, std::string(changed.begin(), changed.end()));
  EXPECT_EQ(find_installed_release(dir.path(), table), nullptr) << "right size, wrong digest";
  fs::remove(target);
  fs::create_directory(target);
  EXPECT_EQ(find_installed_release(dir.path(), table), nullptr) << "a directory";
  fs::remove(target);
  zv::testing::write_file(dir.path() / "real.so", std::string(dll.begin(), dll.end()));
  fs::create_symlink(dir.path() / "real.so", target);
  // The result points into the table passed in, so it is compared by address and is valid only as
  // long as the table is.
  EXPECT_EQ(find_installed_release(dir.path(), table), &table[0]) << "a link to the file";

  const fs::path lib = dir.path() / "lib";
  fs::create_directories(lib / zv::codec_sys::kNvencRuntimeName);
  EXPECT_FALSE(hardware_encoder_present(lib)) << "a directory is no runtime";
  // The content is no library at all: being there as a file under that name is enough.
  zv::testing::write_file(lib / zv::codec_sys::kAmfRuntimeName, "x");
  EXPECT_TRUE(hardware_encoder_present(lib));
}

// The digest the release table holds is what Debian's sha256sum prints for the file.
TEST_F(Codec, TheDigestIsSha256sums) {
  // SHA-256 pads with one byte and an 8-byte length into 64-byte blocks, so 55 bytes (55 + 1 + 8 =
  // 64) is the most that fits in one block and 56 needs a second. 1048577 is one byte more than 1
  // MiB.
  for (const std::size_t size : {0u, 1u, 55u, 56u, 64u, 978u, 1048577u}) {
    const auto bytes = pattern(size, static_cast<std::uint8_t>(size));
    const fs::path file = dir.path() / ("f" + std::to_string(size));
    zv::testing::write_file(file, std::string(bytes.begin(), bytes.end()));
    // sha256sum prints 64 hex digits and then the file name; only the digits are read.
    std::string out(64, '\0');
    FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    const std::size_t got = std::fread(out.data(), 1, out.size(), p);
    // Without sha256sum the shell exits with 127, so a missing tool fails here and not as a
    // puzzling digest mismatch.
    ASSERT_EQ(::pclose(p), 0);
    ASSERT_EQ(got, 64u);
    EXPECT_EQ(zv::codec_sys::sha256_hex(bytes), out) << size << " bytes";
  }
}

TEST_F(Codec, PlacingWritesTheExactBytesOnceAndNothingElse) {
  auto placed = write_codec_beside_host(dir.path(), dll, table);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, &table[0]);
  EXPECT_EQ(read(target), dll);
  // Exactly one name also shows that the temporary file used for placing is gone.
  EXPECT_EQ(names(), std::vector<std::string>{"libopenh264-test.so"});

  // The same bytes again: nothing is written (the file keeps its inode).
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(write_codec_beside_host(dir.path(), dll, table));
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // Placing writes a temporary file next to the old one and renames it. Both exist at the same
  // time, so a rewrite would have given the target another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // One changed byte is no release: nothing is placed.
  fs::remove(target);
  auto changed = dll;
  changed[500] ^= 0x40;
  // The error carries the digest of the bytes that were offered, not the one the table expects.
  EXPECT_EQ(write_codec_beside_host(dir.path(), changed, table).error(),
            CodecError::sha(zv::codec_sys::sha256_hex(changed)));
  EXPECT_TRUE(names().empty());
}

TEST_F(Codec, AFailedPlacementLeavesNoPartialFile) {
  // The target is a non-empty directory: the rename fails and the temporary file goes.
  fs::create_directories(target / "inside");
  auto busy = write_codec_beside_host(dir.path(), dll, table);
  ASSERT_FALSE(busy);
  ASSERT_EQ(busy.error().kind, CodecError::Kind::place);
  EXPECT_EQ(busy.error().carried->key_or_text(), "codec.err.busy");
  // The one name left is the blocking directory itself; a leftover temporary file would be a
  // second one.
  EXPECT_EQ(names(), std::vector<std::string>{"libopenh264-test.so"});
  fs::remove_all(target);

  // A read-back that differs deletes what was placed.
  int reads = 0;
  const FileReader lying =
      [&](const fs::path& p) -> std::expected<std::vector<std::uint8_t>, std::string> {
    // The first read is the look for an already installed file, so it must fail for the placing to
    // go ahead. The second read is the check after placing and gets 978 bytes made with seed 9,
    // the right size but other content.
    if (++reads == 1) return std::unexpected(p.string() + ": not there");
    return pattern(978, 9);
  };
  // The digest reported is that of the bytes read back, not of those handed in.
  EXPECT_EQ(write_codec_beside_host(dir.path(), dll, table, lying).error(),
            CodecError::sha(zv::codec_sys::sha256_hex(pattern(978, 9))));
  EXPECT_TRUE(names().empty());
  const FileReader failing =
      [](const fs::path& p) -> std::expected<std::vector<std::uint8_t>, std::string> {
    return std::unexpected(p.string() + ": unreadable");
  };
  const auto recheck = write_codec_beside_host(dir.path(), dll, table, failing);
  ASSERT_FALSE(recheck);
  // The same reader fails twice with different results: before placing it only means that nothing
  // is installed, after placing it is an error. The path in the text shows that the target itself
  // was read again.
  EXPECT_EQ(*recheck.error().carried,
            UiMessage::key("codec.err.recheck", {{"error", target.string() + ": unreadable"}}));
  // A placed file that could not be checked is deleted just like one that differs.
  EXPECT_TRUE(names().empty());

  // A folder that cannot be written (not as root, who writes anyway).
  if (::geteuid() != 0) {
    // Read and execute still allow looking files up in the folder, so only creating one is
    // refused.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const auto denied = write_codec_beside_host(dir.path(), dll, table);
    // Restored before the assertion, which may leave the test and would otherwise leave the folder
    // unwritable.
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().carried->key_or_text(), "codec.err.write");
  }
}

TEST_F(Codec, RemovalDeletesTheFileOrALinkButNotWhatItPointsTo) {
  // Nothing to remove is success with the value false; true means something was deleted.
  EXPECT_EQ(remove_codec_files(dir.path(), table), false);
  ASSERT_TRUE(write_codec_beside_host(dir.path(), dll, table));
  EXPECT_EQ(remove_codec_files(dir.path(), table), true);
  EXPECT_FALSE(fs::exists(target));
  zv::testing::write_file(dir.path() / "elsewhere", "x");
  fs::create_symlink(dir.path() / "elsewhere", target);
  // The content is only "x", so removal goes by the file name and does not ask for a matching
  // digest.
  EXPECT_EQ(remove_codec_files(dir.path(), table), true);
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere"));
  fs::create_directories(target / "inside");
  const auto busy = remove_codec_files(dir.path(), table);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().carried->key_or_text(), "codec.err.busy");
}

// The publisher as the installation sees it: the body it serves for the one address, and what
// it was asked.
struct Publisher {
  std::expected<std::vector<std::uint8_t>, UiMessage> body;
  std::vector<std::pair<std::string, std::size_t>> asked;
  // The returned function keeps a pointer to this object, which must outlive it. It returns a copy
  // of body, so it can be called repeatedly.
  CodecDownloader downloader() {
    return [this](std::string_view address, std::size_t limit) {
      asked.emplace_back(std::string(address), limit);
      return body;
    };
  }
};
// Stands in for the elevated helper: it records each run as the install flag and the number of
// bytes, does no file work, and answers with end. The default end is a helper that ran and exited
// with 0.
struct Helper {
  HelperEnd end{false, 0};
  std::vector<std::pair<bool, std::size_t>> runs;
  CodecElevatedRunner runner() {
    return [this](bool install, std::span<const std::uint8_t> bytes) {
      runs.emplace_back(install, bytes.size());
      return end;
    };
  }
};

TEST_F(Codec, InstallingDownloadsChecksAndPlacesOnce) {
  Publisher pub{bzip2_of(dll), {}};
  Helper helper;
  auto done =
      install_openh264(pub.downloader(), dir.path(), HostPlacement::direct, table, helper.runner());
  ASSERT_TRUE(std::holds_alternative<CodecDone>(done));
  EXPECT_EQ(std::get<CodecDone>(done).message,
            UiMessage::key("codec.done.installed", {{"version", "2.6.0"}}));
  EXPECT_EQ(read(target), dll);
  // One request, with the address taken from the table and the download limit passed on to the
  // downloader.
  EXPECT_EQ(pub.asked, (std::vector<std::pair<std::string, std::size_t>>{
                           {"https://pub.example/x.so.bz2", kCodecDownloadLimit}}));
  // Installed already: nothing is fetched.
  done =
      install_openh264(pub.downloader(), dir.path(), HostPlacement::direct, table, helper.runner());
  EXPECT_EQ(std::get<CodecDone>(done).message,
            UiMessage::key("codec.done.already", {{"version", "2.6.0"}}));
  EXPECT_EQ(pub.asked.size(), 1u);
  EXPECT_TRUE(helper.runs.empty());
}

TEST_F(Codec, WhatTheDownloadCanGoWrongWritesNothing) {
  auto changed = dll;
  changed[3] ^= 0x10;
  const struct {
    const char* name;
    // Either the error of the download itself or the bytes it delivered. The oversized body of
    // zeros is no bzip2 stream either, so expecting too_large for it shows that the size is
    // checked before decompressing.
    std::expected<std::vector<std::uint8_t>, UiMessage> body;
    CodecError want;
  } cases[] = {
      {"404", std::unexpected(UiMessage::text("HTTP 404")),
       CodecError::download(UiMessage::text("HTTP 404"))},
      {"too big while reading",
       std::unexpected(UiMessage::key("codec.net.too_big", {{"max", 2097152}})),
       CodecError::download(UiMessage::key("codec.net.too_big", {{"max", 2097152}}))},
      {"a downloader past the limit", std::vector<std::uint8_t>(kCodecDownloadLimit + 1, 0),
       CodecError::too_large()},
      {"one changed byte", bzip2_of(changed), CodecError::sha(zv::codec_sys::sha256_hex(changed))},
      {"not bzip2", std::vector<std::uint8_t>{1, 2, 3},
       CodecError::decompress(UiMessage::text("bzip2: not a bzip2 stream"))},
  };
  for (const auto& c : cases) {
    Publisher pub{c.body, {}};
    Helper helper;
    // The bytes are checked before the placement matters, so both ways must give the same error,
    // without a helper run or a file.
    for (const auto placement : {HostPlacement::direct, HostPlacement::elevated}) {
      const auto got =
          install_openh264(pub.downloader(), dir.path(), placement, table, helper.runner());
      ASSERT_TRUE(std::holds_alternative<CodecError>(got)) << c.name;
      EXPECT_EQ(std::get<CodecError>(got), c.want) << c.name;
    }
    EXPECT_TRUE(helper.runs.empty()) << c.name;
    EXPECT_TRUE(names().empty()) << c.name;
  }
  Publisher pub{bzip2_of(dll), {}};
  // With an empty table there is nothing to choose, and that is noticed before the publisher is
  // asked. The temporary Helper lives until the end of the full expression, long enough for the
  // function pointing to it.
  EXPECT_EQ(std::get<CodecError>(install_openh264(pub.downloader(), dir.path(),
                                                  HostPlacement::direct, {}, Helper{}.runner())),
            CodecError::download(UiMessage::key("codec.err.no_version")));
  EXPECT_TRUE(pub.asked.empty());
}

TEST_F(Codec, RefusedFoldersAndTheHelpersPath) {
  Publisher pub{bzip2_of(dll), {}};
  Helper helper;
  const struct {
    HostPlacement placement;
    const char* key;
  } refused[] = {{HostPlacement::reparse, "codec.err.reparse"},
                 {HostPlacement::no_host_beside, "codec.err.no_host_beside"},
                 {HostPlacement::dirs_differ, "codec.err.dirs_differ"}};
  // A refused folder stops installation and removal alike, before any download.
  for (const auto& r : refused) {
    const auto want = CodecError::target(UiMessage::key(r.key));
    EXPECT_EQ(std::get<CodecError>(install_openh264(pub.downloader(), dir.path(), r.placement,
                                                    table, helper.runner())),
              want);
    EXPECT_EQ(
        std::get<CodecError>(remove_openh264(dir.path(), r.placement, table, helper.runner())),
        want);
  }
  EXPECT_TRUE(pub.asked.empty());

  // Elevated: the helper gets the checked bytes; a declined prompt is Cancelled.
  helper.end = {true, std::nullopt};
  EXPECT_TRUE(std::holds_alternative<CodecCancelled>(install_openh264(
      pub.downloader(), dir.path(), HostPlacement::elevated, table, helper.runner())));
  // The helper receives the 978 decompressed bytes, not the bzip2 stream. That there is exactly
  // one run also shows that the refused placements above never started it.
  EXPECT_EQ(helper.runs, (std::vector<std::pair<bool, std::size_t>>{{true, dll.size()}}));
  // Removal with no file there: done without the helper; with one, through it.
  helper.runs.clear();
  helper.end = {false, 0};
  EXPECT_TRUE(std::holds_alternative<CodecDone>(
      remove_openh264(dir.path(), HostPlacement::elevated, table, helper.runner())));
  EXPECT_TRUE(helper.runs.empty());
  zv::testing::write_file(target, "x");
  EXPECT_TRUE(std::holds_alternative<CodecDone>(
      remove_openh264(dir.path(), HostPlacement::elevated, table, helper.runner())));
  // A removal hands over no bytes. The helper here deletes nothing, so the file is still there for
  // the direct removal that follows.
  EXPECT_EQ(helper.runs, (std::vector<std::pair<bool, std::size_t>>{{false, 0}}));
  EXPECT_TRUE(std::holds_alternative<CodecDone>(
      remove_openh264(dir.path(), HostPlacement::direct, table, helper.runner())));
  EXPECT_TRUE(names().empty());
}

// The publisher as zv-https-test-server over the real libcurl transport: the bzip2 file, a
// redirect and a missing file, and a body one byte past the limit.
TEST(CodecDownload, FromTheTestPublisher) {
  if (!zv::testing::HttpsTestServer::available()) GTEST_SKIP() << "no zv-https-test-server";
  zv::testing::HttpsTestServer server;
  ASSERT_TRUE(server.ok());
  const std::string host = server.https_base().substr(8);
  const auto raw = pattern(978);
  const auto packed = bzip2_of(raw);
  zv::testing::write_file(server.files() / "lib.so.bz2", std::string(packed.begin(), packed.end()));
  zv::testing::write_file(server.files() / "big", std::string(kCodecDownloadLimit + 1, 'x'));
  zv::testing::write_file(server.files() / "exact", std::string(kCodecDownloadLimit, 'x'));
  server.set_routes(R"([{"path": "/moved", "status": 302, "location": "/lib.so.bz2"}])");
  zv::update::CurlTransportOptions options;
  options.user_agent = "Corvane";
  // The server's certificate is verified against its own authority, so the transport needs that
  // file to connect.
  options.ca_file = server.ca_file();
  zv::update::CurlTransport transport(options);
  const auto get = [&](const std::string& path) {
    return download_openh264(transport, server.https_base() + path, host, kCodecDownloadLimit);
  };

  const auto got = get("/lib.so.bz2");
  ASSERT_TRUE(got) << i18n::message_json_text(got.error());
  EXPECT_EQ(*got, packed);
  EXPECT_EQ(get("/moved").error(), UiMessage::key("codec.err.redirect", {{"status", 302}}));
  EXPECT_EQ(get("/missing").error(), UiMessage::text("HTTP 404"));
  EXPECT_EQ(get("/big").error(),
            UiMessage::key("codec.net.too_big", {{"max", kCodecDownloadLimit}}));
  // What the body holds at most, counted on this thread (libcurl reads on it too).
  zv::testing::g_largest_allocation = 0;
  zv::testing::g_counting = true;
  const auto exact = get("/exact");
  const auto refused = get("/big");
  zv::testing::g_counting = false;
  EXPECT_EQ(exact->size(), kCodecDownloadLimit);
  EXPECT_FALSE(refused);
  // The body of exactly the limit had to be held whole, so this rules out a buffer that overshoots
  // while growing, for the accepted and the refused body alike.
  EXPECT_LE(zv::testing::g_largest_allocation, kCodecDownloadLimit);
  EXPECT_EQ(
      download_openh264(transport, server.http_base() + "/lib.so.bz2", host, kCodecDownloadLimit)
          .error(),
      UiMessage::key("codec.err.https_only"));
  const auto requests = server.requests();
  // The six are lib.so.bz2, moved, missing, big, exact and big again. Following the redirect would
  // have added a seventh.
  ASSERT_EQ(requests.size(), 6u) << "nothing followed the redirect, http was never asked";
  for (const auto& r : requests) EXPECT_EQ(r.at("user_agent"), "Corvane");

  // The whole way: fetched, decompressed and matched.
  const std::string digest = zv::codec_sys::sha256_hex(raw);
  const std::string url = server.https_base() + "/lib.so.bz2";
  const std::vector<Release> table{Release{"2.6.0", "lib.so", digest, url, raw.size()}};
  // Binds the transport and the expected host, leaving the address and limit to be supplied by
  // download_and_verify.
  const CodecDownloader downloader = [&](std::string_view address, std::size_t limit) {
    return download_openh264(transport, address, host, limit);
  };
  const auto verified = download_and_verify(downloader, table);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->first, raw);
  EXPECT_EQ(verified->second, &table[0]);
}

TEST(CodecChecks, TheHelpersEnd) {
  const UiMessage m = UiMessage::key("codec.done.removed");
  // Compares by the position in the result variant, so reordering its alternatives means changing
  // the numbers below.
  const auto kind = [&](HelperEnd e) { return interpret_helper_exit(e, m, true).index(); };
  EXPECT_EQ(kind({true, std::nullopt}), 3u);
  // Exit code 6 ends in the same alternative as a prompt that was declined.
  EXPECT_EQ(kind({false, 6}), 3u);
  EXPECT_EQ(std::get<CodecDone>(interpret_helper_exit({false, 0}, m, true)).service_restarted,
            false);
  // Code 20 is success like 0, with the addition that the helper restarted the service.
  EXPECT_EQ(std::get<CodecDone>(interpret_helper_exit({false, 20}, m, true)).service_restarted,
            true);
  // The last argument says whether this was an installation and is handed back in the result.
  EXPECT_EQ(std::get<CodecNoStart>(interpret_helper_exit({false, 19}, m, false)).install, false);
  EXPECT_EQ(std::get<CodecError>(interpret_helper_exit({false, 5}, m, true)),
            CodecError::place(UiMessage::key("codec.err.admin_exit", {{"code", "5"}})));
  // Neither declined nor any exit code: still a placement error, not taken for success.
  EXPECT_EQ(std::get<CodecError>(interpret_helper_exit({false, std::nullopt}, m, true)).kind,
            CodecError::Kind::place);
  // The reason no window of the helper's showed, in place of "the reason is shown in it".
  EXPECT_EQ(std::get<CodecError>(
                interpret_helper_exit({.exit_code = 5, .reason = "no display"}, m, true)),
            CodecError::place(
                UiMessage::key("host.role.exit.failed", {{"code", 5}, {"what", "no display"}})));
  EXPECT_EQ(kind({.exit_code = 20, .reason = "ignored"}), 1u) << "done is done";
  // A helper that could not even be started says why, not a code it never had.
  const HelperEnd unstarted{.failure = UiMessage::text("pkexec: No such file or directory")};
  EXPECT_EQ(std::get<CodecError>(interpret_helper_exit(unstarted, m, true)),
            CodecError::place(UiMessage::text("pkexec: No such file or directory")));
}

// What the page is told after an installation or removal, from the status taken after it.
TEST(CodecChecks, TheAnswerAfterTheWork) {
  using Hosts = std::vector<std::string>;
  const auto view = [](bool installed) {
    CodecView v;
    v.installed = installed;
    v.version = "2.6.0";
    // A leftover value that must be replaced in each case, including the cancelled and failed ones
    // that expect an empty list.
    v.restart = {"stale"};
    return v;
  };
  const UiMessage installed = UiMessage::key("codec.done.installed", {{"version", "2.6.0"}});
  struct Case {
    const char* name;
    // The state found afterwards decides the message when the service did not start: wanting an
    // installation and finding the file is "installed", wanting a removal and still finding it is
    // "unchanged".
    bool installed_after;
    CodecActionResult result;
    Hosts running;
    UiMessage message;
    // After success these are the running hosts, without the service if the helper restarted it.
    // With no start the service is listed first even if it is not running, and only once: running
    // {"app"} gives {"service", "app"}.
    Hosts restart;
  };
  const Case cases[] = {
      {"done",
       true,
       CodecDone{installed, false},
       {"service", "app"},
       installed,
       {"service", "app"}},
      {"done, the helper restarted the service",
       true,
       CodecDone{installed, true},
       {"service", "app"},
       installed,
       {"app"}},
      {"done, nothing runs", true, CodecDone{installed, false}, {}, installed, {}},
      {"installed, no start",
       true,
       CodecNoStart{true},
       {"app"},
       UiMessage::key("codec.done.installed_no_start", {{"version", "2.6.0"}}),
       {"service", "app"}},
      {"not installed, no start",
       false,
       CodecNoStart{true},
       {"service"},
       UiMessage::key("codec.err.unchanged_no_start"),
       {"service"}},
      {"removed, no start",
       false,
       CodecNoStart{false},
       {},
       UiMessage::key("codec.done.removed_no_start"),
       {"service"}},
      {"still there, no start",
       true,
       CodecNoStart{false},
       {"service", "app"},
       UiMessage::key("codec.err.unchanged_no_start"),
       {"service", "app"}},
      {"cancelled", false, CodecCancelled{}, {"service"}, UiMessage::key("host.msg.cancelled"), {}},
      {"failed",
       false,
       CodecError::too_large(),
       {"service", "app"},
       UiMessage::key("codec.err.too_large"),
       {}},
  };
  for (const auto& c : cases) {
    const CodecView v = finish_codec_action(view(c.installed_after), c.result, c.running);
    EXPECT_EQ(v.message, c.message) << c.name;
    EXPECT_EQ(v.restart, c.restart) << c.name;
    EXPECT_EQ(v.installed, c.installed_after) << c.name;
  }
}

TEST(CodecChecks, TheTestsReleaseTable) {
  const std::string digest(64, 'a');
  // Three fields separated by single spaces: host with port, size in bytes, and digest.
  const auto table = parse_test_codec_table("127.0.0.1:8443 978520 " + digest);
  ASSERT_TRUE(table);
  const Release r = table->release();
  EXPECT_EQ(table->host, "127.0.0.1:8443");
  EXPECT_EQ(r.url,
            "https://127.0.0.1:8443/" + std::string(zv::codec_sys::kOpenH264FileName) + ".bz2");
  EXPECT_EQ(r.size, 978520u);
  EXPECT_EQ(r.sha256, digest);
  EXPECT_EQ(r.file_name, zv::codec_sys::kOpenH264FileName);
  EXPECT_TRUE(split_download_address(r.url, table->host)) << "its address names its host";
  // In order: empty, no digest, a fourth field, a double space, a path in the host, a negative
  // size, a size with a letter, a digest in upper case and one that is too short.
  for (const std::string& bad : std::vector<std::string>{
           "", "127.0.0.1:8443 978520", "127.0.0.1:8443 978520 " + digest + " x",
           "127.0.0.1:8443  978520 " + digest, "127.0.0.1/x 978520 " + digest,
           "127.0.0.1:8443 -1 " + digest, "127.0.0.1:8443 97a " + digest,
           "127.0.0.1:8443 978520 " + std::string(64, 'A'), "127.0.0.1:8443 978520 abc"})
    EXPECT_FALSE(parse_test_codec_table(bad)) << bad;
}

}  // namespace
}  // namespace corvane::update
