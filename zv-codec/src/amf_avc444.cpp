#include "zv/codec/amf_avc444.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <variant>

#include "zv/app/log.hpp"
#include "zv/capture/clock.hpp"
#include "zv/codec/nvenc.hpp"

namespace zv::codec {

namespace lg = app::log;

namespace {

constexpr std::string_view kAmfAvc444Target = "zv_codec::amf::avc444";

AmfError pair_bad_config(std::string text) {
  AmfError e{AmfError::Kind::BadConfig};
  e.text = std::move(text);
  return e;
}
AmfError pair_gpu(GpuError g) {
  AmfError e{AmfError::Kind::Gpu};
  e.csc.gpu = std::move(g);
  return e;
}
AmfError pair_csc(CscError c) {
  AmfError e{AmfError::Kind::Csc};
  e.csc = std::move(c);
  return e;
}

std::uint64_t pair_since(std::uint64_t t0) {
  const std::uint64_t now = capture::mono_now_ns();
  return now > t0 ? now - t0 : 0;
}

void count_collected(AmfEncoder& e, bool keyframe) {
  if (keyframe) e.pending_idr = false;
  if (e.frames_encoded != std::numeric_limits<std::uint64_t>::max()) ++e.frames_encoded;
}

std::expected<void, AmfError> set_split_bitrate(AmfAvc444& pair, std::uint32_t total) {
  const Avc444Bitrates rates = avc444_split_bitrate(total);
  if (auto ok = amf_set_bitrate(*pair.main, rates.main_bps); !ok) return ok;
  return amf_set_bitrate(*pair.aux, rates.aux_bps);
}

std::expected<void, AmfError> encode_pair(AmfAvc444& pair, std::uint32_t frame_id, bool ltr_mark,
                                          std::uint8_t ltr_mark_slot, bool ltr_use,
                                          std::uint8_t ltr_use_slot, std::uint64_t pack_ns,
                                          std::uint64_t t0, const SliceSink& sink) {
  pair.aux_lag.reset();
  auto main = amf_submit_surface(*pair.main, pair.main_texture, frame_id, ltr_mark, ltr_mark_slot,
                                 ltr_use, ltr_use_slot);
  if (!main) return std::unexpected(std::move(main.error()));
  std::uint64_t main_produced = 0, aux_produced = 0;
  std::optional<AmfError> aux_error;
  bool aux_delivered = false;
  if (pair.aux_paused) {
    auto got = amf_query_output(*pair.main, frame_id, [&](CodedSlice s) {
      s.aux_paused = true;
      main_produced = std::max(main_produced, s.produced_ns);
      sink(std::move(s));
    });
    *main = AmfInFlight{};
    if (!got) return std::unexpected(std::move(got.error()));
    count_collected(*pair.main, *got);
  } else {
    auto aux = amf_submit_surface(*pair.aux, pair.aux_texture, frame_id, false, 0, false, 0);
    if (!aux) {
      pair.aux->pending_idr = true;
      aux_error = std::move(aux.error());
    }
    auto got = amf_query_output(*pair.main, frame_id, [&](CodedSlice s) {
      main_produced = std::max(main_produced, s.produced_ns);
      sink(std::move(s));
    });
    *main = AmfInFlight{};
    if (got) count_collected(*pair.main, *got);
    pair.aux_slices.clear();
    if (!got) {
      // No slice of an aux picture whose main failed reaches the viewer.
      if (aux) {
        if (auto drained = amf_query_output(*pair.aux, frame_id, [](CodedSlice) {})) {
          count_collected(*pair.aux, *drained);
        }
        *aux = AmfInFlight{};
      }
      pair.aux->pending_idr = true;
      return std::unexpected(std::move(got.error()));
    }
    if (aux) {
      auto aux_got = amf_query_output(*pair.aux, frame_id, [&](CodedSlice s) {
        s.aux = true;
        pair.aux_slices.push_back(std::move(s));
      });
      *aux = AmfInFlight{};
      if (aux_got) {
        count_collected(*pair.aux, *aux_got);
        for (CodedSlice& s : pair.aux_slices) {
          aux_produced = std::max(aux_produced, s.produced_ns);
          aux_delivered = true;
          sink(std::move(s));
        }
      } else {
        pair.aux->pending_idr = true;
        aux_error = std::move(aux_got.error());
      }
      pair.aux_slices.clear();
    }
  }
  if (!aux_error) {
    if (aux_delivered) {
      pair.aux_lag = aux_produced > main_produced ? aux_produced - main_produced : 0;
    }
    pair.aux_failures = 0;
  } else {
    if (pair.aux_failures != std::numeric_limits<std::uint64_t>::max()) ++pair.aux_failures;
    if (std::has_single_bit(pair.aux_failures)) {
      ZV_WARN(kAmfAvc444Target, "AVC444 (AMF): aux не закодирован — следующий aux IDR",
              lg::field("frame", frame_id), lg::text("error", aux_error->message()),
              lg::field("failures", pair.aux_failures));
    }
  }
  pair.last_pack_ns = pack_ns;
  pair.last_total_ns = pair_since(t0);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<AmfAvc444>, AmfError> amf_avc444_new(
    const EncoderConfig& config, std::shared_ptr<capture::FrameDevice> device,
    const AmfTuning& tuning) {
  const auto size = avc444_surface_size(config.width, config.height);
  if (!size) {
    return std::unexpected(pair_bad_config(
        fmt::format("AVC444: вырожденный размер ({}, {})", config.width, config.height)));
  }
  auto pair = std::make_unique<AmfAvc444>();
  pair->width = config.width;
  pair->height = config.height;
  pair->surface_width = size->first;
  pair->surface_height = size->second;
  // No QP offset: aux keeps main's rate control.
  const auto [main_config, aux_config] = avc444_split_config(config, 0);
  if (device) {
    pair->device.device = std::move(device);
  } else {
    auto own = open_device_on_vendor(0x1002);
    if (!own) return std::unexpected(pair_gpu(std::move(own.error())));
    pair->device = std::move(*own);
  }
  auto main = amf_encoder_on(main_config, pair->device, tuning);
  if (!main) return std::unexpected(std::move(main.error()));
  pair->main.emplace(std::move(*main));
  auto aux = amf_encoder_on(aux_config, pair->device, tuning);
  if (!aux) return std::unexpected(std::move(aux.error()));
  pair->aux.emplace(std::move(*aux));
  for (TextureRef* t : {&pair->main_texture, &pair->aux_texture}) {
    auto made = create_render_texture(*pair->device.device, pair->surface_width,
                                      pair->surface_height, PixelFormat::Nv12, "NV12-выход CSC");
    if (!made) return std::unexpected(pair_gpu(std::move(made.error())));
    *t = std::move(*made);
  }
  pair->packed_ns = capture::mono_now_ns();
  pair->aux_slices.reserve(2 * std::max<std::size_t>(config.slices, 1));
  pair->bitrate_bps = config.bitrate_bps;
  return pair;
}

std::expected<void, AmfError> amf_avc444_encode_texture(AmfAvc444& pair,
                                                        const EncodeRequest& request,
                                                        const SliceSink& sink) {
  if (request.frame.backing == nullptr) {
    return std::unexpected(pair_gpu(GpuError::null_handle("текстуры устройства кадров")));
  }
  const TextureBacking& backing = *request.frame.backing;
  const auto* d3d = std::get_if<TextureBacking::D3d11>(&backing.v);
  const bool opaque = std::holds_alternative<TextureBacking::Opaque>(backing.v);
  if ((d3d == nullptr && !opaque) || (d3d != nullptr && d3d->subresource != 0)) {
    return std::unexpected(pair_bad_config(fmt::format(
        "AVC444: вход {} — нужна BGRA8-текстура подресурса 0", backing.diag().render())));
  }
  if (request.frame.format != PixelFormat::Bgra8) {
    AmfError e{AmfError::Kind::InputFormat};
    e.given = request.frame.format;
    return std::unexpected(std::move(e));
  }
  // An opaque backing carries no texture of the frame device on this platform.
  if (d3d == nullptr || !d3d->texture) {
    return std::unexpected(pair_gpu(GpuError::null_handle("текстуры устройства кадров")));
  }
  const TextureRef texture = d3d->texture;
  if (texture->device() != pair.device.device.get()) {
    return std::unexpected(
        pair_gpu(GpuError::foreign_device(texture->device(), pair.device.device.get())));
  }
  if (request.force_idr) {
    pair.main->pending_idr = true;
    pair.aux->pending_idr = true;
  }
  const std::uint64_t t0 = capture::mono_now_ns();
  std::uint64_t pack_ns = 0;
  {
    capture::DeviceLock lock = capture::lock_device(*pair.device.device);
    const std::uint64_t locked = capture::mono_now_ns();
    if (!pair.packer) {
      auto made = avc444_packer_new(texture, pair.main_texture, pair.aux_texture);
      if (!made) return std::unexpected(pair_csc(std::move(made.error())));
      pair.packer.emplace(std::move(*made));
    } else if (pair.packer->input != texture) {
      if (auto bound = avc444_packer_bind(*pair.packer, texture); !bound) {
        return std::unexpected(pair_csc(std::move(bound.error())));
      }
    }
    avc444_packer_run(*pair.packer);
    pack_ns = pair_since(locked);
  }
  pair.packed_ns = capture::mono_now_ns();
  return encode_pair(pair, request.frame.frame_id, request.ltr_mark, request.ltr_mark_slot,
                     request.ltr_use, request.ltr_use_slot, pack_ns, t0, sink);
}

std::expected<bool, AmfError> amf_avc444_encode_again(AmfAvc444& pair, std::uint32_t frame_id,
                                                      bool ltr_mark, std::uint8_t ltr_mark_slot,
                                                      bool ltr_use, std::uint8_t ltr_use_slot,
                                                      const SliceSink& sink) {
  if (!pair.packer || pair.main->frames_encoded == 0) return false;
  const std::uint64_t t0 = capture::mono_now_ns();
  pair.packed_ns = t0;
  if (auto done =
          encode_pair(pair, frame_id, ltr_mark, ltr_mark_slot, ltr_use, ltr_use_slot, 0, t0, sink);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

std::expected<void, AmfError> amf_avc444_set_bitrate(AmfAvc444& pair, std::uint32_t bitrate_bps) {
  if (bitrate_bps == 0) return std::unexpected(pair_bad_config("битрейт 0"));
  if (pair.aux_paused) {
    if (auto ok = amf_set_bitrate(*pair.main, std::max(bitrate_bps, 2u)); !ok) return ok;
  } else if (auto ok = set_split_bitrate(pair, bitrate_bps); !ok) {
    return ok;
  }
  pair.bitrate_bps = bitrate_bps;
  return {};
}

std::expected<bool, AmfError> amf_avc444_set_aux_paused(AmfAvc444& pair, bool paused) {
  if (paused == pair.aux_paused) return false;
  if (paused) {
    if (auto ok = amf_set_bitrate(*pair.main, std::max(pair.bitrate_bps, 2u)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  } else {
    if (auto ok = set_split_bitrate(pair, pair.bitrate_bps); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    pair.aux->pending_idr = true;
  }
  pair.aux_paused = paused;
  return true;
}

}  // namespace zv::codec
