#pragma once
// Comparing a picture that went through the stream with the screen it came from: the screen
// as a binary PPM (the scene program's --dump), decoded frames from a YUV4MPEG2 file (the
// probe viewer's --y4m), the screen turned into 4:2:0 the way a viewer's decoder sees it
// (ITU-R BT.709, limited range, each chroma sample the mean of its 2 x 2 block), and the
// peak signal-to-noise ratio between two such pictures, optionally leaving out a rectangle.
//
// The conversion is written out here on purpose instead of taken from the host's colour
// converter: a fault there (swapped planes, a wrong matrix or range) must lower the figure.
//
//   auto screen = zv::testing::read_ppm(dir / "screen.ppm");
//   auto last = zv::testing::read_y4m_last(dir / "stream.y4m");
//   auto q = zv::testing::psnr(zv::testing::i420_from_rgb(*screen), last->frame, {ticker});
//   EXPECT_GE(q.all, 38.0);
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zv::testing {

// Packed 8-bit R, G, B, rows from the top.
struct RgbImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Planar 4:2:0; chroma planes are ceil(width / 2) x ceil(height / 2).
struct I420Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;
  std::uint32_t chroma_width() const { return (width + 1) / 2; }
  std::uint32_t chroma_height() const { return (height + 1) / 2; }
};

// A rectangle in luma pixels.
struct PixelRect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  bool holds(std::uint32_t px, std::uint32_t py) const {
    return px >= x && px < x + w && py >= y && py < y + h;
  }
};

// A binary PPM (P6, maximum value 255, comments allowed in the header); nothing when the file
// is missing, truncated or of another kind.
inline std::optional<RgbImage> read_ppm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto token = [&]() {
    std::string t;
    for (int c = in.get(); c != EOF; c = in.get()) {
      if (c == '#') {
        while (c != EOF && c != '\n') c = in.get();
        continue;
      }
      if (std::isspace(c) != 0) {
        if (!t.empty()) break;
        continue;
      }
      t.push_back(static_cast<char>(c));
    }
    return t;
  };
  if (token() != "P6") return std::nullopt;
  RgbImage img;
  try {
    img.width = static_cast<std::uint32_t>(std::stoul(token()));
    img.height = static_cast<std::uint32_t>(std::stoul(token()));
    if (token() != "255") return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  img.rgb.resize(std::size_t{img.width} * img.height * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
  if (in.gcount() != static_cast<std::streamsize>(img.rgb.size())) return std::nullopt;
  return img;
}

// The conversion and the comparison below run optimised in every build, like the test picture
// (desktop_picture.hpp): they are the tests' yardstick, a loop over every pixel of a frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("O2")
#endif
// The screen as a viewer's decoder should show it.
inline I420Image i420_from_rgb(const RgbImage& src) {
  I420Image out;
  out.width = src.width;
  out.height = src.height;
  out.y.resize(std::size_t{src.width} * src.height);
  out.u.resize(std::size_t{out.chroma_width()} * out.chroma_height());
  out.v.resize(out.u.size());
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    x = std::min(x, src.width - 1);
    y = std::min(y, src.height - 1);
    return src.rgb[(std::size_t{y} * src.width + x) * 3 + static_cast<std::size_t>(c)] / 255.0;
  };
  auto clamp8 = [](double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
  };
  // BT.709: Kr 0.2126, Kb 0.0722; luma scaled to 219/255, chroma to 224/255.
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x)
      out.y[std::size_t{y} * src.width + x] = clamp8(
          16.0 / 255 +
          219.0 / 255 * (0.2126 * px(x, y, 0) + 0.7152 * px(x, y, 1) + 0.0722 * px(x, y, 2)));
  for (std::uint32_t cy = 0; cy < out.chroma_height(); ++cy) {
    for (std::uint32_t cx = 0; cx < out.chroma_width(); ++cx) {
      double r = 0, g = 0, b = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          r += px(2 * cx + dx, 2 * cy + dy, 0) / 4;
          g += px(2 * cx + dx, 2 * cy + dy, 1) / 4;
          b += px(2 * cx + dx, 2 * cy + dy, 2) / 4;
        }
      const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      const std::size_t at = std::size_t{cy} * out.chroma_width() + cx;
      out.u[at] = clamp8(128.0 / 255 + 224.0 / 255 * (b - luma) / 1.8556);
      out.v[at] = clamp8(128.0 / 255 + 224.0 / 255 * (r - luma) / 1.5748);
    }
  }
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// The frames of a YUV4MPEG2 file in 4:2:0 (C420, C420jpeg, C420mpeg2, C420paldv or no colour
// space tag), one after the other.
class Y4mReader {
 public:
  explicit Y4mReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    std::string header;
    if (!std::getline(in_, header) || !header.starts_with("YUV4MPEG2")) return;
    std::istringstream fields(header.substr(9));
    std::string f;
    while (fields >> f) {
      if (f[0] == 'W')
        width_ = static_cast<std::uint32_t>(std::strtoul(f.c_str() + 1, nullptr, 10));
      if (f[0] == 'H')
        height_ = static_cast<std::uint32_t>(std::strtoul(f.c_str() + 1, nullptr, 10));
      if (f[0] == 'C' && !f.starts_with("C420")) return;
    }
    ok_ = width_ > 0 && height_ > 0;
  }
  bool ok() const { return ok_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // The next frame; nothing at the end of the file or at a truncated frame.
  std::optional<I420Image> next() {
    if (!ok_) return std::nullopt;
    std::string line;
    if (!std::getline(in_, line) || !line.starts_with("FRAME")) return std::nullopt;
    I420Image f;
    f.width = width_;
    f.height = height_;
    f.y.resize(std::size_t{width_} * height_);
    f.u.resize(std::size_t{f.chroma_width()} * f.chroma_height());
    f.v.resize(f.u.size());
    for (auto* plane : {&f.y, &f.u, &f.v}) {
      in_.read(reinterpret_cast<char*>(plane->data()), static_cast<std::streamsize>(plane->size()));
      if (in_.gcount() != static_cast<std::streamsize>(plane->size())) return std::nullopt;
    }
    return f;
  }

 private:
  std::ifstream in_;
  std::uint32_t width_ = 0, height_ = 0;
  bool ok_ = false;
};

// The last whole frame of a YUV4MPEG2 file and how many whole frames it holds.
struct Y4mLast {
  I420Image frame;
  std::size_t frames = 0;
};
inline std::optional<Y4mLast> read_y4m_last(const std::filesystem::path& path) {
  Y4mReader r(path);
  Y4mLast last;
  while (auto f = r.next()) {
    last.frame = std::move(*f);
    ++last.frames;
  }
  if (last.frames == 0) return std::nullopt;
  return last;
}

// Peak signal-to-noise ratio in dB of each plane and of all samples together (the mean squared
// error over every sample of the three planes); infinity for equal pictures. The pictures
// must be of one size (otherwise every figure is 0). Samples inside `skip` (in luma pixels;
// for chroma, the samples whose 2 x 2 block touches it) are left out.
struct Psnr {
  double y = 0, u = 0, v = 0, all = 0;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("O2")
#endif
inline Psnr psnr(const I420Image& a, const I420Image& b, const PixelRect& skip = {}) {
  if (a.width != b.width || a.height != b.height || a.y.size() != b.y.size() ||
      a.u.size() != b.u.size())
    return {};
  auto db = [](double sum, double n) {
    if (n == 0 || sum == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / (sum / n));
  };
  double sy = 0, su = 0, sv = 0, ny = 0, nc = 0;
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x) {
      if (skip.holds(x, y)) continue;
      const std::size_t at = std::size_t{y} * a.width + x;
      const double d = static_cast<double>(a.y[at]) - b.y[at];
      sy += d * d;
      ny += 1;
    }
  for (std::uint32_t y = 0; y < a.chroma_height(); ++y)
    for (std::uint32_t x = 0; x < a.chroma_width(); ++x) {
      if (skip.holds(2 * x, 2 * y) || skip.holds(2 * x + 1, 2 * y) ||
          skip.holds(2 * x, 2 * y + 1) || skip.holds(2 * x + 1, 2 * y + 1))
        continue;
      const std::size_t at = std::size_t{y} * a.chroma_width() + x;
      const double du = static_cast<double>(a.u[at]) - b.u[at];
      const double dv = static_cast<double>(a.v[at]) - b.v[at];
      su += du * du;
      sv += dv * dv;
      nc += 1;
    }
  return {db(sy, ny), db(su, nc), db(sv, nc), db(sy + su + sv, ny + 2 * nc)};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

}  // namespace zv::testing
