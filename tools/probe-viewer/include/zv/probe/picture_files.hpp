#pragma once
// Saving decoded pictures: a YUV4MPEG2 stream of every frame, PNG files of chosen ones.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "zv/probe/decoder.hpp"

namespace zv::probe {

// A YUV4MPEG2 file (4:2:0): the stream header from the first picture, then one FRAME each.
class Y4mWriter {
 public:
  static std::expected<Y4mWriter, std::string> open(const std::filesystem::path& path,
                                                    std::uint32_t fps);
  // A picture of another size than the first is refused (a YUV4MPEG2 stream has one size).
  std::expected<void, std::string> write(const Picture& p);

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
  std::filesystem::path path_;
  std::uint32_t fps_ = 60;
  std::uint32_t width_ = 0, height_ = 0;
};

// An 8-bit RGB PNG of the picture, written to a temporary file beside `path` and renamed.
std::expected<void, std::string> write_png(const std::filesystem::path& path, const Picture& p);
// The same of packed 8-bit R, G, B rows (a screenshot, say).
std::expected<void, std::string> write_rgb_png(const std::filesystem::path& path,
                                               std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgb);

}  // namespace zv::probe
