// The device identity: key derivation against RFC 8032 and GnuTLS certtool, the device
// id against b3sum, signing, and the key file on a real file system.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files.hpp"
#include "run_process.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/identity/hex.hpp"
#include "zv/testing/env_guard.hpp"
#include "zv/testing/shared.hpp"

namespace zv::identity {
namespace {

namespace fs = std::filesystem;

// RFC 8032, section 7.1, test 1.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kEmptySigHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

// Expects hex for at least 32 bytes; the decoded result is used without a check.
Seed seed_of(const std::string& hex) {
  auto bytes = hex_decode(hex);
  Seed s;
  std::copy_n(bytes->data(), 32, s.data());
  return s;
}

// Byte i is n + 7i modulo 256, so n = 5 starts 05 0c 13 1a. Different n give different seeds, and
// the same n gives the same key on every run.
Seed numbered_seed(std::uint8_t n) {
  Seed s;
  for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(n + i * 7);
  return s;
}

using testing::bytes_of;
using testing::read_file;
using testing::write_file;

TEST(DeviceKey, DerivesThePublicKeyAndSignsAsRfc8032) {
  const DeviceIdentity id("unused", seed_of(kSeedHex));
  EXPECT_EQ(hex_encode_lower(id.public_key()), kPublicHex);
  // With an empty context and an empty message the signed input is empty, which is the input of
  // this RFC vector.
  EXPECT_EQ(hex_encode_lower(sign_with_device_key(id, {}, {})), kEmptySigHex);
  // The DER header for an Ed25519 key is a constant 12 bytes followed by the raw 32-byte key, 44
  // in all. Its second byte, 0x2a, is the 42 bytes that follow.
  EXPECT_EQ(hex_encode_lower(id.spki_der()), "302a300506032b6570032100" + kPublicHex);
  EXPECT_FALSE(id.created());
  EXPECT_FALSE(id.access_warning().has_value());
}

TEST(DeviceKey, SignsTheContextFollowedByTheMessage) {
  const DeviceIdentity id("unused", numbered_seed(3));
  // The reference signature covers context and message already joined. Ed25519 signatures are
  // deterministic, so passing the two parts separately must give exactly the same bytes.
  const auto joined = sign_with_device_key(id, {}, bytes_of("zv-rdv/v1payload"));
  EXPECT_EQ(sign_with_device_key(id, bytes_of("zv-rdv/v1"), bytes_of("payload")), joined);
  EXPECT_NE(sign_with_device_key(id, bytes_of("zv-relay/bind/v1"), bytes_of("payload")), joined);
  // Plain Ed25519 verification over the 16 joined bytes, 9 of context and 7 of payload, shows that
  // nothing else, such as a length or separator, is mixed in.
  EXPECT_EQ(crypto_sign_ed25519_verify_detached(joined.data(), bytes_of("zv-rdv/v1payload").data(),
                                                16, id.public_key().data()),
            0);
}

// certtool reads the key from our PKCS#8 document and writes its SubjectPublicKeyInfo.
TEST(DeviceKey, SpkiAndPkcs8AgreeWithCerttool) {
  if (!testing::have_tool("certtool"))
    GTEST_SKIP() << "certtool is not installed (package gnutls-bin)";
  zv::testing::TempDir dir;
  for (std::uint8_t n : {0, 1, 77, 200}) {
    const Seed seed = numbered_seed(n);
    const auto pkcs8 = ed25519_pkcs8_der(seed);
    {
      // The inner block closes the stream, which flushes the key to disk before certtool opens it.
      std::ofstream out(dir / "key.der", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(pkcs8.data()), pkcs8.size());
    }
    const std::string cmd = "certtool --load-privkey " + (dir / "key.der").string() +
                            " --inder --pubkey-info --outder --outfile " +
                            (dir / "pub.der").string() + " >/dev/null 2>&1";
    ASSERT_TRUE(testing::run_command(cmd).has_value()) << cmd;
    const std::string der = read_file(dir / "pub.der");
    const DeviceIdentity id("unused", seed);
    // certtool derives the public key from the private one by itself, so a match checks the PKCS#8
    // writer, the key derivation and the SPKI encoding together.
    EXPECT_EQ(hex_encode_lower(bytes_of(der)), hex_encode_lower(id.spki_der())) << int(n);
  }
}

// b3sum computes the fingerprint and the device id digest independently.
TEST(DeviceKey, FingerprintAndDeviceIdAgreeWithB3sum) {
  if (!testing::have_tool("b3sum")) GTEST_SKIP() << "b3sum is not installed (package b3sum)";
  zv::testing::TempDir dir;
  for (std::uint8_t n : {0, 9, 250}) {
    const DeviceIdentity id("unused", numbered_seed(n));
    {
      // Both streams must be closed by the end of this block, or b3sum could read files that are
      // not fully written.
      std::ofstream out(dir / "spki", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(id.spki_der().data()), id.spki_der().size());
      std::ofstream idin(dir / "idin", std::ios::binary | std::ios::trunc);
      // The device id is hashed from this label followed by the raw 32-byte public key, not from
      // the SPKI document used for the fingerprint.
      idin << "zv-id/v1";
      idin.write(reinterpret_cast<const char*>(id.public_key().data()), 32);
    }
    auto fp = testing::run_command("b3sum --no-names " + (dir / "spki").string());
    auto dv = testing::run_command("b3sum --no-names " + (dir / "idin").string());
    ASSERT_TRUE(fp && dv);
    // 40 hex digits are the first 20 bytes of the digest, the length of a fingerprint.
    EXPECT_EQ(fp->substr(0, 40), hex_encode_lower(id.fingerprint().bytes));
    EXPECT_EQ(fingerprint_of_seed(numbered_seed(n)), id.fingerprint());
    std::uint64_t h = 0;
    auto digest = hex_decode(dv->substr(0, 16));
    // Reads the first 8 digest bytes as a little-endian number by going from the last byte to the
    // first. Bytes 01 02 followed by zeros give 0x0201 = 513, and so the id 100000513.
    for (int i = 7; i >= 0; --i) h = (h << 8) | digest->data()[i];
    EXPECT_EQ(derive_device_id(id), 100000000u + h % 900000000u);
  }
}

TEST(DeviceId, AlwaysNineDigitsInThreeGroups) {
  for (std::uint8_t n = 0; n < 40; ++n) {
    const DeviceIdentity id("unused", numbered_seed(n));
    const std::uint64_t v = derive_device_id(id);
    EXPECT_GE(v, 100000000u);
    EXPECT_LE(v, 999999999u);
    // The same seed with another path gives the same id: it depends on the key and not on where
    // the key is stored.
    EXPECT_EQ(derive_device_id(DeviceIdentity("other", numbered_seed(n))), v);
    const std::string text = format_device_id(v);
    // Nine digits and two spaces.
    EXPECT_EQ(text.size(), 11u);
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 2);
  }
}

// Short numbers are not padded with zeros, and a space appears only between full groups of three
// counted from the right, so 1234 becomes "1 234".
TEST(DeviceId, GroupsDigitsFromTheRight) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},
      {12, "12"},
      {123, "123"},
      {1234, "1 234"},
      {123456, "123 456"},
      {1234567, "1 234 567"},
      {123456789, "123 456 789"},
      {999999999, "999 999 999"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_device_id(v), want);
}

// Declaration order matters: path is built from dir, and members are initialised in the order they
// are declared.
class KeyFile : public ::testing::Test {
 protected:
  zv::testing::TempDir dir;
  fs::path path = dir / "identity-host.key";
};

TEST_F(KeyFile, CreatedOnFirstUseInAMissingFolderChainAndReloaded) {
  const fs::path nested = dir / "a" / "b" / "c" / "identity-host.key";
  auto first = load_or_create_identity(nested);
  ASSERT_TRUE(first.has_value()) << fmt_auth_error(first.error());
  EXPECT_TRUE((*first)->created());
  EXPECT_FALSE((*first)->access_warning().has_value());
  EXPECT_EQ((*first)->key_path(), nested);

  struct ::stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // The file holds the secret key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string content = read_file(nested);
  // Pins the whole file text, built from the identity in memory. A change of layout, key order or
  // wording fails here, and so does a file that disagrees with the returned key.
  const std::string want =
      "# ZV device identity (Ed25519). Никому не передавайте этот файл.\n"
      "version = 1\n"
      "algorithm = \"ed25519\"\n"
      "fingerprint = \"" +
      format_spki_fingerprint((*first)->fingerprint()) +
      "\"\n"
      "secret_key = \"" +
      hex_encode_lower((*first)->secret_key().span()) + "\"\n";
  EXPECT_EQ(content, want);

  // The second call must find the file and read it: created() turns false, key and id stay the
  // same, and the file is not rewritten.
  auto second = load_or_create_identity(nested);
  ASSERT_TRUE(second.has_value()) << fmt_auth_error(second.error());
  EXPECT_FALSE((*second)->created());
  EXPECT_EQ((*second)->fingerprint(), (*first)->fingerprint());
  EXPECT_EQ(derive_device_id(**second), derive_device_id(**first));
  EXPECT_EQ(read_file(nested), content);
}

// Two missing files must get separate random keys. A constant seed would pass the reload test
// above but fail here.
TEST_F(KeyFile, NewKeysDiffer) {
  auto a = load_or_create_identity(dir / "a.key");
  auto b = load_or_create_identity(dir / "b.key");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->fingerprint(), (*b)->fingerprint());
}

std::string key_file(const Seed& seed, const std::string& version = "1",
                     const std::string& algorithm = "\"ed25519\"",
                     std::optional<std::string> fingerprint = std::nullopt,
                     std::optional<std::string> secret = std::nullopt) {
  return "version = " + version + "\nalgorithm = " + algorithm + "\nfingerprint = \"" +
         fingerprint.value_or(format_spki_fingerprint(fingerprint_of_seed(seed))) +
         "\"\nsecret_key = \"" + secret.value_or(hex_encode_lower(seed.span())) + "\"\n";
}

TEST_F(KeyFile, ReaderAcceptsAnyTomlWithTheFourKeys) {
  const Seed seed = numbered_seed(5);
  const std::string hex = hex_encode_lower(seed.span());
  std::string upper = hex;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string spaced;
  // Puts a space or a dash between byte pairs in turn, so seed 5 begins "05 0c-13 1a".
  for (std::size_t i = 0; i < hex.size(); i += 2)
    spaced += (i ? (i % 4 ? " " : "-") : "") + hex.substr(i, 2);
  const std::string fp = format_spki_fingerprint(fingerprint_of_seed(seed));
  // Each text is a different spelling of the same key: another key order with extra keys, a
  // comment, a literal string and a hexadecimal version; upper-case and separated hex; a
  // fingerprint without its ZV1 prefix; and one with white space around it. In the last, the
  // doubled backslashes reach the file as TOML escapes, so the reader sees a real tab and newline.
  const std::vector<std::string> files = {
      key_file(seed),
      "# reordered, with extra keys\nsecret_key = \"" + hex +
          "\"\nextra = [1, 2]\nfingerprint = '" + fp +
          "'  # comment\nalgorithm = \"ed25519\"\nversion = 0x1\n[other]\nx = 1\n",
      key_file(seed, "1", "\"ed25519\"", std::nullopt, upper),
      key_file(seed, "1", "\"ed25519\"", std::nullopt, spaced),
      key_file(seed, "1", "\"ed25519\"", fp.substr(3)),
      key_file(seed, "1", "\"ed25519\"", " \\t" + fp + "\\n"),  // white space around the text
  };
  for (const auto& f : files) {
    write_file(path, f);
    auto got = read_identity_file(path);
    ASSERT_TRUE(got.has_value()) << f << "\n" << fmt_auth_error(got.error());
    // Comparing the decoded seed, not just success, shows that separators and case do not alter
    // the key.
    EXPECT_EQ(hex_encode_lower(got->span()), hex);
  }
}

// Checks the exact message for each kind of damage, then checks that load_or_create_identity
// reports the same error and leaves the file alone. Replacing a damaged file would silently give
// the device a new identity.
TEST_F(KeyFile, EveryBadFileGivesItsDetailAndIsKept) {
  const Seed seed = numbered_seed(5);
  const std::string hex = hex_encode_lower(seed.span());
  const std::string fp = format_spki_fingerprint(fingerprint_of_seed(seed));
  const std::string other_fp = format_spki_fingerprint(fingerprint_of_seed(numbered_seed(6)));
  struct Case {
    std::string content;
    std::string detail;  // the detail after "<path>: "; a trailing '*' matches any rest
  };
  // Most rows spoil one field and leave the rest valid, so the message can only come from that
  // field. Ending the secret in "zz" keeps its 64 characters, so the alphabet check fails and not
  // the length check. Version 4294967297 is 2^32 + 1, which would wrap to the supported 1 if it
  // were cut to 32 bits. The added version line is number 5 because key_file writes four.
  const std::vector<Case> cases = {
      {key_file(seed, "2"), "версия формата 2 (поддерживается 1)"},
      {key_file(seed, "1", "\"Ed25519\""), "алгоритм \"Ed25519\" (поддерживается ed25519)"},
      {key_file(seed, "1", "\"ed\\\"25519\""), "алгоритм \"ed\\\"25519\" (поддерживается ed25519)"},
      {key_file(seed, "1", "\"ed25519\"", std::nullopt, hex.substr(0, 62)),
       "secret_key длиной 31 вместо 32"},
      {key_file(seed, "1", "\"ed25519\"", std::nullopt, hex + "00"),
       "secret_key длиной 33 вместо 32"},
      {key_file(seed, "1", "\"ed25519\"", std::nullopt, hex.substr(0, 63)),
       "secret_key: нечётное число hex-символов"},
      {key_file(seed, "1", "\"ed25519\"", std::nullopt, hex.substr(0, 62) + "zz"),
       "secret_key: символ вне hex-алфавита"},
      {key_file(seed, "1", "\"ed25519\"", other_fp),
       "fingerprint в файле (" + other_fp + ") не соответствует ключу (" + fp + ")"},
      {key_file(seed, "1", "\"ed25519\"", fp.substr(0, 42) + "U"),
       "fingerprint не разбирается: отпечаток SPKI не разбирается: символ вне алфавита Crockford "
       "base32"},
      {key_file(seed, "1", "\"ed25519\"", "ZV1-0000"),
       "fingerprint не разбирается: отпечаток SPKI не разбирается: ожидалось ровно 32 символа "
       "base32 (160 бит)"},
      {"version = 1\nalgorithm = \"ed25519\"\nfingerprint = \"" + fp + "\"\n",
       "не разбирается как TOML: нет ключа secret_key"},
      {"algorithm = \"ed25519\"\nfingerprint = \"" + fp + "\"\nsecret_key = \"" + hex + "\"\n",
       "не разбирается как TOML: нет ключа version"},
      {key_file(seed, "\"1\""),
       "не разбирается как TOML: строка 1, столбец 11: ключ version: ожидалось целое число"},
      {key_file(seed, "-1"),
       "не разбирается как TOML: строка 1, столбец 11: ключ version: число -1 вне диапазона u32"},
      {key_file(seed, "4294967297"),
       "не разбирается как TOML: строка 1, столбец 11: ключ version: число 4294967297 вне "
       "диапазона u32"},
      {key_file(seed, "1", "7"),
       "не разбирается как TOML: строка 2, столбец 13: ключ algorithm: ожидалась строка"},
      {key_file(seed) + "version = 1\n",
       "не разбирается как TOML: строка 5, столбец 1: duplicate key"},
      {"secret_key = \"" + hex + "\n", "не разбирается как TOML: строка 1*"},
      {"", "не разбирается как TOML: нет ключа version"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto got = read_identity_file(path);
    ASSERT_FALSE(got.has_value()) << c.content;
    EXPECT_EQ(got.error().kind, AuthErrorKind::BadIdentityFile);
    const std::string prefix = path.string() + ": ";
    // Used for the unclosed string, where only the line number is fixed and the parser's own
    // wording is left open.
    if (c.detail.ends_with('*')) {
      EXPECT_TRUE(got.error().message.starts_with(prefix + c.detail.substr(0, c.detail.size() - 1)))
          << got.error().message;
    } else {
      EXPECT_EQ(got.error().message, prefix + c.detail) << c.content;
    }
    // The text never repeats the secret key, and the file is never replaced.
    EXPECT_EQ(got.error().message.find(hex.substr(0, 16)), std::string::npos)
        << got.error().message;
    // A damaged file must not be taken for a missing one, which would lead to a new key being
    // written.
    auto again = load_or_create_identity(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), got.error());
    EXPECT_EQ(read_file(path), c.content);
  }
  // The stored message holds only path and detail; the general wording for the error kind is added
  // when it is formatted.
  EXPECT_EQ(fmt_auth_error(AuthError{AuthErrorKind::BadIdentityFile, path.string() + ": x"}),
            "файл ключа устройства испорчен: " + path.string() + ": x");
}

TEST_F(KeyFile, SomethingUnreadableAtThePathIsAnIoErrorAndStays) {
  // A folder where the file should be.
  fs::create_directory(path);
  // Something exists at the path, so this must be reported as a read failure and not lead to
  // creating a key.
  auto got = load_or_create_identity(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, AuthErrorKind::Io);
  EXPECT_EQ(got.error().message, path.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(path));

  // A symbolic link to nowhere: it is neither followed nor replaced.
  const fs::path link = dir / "link.key";
  // A check that follows links would call this path missing. Creating the key through it would
  // then write to missing-target, and replacing it would destroy the link; the checks below
  // exclude both.
  fs::create_symlink(dir / "missing-target", link);
  auto linked = load_or_create_identity(link);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, AuthErrorKind::Io);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir / "missing-target"));
}

TEST_F(KeyFile, DeniedFileIsAnIoErrorAndStays) {
  write_file(path, "secret");
  fs::permissions(path, fs::perms::none);
  // Root reads any file, so the check runs in a child process that has given up root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, because after setuid the process no longer has the right to
    // change it. Exit code 3 marks a failed setup, apart from 1 for a wrong result. The child
    // leaves through _exit, so it does not run the fixture's destructors or the rest of the test
    // program on its copy of the process.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto got = load_or_create_identity(path);
    const bool denied = !got.has_value() && got.error().kind == AuthErrorKind::Io &&
                        got.error().message == path.string() + ": Permission denied (os error 13)";
    ::_exit(denied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Without a normal exit the status holds no exit code, so a child killed by a signal must be
  // caught here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The mode was cleared above, so without this a test run by an ordinary user could not read the
  // file back.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(path), "secret");
}

TEST_F(KeyFile, WriterNeverReplacesAndReportsFolderFailures) {
  write_file(path, "existing");
  // Calls the writer directly, without the lookup that would normally find the file first. The
  // writer itself must refuse an existing path, so a file that appears between lookup and write is
  // kept.
  auto r = write_identity_file(path, numbered_seed(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, path.string() + ": File exists (os error 17)");
  EXPECT_EQ(read_file(path), "existing");

  // The parent is a file, so the folder cannot be made.
  const fs::path under_file = path / "sub" / "x.key";
  auto nested = load_or_create_identity(under_file);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind, AuthErrorKind::Io);
  // The message names the folder sub and not x.key, which shows that the failure of making the
  // folder is what gets reported.
  EXPECT_TRUE(nested.error().message.starts_with((path / "sub").string() + ": "))
      << nested.error().message;
}

TEST(IdentityPath, FollowsTheEnvironment) {
  zv::testing::EnvGuard env;
  // Starts from HOME alone, so each step below changes the result through the one variable it
  // sets.
  env.unset("ZV_DATA_DIR");
  env.unset("XDG_DATA_HOME");
  env.set("HOME", "/home/u");

  // An explicit path is returned as it stands: a relative one is not made absolute, and the role's
  // file name is not added.
  env.set("ZV_AUTH_IDENTITY_PATH", "relative/id.key");
  EXPECT_EQ(resolve_identity_path(IdentityRole::Host).value(), fs::path("relative/id.key"));

  // Empty counts as unset, so the path falls back to the user data folder, where the role picks
  // the file name. Host and client therefore keep separate keys.
  env.set("ZV_AUTH_IDENTITY_PATH", "");
  EXPECT_EQ(resolve_identity_path(IdentityRole::Host).value(),
            fs::path("/home/u/.local/share/zv/identity-host.key"));
  EXPECT_EQ(resolve_identity_path(IdentityRole::Client).value(),
            fs::path("/home/u/.local/share/zv/identity-client.key"));

  // The data folder override wins over HOME and is used directly, with no zv folder added below
  // it.
  env.set("ZV_DATA_DIR", "/data");
  EXPECT_EQ(resolve_identity_path(IdentityRole::Host).value(), fs::path("/data/identity-host.key"));

  env.unset("ZV_DATA_DIR");
  // XDG_DATA_HOME is still unset and the explicit path still empty, so nothing is left to build a
  // path from. The result must be an error and not a path relative to the working folder.
  env.unset("HOME");
  auto none = resolve_identity_path(IdentityRole::Host);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(fmt_auth_error(none.error()),
            "не определён путь к файлу ключа устройства: ни LOCALAPPDATA, ни APPDATA, ни HOME не "
            "заданы — укажите "
            "--identity");
}

}  // namespace
}  // namespace zv::identity
