#pragma once
// An AVC444 picture rebuilt from the decoded main and aux streams by the layout alone, and the
// references it is measured against (shared by the NVENC and AMF pair tests).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "encode_fixture.hpp"
#include "zv/testing/desktop_picture.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec::avc444_check {

struct Planes444 {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> y, u, v;
};

inline double plane_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - b[i];
    sum += d * d;
  }
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// The last picture of an H.264 stream as NV12 of sw x sh, decoded by ffmpeg.
inline std::vector<std::uint8_t> last_nv12(const std::filesystem::path& stream, std::uint32_t sw,
                                           std::uint32_t sh) {
  const auto raw = stream.string() + ".nv12";
  emu::run_command("ffmpeg -v error -f h264 -i " + stream.string() +
                   " -f rawvideo -pix_fmt nv12 -y " + raw);
  const std::string bytes = testing::read_file(raw);
  const std::size_t frame = std::size_t{sw} * sh * 3 / 2;
  if (bytes.size() < frame) return {};
  return {bytes.end() - static_cast<std::ptrdiff_t>(frame), bytes.end()};
}

// 4:4:4 from the decoded main and aux with the layout alone, cropped to w x h; with
// `main_only` the chroma of main upsampled instead.
inline Planes444 rebuild(const std::vector<std::uint8_t>& m, const std::vector<std::uint8_t>& a,
                         std::uint32_t w, std::uint32_t h, std::uint32_t sw, std::uint32_t sh,
                         bool main_only) {
  const std::size_t uv = std::size_t{sw} * sh;
  const std::uint32_t half = sw / 2;
  Planes444 out{w, h, {}, {}, {}};
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      out.y.push_back(m[std::size_t{r} * sw + x]);
      for (int plane = 0; plane < 2; ++plane) {
        const int main = m[uv + std::size_t{r / 2} * sw + 2 * (x / 2) + plane];
        int value;
        const auto ay = [&](std::uint32_t row) {
          return int{a[std::size_t{row} * sw + plane * half + x / 2]};
        };
        const int auv = a[uv + std::size_t{r / 2} * sw + plane * half + x / 2];
        if (main_only) {
          value = main;
        } else if (x % 2 == 1) {
          value = ay(r);
        } else if (r % 2 == 1) {
          value = auv;
        } else {
          value = std::clamp(4 * main - ay(r) - auv - ay(r + 1), 0, 255);
        }
        (plane == 0 ? out.u : out.v).push_back(static_cast<std::uint8_t>(value));
      }
    }
  }
  return out;
}

// ffmpeg's own BT.709 limited-range conversion of the BGRA picture to 4:4:4.
inline Planes444 reference_444(const std::vector<std::uint8_t>& bgra, std::uint32_t w,
                               std::uint32_t h, const testing::TempDir& dir) {
  testing::write_file(dir / "ref.bgra",
                      std::string_view(reinterpret_cast<const char*>(bgra.data()), bgra.size()));
  emu::run_command("ffmpeg -v error -f rawvideo -pix_fmt bgra -s " + std::to_string(w) + "x" +
                   std::to_string(h) + " -i " + (dir / "ref.bgra").string() +
                   " -sws_flags accurate_rnd+bitexact -vf scale=out_color_matrix=bt709:out_range=tv"
                   " -pix_fmt yuv444p -f rawvideo -y " +
                   (dir / "ref.yuv").string());
  const std::string yuv = testing::read_file(dir / "ref.yuv");
  const std::size_t n = std::size_t{w} * h;
  Planes444 out{w, h, {}, {}, {}};
  if (yuv.size() != 3 * n) return out;
  out.y.assign(yuv.begin(), yuv.begin() + n);
  out.u.assign(yuv.begin() + n, yuv.begin() + 2 * n);
  out.v.assign(yuv.begin() + 2 * n, yuv.end());
  return out;
}

// Colour detail 4:2:0 cannot carry: one-pixel red and blue columns over the top half, coloured
// text on a tinted page below.
inline std::vector<std::uint8_t> detail_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px = testing::desktop_picture(w, h, 5);
  for (std::uint32_t r = 0; r < h / 2; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{r} * w + x) * 4];
      const bool red = x % 2 == 0;
      p[0] = red ? 0 : 255;
      p[1] = 0;
      p[2] = red ? 255 : 0;
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace zv::codec::avc444_check
