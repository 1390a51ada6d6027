/*
 * Turns captured GPU textures into H.264 slices through the vendor's video runtime. Opening tries
 * video-memory input modes in order and falls back to system memory. Each picture then goes
 * through a free surface, color conversion or copy, submission and synchronization, and its slices
 * are handed to a caller-supplied sink. A submitted frame has to be synced before the next
 * submission, because the encoder reuses one control block and one bitstream buffer. The last
 * input surface is remembered so the same picture can be encoded again, and long-term reference
 * slots are updated only after a frame has really come out.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/codec/bitstream.hpp"
#include "zv/codec/vpl/encoder.hpp"
#include "zv/codec_sys/vendor_status.hpp"

namespace zv::codec {

namespace {

namespace lg = app::log;
constexpr std::string_view kVplEncodeTarget = "zv_codec::vpl";

// Process-wide latches set by first_frame_failed and read when the next encoder opens. Nothing
// here clears them, so a failed input path stays off until the process ends.
std::atomic<bool> g_video_memory_failed{false};
std::atomic<bool> g_render_target_failed{false};

// Only the exact text "1" switches an option on; an unset variable, an empty one or "true" counts
// as off.
bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

VplError encode_bad_config(std::string text) {
  VplError e{VplError::Kind::BadConfig};
  e.text = std::move(text);
  return e;
}

// The GPU error travels inside the nested csc member even for Kind::Gpu, so code reading it must
// look in csc.gpu.
VplError gpu_error(GpuError g) {
  VplError e{VplError::Kind::Gpu};
  e.csc.gpu = std::move(g);
  return e;
}

VplError csc_error(CscError c) {
  VplError e{VplError::Kind::Csc};
  e.csc = std::move(c);
  return e;
}

// Statuses after which the session itself is gone. first_frame_failed passes them through
// unchanged, since they say nothing about whether the input path works.
bool session_lost_status(std::int32_t st) {
  switch (st) {
    case MFX_ERR_GPU_HANG:
    case MFX_ERR_DEVICE_FAILED:
    case MFX_ERR_UNDEFINED_BEHAVIOR:
    case MFX_ERR_DEVICE_LOST:
    case MFX_ERR_ABORTED:
    case MFX_ERR_NOT_INITIALIZED:
      return true;
    default:
      return false;
  }
}

// Clamped to zero when the clock does not read later than the start, because the unsigned
// subtraction would otherwise wrap to a huge duration.
std::uint64_t us_since(std::uint64_t start_ns) {
  const std::uint64_t now = mono_now_ns();
  return now > start_ns ? (now - start_ns) / 1000 : 0;
}

std::string alloc_text(const VplEncoder& enc) {
  if (!enc.pool_state) return "нет пула";
  const VplAllocStats& s = enc.pool_state->stats;
  return fmt::format("AllocStats {{ alloc: {}, served: {}, lock: {}, hdl: {} }}", s.alloc.load(),
                     s.served.load(), s.lock.load(), s.hdl.load());
}

// A failure of the very first frame of a video-memory encoder moves the next encoder of the
// process to another input path, and the stage rebuilds this one.
VplError first_frame_failed(VplEncoder& enc, VplError error, std::string_view call) {
  // The error goes back untouched when it does not blame the input path: busy GPU, lost session,
  // timeout, system memory already in use, or at least one frame already finished. frames_out
  // grows only in vpl_sync_frame, so zero means no frame has come out yet.
  if (error.kind == VplError::Kind::Busy || session_lost_status(error.status) ||
      error.status == MFX_WRN_IN_EXECUTION || enc.system_input || enc.frames_out != 0) {
    return error;
  }
  const std::string why = error.message();
  // The fallback goes one step at a time. A render-target pool gives way to the decoder-target
  // path first; if the decoder-target pool fails too, or there is no pool, video memory is given
  // up altogether.
  if (!enc.pool || enc.pool->mem_type == kVplMemDecoderTarget) {
    g_video_memory_failed.store(true);
    ZV_WARN(kVplEncodeTarget,
            "vpl: первый кадр из видеопамяти не закодирован — дальше системная память",
            lg::text("error", why), lg::text("alloc", alloc_text(enc)));
  } else if (!g_render_target_failed.exchange(true)) {
    ZV_WARN(kVplEncodeTarget,
            "vpl: первый кадр из пула render target не закодирован — дальше decoder target и "
            "преобразование цвета на CPU с копией",
            lg::text("error", why), lg::text("alloc", alloc_text(enc)));
  }
  // The error is recast as SessionLost, keeping the call name and the original status, so that the
  // caller rebuilds the encoder. The rebuilt one then sees the latch set above.
  VplError lost{VplError::Kind::SessionLost};
  lost.text = std::string(call);
  lost.status = error.status;
  return lost;
}

// The slot to mark sits in bits 16 to 23 of the flags and the slot to use in bits 32 to 39.
// vpl_encode_view packs the use slot at the same position, so both sides must change together.
std::uint8_t mark_slot_of(std::uint64_t flags) {
  return static_cast<std::uint8_t>((flags >> 16) & 0xff);
}
std::uint8_t use_slot_of(std::uint64_t flags) {
  return static_cast<std::uint8_t>((flags >> 32) & 0xff);
}

}  // namespace

// Once true, vpl_encoder_new goes straight to system memory for the rest of the process.
bool vpl_video_memory_failed() {
  return g_video_memory_failed.load();
}
bool vpl_render_target_failed() {
  return g_render_target_failed.load();
}

// ---- opening ----

std::expected<VplEncoder, VplError> vpl_encoder_new(const EncoderConfig& config,
                                                    const AdapterDesc& adapter,
                                                    std::shared_ptr<FrameDevice> device,
                                                    bool packed) {
  // An empty reason means video memory may be tried. Otherwise the mode list below stays empty and
  // control falls through to the system-memory session at the end.
  std::string system_reason;
  if (!device) {
    system_reason = "нет устройства кадров";
  } else if (env_is_one("ZV_VPL_SYSTEM_INPUT")) {
    system_reason = "ZV_VPL_SYSTEM_INPUT=1";
  } else if (g_video_memory_failed.load()) {
    system_reason = "видеопамять отказала на первом кадре ранее в этом процессе";
  }
  const bool env_compute = env_is_one("ZV_VPL_COMPUTE_CSC");
  const bool rt_failed = g_render_target_failed.load();
  // Either the environment switch or an earlier render-target failure removes the first candidate.
  // An unpacked input normally tries modes 0 then 1, and with compute set only 1; a packed input
  // tries 2 then 3, or only 3.
  const bool compute = env_compute || rt_failed;
  std::vector<VplInputMode> modes;
  if (system_reason.empty()) {
    if (!packed) {
      modes = compute ? std::vector<VplInputMode>{1} : std::vector<VplInputMode>{0, 1};
    } else {
      modes = compute ? std::vector<VplInputMode>{3} : std::vector<VplInputMode>{2, 3};
    }
  }
  // Collects one line per rejected mode. Besides the log text, its emptiness decides between an
  // info and a warning message, so a mode must be added here only when it was refused.
  std::vector<std::string> failed;
  for (VplInputMode mode : modes) {
    auto made = vpl_session_init(config, adapter, device, false, mode);
    if (made) {
      VplEncoder& enc = *made;
      std::string reason;
      // The session's own explanation takes priority, then the environment switch, then the
      // earlier failure. The list of rejected modes is used only when none of these explains the
      // copy.
      if (!enc.csc_text.empty()) {
        reason = enc.csc_text;
      } else if (env_compute) {
        reason = "ZV_VPL_COMPUTE_CSC=1";
      } else if (rt_failed) {
        reason = "render target отказал на первом кадре ранее в этом процессе";
      } else if ((mode == 2 || mode == 3) && failed.empty()) {
        reason = "текстуры render target не созданы";
      } else {
        reason = fmt::format("не принято: {}", fmt::join(failed, "; "));
      }
      std::string csc;
      // With pixel_csc, or in mode 2 on a render-target pool, the picture is produced straight in
      // the pool texture. The remaining cases need an extra copy, and only their text carries the
      // reason.
      if (enc.pixel_csc) {
        csc = "CSC — преобразование цвета на CPU прямо в кадр пула";
      } else if (mode == 2 && enc.pool->mem_type == kVplMemRenderTarget) {
        csc = "вход — упаковка AVC444 на CPU прямо в кадр пула";
      } else if (mode == 2 || mode == 3) {
        csc = fmt::format("вход — упаковка AVC444 на CPU и копия в пул ({})", reason);
      } else {
        csc = fmt::format("CSC — преобразование цвета на CPU и копия в пул ({})", reason);
      }
      const std::string line = fmt::format(
          "vpl: вход кадра — поверхности рантайма из пула устройства кадров: поверхностей {}, "
          "текстуры {}, {}",
          enc.pool_size,
          enc.pool->mem_type == kVplMemRenderTarget ? "render target" : "decoder target", csc);
      // Getting the first candidate is normal and logged as info; getting a later one means a mode
      // was refused, which is worth a warning.
      if (failed.empty()) {
        ZV_INFO(kVplEncodeTarget, line);
      } else {
        ZV_WARN(kVplEncodeTarget, line);
      }
      return made;
    }
    // These two kinds end the search at once: no other input mode and no system-memory session is
    // tried after them. Other errors are recorded and the next mode gets its turn.
    if (made.error().kind == VplError::Kind::Unavailable ||
        made.error().kind == VplError::Kind::PartialAcceleration) {
      return std::unexpected(std::move(made.error()));
    }
    failed.push_back(fmt::format("{}: {}", vpl_input_mode_name(mode), made.error().message()));
  }
  // Reached when video memory was ruled out beforehand or when every candidate mode was refused.
  // The device may be null here, which vpl_encode_texture later reports as an error.
  auto made = vpl_session_init(config, adapter, device, true, 1);
  if (!made) return std::unexpected(std::move(made.error()));
  const std::string why = failed.empty()
                              ? system_reason
                              : fmt::format("видеопамять не принята: {}", fmt::join(failed, "; "));
  const std::string line =
      fmt::format("vpl: вход кадра — системная память (чтение NV12 и копия через CPU): {}", why);
  if (failed.empty()) {
    ZV_INFO(kVplEncodeTarget, line);
  } else {
    ZV_WARN(kVplEncodeTarget, line);
  }
  return made;
}

// ---- surfaces and input ----

std::expected<std::uint16_t, VplError> vpl_find_free_surface(const VplEncoder& enc) {
  // Picks the lowest unlocked index and leaves the stored picture for last. With stored input 1
  // and surface 0 locked, the answer is 2; if 2 is locked as well, 1 is given out provided the
  // runtime has released it. Nothing is reserved by this call, so the caller has to fill and
  // submit the surface before asking again.
  for (std::size_t i = 0; i < enc.surfaces.size(); ++i) {
    if (enc.stored_input == i) continue;  // kept for a re-encode
    if (enc.surfaces[i]->Data.Locked == 0) return static_cast<std::uint16_t>(i);
  }
  if (enc.stored_input && *enc.stored_input < enc.surfaces.size() &&
      enc.surfaces[*enc.stored_input]->Data.Locked == 0) {
    return *enc.stored_input;
  }
  // Busy is a passing condition: surfaces become free when the runtime drops its locks, so the
  // caller can try again later.
  VplError e{VplError::Kind::Busy};
  e.text = "все поверхности заняты рантаймом";
  return std::unexpected(std::move(e));
}

// Copies the visible picture between buffers with different pitches and heights, and returns false
// before writing anything if a size does not fit. For 1920x1080 with source pitch 2048 the source
// needs 2048 * 1620 = 3317760 bytes; a destination of pitch 1920 and height 1088 needs 3133440.
bool vpl_copy_nv12_to_surface(const std::uint8_t* src, std::size_t src_len, std::uint32_t pitch,
                              std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
                              std::size_t dst_len, std::uint32_t dst_pitch,
                              std::uint32_t dst_height) {
  if (dst_height < height || dst_pitch < width || pitch < width) return false;
  if (src_len < std::size_t{pitch} * (height + height / 2)) return false;
  if (dst_len < std::size_t{dst_pitch} * dst_height * 3 / 2) return false;
  for (std::uint32_t row = 0; row < height; ++row) {
    std::memcpy(dst + std::size_t{row} * dst_pitch, src + std::size_t{row} * pitch, width);
  }
  // The chroma plane starts after the full plane height, not after the visible rows. In a
  // destination with pitch 1920 and height 1088 it begins at 1920 * 1088 = 2088960, although only
  // 1080 luma rows were written.
  const std::size_t src_uv = std::size_t{pitch} * height;
  const std::size_t dst_uv = std::size_t{dst_pitch} * dst_height;
  // NV12 chroma has half the rows, but U and V are interleaved, so each row is still width bytes
  // long.
  for (std::uint32_t row = 0; row < height / 2; ++row) {
    std::memcpy(dst + dst_uv + std::size_t{row} * dst_pitch,
                src + src_uv + std::size_t{row} * pitch, width);
  }
  return true;
}

namespace {

// The NV12 target through the staging texture into the surface's buffer (device lock held).
std::expected<void, VplError> copy_to_system_surface(VplEncoder& enc,
                                                     const capture::DeviceLock& lock,
                                                     const FrameTexture& nv12, std::uint16_t idx,
                                                     std::string_view map_call) {
  if (auto c = capture::copy_texture(lock, *enc.staging, nv12); !c) {
    return std::unexpected(
        gpu_error(GpuError::call_failed(std::string(map_call), c.error().message())));
  }
  // The staging texture has the encoder's own size, and the mapped row pitch may be wider than the
  // picture, which is why it is passed on separately.
  const capture::MappedTexture m = capture::map_for_read(*enc.staging);
  const std::size_t src_len = std::size_t{m.row_pitch} * (m.height + m.height / 2);
  const mfxFrameSurface1& s = *enc.surfaces[idx];
  // Info.Height is the allocated height of the surface and places its chroma plane; enc.height
  // covers just the visible rows.
  if (!vpl_copy_nv12_to_surface(m.data, src_len, m.row_pitch, enc.width, enc.height,
                                enc.surface_memory[idx].get(), enc.surface_bytes, s.Data.Pitch,
                                s.Info.Height)) {
    return std::unexpected(encode_bad_config(fmt::format(
        "NV12 {}x{} с шагом {} не уложился в поверхность", enc.width, enc.height, m.row_pitch)));
  }
  // Counts picture bytes without padding: a 1920x1080 frame adds 3110400.
  enc.copied_bytes += std::uint64_t{enc.width} * enc.height * 3 / 2;
  return {};
}

// Created on first use and kept for later frames. On failure enc.staging stays empty, so the next
// call tries again.
std::expected<void, VplError> ensure_staging(VplEncoder& enc) {
  if (enc.staging) return {};
  auto t = enc.device->create_texture(enc.width, enc.height, PixelFormat::Nv12, 0);
  if (!t) {
    return std::unexpected(gpu_error(GpuError::texture_create(
        "staging NV12 vpl", enc.width, enc.height, 103, t.error().message())));
  }
  enc.staging = std::move(*t);
  return {};
}

}  // namespace

std::expected<VplFrameSummary, VplError> vpl_encode_texture(VplEncoder& enc,
                                                            const TextureRef& source,
                                                            std::uint32_t frame,
                                                            std::uint64_t flags,
                                                            const SliceSink& sink) {
  // The pending kind applies to one frame only. It is taken before any check, so a frame that
  // fails early uses it up too.
  const VplFrameKind kind = std::exchange(enc.frame_kind, VplFrameKind{});
  const std::uint64_t start = mono_now_ns();
  auto free = vpl_find_free_surface(enc);
  if (!free) return std::unexpected(std::move(free.error()));
  const std::uint16_t idx = *free;
  if (!enc.device) return std::unexpected(encode_bad_config("энкодер без устройства кадров"));
  // Textures cannot be used across devices, so the source must come from the very device object
  // the encoder holds; a null source is refused by the same test.
  if (!source || source->device() != enc.device.get()) {
    return std::unexpected(
        gpu_error(GpuError::foreign_device(source ? source->device() : nullptr, enc.device.get())));
  }
  {
    // The lock covers the crop, the conversion and the copy as one unit, and is released at the
    // end of this block, before the frame is submitted.
    const capture::DeviceLock lock = capture::lock_device(*enc.device);
    TextureRef src = source;
    // A larger picture is cropped to its top left corner through copy_texture, which is created
    // once and reused. From there on src points to the cropped copy.
    if (src->width() != enc.width || src->height() != enc.height) {
      // A smaller picture would be encoded with stale pixels beside it: refused.
      if (src->width() < enc.width || src->height() < enc.height) {
        return std::unexpected(gpu_error(GpuError::frame_size(
            src->width(), src->height(),
            fmt::format("кадр меньше размера энкодера {}x{}", enc.width, enc.height))));
      }
      if (!enc.copy_texture) {
        auto t = create_bgra_texture(*enc.device, enc.width, enc.height);
        if (!t) return std::unexpected(gpu_error(std::move(t.error())));
        enc.copy_texture = std::move(*t);
      }
      if (auto c = capture::copy_region(lock, *enc.copy_texture, 0, 0, *src,
                                        {0, 0, enc.width, enc.height});
          !c) {
        return std::unexpected(
            gpu_error(GpuError::call_failed("CopySubresourceRegion", c.error().message())));
      }
      src = enc.copy_texture;
    }
    // Direct path: the conversion renders into the pool texture behind surface idx, so pool_views
    // has to be indexed like the surfaces, and no copy follows.
    if (enc.mode == 0 && enc.pixel_csc) {
      if (idx >= enc.pool_views.size()) {
        return std::unexpected(encode_bad_config(fmt::format("нет RTV текстуры пула {}", idx)));
      }
      if (auto r = enc.pixel_csc->run(src, enc.pool_views[idx]); !r) {
        return std::unexpected(csc_error(std::move(r.error())));
      }
    } else {
      // The converter, its target and the staging texture are built on the first frame that needs
      // them. Creation already binds src, which is why last_bound is set here and the rebind below
      // is skipped for that frame.
      if (!enc.nv12_target) {
        auto target = create_nv12_texture(*enc.device, enc.width, enc.height);
        if (!target) return std::unexpected(gpu_error(std::move(target.error())));
        auto csc = GpuCsc::create(src, *target, ChromaMode::Yuv420);
        if (!csc) return std::unexpected(csc_error(std::move(csc.error())));
        enc.nv12_target = std::move(*target);
        enc.compute = std::move(*csc);
        enc.last_bound = src.get();
        // All three are undone together because the guard above looks only at nv12_target. Leaving
        // the target in place would make the next frame skip this block and run without a staging
        // texture.
        if (auto st = ensure_staging(enc); !st) {
          enc.nv12_target.reset();
          enc.compute.reset();
          enc.last_bound = nullptr;
          return std::unexpected(std::move(st.error()));
        }
      }
      // Rebinding happens only when the texture object changes. Cropped frames all arrive through
      // the same copy_texture, so they keep their binding.
      if (src.get() != enc.last_bound) {
        if (auto r = enc.compute->rebind_input(src); !r) {
          return std::unexpected(csc_error(std::move(r.error())));
        }
        enc.last_bound = src.get();
      }
      enc.compute->run();
      // The converted picture goes to the pool texture by a GPU copy, or with system input through
      // the staging texture into the surface's own memory.
      if (!enc.system_input) {
        if (!enc.pool || idx >= enc.pool->textures.size()) {
          return std::unexpected(encode_bad_config(fmt::format("нет текстуры пула {}", idx)));
        }
        if (auto c = capture::copy_region(lock, *enc.pool->textures[idx], 0, 0, *enc.nv12_target,
                                          {0, 0, enc.width, enc.height});
            !c) {
          return std::unexpected(
              gpu_error(GpuError::call_failed("CopySubresourceRegion", c.error().message())));
        }
      } else if (auto c =
                     copy_to_system_surface(enc, lock, *enc.nv12_target, idx, "Map(staging NV12)");
                 !c) {
        return std::unexpected(std::move(c.error()));
      }
    }
  }
  // The time runs from the start of the call, so it includes the surface search, waiting for the
  // device lock and any first-use creation as well as the conversion.
  enc.csc_us = us_since(start);
  enc.input_ready_ns = mono_now_ns();
  // Set before submission, once the pixels are complete, so the picture can be encoded again even
  // if this submission fails.
  enc.stored_input = idx;
  // Submission is followed by synchronization at once, so the slices have reached the sink when
  // this function returns.
  auto submitted = vpl_submit_frame(enc, idx, frame, flags, kind);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  return vpl_sync_frame(enc, *submitted, sink);
}

namespace {

// The stored picture, copied into a free surface when the runtime still holds it.
std::expected<std::optional<std::uint16_t>, VplError> take_stored_input(VplEncoder& enc) {
  // An empty result means that no picture has been stored yet. It is not an error at this level;
  // the callers decide what it means.
  if (!enc.stored_input) return std::optional<std::uint16_t>{};
  const std::uint16_t old = *enc.stored_input;
  // Submission writes a new frame order and timestamp into the surface, which must not happen
  // while the runtime still reads it, so a locked picture is first duplicated into another
  // surface.
  if (enc.surfaces[old]->Data.Locked != 0) {
    auto free = vpl_find_free_surface(enc);
    if (!free) return std::unexpected(std::move(free.error()));
    const std::uint16_t idx = *free;
    // System surfaces are duplicated whole, padding included, so copied_bytes grows by the full
    // surface size here and not by the visible picture size.
    if (enc.system_input || !enc.device) {
      std::memcpy(enc.surface_memory[idx].get(), enc.surface_memory[old].get(), enc.surface_bytes);
      enc.copied_bytes += enc.surface_bytes;
    } else {
      if (!enc.pool || idx >= enc.pool->textures.size() || old >= enc.pool->textures.size()) {
        return std::unexpected(encode_bad_config("нет текстуры пула"));
      }
      const capture::DeviceLock lock = capture::lock_device(*enc.device);
      if (auto c = capture::copy_texture(lock, *enc.pool->textures[idx], *enc.pool->textures[old]);
          !c) {
        return std::unexpected(
            gpu_error(GpuError::call_failed("CopyResource", c.error().message())));
      }
    }
    // The duplicate becomes the stored picture, so a further re-encode starts from the surface
    // that was submitted last.
    enc.stored_input = idx;
  }
  // Refreshed even when no pixels moved, so that later timing counts from this attempt and not
  // from the original capture.
  enc.input_ready_ns = mono_now_ns();
  return enc.stored_input;
}

// Runs the stored picture through submission and synchronization again. The kind is passed
// directly, so a pending enc.frame_kind is left for the next new frame.
std::expected<std::optional<VplFrameSummary>, VplError> reencode(VplEncoder& enc,
                                                                 std::uint32_t frame,
                                                                 std::uint64_t flags,
                                                                 const SliceSink& sink,
                                                                 std::uint16_t kind) {
  auto stored = take_stored_input(enc);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // With nothing stored the caller gets a successful but empty optional, which must be told apart
  // from an error.
  if (!*stored) return std::optional<VplFrameSummary>{};
  auto submitted = vpl_submit_frame(enc, **stored, frame, flags, {kind, 0});
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  auto done = vpl_sync_frame(enc, *submitted, sink);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::optional<VplFrameSummary>(*done);
}

}  // namespace

// Uses frame kind 2, the same one vpl_encode_view assigns to its mode 1.
std::expected<std::optional<VplFrameSummary>, VplError> vpl_reencode_input(VplEncoder& enc,
                                                                           std::uint32_t frame,
                                                                           std::uint64_t flags,
                                                                           const SliceSink& sink) {
  return reencode(enc, frame, flags, sink, 2);
}

// Same stored picture as vpl_reencode_input, but submitted with frame kind 4, which
// vpl_encode_view assigns to its modes 2 and 3.
std::expected<std::optional<VplFrameSummary>, VplError> vpl_reencode_input_alt(
    VplEncoder& enc, std::uint32_t frame, std::uint64_t flags, const SliceSink& sink) {
  return reencode(enc, frame, flags, sink, 4);
}

// Only submits: the caller has to pass the result to vpl_sync_frame to get the slices, and must do
// so before submitting another frame. A null view means the stored picture is encoded again, and a
// given view replaces it.
std::expected<VplSubmitted, VplError> vpl_encode_view(VplEncoder& enc, const TextureRef& view,
                                                      std::uint8_t mode, std::uint32_t frame,
                                                      bool mark, std::uint8_t mark_slot, bool use,
                                                      std::uint32_t use_slot) {
  // Taken even when mode overrides it, so a pending kind cannot leak into a later frame.
  const VplFrameKind pending = std::exchange(enc.frame_kind, VplFrameKind{});
  const VplFrameKind kind = mode == 2 || mode == 3 ? VplFrameKind{4, 0}
                            : mode == 1            ? VplFrameKind{2, 0}
                                                   : pending;
  std::uint64_t flags = 0;
  if (mark) flags |= vpl_mark_flags(mark_slot);
  if (use) flags |= kVplLtrUse | (std::uint64_t{use_slot & 0xff} << 32);
  if (!view) {
    auto stored = take_stored_input(enc);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Unlike the re-encode functions, a missing stored picture is an error here, because the
    // caller expects a submitted frame.
    if (!*stored) return std::unexpected(encode_bad_config("view: нет упакованного входа"));
    return vpl_submit_frame(enc, **stored, frame, flags, kind);
  }
  const std::uint64_t start = mono_now_ns();
  auto free = vpl_find_free_surface(enc);
  if (!free) return std::unexpected(std::move(free.error()));
  const std::uint16_t idx = *free;
  if (!enc.device) return std::unexpected(encode_bad_config("энкодер без устройства кадров"));
  auto too_small = [&] {
    return encode_bad_config(fmt::format("NV12 view ({}, {}) меньше поверхности энкодера {}x{}",
                                         view->width(), view->height(), enc.width, enc.height));
  };
  if (enc.system_input) {
    // The system path copies the whole texture into staging, which has the encoder's size, so the
    // sizes must match exactly. The video-memory path below copies a region and therefore also
    // accepts a larger view, taking its top left part.
    if (view->width() != enc.width || view->height() != enc.height) {
      return std::unexpected(too_small());
    }
    const capture::DeviceLock lock = capture::lock_device(*enc.device);
    if (auto st = ensure_staging(enc); !st) return std::unexpected(std::move(st.error()));
    if (auto c = copy_to_system_surface(enc, lock, *view, idx, "Map(staging NV12 view)"); !c) {
      return std::unexpected(std::move(c.error()));
    }
  } else {
    if (view->width() < enc.width || view->height() < enc.height) {
      return std::unexpected(too_small());
    }
    if (!enc.pool || idx >= enc.pool->textures.size()) {
      return std::unexpected(encode_bad_config(fmt::format("нет текстуры пула {}", idx)));
    }
    const capture::DeviceLock lock = capture::lock_device(*enc.device);
    if (auto c = capture::copy_region(lock, *enc.pool->textures[idx], 0, 0, *view,
                                      {0, 0, enc.width, enc.height});
        !c) {
      return std::unexpected(
          gpu_error(GpuError::call_failed("CopySubresourceRegion", c.error().message())));
    }
  }
  enc.csc_us = us_since(start);
  enc.input_ready_ns = mono_now_ns();
  // Remembering the surface lets a following call with a null view, or a re-encode, reuse this
  // picture without the view.
  enc.stored_input = idx;
  return vpl_submit_frame(enc, idx, frame, flags, kind);
}

// ---- slice-sink adapters ----

SliceSink vpl_latest_time_sink(std::shared_ptr<std::uint64_t> latest, SliceSink inner,
                               bool aux_paused) {
  // Keeps the latest production time seen across slices; the maximum stops an older slice from
  // moving it back. aux_paused is only ever switched on, so a flag already set on a slice
  // survives.
  return [latest = std::move(latest), inner = std::move(inner), aux_paused](CodedSlice s) {
    *latest = std::max(*latest, s.produced_ns);
    if (aux_paused) s.aux_paused = true;
    inner(std::move(s));
  };
}

// Slices are marked auxiliary before they are stored. The vector is shared with the caller, who
// reads it once the frame has been synced.
SliceSink vpl_collector_sink(std::shared_ptr<std::vector<CodedSlice>> into) {
  return [into = std::move(into)](CodedSlice s) {
    s.aux = true;
    into->push_back(std::move(s));
  };
}

SliceSink vpl_discard_sink() {
  return [](CodedSlice s) { s.data = SharedBytes(); };
}

// Both counters stop at their maximum instead of wrapping. With 4294967290 bytes counted, a slice
// of 10 bytes leaves 4294967295. The size is read before the slice is moved on to the inner sink.
SliceSink vpl_counting_sink(std::shared_ptr<std::uint8_t> count,
                            std::shared_ptr<std::uint32_t> bytes, SliceSink inner) {
  return
      [count = std::move(count), bytes = std::move(bytes), inner = std::move(inner)](CodedSlice s) {
        if (*count != 255) ++*count;
        const std::uint64_t total = std::uint64_t{*bytes} + s.data.size();
        *bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 4294967295u));
        inner(std::move(s));
      };
}

// The flag accumulates over slices and is never cleared here, so the caller has to reset it before
// a frame whose answer should stand alone.
SliceSink vpl_keyframe_or_sink(std::shared_ptr<bool> keyframe, SliceSink inner) {
  return [keyframe = std::move(keyframe), inner = std::move(inner)](CodedSlice s) {
    *keyframe = *keyframe || s.keyframe;
    inner(std::move(s));
  };
}

// ---- references ----

std::optional<mfxExtAVCRefListCtrl> vpl_build_ref_list_ctrl(std::uint64_t flags,
                                                            std::uint32_t frame, bool idr,
                                                            const VplLtrSlots& slots) {
  // Slots 0 and 1 hold long-term references; slot 2 remembers the previous frame if it was marked
  // and was not an IDR. A use request counts only for a valid slot on a non-IDR frame, and it then
  // overrides a mark request in the same flags.
  const std::uint8_t use_slot = use_slot_of(flags);
  const bool use_ok = (flags & kVplLtrUse) != 0 && use_slot < 2;
  const bool use_wins = use_ok && !idr && slots[use_slot].valid;
  bool mark = false;
  std::optional<std::uint32_t> rejected;
  if ((flags & kVplLtrMark) != 0 && !use_wins) {
    mark = true;
    const std::uint8_t m = mark_slot_of(flags);
    // Marking an occupied slot pushes out its old frame. With slot 0 holding frame 10, marking
    // slot 0 at frame 20 rejects 10 and makes 20 long-term. Equal frame numbers are left out so
    // that a repeated frame does not reject itself.
    if (m < 2 && slots[m].valid && slots[m].frame_order != frame && !idr) {
      rejected = slots[m].frame_order;
    }
  }
  std::optional<std::uint32_t> preferred;
  // Without a use request, a frame right after a marked one prefers that marked frame, unless the
  // same frame is being rejected; it cannot be in both lists.
  if (use_wins) {
    preferred = slots[use_slot].frame_order;
  } else if (slots[2].valid && !idr && rejected != slots[2].frame_order) {
    preferred = slots[2].frame_order;
  }
  // No control is needed when there is neither a mark nor a preference, and the runtime then
  // chooses references itself.
  if (!mark && !preferred) return std::nullopt;
  mfxExtAVCRefListCtrl c{};
  c.Header.BufferId = MFX_EXTBUFF_AVC_REFLIST_CTRL;
  c.Header.BufferSz = sizeof(mfxExtAVCRefListCtrl);
  c.NumRefIdxL0Active = preferred ? 1 : 0;
  // Zero is a valid frame order, so unused entries must be set to the unknown value; zero-filled
  // entries would name frame 0.
  for (auto& e : c.PreferredRefList) e.FrameOrder = MFX_FRAMEORDER_UNKNOWN;
  for (auto& e : c.RejectedRefList) e.FrameOrder = MFX_FRAMEORDER_UNKNOWN;
  for (auto& e : c.LongTermRefList) e.FrameOrder = MFX_FRAMEORDER_UNKNOWN;
  if (preferred) c.PreferredRefList[0].FrameOrder = *preferred;
  if (rejected) c.RejectedRefList[0].FrameOrder = *rejected;
  if (mark) c.LongTermRefList[0].FrameOrder = frame;
  return c;
}

// Brings the slots in line with the frame that came out and returns whether it was really marked.
// The use-over-mark rule must match vpl_build_ref_list_ctrl, or the slots would describe
// references the encoder does not hold.
bool vpl_ltr_after_frame(VplLtrSlots& slots, bool mark, std::uint8_t mark_slot, bool use,
                         std::uint8_t use_slot, std::uint32_t frame, bool idr_out) {
  bool marked = mark;
  if (use && use_slot < 2 && !idr_out && slots[use_slot].valid) marked = false;
  // An IDR drops older references, so clearing comes before storing the new mark. With frames 5
  // and 9 in the slots, an IDR 12 marked into slot 0 leaves slot 0 with 12, slot 1 empty and slot
  // 2 invalid.
  if (idr_out) slots[0] = slots[1] = VplLtrSlot{};
  if (marked && mark_slot < 2) slots[mark_slot] = {true, frame};
  slots[2] = {marked && !idr_out, frame};
  return marked;
}

// ---- submit and sync ----

std::expected<void, VplError> vpl_rate_before_submit(VplEncoder& enc, std::uint64_t flags,
                                                     VplFrameKind kind);

// Fills the shared control block, starts the asynchronous encode and returns what vpl_sync_frame
// needs to finish it. The rate step runs first, so its failure leaves the control block and the
// surface untouched.
std::expected<VplSubmitted, VplError> vpl_submit_frame(VplEncoder& enc, std::uint16_t surface,
                                                       std::uint32_t frame, std::uint64_t flags,
                                                       VplFrameKind kind) {
  if (auto r = vpl_rate_before_submit(enc, flags, kind); !r) return std::unexpected(r.error());
  // True only when long-term references are enabled and either this frame asks for one or a slot
  // already holds one.
  const bool ltr = enc.ltr_count != 0 && enc.ltr_in_use &&
                   ((flags & (kVplLtrMark | kVplLtrUse)) != 0 || enc.ltr_slots[0].valid ||
                    enc.ltr_slots[1].valid);
  // frames_out stays zero until a frame completes, so repeated attempts at the first frame keep
  // asking for an IDR.
  const bool idr = enc.force_idr || (flags & kVplForceIdr) != 0 || enc.frames_out == 0;
  // Any use request and the caller's choice of mark slot are dropped here; only the force-IDR bit
  // survives next to the new mark of slot 0.
  if (idr && ltr) flags = (flags & kVplForceIdr) | vpl_mark_flags(0);  // an IDR is reference 0
  const auto list = vpl_build_ref_list_ctrl(flags, frame, idr, enc.ltr_slots);

  VplLtrControl& c = *enc.ltr_control;
  // The reset also clears the extension pointer left by the previous frame. The block lives in the
  // encoder and not on the stack because the runtime receives pointers into it for an asynchronous
  // call.
  c.ctrl = mfxEncodeCtrl{};
  c.ctrl.FrameType =
      idr ? static_cast<mfxU16>(MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR)
          : static_cast<mfxU16>(MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
  if (list) {
    c.ref_list = *list;
    c.ext[0] = &c.ref_list.Header;
    c.ctrl.ExtParam = c.ext;
    c.ctrl.NumExtParam = 1;
  }
  mfxFrameSurface1& s = *enc.surfaces[surface];
  s.Data.FrameOrder = frame;
  // Timestamps use 90 kHz units: frame 60 at 30 fps gives 60 * 90000 / 30 = 180000. A zero fps is
  // treated as 1 to avoid dividing by zero.
  s.Data.TimeStamp = std::uint64_t{frame} * 90000 / std::max<std::uint32_t>(enc.fps, 1);
  // The runtime appends after existing data, so both values are reset to put each frame at the
  // start of the buffer.
  enc.bitstream->DataOffset = 0;
  enc.bitstream->DataLength = 0;

  enc.submit_ns = mono_now_ns();
  // Mark and use are read from the flags after the IDR rewrite, so synchronization updates the
  // slots with what was really requested from the runtime.
  VplSubmitted out;
  out.submit_ns = enc.submit_ns;
  out.frame = frame;
  out.idr = idr;
  out.mark = (flags & kVplLtrMark) != 0;
  out.mark_slot = mark_slot_of(flags);
  out.use = (flags & kVplLtrUse) != 0;
  out.use_slot = use_slot_of(flags);
  const codec_sys::VplApi& api = *enc.session.api;
  mfxStatus st = MFX_ERR_NONE;
  // Retries only while the device is busy, sleeping at least 1 ms between tries. After 100 sleeps
  // a further busy answer, the 101st call, is reported as Busy.
  for (int sleeps = 0;; ++sleeps) {
    st = api.MFXVideoENCODE_EncodeFrameAsync(enc.session.session, &c.ctrl, &s, enc.bitstream.get(),
                                             &out.syncp);
    if (st != MFX_WRN_DEVICE_BUSY) break;
    if (sleeps == 100) {
      VplError e{VplError::Kind::Busy};
      e.text = "GPU занят дольше 100 мс";
      return std::unexpected(first_frame_failed(enc, std::move(e), "EncodeFrameAsync"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Checked before the negative statuses because this one is negative as well, yet it only means
  // that the runtime took the frame and has no output for it so far.
  if (st == MFX_ERR_MORE_DATA) {
    out.buffered = true;
    return out;
  }
  // Positive statuses are warnings and count as success.
  if (st < 0) {
    return std::unexpected(
        first_frame_failed(enc, vpl_status_error("EncodeFrameAsync", st), "EncodeFrameAsync"));
  }
  return out;
}

std::expected<VplFrameSummary, VplError> vpl_sync_frame(VplEncoder& enc,
                                                        const VplSubmitted& submitted,
                                                        const SliceSink& sink) {
  // A buffered frame has no sync point to wait for. Slots, frames_out and a pending forced IDR
  // stay as they are, since nothing came out.
  if (submitted.buffered) {
    enc.last_frame = VplFrameSummary{};
    enc.last_frame.buffered = 1;
    return enc.last_frame;
  }
  const mfxStatus st =
      enc.session.api->MFXVideoCORE_SyncOperation(enc.session.session, submitted.syncp, 1000);
  // The timeout status is a positive warning, so the test for negative values below would let it
  // pass as a finished frame.
  if (st == MFX_WRN_IN_EXECUTION) {
    VplError e{VplError::Kind::SessionLost};
    e.text = "SyncOperation (таймаут 1 с)";
    e.status = st;
    return std::unexpected(first_frame_failed(enc, std::move(e), "SyncOperation"));
  }
  if (st < 0) {
    return std::unexpected(
        first_frame_failed(enc, vpl_status_error("SyncOperation", st), "SyncOperation"));
  }
  enc.encode_us = us_since(submitted.submit_ns);
  const std::uint64_t produced = mono_now_ns();
  const mfxBitstream& bs = *enc.bitstream;
  // Added in 64 bits so the sum cannot wrap; data reaching past the buffer is refused before it is
  // copied.
  if (std::uint64_t{bs.DataOffset} + bs.DataLength > bs.MaxLength) {
    return std::unexpected(encode_bad_config("битстрим вне буфера"));
  }
  enc.size_ring.push(bs.DataLength);
  const std::uint64_t r = std::max<std::uint32_t>(enc.fps, 1);
  // A frame is oversized when frames of this size at the current fps would exceed twice the
  // bitrate. At bitrate 8000000 and 60 fps the limit is about 33333 bytes, so 33334 bytes sets the
  // countdown to 60. Each later frame within the limit lowers it by one.
  if (std::uint64_t{bs.DataLength} * 8 * r > 2ull * enc.rate.bitrate) {
    enc.oversize_countdown = static_cast<std::uint32_t>(r);
  } else if (enc.oversize_countdown > 0) {
    --enc.oversize_countdown;
  }
  // The data is copied out of the bitstream because the next submission reuses that buffer, while
  // the sink may keep its slices for longer.
  SharedBytes bytes(
      std::vector<std::uint8_t>(bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength));
  const auto slices = split_slices(ByteView(bytes.data(), bytes.size()), VideoCodec::H264);
  VplFrameSummary out;
  std::uint64_t total = 0;
  bool key = false;
  // The sink is called synchronously, in stream order, and the slices of one frame share the same
  // production time and frame number.
  for (std::size_t i = 0; i < slices.size(); ++i) {
    CodedSlice slice;
    slice.data = bytes.slice(slices[i].start, slices[i].end - slices[i].start);
    slice.produced_ns = produced;
    slice.frame_id = submitted.frame;
    slice.slice_index = slice_index_of(i);
    slice.keyframe = slices[i].keyframe;
    key = key || slices[i].keyframe;
    total += slices[i].end - slices[i].start;
    sink(std::move(slice));
  }
  out.bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 4294967295u));
  out.slices = slice_index_of(slices.size());
  if (slices.size() >= 255) out.slices = 255;
  out.idr = (bs.FrameType & MFX_FRAMETYPE_IDR) != 0 || key;
  out.intra = (bs.FrameType & MFX_FRAMETYPE_I) != 0 && (bs.FrameType & MFX_FRAMETYPE_IDR) == 0;
  // Passes the IDR state seen in the output, not the one requested, so an IDR the runtime inserted
  // by itself clears the slots too.
  out.ltr_marked = vpl_ltr_after_frame(enc.ltr_slots, submitted.mark, submitted.mark_slot,
                                       submitted.use, submitted.use_slot, submitted.frame, out.idr);
  out.mark_slot = submitted.mark_slot;
  // The request is dropped only once an IDR has really come out, so it survives buffered and
  // failed frames.
  if (out.idr) {
    enc.force_idr = false;
    enc.rate.last_idr_at = produced;
  }
  // Stops at the maximum: wrapping to zero would make the encoder look as if it had not produced a
  // frame yet.
  if (enc.frames_out != UINT64_MAX) ++enc.frames_out;
  enc.last_frame = out;
  return out;
}

// ---- parameter sets ----

void vpl_append_annexb_unit(std::vector<std::uint8_t>& out, ByteView unit) {
  // Makes sure a unit begins with an Annex B start code. The bytes 67 42 become 00 00 00 01 67 42,
  // while a unit that already starts with 00 00 01 or 00 00 00 01 is appended unchanged, and an
  // empty one adds nothing.
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  const bool four =
      unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1;
  const bool three = unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1;
  if (unit.empty()) return;
  const bool has_start = unit.size() >= 4 ? (four || three) : unit.size() == 3 && three;
  if (!has_start) out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), unit.begin(), unit.end());
}

// Asks the runtime for the stream headers and returns SPS followed by PPS in Annex B form. The
// session must already be initialized, since the headers are read from its current parameters.
std::expected<SharedBytes, VplError> vpl_parameter_sets(const VplEncoder& enc) {
  std::vector<std::uint8_t> sps(512), pps(512);
  mfxExtCodingOptionSPSPPS o{};
  o.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
  o.Header.BufferSz = sizeof(o);
  o.SPSBuffer = sps.data();
  o.PPSBuffer = pps.data();
  o.SPSBufSize = 512;
  o.PPSBufSize = 512;
  mfxExtBuffer* list[1] = {&o.Header};
  mfxVideoParam p{};
  p.ExtParam = list;
  p.NumExtParam = 1;
  const mfxStatus st = enc.session.api->MFXVideoENCODE_GetVideoParam(enc.session.session, &p);
  if (st < 0) return std::unexpected(vpl_status_error("GetVideoParam(SPSPPS)", st));
  std::vector<std::uint8_t> out;
  // The runtime writes the real lengths back into the size fields; the cap keeps the views inside
  // the 512-byte buffers.
  const std::size_t ns = std::min<std::size_t>(o.SPSBufSize, 512);
  const std::size_t np = std::min<std::size_t>(o.PPSBufSize, 512);
  // The 8 extra bytes leave room for two four-byte start codes, so the appends below need no
  // reallocation.
  out.reserve(ns + np + 8);
  vpl_append_annexb_unit(out, ByteView(sps.data(), ns));
  vpl_append_annexb_unit(out, ByteView(pps.data(), np));
  return SharedBytes(std::move(out));
}

}  // namespace zv::codec
