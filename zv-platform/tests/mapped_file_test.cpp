#include "zv/platform/mapped_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "zv/testing/shared.hpp"

namespace zv::platform {
namespace {

// A regular file shows its bytes, an empty one an empty view; what is not a regular file is
// refused with not_supported (so the caller reads it as a stream), and a missing file with the
// system's error.
TEST(MappedFile, MapsRegularFilesAndRefusesTheRest) {
  zv::testing::TempDir dir;
  std::string content(70000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  std::ofstream(dir / "data", std::ios::binary) << content;
  std::ofstream(dir / "empty", std::ios::binary);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto data = MappedFile::open(dir / "data");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(std::string(data->bytes().begin(), data->bytes().end()), content);
  // The view outlives a move of its owner.
  MappedFile moved = std::move(*data);
  EXPECT_EQ(std::string(moved.bytes().begin(), moved.bytes().end()), content);

  auto empty = MappedFile::open(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->bytes().empty());

  struct Refused {
    const char* name;
    std::errc why;
  };
  // A FIFO without a writer is refused at once rather than waited on.
  for (const auto& r :
       {Refused{"fifo", std::errc::not_supported}, Refused{".", std::errc::not_supported},
        Refused{"missing", std::errc::no_such_file_or_directory}}) {
    auto m = MappedFile::open(dir / r.name);
    ASSERT_FALSE(m) << r.name;
    EXPECT_TRUE(m.error() == r.why) << r.name << ": " << m.error().message();
  }
}

}  // namespace
}  // namespace zv::platform
