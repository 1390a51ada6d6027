#include "zv/codec/avc444.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "avc444_kernels.hpp"
#include "csc_kernels.hpp"
#include "texture_views.hpp"

namespace zv::codec {

using capture::PixelFormat;

namespace detail {

void avc444_yuv_portable(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t from,
                         std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  for (std::uint32_t x = from; x < width; ++x) {
    const std::int32_t b = bgra[4 * x], g = bgra[4 * x + 1], r = bgra[4 * x + 2];
    y[x] = luma(r, g, b);
    u[x] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + kC1Offset) >> kShift);
    v[x] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + kC1Offset) >> kShift);
  }
}

void avc444_arrange_portable(const Avc444Rows& r, std::uint32_t from) {
  const std::uint32_t half = r.surface_width / 2;
  for (std::uint32_t c = from; c < half; ++c) {
    const std::uint32_t e = 2 * c, o = 2 * c + 1;
    r.main_uv[e] = static_cast<std::uint8_t>((r.u0[e] + r.u0[o] + r.u1[e] + r.u1[o]) >> 2);
    r.main_uv[o] = static_cast<std::uint8_t>((r.v0[e] + r.v0[o] + r.v1[e] + r.v1[o]) >> 2);
    r.aux_y0[c] = r.u0[o];
    r.aux_y0[half + c] = r.v0[o];
    r.aux_y1[c] = r.u1[o];
    r.aux_y1[half + c] = r.v1[o];
    // (U(4x, odd row), U(4x + 2, odd row)) as texel x: byte c of the row is U(2c, odd row).
    r.aux_uv[c] = r.u1[e];
    r.aux_uv[half + c] = r.v1[e];
  }
}

}  // namespace detail

namespace {

// One source row into its main Y row (SW long) and full-resolution U and V scratch rows, the
// last column repeated to SW.
void convert_row(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t surface_width,
                 std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, bool avx2) {
  const std::uint32_t done = avx2 ? detail::avc444_yuv_avx2(bgra, width, y, u, v) : 0;
  detail::avc444_yuv_portable(bgra, width, done, y, u, v);
  for (std::uint32_t x = width; x < surface_width; ++x) {
    y[x] = y[width - 1];
    u[x] = u[width - 1];
    v[x] = v[width - 1];
  }
}

std::optional<CscError> check_target(const capture::FrameTexture& t, const char* what,
                                     const char* label, std::uint8_t bind) {
  if (t.format() != PixelFormat::Nv12 || (t.binds() & bind) == 0) {
    return detail::view_refused(what, label, t);
  }
  return std::nullopt;
}

// W, H against SW, SH as the packers are made with them.
std::optional<CscError> check_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t sw,
                                       std::uint32_t sh) {
  const auto size = avc444_surface_size(w, h);
  if (!size || size->first != sw || size->second != sh) {
    return CscError::size_mismatch(w, h, sw, sh);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> avc444_surface_size(std::uint32_t width,
                                                                           std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::uint64_t sw = (std::uint64_t{width} + 3) / 4 * 4;
  const std::uint64_t sh = (std::uint64_t{height} + 1) / 2 * 2;
  if (sw > UINT32_MAX || sh > UINT32_MAX) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh)};
}

namespace {

// `scratch` holds four rows: U and V of the even row, then of the odd row.
void pack_rows(const BgraImage& src, std::uint32_t surface_width, std::uint32_t surface_height,
               const Nv12Planes& main, const Nv12Planes& aux, CscPath path,
               std::vector<std::uint8_t>& scratch) {
  const bool avx2 = path == CscPath::Avx2 && csc_path_supported(CscPath::Avx2);
  const std::uint32_t sw = surface_width;
  scratch.resize(std::size_t{sw} * 4);
  std::uint8_t* u0 = scratch.data();
  std::uint8_t* v0 = u0 + sw;
  std::uint8_t* u1 = v0 + sw;
  std::uint8_t* v1 = u1 + sw;
  for (std::uint32_t row = 0; row < surface_height; row += 2) {
    const std::uint32_t s0 = std::min(row, src.height - 1);
    const std::uint32_t s1 = std::min(row + 1, src.height - 1);
    std::uint8_t* y0 = main.y + std::size_t{row} * main.y_stride;
    std::uint8_t* y1 = y0 + main.y_stride;
    convert_row(src.data + std::size_t{s0} * src.pitch, src.width, sw, y0, u0, v0, avx2);
    convert_row(src.data + std::size_t{s1} * src.pitch, src.width, sw, y1, u1, v1, avx2);
    const detail::Avc444Rows r{u0,
                               v0,
                               u1,
                               v1,
                               sw,
                               main.uv + std::size_t{row / 2} * main.uv_stride,
                               aux.y + std::size_t{row} * aux.y_stride,
                               aux.y + std::size_t{row + 1} * aux.y_stride,
                               aux.uv + std::size_t{row / 2} * aux.uv_stride};
    const std::uint32_t done = avx2 ? detail::avc444_arrange_avx2(r) : 0;
    detail::avc444_arrange_portable(r, done);
  }
}

}  // namespace

void avc444_pack(const BgraImage& src, std::uint32_t surface_width, std::uint32_t surface_height,
                 const Nv12Planes& main, const Nv12Planes& aux, CscPath path) {
  std::vector<std::uint8_t> scratch;
  pack_rows(src, surface_width, surface_height, main, aux, path, scratch);
}

std::expected<Avc444Packer, CscError> avc444_packer_new(const TextureRef& source,
                                                        const TextureRef& main_texture,
                                                        const TextureRef& aux_texture) {
  const std::uint32_t w = source->width(), h = source->height();
  const std::uint32_t sw = main_texture->width(), sh = main_texture->height();
  if (aux_texture->width() != sw || aux_texture->height() != sh) {
    return std::unexpected(CscError::size_mismatch(w, h, sw, sh));
  }
  if (auto e = check_geometry(w, h, sw, sh)) return std::unexpected(std::move(*e));
  if (auto e = detail::check_bgra_input(*source)) return std::unexpected(std::move(*e));
  if (auto e = check_target(*main_texture, "UAV main Y", "R8_UNORM", capture::kBindUnorderedAccess))
    return std::unexpected(std::move(*e));
  if (auto e = check_target(*aux_texture, "UAV aux Y", "R8_UNORM", capture::kBindUnorderedAccess))
    return std::unexpected(std::move(*e));
  return Avc444Packer{source, main_texture, aux_texture, w, h, sw, sh};
}

std::expected<void, CscError> avc444_packer_bind(Avc444Packer& packer, const TextureRef& source) {
  if (source->width() != packer.width || source->height() != packer.height) {
    return std::unexpected(
        CscError::size_mismatch(source->width(), source->height(), packer.width, packer.height));
  }
  if (auto e = detail::check_bgra_input(*source)) return std::unexpected(std::move(*e));
  packer.input = source;
  return {};
}

void avc444_packer_run(Avc444Packer& packer) {
  const BgraImage src{packer.input->data(), packer.input->row_pitch(), packer.width, packer.height};
  pack_rows(src, packer.surface_width, packer.surface_height,
            detail::nv12_planes_of(*packer.main_texture),
            detail::nv12_planes_of(*packer.aux_texture), best_csc_path(), packer.scratch);
}

std::expected<Avc444PixelPacker, CscError> avc444_pixel_packer_new(std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   std::uint32_t surface_width,
                                                                   std::uint32_t surface_height) {
  if (auto e = check_geometry(width, height, surface_width, surface_height)) {
    return std::unexpected(std::move(*e));
  }
  return Avc444PixelPacker{width, height, surface_width, surface_height, nullptr, 0};
}

std::expected<void, CscError> avc444_pixel_packer_draw(Avc444PixelPacker& packer,
                                                       const TextureRef& source,
                                                       const Nv12TargetViews& main,
                                                       const Nv12TargetViews& aux) {
  if (source != packer.input) {
    if (source->width() != packer.width || source->height() != packer.height) {
      return std::unexpected(
          CscError::size_mismatch(source->width(), source->height(), packer.width, packer.height));
    }
    if (auto e = detail::check_bgra_input(*source)) return std::unexpected(std::move(*e));
    packer.input = source;
    ++packer.input_bindings;
  }
  for (const auto* t : {main.texture.get(), aux.texture.get()}) {
    if (t->width() < packer.surface_width || t->height() < packer.surface_height) {
      return std::unexpected(CscError::size_mismatch(packer.surface_width, packer.surface_height,
                                                     t->width(), t->height()));
    }
  }
  const BgraImage src{source->data(), source->row_pitch(), packer.width, packer.height};
  pack_rows(src, packer.surface_width, packer.surface_height, detail::nv12_planes_of(*main.texture),
            detail::nv12_planes_of(*aux.texture), best_csc_path(), packer.scratch);
  return {};
}

std::pair<EncoderConfig, EncoderConfig> avc444_split_config(const EncoderConfig& pair,
                                                            std::int8_t aux_qp_delta) {
  const auto size = avc444_surface_size(pair.width, pair.height);
  EncoderConfig main = pair;
  if (size) {
    main.width = size->first;
    main.height = size->second;
  }
  main.chroma = ChromaMode::Yuv420;
  EncoderConfig aux = main;
  aux.ltr_slots = 0;
  if (pair.const_qp) {
    aux.const_qp = static_cast<std::uint8_t>(std::clamp(int{*pair.const_qp} + aux_qp_delta, 0, 51));
  }
  const Avc444Bitrates rates = avc444_split_bitrate(pair.bitrate_bps);
  main.bitrate_bps = rates.main_bps;
  aux.bitrate_bps = rates.aux_bps;
  return {main, aux};
}

Avc444Bitrates avc444_split_bitrate(std::uint32_t total_bps) {
  if (total_bps < 3) return {1, 1};
  const std::uint32_t aux =
      std::min(static_cast<std::uint32_t>(std::uint64_t{total_bps} * 35 / 100), total_bps - 1);
  return {total_bps - aux, aux};
}

}  // namespace zv::codec
