/*
 * Exercises the version checks, the loaders and the OpenH264 file search against real files and
 * modules. The OpenH264 tests hand load_openh264 or find_openh264 a list of candidate paths plus a
 * list of accepted digests, and check which file is picked or which error ends the search. Tests
 * that need the installed library skip themselves when it is absent; the others make do with
 * temporary files, libm or names that do not exist.
 */
#include "zv/codec_sys/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "zv/codec_sys/load_cell.hpp"
#include "zv/codec_sys/openh264_build.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec_sys {
namespace {

namespace fs = std::filesystem;

fs::path system_openh264() {
  return fs::path(build::kOpenH264SystemLibrary);
}

// GTEST_SKIP returns from the enclosing function, so this has to stand in the test body itself and
// before any use of the library. An empty digest list also skips, since no file could then be
// accepted.
#define ZV_REQUIRE_OPENH264()                                                         \
  if (!fs::is_regular_file(system_openh264()) || openh264_accepted_digests().empty()) \
  GTEST_SKIP() << "libopenh264.so.7 is not installed (package libopenh264-7)"

// The version byte holds the major number in its high four bits and the minor in the low four:
// 0xB1 is 11.1, 0xD0 is 13.0 and 0xB0 is 11.0. An equal or newer driver passes; one minor step
// below is refused.
TEST(RuntimeVersions, NvencDriverMustOfferTheHeadersApi) {
  // The build speaks the API of the vendor header it is compiled against (11.1).
  EXPECT_TRUE(check_nvenc_version(0xB1).has_value());
  EXPECT_TRUE(check_nvenc_version(0xD0).has_value());
  auto old = check_nvenc_version(0xB0);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message(),
            "драйвер поддерживает NVENC API 11.0, а собрано под 11.1 — обновите драйвер NVIDIA");
}

// Three ranges are covered. Version 1.4.8 is refused even with build 99, 1.4.9 is asked for as it
// is, and 1.6.0 is lowered to 1.5.2.
TEST(RuntimeVersions, AmfIsAskedForItsOwnVersionUpToTheNewestKnownLayout) {
  auto v148 = amf_requested_version(amf_full_version(1, 4, 8, 99));
  ASSERT_FALSE(v148.has_value());
  EXPECT_EQ(v148.error().kind, AmfLoadError::Kind::RuntimeTooOld);
  EXPECT_EQ(amf_requested_version(amf_full_version(1, 4, 9)).value(), amf_full_version(1, 4, 9));
  EXPECT_EQ(amf_requested_version(amf_full_version(1, 6, 0)).value(), amf_full_version(1, 5, 2));
}

TEST(VendorRuntimes, AbsentRuntimesReportTheirLoadFailure) {
  auto nv = load_nvenc_runtime("libzv-absent-nvenc.so.1");
  ASSERT_FALSE(nv.has_value());
  EXPECT_EQ(nv.error().kind, NvencLoadError::Kind::LoadFailed);
  // The text between the prefix and the suffix comes from the system loader and can vary, so only
  // the two ends are compared.
  EXPECT_TRUE(nv.error().message().starts_with("не удалось загрузить libzv-absent-nvenc.so.1: "));
  EXPECT_TRUE(nv.error().message().ends_with(" — драйвера NVIDIA нет"));

  auto amf = load_amf_runtime("libzv-absent-amf.so.1");
  ASSERT_FALSE(amf.has_value());
  EXPECT_EQ(amf.error().kind, AmfLoadError::Kind::LoadFailed);

  // A module without the runtime's entry points.
  auto wrong = load_nvenc_runtime("libm.so.6");
  ASSERT_FALSE(wrong.has_value());
  // libm does load, so this failure comes from the export lookup and not from opening the file.
  EXPECT_EQ(wrong.error().message(), "в libm.so.6 нет экспорта NvEncodeAPIGetMaxSupportedVersion");
}

TEST(RuntimeLoading, AnAmfRuntimeWithoutTheFrameDeviceMarkIsNeverCalled) {
  // A library that loads but does not declare our interface layout: refused before any call.
  auto amf = load_amf_runtime("libm.so.6");
  ASSERT_FALSE(amf.has_value());
  // The kind is Unsupported rather than MissingExport, and the message has to name the absent mark
  // so the refusal can be understood.
  EXPECT_EQ(amf.error().kind, AmfLoadError::Kind::Unsupported);
  EXPECT_EQ(amf.error().dll, "libm.so.6");
  EXPECT_NE(amf.error().message().find("zv_frame_device_runtime"), std::string::npos);
}

TEST(LoadCell, RunsTheLoaderOnceAndHandsEveryCallerTheStoredResult) {
  std::atomic<int> runs{0};
  // The loader returns an error on purpose: a failure must be stored and handed out like a
  // success, not retried on the next get().
  LoadCell<std::expected<int, std::string>> cell([&]() -> std::expected<int, std::string> {
    ++runs;
    return std::unexpected("нет файла");
  });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_FALSE(cell.get().has_value()); });
  // Destroying a jthread joins it, so all eight calls have finished before the checks below. With
  // the get() that follows there are nine calls and still one run.
  threads.clear();
  EXPECT_EQ(cell.get().error(), "нет файла");
  EXPECT_EQ(runs.load(), 1);
}

// The order matters because the loader stops at the first regular file: a release file beside the
// program wins over the system library.
TEST(OpenH264Candidates, ReleaseFileBesideTheProgramComesFirst) {
  auto c = openh264_candidates();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].filename(), kOpenH264FileName);
  EXPECT_TRUE(c[0].is_absolute());
  EXPECT_EQ(c[1], system_openh264());
}

TEST(OpenH264Load, SystemLibraryIsAcceptedAndReportsItsVersion) {
  ZV_REQUIRE_OPENH264();
  const std::vector<fs::path> candidates{system_openh264()};
  auto api = load_openh264(candidates, openh264_accepted_digests());
  ASSERT_TRUE(api.has_value()) << api.error().message();
  EXPECT_EQ(api->path, system_openh264());
  EXPECT_NE(api->create, nullptr);
  EXPECT_NE(api->destroy, nullptr);
  EXPECT_EQ(api->version.uMajor, 2u);
  ISVCEncoder* enc = nullptr;
  ASSERT_EQ(api->create(&enc), 0);
  ASSERT_NE(enc, nullptr);
  // The encoder was made by the library, so it goes back through the library's own destroy
  // function.
  api->destroy(enc);
}

TEST(OpenH264Load, FirstExistingRegularFileIsPickedAndNoOtherIsTriedAfterIt) {
  ZV_REQUIRE_OPENH264();
  testing::TempDir dir;
  // A folder under the candidate name counts as absent.
  fs::create_directory(dir / "beside.so");
  const fs::path copy = dir / "copy.so";
  // The copy has the same bytes and so the same accepted digest; the reported path alone tells
  // which of the two files was picked.
  fs::copy_file(system_openh264(), copy);
  const std::vector<fs::path> candidates{dir / "beside.so", dir / "missing.so", copy,
                                         system_openh264()};
  auto api = load_openh264(candidates, openh264_accepted_digests());
  ASSERT_TRUE(api.has_value()) << api.error().message();
  EXPECT_EQ(api->path, copy);

  // A picked file that fails its check ends the search, though a good one follows.
  auto bytes = testing::read_file(copy);
  // Flipping one bit keeps the size the same, so nothing but the digest can reveal the change.
  bytes[bytes.size() / 2] ^= 0x01;
  const fs::path tampered = dir / "tampered.so";
  testing::write_file(tampered, bytes);
  const std::vector<fs::path> bad_first{tampered, system_openh264()};
  auto refused = load_openh264(bad_first, openh264_accepted_digests());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OpenH264LoadError::Kind::DigestMismatch);
  // Hashed from the altered bytes, because the message must show the digest that was found and not
  // the one expected.
  const std::string actual =
      sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_EQ(refused.error().message(), tampered.string() + ": SHA-256 " + actual +
                                           " не совпал с бинарём Cisco — файл не загружен");
}

// The lookup that tells what a host would load picks as the loader does and loads nothing.
TEST(OpenH264Find, AnswersWhatTheLoaderWouldPick) {
  testing::TempDir dir;
  fs::create_directory(dir / "folder.so");
  testing::write_file(dir / "a.so", "library a");
  testing::write_file(dir / "b.so", "library b");
  const auto digest_of = [](std::string_view text) {
    return sha256_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // Named strings, since the accepted lists hold views into them and the strings must outlive
  // those lists.
  const std::string a = digest_of("library a");
  const std::string b = digest_of("library b");
  const std::vector<std::string_view> both{a, b};
  const std::vector<fs::path> order{dir / "folder.so", dir / "missing.so", dir / "a.so",
                                    dir / "b.so"};
  auto found = find_openh264(order, both);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, dir / "a.so");
  EXPECT_FALSE(found->system);
  EXPECT_EQ(found->digest, a);
  EXPECT_EQ(found->version, "") << "a digest the build has no version for";
  // A first file the loader would refuse ends the search, as it ends the loader's.
  const std::vector<std::string_view> only_b{b};
  // The first regular file in the order is a.so, whose digest is not accepted here; b.so would
  // match but is not reached.
  EXPECT_FALSE(find_openh264(order, only_b));
  EXPECT_FALSE(find_openh264(std::vector<fs::path>{dir / "missing.so"}, both));
}

TEST(OpenH264Find, TheSystemLibraryIsNamedWithItsVersion) {
  ZV_REQUIRE_OPENH264();
  const std::vector<fs::path> candidates{system_openh264()};
  auto found = find_openh264(candidates, openh264_accepted_digests());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->system);
  EXPECT_EQ(found->version, build::kOpenH264SystemVersion);
  EXPECT_TRUE(found->version.starts_with("2.")) << found->version;
  auto api = load_openh264(candidates, openh264_accepted_digests());
  ASSERT_TRUE(api.has_value()) << api.error().message();
  // Rebuilds the text from the three numbers of the loaded library, so a version recorded for a
  // different file would fail here.
  EXPECT_EQ(found->version, std::to_string(api->version.uMajor) + "." +
                                std::to_string(api->version.uMinor) + "." +
                                std::to_string(api->version.uRevision))
      << "the configure-time version is the one the library reports";
}

TEST(OpenH264Load, LinksAreResolvedToTheFileThatIsHashed) {
  ZV_REQUIRE_OPENH264();
  testing::TempDir dir;
  auto bytes = testing::read_file(system_openh264());
  // One changed bit gives the link target a digest outside the accepted list, while the link
  // itself looks ordinary.
  bytes[100] ^= 0x80;
  testing::write_file(dir / "other.so", bytes);
  fs::create_symlink(dir / "other.so", dir / "to-other.so");
  fs::create_symlink(system_openh264(), dir / "to-system.so");

  const std::vector<fs::path> to_other{dir / "to-other.so"};
  auto refused = load_openh264(to_other, openh264_accepted_digests());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OpenH264LoadError::Kind::DigestMismatch);
  // The error names the link as the caller passed it, not the target; the path of a successful
  // load below follows the same rule.
  EXPECT_EQ(refused.error().path, (dir / "to-other.so").string());

  const std::vector<fs::path> to_system{dir / "to-system.so"};
  auto api = load_openh264(to_system, openh264_accepted_digests());
  ASSERT_TRUE(api.has_value()) << api.error().message();
  EXPECT_EQ(api->path, dir / "to-system.so");

  // A dangling link is not a file.
  fs::create_symlink(dir / "gone.so", dir / "dangling.so");
  const std::vector<fs::path> dangling{dir / "dangling.so"};
  // The expected kind is NotFound: a link without a target is passed over like an absent file
  // instead of being reported as unreadable.
  EXPECT_EQ(load_openh264(dangling, openh264_accepted_digests()).error().kind,
            OpenH264LoadError::Kind::NotFound);
}

TEST(OpenH264Load, NothingFoundNamesTheSearchedFoldersAndTheDownload) {
  testing::TempDir dir;
  fs::create_directory(dir / "a");
  // Folder a exists but is empty, and folder b does not exist. Both must appear in the message,
  // joined with "; " in candidate order.
  const std::vector<fs::path> candidates{dir / "a" / std::string(kOpenH264FileName),
                                         dir / "b" / "libopenh264.so.7"};
  auto r = load_openh264(candidates, openh264_accepted_digests());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "нет libopenh264-2.6.0-linux64.8.so: положите бинарь Cisco (" +
                                     std::string(openh264_download_url()) + ", распаковать) в " +
                                     (dir / "a").string() + "; " + (dir / "b").string());
  EXPECT_TRUE(openh264_download_url().ends_with("/libopenh264-2.6.0-linux64.8.so.bz2"));
}

TEST(OpenH264Load, AcceptedDigestButNotALibraryFailsInTheLoader) {
  testing::TempDir dir;
  testing::write_file(dir / "text.so", "not a library");
  // The length 13 counts the characters of the text without its closing NUL, matching what
  // write_file put on disk. With this digest accepted the check passes, and the failure has to
  // come from dlopen.
  const std::string digest =
      sha256_hex({reinterpret_cast<const std::uint8_t*>("not a library"), 13});
  const std::string_view accepted[] = {digest};
  const std::vector<fs::path> candidates{dir / "text.so"};
  auto r = load_openh264(candidates, accepted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, OpenH264LoadError::Kind::LoadFailed);
  EXPECT_TRUE(r.error().message().starts_with((dir / "text.so").string() + ": dlopen: "));
}

// The well-known SHA-256 test vector for "abc"; it also fixes the output as lower-case hex, the
// form the digest comparisons rely on.
TEST(Sha256, KnownDigest) {
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zv::codec_sys
