#include "zv/probe/picture_files.hpp"

#include <fmt/format.h>
#include <png.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace zv::probe {

std::expected<Y4mWriter, std::string> Y4mWriter::open(const std::filesystem::path& path,
                                                      std::uint32_t fps) {
  Y4mWriter w;
  w.file_.reset(std::fopen(path.c_str(), "wb"));
  if (!w.file_) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  w.path_ = path;
  w.fps_ = fps == 0 ? 60 : fps;
  return w;
}

std::expected<void, std::string> Y4mWriter::write(const Picture& p) {
  std::FILE* f = file_.get();
  if (width_ == 0) {
    width_ = p.width;
    height_ = p.height;
    std::fprintf(f, "YUV4MPEG2 W%u H%u F%u:1 Ip A1:1 C420jpeg\n", width_, height_, fps_);
  } else if (p.width != width_ || p.height != height_) {
    return std::unexpected(fmt::format("{}: кадр {}x{} в потоке {}x{}", path_.string(), p.width,
                                       p.height, width_, height_));
  }
  std::fputs("FRAME\n", f);
  for (const auto* plane : {&p.y, &p.u, &p.v})
    if (std::fwrite(plane->data(), 1, plane->size(), f) != plane->size())
      return std::unexpected(fmt::format("{}: {}", path_.string(), std::strerror(errno)));
  if (std::fflush(f) != 0)
    return std::unexpected(fmt::format("{}: {}", path_.string(), std::strerror(errno)));
  return {};
}

std::expected<void, std::string> write_png(const std::filesystem::path& path, const Picture& p) {
  return write_rgb_png(path, p.width, p.height, picture_rgb(p));
}

std::expected<void, std::string> write_rgb_png(const std::filesystem::path& path,
                                               std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgb) {
  if (rgb.size() < std::size_t{width} * height * 3)
    return std::unexpected(fmt::format("{}: мало байтов для {}x{}", path.string(), width, height));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (!png_image_write_to_file(&image, tmp.c_str(), 0, rgb.data(), 0, nullptr)) {
    const std::string why = image.message;
    png_image_free(&image);
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return std::unexpected(fmt::format("{}: {}", path.string(), why));
  }
  png_image_free(&image);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace zv::probe
