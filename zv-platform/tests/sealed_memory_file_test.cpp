/*
 * Fills an in-memory file piece by piece, seals it, and then tries to alter it by appending,
 * writing, shrinking and growing. The contents are compared before and after those attempts.
 */
#include "zv/platform/sealed_memory_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace zv::platform {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads at offset 0 with pread, which leaves the descriptor's position alone. At most 64 bytes
// come back.
std::string contents(int fd) {
  std::string out(64, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

TEST(SealedMemoryFile, OnceSealedNothingCanChangeItsBytes) {
  auto file = SealedMemoryFile::create("zv-test");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->append(bytes_of("first ")));
  ASSERT_TRUE(file->append(bytes_of("second")));
  EXPECT_FALSE(file->sealed());
  ASSERT_TRUE(file->seal());
  EXPECT_TRUE(file->sealed());
  EXPECT_EQ(contents(file->descriptor()), "first second");

  // Not through it, nor through another descriptor of the same file.
  EXPECT_FALSE(file->append(bytes_of("x")));
  // Opening the /proc link gives a separate, writable open of the same file, so the refusals below
  // come from the file's seals and not from the first descriptor's mode.
  const int other = ::open(("/proc/self/fd/" + std::to_string(file->descriptor())).c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_LT(::pwrite(other, "X", 1, 0), 0);
  EXPECT_NE(::ftruncate(other, 3), 0);
  EXPECT_NE(::ftruncate(other, 100), 0);
  ::close(other);
  EXPECT_EQ(contents(file->descriptor()), "first second");
}

}  // namespace
}  // namespace zv::platform
