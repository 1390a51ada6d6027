/*
 * Encodes each BGRA8 picture as two NV12 pictures, main and aux, through a pair of NVENC encoders
 * that share one frame device. A texture is checked, packed into the pair's two NV12 textures
 * under the device lock, and then both encoders run on them, with main's slices delivered ahead of
 * aux's. The textures stay in the pair, so the last picture can be encoded again without a source.
 * A main failure fails the call, whereas an aux failure is only counted, logged and followed by an
 * aux IDR request. The configured bitrate is split between the two, or goes to main alone while
 * aux is paused.
 */
#include "zv/codec/nvenc_avc444.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <variant>

#include "zv/app/log.hpp"
#include "zv/capture/clock.hpp"

namespace zv::codec {

namespace lg = app::log;

namespace {

constexpr std::string_view kAvc444Target = "zv_codec::nvenc::avc444";

NvencError avc444_bad_config(std::string text) {
  NvencError e{NvencError::Kind::BadConfig};
  e.text = std::move(text);
  return e;
}

// The GPU error travels inside the `csc` member even though the kind is Gpu, so readers of this
// kind must look in `e.csc.gpu`.
NvencError avc444_gpu(GpuError g) {
  NvencError e{NvencError::Kind::Gpu};
  e.csc.gpu = std::move(g);
  return e;
}

NvencError avc444_csc(CscError c) {
  NvencError e{NvencError::Kind::Csc};
  e.csc = std::move(c);
  return e;
}

// The result is filled by position, so the order here must match the order of the fields in
// EncodeTimings.
EncodeTimings sum(const EncodeTimings& a, const EncodeTimings& b) {
  return {a.device_wait + b.device_wait,
          a.csc + b.csc,
          a.map + b.map,
          a.encode + b.encode,
          a.event_wait + b.event_wait,
          a.bitstream + b.bitstream};
}

// Main first, then aux; a failure of main stops before aux.
std::expected<void, NvencError> set_split_bitrate(NvencAvc444& pair, std::uint32_t total) {
  const Avc444Bitrates rates = avc444_split_bitrate(total);
  if (auto ok = nvenc_set_bitrate(*pair.main, rates.main_bps); !ok) return ok;
  // If this call fails, main already runs at its new share; the caller sees the error and keeps
  // its old stored total.
  return nvenc_set_bitrate(*pair.aux, rates.aux_bps);
}

// One frame of the pair from the packed pictures.
std::expected<void, NvencError> encode_pair(NvencAvc444& pair, std::uint32_t frame_index,
                                            const LtrDecision& ltr, PackTimes packing,
                                            std::uint64_t t0, const SliceSink& sink) {
  // Cleared first, so that a frame which delivers no aux slice leaves the lag empty instead of
  // showing the previous frame's value.
  pair.aux_lag.reset();
  auto main_begun =
      nvenc_encode_begin(*pair.main, EncodeInput{pair.main_texture, PixelFormat::Nv12, 0, false},
                         frame_index, false, ltr);
  if (!main_begun) return std::unexpected(std::move(main_begun.error()));
  // Drops the lock that came back from the begin call, so it is not held through the aux
  // submission and the finish calls below.
  main_begun->device_lock.reset();

  std::uint64_t main_produced = 0, aux_produced = 0;
  std::optional<NvencError> aux_error;
  bool aux_delivered = false;
  // With aux paused only main is encoded, and each slice carries the flag so that the sink can
  // tell no aux slices belong to this frame.
  if (pair.aux_paused) {
    auto done = nvenc_encode_finish(*pair.main, std::move(*main_begun), [&](CodedSlice s) {
      s.aux_paused = true;
      main_produced = std::max(main_produced, s.produced_ns);
      sink(std::move(s));
    });
    if (!done) return done;
  } else {
    // Aux is submitted before main is finished, so the two encodes can overlap. It gets an empty
    // LtrDecision: the caller's long-term reference choices apply to main alone.
    auto aux_begun =
        nvenc_encode_begin(*pair.aux, EncodeInput{pair.aux_texture, PixelFormat::Nv12, 0, false},
                           frame_index, false, LtrDecision{});
    if (aux_begun) {
      aux_begun->device_lock.reset();
    } else {
      // Main is already submitted, so the frame goes on without aux and the error is kept for the
      // accounting at the end.
      pair.aux->request_idr();
      aux_error = std::move(aux_begun.error());
    }
    auto main_done = nvenc_encode_finish(*pair.main, std::move(*main_begun), [&](CodedSlice s) {
      main_produced = std::max(main_produced, s.produced_ns);
      sink(std::move(s));
    });
    pair.aux_slices.clear();
    if (!main_done) {
      // No slice of an aux frame whose main failed reaches the viewer.
      if (aux_begun) {
        (void)nvenc_encode_finish(*pair.aux, std::move(*aux_begun), [](CodedSlice) {});
        // The begun aux frame is still finished, with its slices dropped, so that the submission
        // is not left open. The aux encoder has then moved past a frame that was not delivered,
        // hence the IDR.
        pair.aux->request_idr();
      }
      return main_done;
    }
    if (aux_begun) {
      auto aux_done = nvenc_encode_finish(*pair.aux, std::move(*aux_begun), [&](CodedSlice s) {
        s.aux = true;
        // Slices are held back until the finish succeeds. If it fails halfway, none of this aux
        // frame has reached the sink.
        pair.aux_slices.push_back(std::move(s));
      });
      if (aux_done) {
        for (CodedSlice& s : pair.aux_slices) {
          aux_produced = std::max(aux_produced, s.produced_ns);
          aux_delivered = true;
          sink(std::move(s));
        }
      } else {
        pair.aux->request_idr();
        aux_error = std::move(aux_done.error());
      }
      pair.aux_slices.clear();
    }
  }

  if (!aux_error) {
    // The lag is the distance between the newest production times of the two streams. The
    // comparison guards the unsigned subtraction: main at 5,000 and aux at 5,400 give 400, while
    // aux at 4,900 gives 0.
    if (aux_delivered)
      pair.aux_lag = aux_produced > main_produced ? aux_produced - main_produced : 0;
    // A paused frame also has no aux error, so it ends a run of failures just as a successful one
    // does.
    pair.aux_failures = 0;
  } else {
    if (pair.aux_failures < UINT64_MAX) ++pair.aux_failures;
    // Logs only when the run length is a power of two, so 100 failures in a row give 7 warnings
    // (1, 2, 4, 8, 16, 32, 64). The counter stops at its maximum instead of wrapping to 0.
    if (std::has_single_bit(pair.aux_failures)) {
      ZV_WARN(kAvc444Target, "AVC444: aux не закодирован — следующий aux IDR",
              lg::field("frame", frame_index), lg::field("error", aux_error->message()),
              lg::field("failures", pair.aux_failures));
    }
  }

  pair.main_timings = pair.main->last_timings();
  pair.aux_timings = pair.aux->last_timings();
  pair.main_total_ns = pair.main->last_total_ns();
  pair.aux_total_ns = pair.aux->last_total_ns();
  pair.timings = sum(pair.main_timings, pair.aux_timings);
  pair.timings.device_wait += packing.lock_wait_ns;
  // Assigned, not added: one packing pass produced both pictures, so its time replaces the summed
  // per-encoder value.
  pair.timings.csc = packing.pack_ns;
  // Wall time since `t0`. Because the two encodes can overlap, it need not equal the sum of the
  // two encoder totals.
  pair.total_ns = capture::mono_now_ns() - t0;
  return {};
}

}  // namespace

// Builds the pair step by step inside a unique_ptr, so an error at any step releases what was made
// before it. The packer is not made here, since it needs a source texture.
std::expected<std::unique_ptr<NvencAvc444>, NvencError> nvenc_avc444_new(
    const EncoderConfig& config, std::optional<CUcontext> device, const NvencTuning& tuning,
    std::int8_t aux_qp_delta, std::shared_ptr<FrameDevice> frames) {
  const auto size = avc444_surface_size(config.width, config.height);
  if (!size) {
    return std::unexpected(avc444_bad_config(
        fmt::format("AVC444: вырожденный размер ({}, {})", config.width, config.height)));
  }
  auto pair = std::make_unique<NvencAvc444>();
  pair->width = config.width;
  pair->height = config.height;
  pair->surface_width = size->first;
  pair->surface_height = size->second;
  const auto [main_config, aux_config] = avc444_split_config(config, aux_qp_delta);
  if (!device) {
    auto made = create_private_device();
    if (!made) return std::unexpected(avc444_gpu(std::move(made.error())));
    // The pair owns the private device, because both encoders are opened on its context and need
    // it for as long as they exist.
    pair->private_device = std::move(*made);
    device = pair->private_device.context();
  }
  pair->frames = frames ? std::move(frames) : FrameDevice::create();
  auto main = nvenc_encoder_new(main_config, device, tuning);
  if (!main) return std::unexpected(std::move(main.error()));
  pair->main.emplace(std::move(*main));
  auto aux = nvenc_encoder_new(aux_config, device, tuning);
  if (!aux) return std::unexpected(std::move(aux.error()));
  pair->aux.emplace(std::move(*aux));
  // Both encoders must use the device on which the two NV12 textures are created below.
  pair->main->set_frame_device(pair->frames);
  pair->aux->set_frame_device(pair->frames);
  for (TextureRef* t : {&pair->main_texture, &pair->aux_texture}) {
    auto made = create_render_texture(*pair->frames, pair->surface_width, pair->surface_height,
                                      PixelFormat::Nv12, "NV12-выход CSC");
    if (!made) return std::unexpected(avc444_gpu(std::move(made.error())));
    *t = std::move(*made);
  }
  pair->packed_ns = capture::mono_now_ns();
  // Room for two slices per configured slice, and at least two: 4 slices reserve 8, and 0 reserve
  // 2.
  pair->aux_slices.reserve(2 * std::max<std::size_t>(config.slices, 1));
  pair->bitrate_bps = config.bitrate_bps;
  return pair;
}

// Fills both NV12 textures from `source`, which must belong to the pair's frame device; the encode
// entry point checks that beforehand. The packer is created on first use and rebound only when the
// source texture changes. The returned times separate waiting for the lock from the packing
// itself.
std::expected<PackTimes, NvencError> avc444_pack_to_pool(NvencAvc444& pair,
                                                         const TextureRef& source) {
  const std::uint64_t asked = capture::mono_now_ns();
  // Held until the function returns, so creating, rebinding and running the packer all happen
  // under the one lock.
  capture::DeviceLock lock = capture::lock_device(*pair.frames);
  const std::uint64_t locked = capture::mono_now_ns();
  if (!pair.packer) {
    auto made = avc444_packer_new(source, pair.main_texture, pair.aux_texture);
    if (!made) return std::unexpected(avc444_csc(std::move(made.error())));
    pair.packer.emplace(std::move(*made));
  } else if (pair.packer->input != source) {
    if (auto bound = avc444_packer_bind(*pair.packer, source); !bound) {
      return std::unexpected(avc444_csc(std::move(bound.error())));
    }
  }
  avc444_packer_run(*pair.packer);
  const std::uint64_t packed = capture::mono_now_ns();
  pair.packed_ns = packed;
  return PackTimes{locked - asked, packed - locked};
}

// All checks on the input come before the IDR request and the packing, so a rejected frame leaves
// the pair untouched.
std::expected<void, NvencError> nvenc_avc444_encode_texture(NvencAvc444& pair,
                                                            const EncodeRequest& request,
                                                            const SliceSink& sink) {
  if (request.frame.backing == nullptr) {
    return std::unexpected(avc444_gpu(GpuError::null_handle("текстуры устройства кадров")));
  }
  const TextureBacking& backing = *request.frame.backing;
  const auto* d3d = std::get_if<TextureBacking::D3d11>(&backing.v);
  const bool opaque = std::holds_alternative<TextureBacking::Opaque>(backing.v);
  // An opaque backing passes here on purpose: its pixel format is checked next, and only then is
  // it refused for having no texture.
  if ((d3d == nullptr && !opaque) || (d3d != nullptr && d3d->subresource != 0)) {
    return std::unexpected(avc444_bad_config(fmt::format(
        "AVC444: вход {} — нужна BGRA8-текстура подресурса 0", backing.diag().render())));
  }
  if (request.frame.format != PixelFormat::Bgra8) {
    NvencError e{NvencError::Kind::InputFormat};
    e.given = request.frame.format;
    e.native = PixelFormat::Bgra8;
    return std::unexpected(std::move(e));
  }
  // An opaque backing carries no texture of the frame device on this platform.
  if (d3d == nullptr || !d3d->texture) {
    return std::unexpected(avc444_gpu(GpuError::null_handle("текстуры устройства кадров")));
  }
  // A D3D11 texture can be used only with the device that created it, so the two device pointers
  // are compared.
  if (d3d->texture->device() != pair.frames.get()) {
    return std::unexpected(
        avc444_gpu(GpuError::foreign_device(d3d->texture->device(), pair.frames.get())));
  }
  if (request.force_idr) nvenc_avc444_request_idr(pair);
  const std::uint64_t t0 = capture::mono_now_ns();
  auto packing = avc444_pack_to_pool(pair, d3d->texture);
  if (!packing) return std::unexpected(std::move(packing.error()));
  const LtrDecision ltr{request.ltr_mark, request.ltr_mark_slot, request.ltr_use,
                        request.ltr_use_slot};
  return encode_pair(pair, request.frame.frame_id, ltr, *packing, t0, sink);
}

// Encodes the picture still held in the NV12 textures. Returns false, without encoding, when
// nothing was packed yet or main has no frame behind it. The empty PackTimes makes the conversion
// time read 0.
std::expected<bool, NvencError> nvenc_avc444_encode_again(NvencAvc444& pair,
                                                          std::uint32_t frame_index,
                                                          const LtrDecision& ltr,
                                                          const SliceSink& sink) {
  if (!pair.packer || pair.main->frame_count() == 0) return false;
  pair.packed_ns = capture::mono_now_ns();
  const std::uint64_t t0 = capture::mono_now_ns();
  if (auto done = encode_pair(pair, frame_index, ltr, PackTimes{}, t0, sink); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

std::expected<void, NvencError> nvenc_avc444_set_bitrate(NvencAvc444& pair,
                                                         std::uint32_t bitrate_bps) {
  if (bitrate_bps == 0) return std::unexpected(avc444_bad_config("битрейт 0"));
  if (pair.aux_paused) {
    // A paused aux leaves the whole rate to main, with a floor of 2: a request for 1 sets main to
    // 2 but is stored as 1.
    if (auto ok = nvenc_set_bitrate(*pair.main, std::max(bitrate_bps, 2u)); !ok) return ok;
  } else if (auto ok = set_split_bitrate(pair, bitrate_bps); !ok) {
    return ok;
  }
  // Stored only after the encoders accepted it. This is the total, which pausing and resuming
  // later use to work out the rates again.
  pair.bitrate_bps = bitrate_bps;
  return {};
}

// Returns true if the state changed and false if it was already as asked. Pausing hands main the
// full stored rate; resuming splits it again.
std::expected<bool, NvencError> nvenc_avc444_set_aux_paused(NvencAvc444& pair, bool paused) {
  if (paused == pair.aux_paused) return false;
  if (paused) {
    if (auto ok = nvenc_set_bitrate(*pair.main, std::max(pair.bitrate_bps, 2u)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  } else {
    if (auto ok = set_split_bitrate(pair, pair.bitrate_bps); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Aux encoded nothing during the pause, so its stream restarts from a picture that needs no
    // earlier one.
    pair.aux->request_idr();
  }
  // Changed last, so after a failed bitrate call the old state stands and the same request can be
  // repeated.
  pair.aux_paused = paused;
  return true;
}

void nvenc_avc444_request_idr(NvencAvc444& pair) {
  pair.main->request_idr();
  pair.aux->request_idr();
}

// Restarts the aux stream alone and spares main the cost of a key frame.
void nvenc_avc444_request_aux_idr(NvencAvc444& pair) {
  pair.aux->request_idr();
}

}  // namespace zv::codec
