/*
 * Checks how the updater reads a release key, checks a manifest's signature field and verifies a
 * file against its manifest, with the minisign program as a second judge. The fixture makes two
 * key pairs, a random file and one good signature, and the tests derive their bad inputs from
 * these by editing bytes, lines or manifests. The tables pair an input with the exact error
 * expected, and where minisign can be asked about the same input its verdict has to match. The
 * last test leaves the tables and measures memory use and the file offset on a large file.
 */
#include "zv/update/signature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "minisign_peer.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/testing/counting_alloc.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/hex.hpp"
#include "zv/testing/shared.hpp"

namespace zv::update {
namespace {

using testing::base64;
using testing::manifest_for;
using testing::minisign_accepts;
using testing::MinisignKey;
using testing::random_bytes;
namespace fs = std::filesystem;

constexpr std::string_view kName = "corvane-0.5.0.run";
// Names the same file as kName and the version 0.5.0 that the accepted cases pass. A change to one
// of the two constants has to be made in the other, because the checks compare the whole comment.
constexpr std::string_view kComment = "file:corvane-0.5.0.run version:0.5.0";

// Takes at most 32 bytes of the decoded text; a shorter text leaves the rest of the digest zero
// instead of reading past its end.
std::array<std::uint8_t, 32> hex_digest(std::string_view text) {
  const auto bytes = zv::testing::hex(text);
  std::array<std::uint8_t, 32> d{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), d.size()), d.begin());
  return d;
}

// Puts a carriage return before each line feed and leaves the other bytes alone, so "a\nb\n"
// becomes "a\r\nb\r\n".
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Drops the line feeds, and the one that ends the text adds no empty line: "a\nb\n" gives "a" and
// "b". In a signature file, index 1 is therefore the packed signature and index 2 the trusted
// comment.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return lines;
}

// Undoes lines_of for text that ends in a line feed, so a test can edit, drop or add one line and
// leave the others byte for byte as minisign wrote them.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Hands out a text's bytes and counts them; fails with an error after `fail_after` bytes.
class CountingReader final : public ByteReader {
 public:
  explicit CountingReader(std::string bytes, std::optional<std::size_t> fail_after = {})
      : bytes_(std::move(bytes)), fail_after_(fail_after) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> into) override {
    // The limit is tested before a read and does not shorten it: with a limit of 10, a first read
    // of 64 bytes still succeeds and the second one fails.
    if (fail_after_ && handed_ >= *fail_after_)
      return std::unexpected(std::error_code(EIO, std::generic_category()));
    // After the last byte this is 0, which tells the caller that the data has ended; it is not an
    // error.
    const std::size_t n = std::min(into.size(), bytes_.size() - handed_);
    std::copy_n(bytes_.data() + handed_, n, into.data());
    handed_ += n;
    return n;
  }
  std::size_t handed() const { return handed_; }

 private:
  std::string bytes_;
  std::optional<std::size_t> fail_after_;
  std::size_t handed_ = 0;
};

class ReleaseSignature : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests can use key_
  // and good_ without checking them again.
  void SetUp() override {
    ZV_REQUIRE_MINISIGN();
    release_ = std::make_unique<MinisignKey>(dir_ / "release");
    other_ = std::make_unique<MinisignKey>(dir_ / "other");
    // Three whole chunks and a part of one.
    bytes_ = random_bytes(3 * kFileChunk + 1234, 1);
    // minisign works on paths, so the bytes are kept twice: on disk for the program and in bytes_
    // for the in-memory reader. Both copies have to stay equal.
    file_ = dir_ / std::string(kName);
    zv::testing::write_file(file_, bytes_);
    auto key = load_release_key(release_->public_text());
    ASSERT_TRUE(key) << key.error().display();
    key_ = *key;
    good_ = release_->sign(file_, kComment);
  }

  // The manifest field is the whole signature file encoded once more, although two of its lines
  // are base64 already. Tests that alter the file therefore edit the text first and encode it
  // last.
  std::string field_of(std::string_view signature_text) const { return base64(signature_text); }

  zv::testing::TempDir dir_;
  std::unique_ptr<MinisignKey> release_;
  std::unique_ptr<MinisignKey> other_;
  std::string bytes_;
  fs::path file_;
  ReleaseKey key_;
  std::string good_;
};

TEST_F(ReleaseSignature, TheKeyTextIsReadOnlyInItsOneForm) {
  auto trimmed = load_release_key("  \n" + release_->public_text() + "\r\n\t");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, key_);

  // The key text with its bytes changed: 41 bytes, "ED" in front, a point off the curve.
  auto raw = testing::unbase64(release_->public_text());
  // Works on a copy of the raw key, so each case carries just its own change and the order of the
  // cases does not matter.
  const auto reencoded = [&](auto change) {
    auto b = raw;
    change(b);
    return base64(b);
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // The key is 42 bytes: two for the algorithm, eight for the key id and 32 for the point, which
  // is why the last case fills from offset 10. 42 bytes make 56 base64 characters without padding,
  // so cutting the text to 55 breaks the encoding itself, while dropping a byte before encoding
  // gives valid base64 of the wrong length.
  const std::vector<Case> cases = {
      {"", "key: not an Ed25519 minisign key"},
      {"RWQ!not base64", "key: not standard base64 text"},
      {release_->public_text().substr(0, 55), "key: not standard base64 text"},
      {reencoded([](std::string& b) { b.pop_back(); }), "key: not an Ed25519 minisign key"},
      {reencoded([](std::string& b) { b[1] = 'D'; }), "key: not an Ed25519 minisign key"},
      {reencoded([](std::string& b) { std::fill(b.begin() + 10, b.end(), '\0'); }),
       "key: not a valid Ed25519 public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = load_release_key(c.text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), UpdateError::signature(c.message));
  }
}

TEST_F(ReleaseSignature, TheManifestCheckAndMinisignAgreeOnEveryFixture) {
  const std::string legacy = release_->sign(file_, kComment, /*legacy=*/true);
  const std::string foreign = other_->sign(file_, kComment);
  // The expected comment is inside this one, but behind a prefix. Being refused shows that the
  // comment has to match as a whole.
  const std::string stamped =
      release_->sign(file_, "timestamp:1700000000 " + std::string(kComment));
  const std::string own_comment = release_->sign(file_, std::nullopt);
  // "trusted comment: " is 17 characters long, so this leaves the bare comment, which the error is
  // expected to carry.
  const std::string stamped_comment = lines_of(stamped)[2].substr(17);

  auto edited_comment = lines_of(good_);
  // Edited without signing again. The case passes version 0.5.1 so that the comment text matches,
  // which leaves the global signature, the one that covers the trusted comment, as the reason to
  // refuse.
  edited_comment[2] = "trusted comment: file:corvane-0.5.0.run version:0.5.1";
  auto odd_algorithm = lines_of(good_);
  {
    auto packed = testing::unbase64(odd_algorithm[1]);
    // The packed line starts with the two algorithm letters. Changing the second turns "ED" into
    // "EX" and leaves the key id and the signature as they were.
    packed[1] = 'X';
    odd_algorithm[1] = base64(packed);
  }
  auto three_lines = lines_of(good_);
  three_lines.pop_back();
  auto five_lines = lines_of(good_);
  five_lines.push_back("one line too many");

  struct Case {
    std::string name;
    std::string field;
    std::string version;
    std::optional<UpdateError> error;  // none: accepted
    // The signature file minisign is asked about (none: not a signature file).
    std::optional<std::string> signature_file;
  };
  // The cases of 2049 and 2048 characters fix the length limit from both sides: both are refused,
  // but the shorter one gets as far as the base64 check and so gives another message.
  const std::vector<Case> cases = {
      {"minisign's own file", field_of(good_), "0.5.0", {}, good_},
      {"CR LF line endings", field_of(with_crlf(good_)), "0.5.0", {}, with_crlf(good_)},
      {"white space around the field", " \n" + field_of(good_) + "\r\n", "0.5.0", {}, good_},
      {"legacy algorithm", field_of(legacy), "0.5.0",
       UpdateError::signature("not a pre-hashed signature"), legacy},
      {"another key pair", field_of(foreign), "0.5.0", UpdateError::foreign_key(), foreign},
      {"version raised after signing", field_of(good_), "0.5.1",
       UpdateError::comment(std::string(kComment)), good_},
      {"a time stamp in front", field_of(stamped), "0.5.0", UpdateError::comment(stamped_comment),
       stamped},
      {"minisign's own trusted comment", field_of(own_comment), "0.5.0",
       UpdateError::comment(lines_of(own_comment)[2].substr(17)), own_comment},
      {"trusted comment edited", field_of(joined(edited_comment)), "0.5.1",
       UpdateError::signature("global signature"), joined(edited_comment)},
      {"unknown algorithm", field_of(joined(odd_algorithm)), "0.5.0",
       UpdateError::signature("Unexpected signature algorithm"), joined(odd_algorithm)},
      {"three lines", field_of(joined(three_lines)), "0.5.0",
       UpdateError::signature("Invalid encoding in minisign data"), joined(three_lines)},
      {"a fifth line",
       field_of(joined(five_lines)),
       "0.5.0",
       UpdateError::signature("malformed"),
       {}},
      {"2049 characters",
       std::string(2049, 'A'),
       "0.5.0",
       UpdateError::signature("field too long"),
       {}},
      {"2048 characters that are no base64",
       std::string(2048, '*'),
       "0.5.0",
       UpdateError::signature("field is not base64 text"),
       {}},
      {"not base64",
       "not base64 at all",
       "0.5.0",
       UpdateError::signature("field is not base64 text"),
       {}},
      {"base64 without its padding",
       field_of(good_).substr(0, field_of(good_).find('=')),
       "0.5.0",
       UpdateError::signature("field is not base64 text"),
       {}},
      {"base64 of bytes that are no UTF-8",
       base64("\xff\xfe\n\xff\n\xff\n\xff\n"),
       "0.5.0",
       UpdateError::signature("field is not base64 text"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_manifest_signature(c.field, key_, kName, c.version);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
    } else {
      ASSERT_TRUE(r) << r.error().display();
      // The carriage returns of the CR LF case have to survive, since the result is compared with
      // the signature file byte for byte.
      EXPECT_EQ(*r, *c.signature_file) << "the decoded file is kept for the file check";
    }
    if (c.signature_file) {
      // Built from the case's version and not from kComment. For the version raised after signing,
      // minisign prints 0.5.0 while 0.5.1 is wanted, so minisign_accepts gives false even though
      // the signature itself fits the file.
      const std::string wanted = "file:" + std::string(kName) + " version:" + c.version;
      EXPECT_EQ(minisign_accepts(file_, *c.signature_file, release_->public_text(), wanted),
                !c.error.has_value())
          << "minisign -V disagrees";
    }
  }
}

TEST_F(ReleaseSignature, TheFileCheckAndMinisignAgreeOnEveryFixture) {
  const Manifest manifest = manifest_for(bytes_, std::string(kName), {0, 5, 0}, good_);
  std::string changed = bytes_;
  // Flips one bit in the third chunk. The length stays the same, so the digest has to catch it,
  // and a check that hashed only the first chunk would miss it.
  changed[2 * kFileChunk + 7] ^= 0x20;
  // Another file of the same length, signed with the same key and comment: its signature
  // under the first file's size and digest.
  const fs::path other_file = dir_ / "other" / std::string(kName);
  const std::string other_bytes = random_bytes(bytes_.size(), 2);
  zv::testing::write_file(other_file, other_bytes);
  const std::string other_signature = release_->sign(other_file, kComment);
  Manifest crossed = manifest;
  // Size and digest still describe bytes_, so this case passes both and is left for the signature
  // over the content to refuse.
  crossed.signature = other_signature;

  struct Case {
    std::string name;
    std::string bytes;
    const Manifest* manifest;
    std::optional<UpdateError> error;
  };
  // The size error takes the length found first and the announced one second. With 64 KiB chunks
  // the file has 197842 bytes, so the longer case expects 197843 against 197842.
  const std::vector<Case> cases = {
      {"the signed file", bytes_, &manifest, {}},
      {"one byte longer", bytes_ + "x", &manifest,
       UpdateError::size(bytes_.size() + 1, bytes_.size())},
      {"one byte shorter", bytes_.substr(0, bytes_.size() - 1), &manifest,
       UpdateError::size(bytes_.size() - 1, bytes_.size())},
      {"one byte changed", changed, &manifest, UpdateError::hash()},
      {"the right size and digest, another file's signature", bytes_, &crossed,
       UpdateError::signature("The signature verification failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingReader reader(c.bytes);
    auto r = verify_minisign(reader, *c.manifest, key_);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
    EXPECT_LE(reader.handed(), c.manifest->size + 1)
        << "nothing is read beyond the first extra byte";
    // The case's bytes go to a path of their own, since file_ has to keep the signed content. Each
    // case overwrites the probe of the one before.
    const fs::path probe = dir_ / "probe" / std::string(kName);
    fs::create_directories(probe.parent_path());
    zv::testing::write_file(probe, c.bytes);
    EXPECT_EQ(minisign_accepts(probe, c.manifest->signature, release_->public_text(), kComment),
              !c.error.has_value())
        << "minisign -V disagrees";
  }
}

TEST_F(ReleaseSignature, TheFileCheckRefusesSignaturesItCannotStreamAndReadErrors) {
  // Signing again replaces the signature file beside file_, but good_ is not affected because it
  // holds the text and not the path.
  Manifest foreign =
      manifest_for(bytes_, std::string(kName), {0, 5, 0}, other_->sign(file_, kComment));
  Manifest legacy =
      manifest_for(bytes_, std::string(kName), {0, 5, 0}, release_->sign(file_, kComment, true));
  Manifest broken = manifest_for(bytes_, std::string(kName), {0, 5, 0}, "two\nlines\n");
  Manifest good = manifest_for(bytes_, std::string(kName), {0, 5, 0}, good_);
  struct Case {
    std::string name;
    const Manifest* manifest;
    std::optional<std::size_t> fail_after;
    UpdateError error;
  };
  // The file check words a foreign key as a signature error, where the manifest check has an error
  // kind of its own. In the read error case the manifest is good and the reader fails once a whole
  // chunk has been handed out, so the error arises in the middle of the stream.
  const std::vector<Case> cases = {
      {"another key",
       &foreign,
       {},
       UpdateError::signature(
           "The signature was created with a different key than the one provided")},
      {"legacy",
       &legacy,
       {},
       UpdateError::signature("A streamed check needs a pre-hashed signature")},
      {"no signature file",
       &broken,
       {},
       UpdateError::signature("Invalid encoding in minisign data")},
      {"a read error", &good, kFileChunk, UpdateError::io("Input/output error (os error 5)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingReader reader(bytes_, c.fail_after);
    auto r = verify_minisign(reader, *c.manifest, key_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().display();
  }
}

// A file of 300 MiB (sparse: it costs no disk) is streamed through one 64 KiB buffer, and one
// longer than announced is read no further than its first extra byte.
TEST_F(ReleaseSignature, ALargeFileIsStreamedThroughOneBuffer) {
  constexpr std::uint64_t kSize = 300ull << 20;
  const fs::path big = dir_ / "big" / std::string(kName);
  fs::create_directories(big.parent_path());
  {
    zv::testing::write_file(big, "head");
    // Growing the file past its four written bytes leaves a hole that reads as zeros. Signing and
    // hashing come after this, so that both cover the full length.
    fs::resize_file(big, kSize);
  }
  const std::string signature = release_->sign(big, kComment);
  // Filled in by hand because manifest_for would need all 300 MiB in memory; sha256sum computes
  // the digest outside this process for the same reason.
  Manifest manifest;
  manifest.file_name = std::string(kName);
  manifest.signature = signature;
  manifest.size = kSize;
  const auto digest = testing::run_command("sha256sum " + testing::shell_quoted(big.string()));
  ASSERT_EQ(digest.exit_code, 0) << digest.output;
  manifest.sha256 = hex_digest(digest.output.substr(0, 64));
  // Sets the file's length anew on each call, while the manifest keeps announcing kSize.
  const auto check = [&](std::uint64_t file_size) {
    fs::resize_file(big, file_size);
    platform::UniqueFd fd(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
    FdReader reader(fd.get());
    zv::testing::g_allocations = 0;
    zv::testing::g_allocated_bytes = 0;
    zv::testing::g_largest_allocation = 0;
    // Counting is on only around the check. The counters are cleared first, and the file and the
    // reader are opened before that, so their allocations don't count.
    zv::testing::g_counting = true;
    auto r = verify_minisign(reader, manifest, key_);
    zv::testing::g_counting = false;
    EXPECT_EQ(zv::testing::g_largest_allocation, kFileChunk);
    EXPECT_LT(zv::testing::g_allocated_bytes, kFileChunk + 4096)
        << "one 64 KiB buffer and the signature's few small values";
    // The descriptor's own offset shows how far the file was really read, without a counting
    // reader in between.
    const auto position = ::lseek(fd.get(), 0, SEEK_CUR);
    return std::make_pair(r, position);
  };
  auto [whole, read_whole] = check(kSize);
  EXPECT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(read_whole, static_cast<off_t>(kSize));

  // The file is now 1 MiB longer than announced, yet the expected error reports kSize + 1, or
  // 314572801, because the check stops there and never learns the real length.
  auto [longer, read_longer] = check(kSize + (1 << 20));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), UpdateError::size(kSize + 1, kSize));
  EXPECT_EQ(read_longer, static_cast<off_t>(kSize + 1)) << "it stops at the first byte beyond";
}

}  // namespace
}  // namespace zv::update
