#include "zv/platform/user_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Contexts with a zero byte inside, as the PIN entropy has.
std::span<const std::uint8_t> ctx_a() {
  static const std::string s("ctx\0host-a", 10);
  return bytes(s);
}
std::span<const std::uint8_t> ctx_b() {
  static const std::string s("ctx\0host-b", 10);
  return bytes(s);
}

std::string text(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.bytes().data()), b.size()};
}

class UserSecretTest : public ::testing::Test {
 protected:
  fs::path key() const { return dir_.path() / "data" / "corvane" / "pin.key"; }
  zv::testing::TempDir dir_;
};

TEST_F(UserSecretTest, OpensOnlyWithTheSameKeyAndEntropy) {
  auto blob = protect_user_secret(key(), bytes("123456"), ctx_a());
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  ASSERT_EQ(blob->size(), 1u + 24 + 6 + 16);
  EXPECT_EQ((*blob)[0], 1);
  EXPECT_EQ(zv::testing::mode_of(key()), 0600u);
  EXPECT_EQ(zv::testing::mode_of(key().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key()), 32u);

  auto back = unprotect_user_secret(key(), *blob, ctx_a());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(text(*back), "123456");

  // Another context, another key, a changed byte: nothing opens.
  EXPECT_EQ(unprotect_user_secret(key(), *blob, ctx_b()).error(), UserSecretErrc::not_authentic);
  const fs::path other = dir_.path() / "other" / "pin.key";
  ASSERT_TRUE(protect_user_secret(other, bytes("x"), {}).has_value());
  EXPECT_EQ(unprotect_user_secret(other, *blob, ctx_a()).error(), UserSecretErrc::not_authentic);
  for (std::size_t i : {std::size_t{1}, std::size_t{30}, blob->size() - 1}) {
    auto bad = *blob;
    bad[i] ^= 0x01;
    EXPECT_EQ(unprotect_user_secret(key(), bad, ctx_a()).error(), UserSecretErrc::not_authentic)
        << i;
  }
  auto version = *blob;
  version[0] = 2;
  EXPECT_EQ(unprotect_user_secret(key(), version, ctx_a()).error(), UserSecretErrc::malformed);
  EXPECT_EQ(unprotect_user_secret(key(), std::span(*blob).first(40), {}).error(),
            UserSecretErrc::malformed);

  // Two protections of one secret differ (a fresh nonce each).
  EXPECT_NE(*protect_user_secret(key(), bytes("123456"), {}),
            *protect_user_secret(key(), bytes("123456"), {}));
}

TEST_F(UserSecretTest, KeyFilesThatAreNotPrivateAreRefused) {
  ASSERT_TRUE(protect_user_secret(key(), bytes("1"), {}).has_value());
  const auto blob = *protect_user_secret(key(), bytes("1"), {});
  ::chmod(key().c_str(), 0644);
  EXPECT_EQ(unprotect_user_secret(key(), blob, {}).error(), UserSecretErrc::unsafe_key_file);
  EXPECT_EQ(protect_user_secret(key(), bytes("1"), {}).error(), UserSecretErrc::unsafe_key_file);
  ::chmod(key().c_str(), 0620);
  EXPECT_EQ(unprotect_user_secret(key(), blob, {}).error(), UserSecretErrc::unsafe_key_file);
  ::chmod(key().c_str(), 0600);
  EXPECT_TRUE(unprotect_user_secret(key(), blob, {}).has_value());

  // A link in its place, even to a private key, is not followed.
  const fs::path linked = dir_.path() / "linked.key";
  fs::create_symlink(key(), linked);
  EXPECT_EQ(unprotect_user_secret(linked, blob, {}).error(), UserSecretErrc::unsafe_key_file);
  EXPECT_EQ(protect_user_secret(linked, bytes("1"), {}).error(), UserSecretErrc::unsafe_key_file);

  // A key of the wrong size, or a folder.
  const fs::path short_key = dir_.path() / "short.key";
  zv::testing::write_file(short_key, "0123456789");
  ::chmod(short_key.c_str(), 0600);
  EXPECT_EQ(unprotect_user_secret(short_key, blob, {}).error(), UserSecretErrc::unsafe_key_file);
  EXPECT_EQ(unprotect_user_secret(dir_.path(), blob, {}).error(), UserSecretErrc::unsafe_key_file);

  // Another user's key file: its owner is not this process's user.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(key().c_str(), 65534, 65534), 0);
    EXPECT_EQ(unprotect_user_secret(key(), blob, {}).error(), UserSecretErrc::unsafe_key_file);
  }
}

TEST_F(UserSecretTest, OpeningNeverMakesAKey) {
  const auto blob = *protect_user_secret(dir_.path() / "a.key", bytes("1"), {});
  EXPECT_EQ(unprotect_user_secret(key(), blob, {}).error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(key().parent_path()));
}

TEST_F(UserSecretTest, ProcessesThatMakeTheKeyAtOnceShareIt) {
  std::vector<std::vector<std::uint8_t>> blobs(4);
  {
    std::vector<std::jthread> threads;
    for (auto& b : blobs)
      threads.emplace_back([&] {
        b = protect_user_secret(key(), bytes("654321"), {}).value_or(std::vector<std::uint8_t>{});
      });
  }
  for (const auto& b : blobs) {
    auto back = unprotect_user_secret(key(), b, {});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(text(*back), "654321");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(key().parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"pin.key"});
}

TEST(SecretBytesTest, WipedAndMoved) {
  SecretBytes a(3);
  a.bytes()[0] = 7;
  SecretBytes b = std::move(a);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.size(), 3u);
  b.wipe();
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace
}  // namespace zv::platform
