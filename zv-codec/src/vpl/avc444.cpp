/*
 * Carries full colour over two 4:2:0 streams, main and aux, each with its own VPL session, and
 * sends the slices of both to one sink. vpl_avc444_new opens the sessions and settles how pictures
 * are packed: directly into the pools' surfaces, or into two textures that are then copied.
 * vpl_avc444_encode_texture packs a source and vpl_avc444_encode_again reuses the last packed one;
 * both end in encode_pair. Main decides whether a frame succeeds, while an aux failure is counted
 * and repaired by an aux IDR. Main takes the whole bitrate while aux is paused.
 */
#include "zv/codec/vpl/avc444.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/codec/nvenc.hpp"

namespace zv::codec {

namespace {

namespace lg = app::log;
constexpr std::string_view kVplPairTarget = "zv_codec::vpl";

VplError pair_error(VplError::Kind kind, std::string text) {
  VplError e{kind};
  e.text = std::move(text);
  return e;
}
// The GPU error travels inside the csc member; kind Gpu tells the reader to look there.
VplError pair_gpu_error(GpuError g) {
  VplError e{VplError::Kind::Gpu};
  e.csc.gpu = std::move(g);
  return e;
}
VplError pair_csc_error(CscError c) {
  VplError e{VplError::Kind::Csc};
  e.csc = std::move(c);
  return e;
}

// Nanoseconds since t0, or 0 if the clock has not moved past it, so the unsigned difference cannot
// wrap.
std::uint64_t pair_elapsed(std::uint64_t t0) {
  const std::uint64_t now = mono_now_ns();
  return now > t0 ? now - t0 : 0;
}

// Why a session's pool cannot take the pixel packer's pictures, or nothing.
std::string pool_reason(const VplEncoder& enc, std::string_view who) {
  if (enc.pool && enc.pool->mem_type == kVplMemRenderTarget) return {};
  if (!enc.csc_text.empty())
    return fmt::format("{} не на пуле render target: {}", who, enc.csc_text);
  return fmt::format("{} не на пуле render target", who);
}

// Views come out in the order of pool.textures, so a surface index also picks its view. One
// failure discards the whole list.
std::expected<std::vector<Nv12TargetViews>, CscError> pool_target_views(const VplFramePool& pool,
                                                                        std::uint32_t w,
                                                                        std::uint32_t h) {
  std::vector<Nv12TargetViews> out;
  for (const TextureRef& t : pool.textures) {
    auto v = create_nv12_target_views(t, w, h);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Main goes first, and its error returns before aux is touched.
std::expected<void, VplError> split_bitrate(VplAvc444Pair& pair, std::uint32_t total,
                                            VplInstant now) {
  const Avc444Bitrates rates = avc444_split_bitrate(total);
  if (auto ok = vpl_set_bitrate(*pair.main, rates.main_bps, now); !ok) return ok;
  return vpl_set_bitrate(*pair.aux, rates.aux_bps, now);
}

// Submits to both sessions before waiting for either, so they can work at the same time. Main
// slices pass straight to the sink and aux slices follow after them. Returns an error only when
// main fails.
std::expected<VplFrameSummary, VplError> encode_pair(VplAvc444Pair& pair, std::uint32_t frame,
                                                     std::uint64_t flags, std::uint8_t mode,
                                                     std::uint64_t pack_ns, std::uint64_t t0,
                                                     const SliceSink& sink) {
  pair.aux_lag.reset();
  pair.aux_lost = false;
  TextureRef main_view, aux_view;
  // An empty view tells the session to use its stored input, which direct packing has already
  // filled. A picture packed into the spare texture lies outside the aux pool, so it has to be
  // named here.
  if (!pair.packing.pixel) {
    main_view = pair.main_texture;
    aux_view = pair.aux_texture;
  } else if (pair.aux_in_spare) {
    aux_view = pair.spare_aux;
  }
  VplEncoder& main = *pair.main;
  VplEncoder& aux = *pair.aux;
  const bool use = (flags & kVplLtrUse) != 0;
  // Worked out before main is submitted, because that call gets main by reference and may change
  // force_idr and frames_out.
  const std::uint8_t aux_mode = vpl_avc444_aux_mode(flags, main.force_idr, main.frames_out, mode);
  // Besides the flag bits, flags carries two numbers: bits 16–23 go with the mark request and bits
  // 32–39 with the use request, so 0x30000 gives 3 for the mark. Aux gets neither request.
  auto main_sub = vpl_encode_view(main, main_view, mode, frame, (flags & kVplLtrMark) != 0,
                                  static_cast<std::uint8_t>((flags >> 16) & 0xff), use,
                                  static_cast<std::uint32_t>((flags >> 32) & 0xff));
  if (!main_sub) return std::unexpected(std::move(main_sub.error()));
  auto main_latest = std::make_shared<std::uint64_t>(0);
  // While paused, main is the whole frame. aux_lag stays empty and aux_failures keeps its count.
  if (pair.aux_paused) {
    auto done = vpl_sync_frame(main, *main_sub, vpl_latest_time_sink(main_latest, sink, true));
    pair.csc_ns = pack_ns;
    pair.total_ns = pair_elapsed(t0);
    return done;
  }
  std::optional<VplError> aux_error;
  auto aux_sub = vpl_encode_view(aux, aux_view, aux_mode, frame, false, 0, false, 0);
  if (!aux_sub) {
    // The aux stream now lacks this picture, so its next one must not refer back. The frame itself
    // goes on with main alone.
    aux.force_idr = true;
    aux_error = std::move(aux_sub.error());
  }
  // Aux slices are held here until the whole aux picture is done, so a failure partway sends none
  // of them.
  auto collected = std::make_shared<std::vector<CodedSlice>>();
  auto summary = vpl_sync_frame(main, *main_sub, vpl_latest_time_sink(main_latest, sink, false));
  if (!summary) {
    // No slice of an aux picture whose main failed reaches the viewer.
    if (aux_sub) (void)vpl_sync_frame(aux, *aux_sub, vpl_discard_sink());
    // Whatever aux made of this picture was discarded, so the viewer cannot decode an aux picture
    // that builds on it.
    aux.force_idr = true;
    return std::unexpected(std::move(summary.error()));
  }
  VplFrameSummary out = *summary;
  bool aux_delivered = false;
  std::uint64_t aux_latest = 0;
  if (aux_sub) {
    auto aux_done = vpl_sync_frame(aux, *aux_sub, vpl_collector_sink(collected));
    if (aux_done) {
      for (CodedSlice& s : *collected) {
        // The totals cover both streams and stop at their maximum: 255 slices and 4,294,967,295
        // bytes.
        if (out.slices != 255) ++out.slices;
        out.bytes = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{out.bytes} + s.data.size(), 4294967295u));
        aux_latest = std::max(aux_latest, s.produced_ns);
        aux_delivered = true;
        sink(std::move(s));
      }
    } else {
      aux.force_idr = true;
      aux_error = std::move(aux_done.error());
    }
    collected->clear();
  }
  if (!aux_error) {
    // How long after the last main slice the last aux slice was produced, in nanoseconds:
    // 5,400,000 against 5,000,000 gives 400,000. An aux that finished first counts as 0, and one
    // that delivered nothing leaves the lag empty.
    if (aux_delivered) pair.aux_lag = aux_latest > *main_latest ? aux_latest - *main_latest : 0;
    pair.aux_failures = 0;
  } else {
    // Counts failures in a row, since a good aux picture resets it to 0.
    if (pair.aux_failures != std::numeric_limits<std::uint64_t>::max()) ++pair.aux_failures;
    pair.aux_lost = aux_error->kind == VplError::Kind::SessionLost;
    // Only failures number 1, 2, 4, 8 and so on are logged, so a lasting fault does not flood the
    // log. A lost session is logged each time.
    if (std::has_single_bit(pair.aux_failures) || pair.aux_lost) {
      ZV_WARN(kVplPairTarget, "AVC444 (vpl): aux не закодирован — следующий aux IDR",
              lg::field("frame", frame), lg::text("error", aux_error->message()),
              lg::field("failures", pair.aux_failures), lg::field("lost", pair.aux_lost));
    }
  }
  pair.csc_ns = pack_ns;
  pair.total_ns = pair_elapsed(t0);
  return out;
}

}  // namespace

// Aux gets mode 3 when main uses a long-term reference, is about to send an IDR or has sent
// nothing yet; otherwise mode passes through. With the 0 that vpl_avc444_encode_texture passes,
// the first picture gives 3 and an ordinary later one 0.
std::uint8_t vpl_avc444_aux_mode(std::uint64_t flags, bool main_force_idr,
                                 std::uint64_t main_frames_out, std::uint8_t mode) {
  return (flags & kVplLtrUse) != 0 || main_force_idr || main_frames_out == 0 ? 3 : mode;
}

std::string fmt_avc444_packing(const VplAvc444Packing& p) {
  return p.pixel ? std::string("упаковка на CPU прямо в пулы")
                 : fmt::format("упаковка на CPU и копии в пулы ({})", p.reason);
}

// Prepares everything direct packing draws into: a view per pool texture and one for the spare.
// Any error drops the lot, and vpl_avc444_new then falls back to copying.
std::expected<VplAvc444Targets, CscError> vpl_avc444_packing_targets(
    std::uint32_t width, std::uint32_t height, std::uint32_t surface_width,
    std::uint32_t surface_height, const VplFramePool& main, const VplFramePool& aux,
    const TextureRef& spare) {
  auto packer = avc444_pixel_packer_new(width, height, surface_width, surface_height);
  if (!packer) return std::unexpected(std::move(packer.error()));
  VplAvc444Targets t{std::move(*packer), {}, {}, {}};
  auto mv = pool_target_views(main, surface_width, surface_height);
  if (!mv) return std::unexpected(std::move(mv.error()));
  auto av = pool_target_views(aux, surface_width, surface_height);
  if (!av) return std::unexpected(std::move(av.error()));
  auto sv = create_nv12_target_views(spare, surface_width, surface_height);
  if (!sv) return std::unexpected(std::move(sv.error()));
  t.main_views = std::move(*mv);
  t.aux_views = std::move(*av);
  t.spare = std::move(*sv);
  return t;
}

// Problems up to the surface comparison fail the pair. Later ones that only rule out direct
// packing are kept as a reason, and the pair is still created with copying.
std::expected<std::unique_ptr<VplAvc444Pair>, VplError> vpl_avc444_new(
    const EncoderConfig& config, const AdapterDesc& adapter, std::shared_ptr<FrameDevice> device) {
  const auto size = avc444_surface_size(config.width, config.height);
  if (!size) {
    return std::unexpected(pair_error(
        VplError::Kind::BadConfig,
        fmt::format("AVC444: вырожденный размер ({}, {})", config.width, config.height)));
  }
  auto [main_config, aux_config] = avc444_split_config(config, 0);
  // Neither session runs intra refresh, even if the config asks for it.
  main_config.intra_refresh.reset();
  aux_config.intra_refresh.reset();
  auto pair = std::make_unique<VplAvc444Pair>();
  pair->width = config.width;
  pair->height = config.height;
  pair->surface_width = size->first;
  pair->surface_height = size->second;
  pair->bitrate_bps = config.bitrate_bps;
  auto main = vpl_apply_target_bitrate(main_config, adapter, device, true);
  if (!main) return std::unexpected(std::move(main.error()));
  pair->main.emplace(std::move(*main));
  auto aux = vpl_apply_target_bitrate(aux_config, adapter, device, true);
  if (!aux) return std::unexpected(std::move(aux.error()));
  pair->aux.emplace(std::move(*aux));
  if (!device) return std::unexpected(pair_gpu_error(GpuError::null_handle("устройства кадров")));
  pair->device = device;
  const mfxFrameInfo& mi = pair->main->param.mfx.FrameInfo;
  const mfxFrameInfo& ai = pair->aux->param.mfx.FrameInfo;
  // One packed size serves both streams, so the sessions must have settled on equal surfaces.
  if (mi.Width != ai.Width || mi.Height != ai.Height) {
    return std::unexpected(
        pair_error(VplError::Kind::BadConfig,
                   fmt::format("AVC444: поверхности main ({}, {}) и aux ({}, {}) разные", mi.Width,
                               mi.Height, ai.Width, ai.Height)));
  }
  // The first reason found makes the pair pack by compute pass and copy.
  std::string reason = pool_reason(*pair->main, "main");
  if (reason.empty()) reason = pool_reason(*pair->aux, "aux");
  if (reason.empty()) {
    const FrameTexture& m0 = *pair->main->pool->textures.at(0);
    const FrameTexture& a0 = *pair->aux->pool->textures.at(0);
    if (m0.width() != a0.width() || m0.height() != a0.height()) {
      reason = "текстуры пулов main и aux разного размера";
    }
  }
  if (reason.empty()) {
    const FrameTexture& m0 = *pair->main->pool->textures.at(0);
    // The spare stands in for an aux pool surface, so it takes the pool textures' size. NV12 has
    // one chroma pair per 2×2 pixels, which rules out odd sides such as 1921.
    if (m0.width() % 2 != 0 || m0.height() % 2 != 0) {
      reason = "запасная NV12 aux не создана: NV12 требует чётных ширины и высоты";
    } else if (auto spare = create_render_texture(*device, m0.width(), m0.height(),
                                                  PixelFormat::Nv12, "NV12 aux запасная");
               !spare) {
      reason = fmt::format("запасная NV12 aux не создана: {}", spare.error().message());
    } else {
      pair->spare_aux = std::move(*spare);
    }
  }
  if (reason.empty()) {
    auto targets = vpl_avc444_packing_targets(config.width, config.height, pair->surface_width,
                                              pair->surface_height, *pair->main->pool,
                                              *pair->aux->pool, pair->spare_aux);
    if (!targets) {
      reason = fmt::format("прямая упаковка не подготовлена: {}", targets.error().message());
    } else {
      pair->pixel_targets.emplace(std::move(*targets));
    }
  }
  if (!reason.empty()) {
    pair->packing = {false, reason};
    // Copying never draws into the spare, so it is released even if only the views failed. The two
    // textures made next are required, and without them there is no way left to pack.
    pair->spare_aux.reset();
    for (TextureRef* t : {&pair->main_texture, &pair->aux_texture}) {
      auto made = create_render_texture(*device, pair->surface_width, pair->surface_height,
                                        PixelFormat::Nv12, "NV12-выход CSC");
      if (!made) return std::unexpected(pair_gpu_error(std::move(made.error())));
      *t = std::move(*made);
    }
    ZV_INFO(kVplPairTarget,
            fmt::format("AVC444 (vpl): упаковка — на CPU и копии в пулы ({})", reason));
  } else {
    ZV_INFO(kVplPairTarget, "AVC444 (vpl): упаковка — на CPU прямо в кадры пулов main и aux");
  }
  pair->packed_ns = mono_now_ns();
  return pair;
}

// Finds target surfaces, packs under the device lock, records where the pictures lie and then
// encodes. In direct mode the surfaces are chosen before the lock is taken.
std::expected<VplFrameSummary, VplError> vpl_avc444_encode_texture(VplAvc444Pair& pair,
                                                                   const TextureRef& source,
                                                                   std::uint32_t frame,
                                                                   std::uint64_t flags,
                                                                   const SliceSink& sink) {
  if (!source || source->device() != pair.device.get()) {
    return std::unexpected(pair_gpu_error(
        GpuError::foreign_device(source ? source->device() : nullptr, pair.device.get())));
  }
  // Set on both sessions so that the streams restart together. If a step before encoding fails,
  // the request stays set for the next picture.
  if ((flags & kVplForceIdr) != 0) {
    pair.main->force_idr = true;
    pair.aux->force_idr = true;
  }
  const std::uint64_t t0 = mono_now_ns();
  std::uint16_t main_idx = 0, aux_idx = 0;
  bool in_spare = false;
  if (pair.packing.pixel) {
    // A free main surface is a must, and without one the call ends before anything is drawn.
    auto m = vpl_find_free_surface(*pair.main);
    if (!m) return std::unexpected(std::move(m.error()));
    main_idx = *m;
    auto a = vpl_find_free_surface(*pair.aux);
    if (a) {
      aux_idx = *a;
    } else {
      in_spare = true;  // every aux surface held: the spare texture takes the picture
    }
  }
  std::uint64_t pack_ns = 0;
  {
    const capture::DeviceLock lock = capture::lock_device(*pair.device);
    // Taken after the lock is held, so pack_ns leaves out the wait for it. total_ns counts from t0
    // and includes that wait.
    const std::uint64_t locked = mono_now_ns();
    if (!pair.packing.pixel) {
      // The packer is made for the first source and afterwards only rebound when a different
      // texture comes in, so repeated sources cost no setup.
      if (!pair.packer) {
        auto made = avc444_packer_new(source, pair.main_texture, pair.aux_texture);
        if (!made) return std::unexpected(pair_csc_error(std::move(made.error())));
        pair.packer.emplace(std::move(*made));
      } else if (pair.packer->input != source) {
        if (auto bound = avc444_packer_bind(*pair.packer, source); !bound) {
          return std::unexpected(pair_csc_error(std::move(bound.error())));
        }
      }
      avc444_packer_run(*pair.packer);
    } else {
      VplAvc444Targets& t = *pair.pixel_targets;
      // Views and surfaces share their indexes, so a surface without a view cannot be drawn into.
      // aux_idx is ignored when the spare is used.
      if (main_idx >= t.main_views.size() || (!in_spare && aux_idx >= t.aux_views.size())) {
        return std::unexpected(pair_error(VplError::Kind::BadConfig, "нет RTV текстуры пула view"));
      }
      const Nv12TargetViews& aux_target = in_spare ? t.spare : t.aux_views[aux_idx];
      if (auto r = avc444_pixel_packer_draw(t.packer, source, t.main_views[main_idx], aux_target);
          !r) {
        return std::unexpected(pair_csc_error(std::move(r.error())));
      }
      // Changed only after a successful draw; encode_pair reads it to learn where the aux picture
      // lies.
      pair.aux_in_spare = in_spare;
    }
    pack_ns = pair_elapsed(locked);
  }
  if (pair.packing.pixel) {
    // encode_pair passes no view for these pictures, so the sessions find them through
    // stored_input. Both get the same ready time. With the spare in use, the aux values stay as
    // they were.
    pair.main->stored_input = main_idx;
    pair.main->input_ready_ns = mono_now_ns();
    if (!in_spare) {
      pair.aux->stored_input = aux_idx;
      pair.aux->input_ready_ns = pair.main->input_ready_ns;
    }
  }
  pair.has_packed = true;
  pair.packed_ns = mono_now_ns();
  return encode_pair(pair, frame, flags, 0, pack_ns, t0, sink);
}

// Encodes the last packed picture once more, for instance to refine it or to answer an IDR request
// without a new capture. An empty optional, not an error, means there is nothing to repeat yet.
std::expected<std::optional<VplFrameSummary>, VplError> vpl_avc444_encode_again(
    VplAvc444Pair& pair, std::uint32_t frame, std::uint64_t flags, std::uint8_t mode,
    const SliceSink& sink) {
  if (!pair.has_packed || !pair.main->stored_input) return std::optional<VplFrameSummary>{};
  if ((flags & kVplForceIdr) != 0) {
    pair.main->force_idr = true;
    pair.aux->force_idr = true;
  }
  const std::uint64_t t0 = mono_now_ns();
  // Counts the repeat as fresh from now on, although nothing is packed and the packing time is
  // passed as 0.
  pair.packed_ns = t0;
  // In pixel mode the views are the stored inputs; the spare aux picture is copied again.
  auto done = encode_pair(pair, frame, flags, static_cast<std::uint8_t>(mode + 1), 0, t0, sink);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::optional<VplFrameSummary>(*done);
}

// bps is the total for both streams. While aux is paused main gets all of it, with 1 raised to 2.
std::expected<void, VplError> vpl_avc444_set_bitrate(VplAvc444Pair& pair, std::uint32_t bps,
                                                     VplInstant now) {
  if (bps == 0) return std::unexpected(pair_error(VplError::Kind::BadConfig, "битрейт 0"));
  if (pair.aux_paused) {
    if (auto ok = vpl_set_bitrate(*pair.main, std::max(bps, 2u), now); !ok) return ok;
  } else if (auto ok = split_bitrate(pair, bps, now); !ok) {
    return ok;
  }
  // Stored only after the sessions accept it, so a later pause or resume works from the last
  // accepted total.
  pair.bitrate_bps = bps;
  return {};
}

// Returns true if the state changed and false if it was already so. The bitrate moves first, and
// an error there leaves the pause state as it was.
std::expected<bool, VplError> vpl_avc444_set_aux_paused(VplAvc444Pair& pair, bool paused,
                                                        VplInstant now) {
  if (paused == pair.aux_paused) return false;
  if (paused) {
    if (auto ok = vpl_set_bitrate(*pair.main, std::max(pair.bitrate_bps, 2u), now); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  } else {
    if (auto ok = split_bitrate(pair, pair.bitrate_bps, now); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Aux pictures were not encoded during the pause, so the stream resumes with one that needs no
    // earlier picture.
    pair.aux->force_idr = true;
  }
  pair.aux_paused = paused;
  return true;
}

// Aux is told as well while paused, so its rate state has no gap when it resumes.
void vpl_avc444_note_capture_time(VplAvc444Pair& pair, VplInstant t) {
  vpl_note_capture(pair.main->rate, t);
  vpl_note_capture(pair.aux->rate, t);
}

}  // namespace zv::codec
