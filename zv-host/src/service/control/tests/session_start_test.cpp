// The effective clipboard and file directions, the Hello identity check against the TLS key,
// the no-PIN Error and the host's identity record.

#include <gtest/gtest.h>

#include "control_fakes.hpp"
#include "service/control/session_start.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;

// Features and permissions are two separate masks in SessionStartFacts, so the bit numbers of the
// kPerm constants have nothing to do with those of the others.
constexpr std::uint64_t kClip = 1ull << 16;
constexpr std::uint64_t kClipFiles = 1ull << 17;
constexpr std::uint64_t kFiles = 1ull << 18;
constexpr std::uint64_t kResume = 1ull << 39;
constexpr std::uint64_t kPermClip = 1ull << 2;
constexpr std::uint64_t kPermFiles = 1ull << 3;

// Each row changes one condition: the clipboard direction is what the host and the viewer both
// allow, and it drops to off when the feature or the permission is clear. In the last row the host
// allows only to_client and the viewer only to_host; nothing is shared, so the result is off.
TEST(SessionStart, EffectiveDirectionsAreTheIntersectionUnderFeaturesAndPermissions) {
  struct Row {
    const char* name;
    std::uint64_t features;
    std::uint64_t permissions;
    std::uint32_t host;
    std::uint32_t client;
    std::uint32_t clipboard;
  };
  const Row rows[] = {
      {"both and to_host", kClip, kPermClip, kDirBoth, kDirToHost, kDirToHost},
      {"permission clear", kClip, 0, kDirBoth, kDirBoth, kDirOff},
      {"feature clear", 0, kPermClip, kDirBoth, kDirBoth, kDirOff},
      {"disjoint", kClip, kPermClip, kDirToClient, kDirToHost, kDirOff},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SessionStartFacts f{
        .features = r.features, .permissions = r.permissions, .clipboard_directions = r.client};
    EXPECT_EQ(effective_clipboard_direction(f, r.host), r.clipboard);
  }
  // File transfer has its own feature bit, permission bit and viewer directions. Here the viewer
  // allows both and the host only to_client, which leaves to_client.
  SessionStartFacts f{.features = kFiles, .permissions = kPermFiles, .files_directions = kDirBoth};
  EXPECT_EQ(effective_file_direction(f, kDirToClient), kDirToClient);
  // Only the permission changes, so the off result can't come from the feature bit.
  f.permissions = 0;
  EXPECT_EQ(effective_file_direction(f, kDirToClient), kDirOff);
}

TEST(SessionStart, FilesThroughTheClipboardNeedBothDirectionsToTheViewer) {
  // The file direction is open both ways while the clipboard goes only to the host, which isolates
  // the clipboard as the side that blocks files to the viewer.
  SessionStartFacts f{.features = kClip | kClipFiles | kFiles,
                      .permissions = kPermClip | kPermFiles,
                      .clipboard_directions = kDirToHost,
                      .files_directions = kDirBoth,
                      .clipboard_formats = 16,
                      .file_entries = 100,
                      .file_bytes = 1 << 20};
  LogCapture logs;
  auto s = setup_session_clipboard(f, kDirBoth, kDirBoth);
  EXPECT_EQ(s.direction, kDirToHost);
  EXPECT_FALSE(s.files_to_client);
  // With files to the viewer off, the entry limit comes back as 0 rather than the 100 the viewer
  // gave.
  EXPECT_EQ(s.file_entries, 0u);
  EXPECT_EQ(logs.matching({"clipboard: eff=to_host host=both client=to_host perm=true"}).size(),
            1u);

  // Widening the clipboard direction alone is enough to turn files on and let both of the viewer's
  // limits through.
  f.clipboard_directions = kDirBoth;
  s = setup_session_clipboard(f, kDirBoth, kDirBoth);
  EXPECT_TRUE(s.files_to_client);
  EXPECT_EQ(s.file_entries, 100u);
  EXPECT_EQ(s.file_bytes, 1u << 20);
  EXPECT_EQ(logs.matching({"файлы через буфер хост → клиент", "entries=100"}).size(), 1u);

  // Without the viewer's capabilities everything is off.
  s = setup_session_clipboard(SessionStartFacts{.features = f.features}, kDirBoth, kDirBoth);
  EXPECT_EQ(s.direction, kDirOff);
}

TEST(SessionStart, FilesSetupCarriesResumeAndTheClientKey) {
  SessionStartFacts f{
      .features = kFiles | kResume, .permissions = kPermFiles, .files_directions = kDirToHost};
  LogCapture logs;
  auto s = setup_session_files(f, kDirBoth);
  EXPECT_TRUE(s.enabled && s.resume);
  EXPECT_EQ(s.direction, kDirToHost);
  // Without a client fingerprint the key text is a dash, not an empty string.
  EXPECT_EQ(s.client_key, "-");
  EXPECT_EQ(
      logs.matching({"files: eff=to_host host=both client=to_host perm=true resume=true"}).size(),
      1u);
  // A default-built fingerprint is enough here, because only the prefix of the text form is
  // checked.
  f.client_key = identity::SpkiFingerprint{};
  EXPECT_TRUE(setup_session_files(f, kDirBoth).client_key.starts_with("ZV1"));
}

TEST(SessionStart, HelloDeviceIdMustBeThePresentedKey) {
  const Bytes key(32, 0x5A);
  // The fingerprint is taken over the encoded key, 12 prefix bytes plus 32 key bytes, and not over
  // the bare 32 bytes that Hello carries.
  Bytes spki{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  spki.insert(spki.end(), key.begin(), key.end());
  const auto fp = identity::spki_fingerprint(spki);

  EXPECT_FALSE(verify_client_identity(key, std::nullopt).has_value());  // no key: no check
  // Mind the polarity: an empty result means the identity was accepted, a value describes the
  // mismatch.
  EXPECT_FALSE(verify_client_identity(key, fp).has_value());
  // A wrong length gets its own message, which names the length received and not the fingerprints.
  EXPECT_EQ(verify_client_identity(Bytes(31, 1), fp),
            (IdentityMismatch{32,
                              "Hello.device_id длиной 31 вместо 32 байт (открытый ключ "
                              "Ed25519)"}));
  // The length is right and the bytes differ, so the code is the same 32 but the text names both
  // sides.
  const auto other = verify_client_identity(Bytes(32, 0x11), fp);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->code, 32u);
  EXPECT_TRUE(other->reason.starts_with("Hello.device_id ("));
  EXPECT_NE(other->reason.find(") не совпадает с ключом, предъявленным в TLS ("),
            std::string::npos);
  // The reason closes with the last byte of the presented key's fingerprint as two hex digits,
  // which is how a log reader can match it to the TLS key.
  EXPECT_TRUE(other->reason.ends_with(fmt::format("{:02x})", fp.bytes.back())));
}

TEST(SessionStart, NoPinErrorAndHostIdentity) {
  const auto e = pin_not_set_error();
  EXPECT_EQ(e, (proto::Error{37, "На хосте не задан PIN", 1, 0, 0, 0, "host.pin_not_set"}));

  // Both records are built from identical arguments, so whatever differs between them was
  // generated inside the call.
  const Bytes key(32, 7);
  const auto a = build_host_identity(key, {}, 0x5, 0x0102);
  const auto b = build_host_identity(key, {}, 0x5, 0x0102);
  // A fatal check, because the lines below dereference both results.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->device_id, key);
  EXPECT_EQ(a->version, "0.4.33");
  EXPECT_EQ(a->os, "linux");
  EXPECT_FALSE(a->name.empty());
  EXPECT_EQ(a->nonce.size(), 32u);
  EXPECT_EQ(a->session_id.size(), 16u);
  // The nonce and the session id must be fresh on every call; reusing either would make two
  // sessions indistinguishable by it.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->session_id, b->session_id);
}

}  // namespace
}  // namespace zv::host::service::control
