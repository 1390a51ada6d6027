/*
 * Opens a runtime session for an Intel adapter and settles the encoder parameters with it.
 * vpl_derive turns the configuration into rates and sizes; vpl_negotiate_vbv and
 * vpl_negotiate_slices send variants through vpl_query_params and keep the first whose buffer or
 * slice count the runtime leaves as asked. The frame allocator hands the runtime a ready pool of
 * textures, so vpl_init_pool_state must run before the runtime calls it. Failures come back as
 * VplError kinds that tell a lost session from a refused setup.
 */
#include "zv/codec/vpl/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zv/codec_sys/vendor_status.hpp"

namespace zv::codec {

namespace cs = codec_sys;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(kU32Max)) return kU32Max;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
  // The sum is taken in 64 bits because a + b - 1 can pass the 32-bit limit; b must not be 0.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) + b - 1) / b);
}

std::uint16_t at_most_u16(std::uint64_t v) {
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535));
}

std::uint16_t round_up16(std::uint32_t v) {
  return at_most_u16((static_cast<std::uint64_t>(v) + 15) / 16 * 16);
}

}  // namespace

VplRuntimeSession::VplRuntimeSession(VplRuntimeSession&& other) noexcept
    : session(std::exchange(other.session, nullptr)),
      api(other.api),
      path(std::move(other.path)),
      kind(other.kind),
      source(other.source),
      method(other.method),
      version(other.version),
      impl(other.impl),
      platform(other.platform),
      exports(std::move(other.exports)) {}

VplRuntimeSession& VplRuntimeSession::operator=(VplRuntimeSession&& other) noexcept {
  // The object is destroyed and rebuilt in place, which closes the old session; without this check
  // a self-assignment would close the session it is meant to keep.
  if (this != &other) {
    this->~VplRuntimeSession();
    new (this) VplRuntimeSession(std::move(other));
  }
  return *this;
}

VplRuntimeSession::~VplRuntimeSession() {
  if (session != nullptr && api != nullptr) api->MFXClose(session);
}

// Tries the candidates in the order of the search and returns the first that both loads and opens.
// Each outcome adds a line to attempts, so a result without a session still says why.
VplRuntimeOpen vpl_open_runtime_session(const AdapterDesc& adapter) {
  VplRuntimeOpen out;
  if (adapter.vendor_id != 0x8086) {
    out.attempts.push_back(fmt::format("адаптер не Intel (vendor {:#06x})", adapter.vendor_id));
    return out;
  }
  if (!adapter.dxgi_index) {
    out.attempts.emplace_back("адаптера нет в таблице адаптеров");
    return out;
  }
  const std::uint64_t luid =
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(adapter.luid_high)) << 32) |
      adapter.luid_low;
  cs::VplRuntimeSearch search = cs::vpl_locate_runtime({luid, 0x8086, adapter.device_id});
  out.notes = std::move(search.notes);
  const std::size_t n = search.candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    const cs::VplCandidate& c = search.candidates[i];
    const std::string label =
        fmt::format("кандидат {}/{} — {}: {}", i + 1, n, cs::vpl_source_label(c.source), c.path);
    auto api = cs::load_vpl_dispatcher(c.path, c.kind);
    if (!api) {
      out.attempts.push_back(fmt::format("{} → {}", label, api.error().message()));
      continue;
    }
    auto opened = cs::vpl_open_session(**api, *adapter.dxgi_index);
    if (!opened) {
      out.attempts.push_back(fmt::format("{} → {}", label, opened.error().message()));
      continue;
    }
    out.attempts.push_back(
        fmt::format("{} → открыт ({})", label, cs::vpl_init_method_text(opened->method)));
    VplRuntimeSession s;
    s.session = opened->session;
    s.api = *api;
    s.path = c.path;
    s.kind = c.kind;
    s.source = c.source;
    s.method = opened->method;
    // These queries only describe the session; a failure leaves the default value and does not
    // reject the candidate.
    if (mfxVersion v{}; (*api)->MFXQueryVersion(s.session, &v) == MFX_ERR_NONE) s.version = v;
    if (mfxIMPL impl = 0; (*api)->MFXQueryIMPL(s.session, &impl) == MFX_ERR_NONE) s.impl = impl;
    if ((*api)->MFXVideoCORE_QueryPlatform != nullptr) {
      mfxPlatform p{};
      if ((*api)->MFXVideoCORE_QueryPlatform(s.session, &p) == MFX_ERR_NONE) s.platform = p;
    }
    s.exports = cs::describe_vpl_init_exports(**api);
    out.session = std::move(s);
    return out;
  }
  if (n == 0) out.attempts.emplace_back("кандидатов нет");
  return out;
}

VplError vpl_unavailable(const VplRuntimeOpen& open) {
  std::vector<std::string> all = open.attempts;
  all.insert(all.end(), open.notes.begin(), open.notes.end());
  VplError e{VplError::Kind::Unavailable};
  e.text = all.empty() ? std::string("рантайм не найден") : fmt::format("{}", fmt::join(all, "; "));
  return e;
}

std::expected<VplDerived, VplError> vpl_derive(const EncoderConfig& config) {
  if (config.codec != VideoCodec::H264) {
    VplError e{VplError::Kind::NotEncodable};
    e.text = fmt::format("кодек {}: на vpl пока только H.264", codec_name(config.codec));
    return std::unexpected(std::move(e));
  }
  if (config.width < 16 || config.height < 16) {
    VplError e{VplError::Kind::BadConfig};
    e.text = fmt::format("размер {}x{}", config.width, config.height);
    return std::unexpected(std::move(e));
  }
  VplDerived d;
  d.width = config.width & ~1u;
  d.height = config.height & ~1u;
  d.kbps = std::max<std::uint32_t>(config.bitrate_bps / 1000, 1);
  if (config.bitrate_bps / 1000 < 2) d.kbps = 1;
  d.fps = config.fps == 0 ? 1 : config.fps;
  d.slices = config.slices == 0 ? 1 : config.slices;
  // One reference beyond the long-term slots, of which two at most count: 0 slots give 1, and 2 or
  // more give 3.
  d.num_ref_frame = static_cast<std::uint16_t>(std::min<std::uint8_t>(config.ltr_slots, 2) + 1);
  d.vbv_requested = config.const_qp ? 1.35f : config.vbv_frames;
  d.frame_bytes = static_cast<double>(d.kbps) * 1000.0 * 0.125 / d.fps;
  d.frame_kb = static_cast<double>(d.kbps) / (8.0 * d.fps);
  // At 20000 kbps and 60 fps a frame averages 41666.7 bytes, so a factor of 2.4 gives a frame
  // limit of 100000 bytes and a buffer of 100 KB. The buffer uses 2.4 even when vbv_requested is
  // larger.
  const double factor = std::max(static_cast<double>(d.vbv_requested), 2.4);
  d.max_frame_size_first = clamp_u32(std::round(factor * d.frame_bytes));
  // The 1e-9 keeps rounding noise from adding a KB to an exact result.
  d.buffer_kb_first = std::max<std::uint32_t>(clamp_u32(std::ceil(d.frame_kb * 2.4 - 1e-9)), 1);
  return d;
}

// Picks the smallest multiplier that brings target, peak and buffer into 16 bits. For 60000 kbps
// and 250 KB the peak is 75000, so m is 2 and the fields are target 30000, peak 37500, buffer 125
// and delay 62.
VplRateFields vpl_rate_fields(std::uint32_t kbps, std::uint32_t buffer_kb) {
  const std::uint32_t max_candidate =
      kbps > 34359738u ? kU32Max / 100 : static_cast<std::uint32_t>(kbps * 125ull / 100);
  const std::uint32_t biggest = std::max({kbps, buffer_kb, max_candidate});
  const std::uint32_t m = std::max<std::uint32_t>(ceil_div(biggest, 65535), 1);
  const std::uint32_t buffer = ceil_div(buffer_kb, m);
  VplRateFields f;
  f.multiplier = at_most_u16(m);
  f.buffer_kb = at_most_u16(buffer);
  f.initial_delay_kb =
      buffer > 131071 ? 65535 : at_most_u16(std::max<std::uint32_t>(buffer / 2, 1));
  f.target_kbps = at_most_u16(kbps / m);
  f.max_kbps = at_most_u16(max_candidate / m);
  return f;
}

// The list points into ext itself, so ext must stay in place while an mfxVideoParam refers to it;
// a copy has to be linked again, as ExtCopy does.
void vpl_init_ext_buffers(VplExtBuffers& ext, std::uint16_t num_ref_frame,
                          std::uint32_t max_frame_size) {
  ext.option = {};
  ext.option.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
  ext.option.Header.BufferSz = sizeof(mfxExtCodingOption);
  ext.option.NalHrdConformance = MFX_CODINGOPTION_OFF;
  ext.option.MaxDecFrameBuffering = num_ref_frame;
  ext.option.AUDelimiter = MFX_CODINGOPTION_OFF;
  ext.option.PicTimingSEI = MFX_CODINGOPTION_OFF;
  ext.option.VuiNalHrdParameters = MFX_CODINGOPTION_OFF;
  ext.option2 = {};
  ext.option2.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
  ext.option2.Header.BufferSz = sizeof(mfxExtCodingOption2);
  ext.option2.MaxFrameSize = max_frame_size;
  ext.list[0] = &ext.option.Header;
  ext.list[1] = &ext.option2.Header;
}

// The result keeps the address of ext's list, so ext must outlive it. A null ext leaves the
// extension buffers out, which vpl_diagnose_query uses as its first simplification.
mfxVideoParam vpl_build_video_param(const VplRequest& r, VplExtBuffers* ext) {
  const VplRateFields rate = vpl_rate_fields(r.kbps, r.buffer_kb);
  mfxVideoParam p{};
  p.AsyncDepth = 1;
  p.mfx.BRCParamMultiplier = rate.multiplier;
  mfxFrameInfo& fi = p.mfx.FrameInfo;
  fi.FourCC = MFX_FOURCC_NV12;
  // The coded size is rounded up to whole 16-pixel blocks and the crop holds the real size: 1080
  // lines are coded as 1088 and cropped back.
  fi.Width = round_up16(r.width);
  fi.Height = round_up16(r.height);
  fi.CropW = at_most_u16(r.width);
  fi.CropH = at_most_u16(r.height);
  fi.FrameRateExtN = r.fps;
  fi.FrameRateExtD = 1;
  fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  p.mfx.CodecId = MFX_CODEC_AVC;
  p.mfx.CodecProfile = MFX_PROFILE_AVC_HIGH;
  p.mfx.TargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
  // The longest GOP with no B-frames (GopRefDist 1), so that keyframes come mainly on request.
  p.mfx.GopPicSize = 65535;
  p.mfx.GopRefDist = 1;
  p.mfx.IdrInterval = 65535;
  p.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  p.mfx.InitialDelayInKB = rate.initial_delay_kb;
  p.mfx.BufferSizeInKB = rate.buffer_kb;
  p.mfx.TargetKbps = rate.target_kbps;
  p.mfx.MaxKbps = rate.max_kbps;
  p.mfx.NumSlice = std::max<std::uint16_t>(r.slices, 1);
  p.mfx.NumRefFrame = std::max<std::uint16_t>(r.num_ref_frame, 1);
  p.mfx.EncodedOrder = 1;
  p.IOPattern = r.io_pattern;
  if (ext != nullptr) {
    p.ExtParam = ext->list;
    p.NumExtParam = 2;
  }
  return p;
}

// Statuses below zero are errors and those above it are warnings. Partial acceleration is split
// off because it means work outside the hardware encoder, which kept() then rejects; other
// warnings count as accepted.
VplQueryVerdict vpl_query_verdict(mfxStatus status) {
  if (status < MFX_ERR_NONE) return VplQueryVerdict::Refused;
  if (status == MFX_WRN_PARTIAL_ACCELERATION) return VplQueryVerdict::Partial;
  if (status == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) return VplQueryVerdict::AcceptedWithChanges;
  return VplQueryVerdict::Accepted;
}

std::string vpl_query_verdict_text(VplQueryVerdict verdict, mfxStatus status) {
  switch (verdict) {
    case VplQueryVerdict::Accepted:
      return "принят";
    case VplQueryVerdict::AcceptedWithChanges:
      return "принят с поправками";
    case VplQueryVerdict::Partial:
      return "частичное ускорение (CPU)";
    case VplQueryVerdict::Refused:
      return fmt::format("нет ({})", cs::mfx_status_text(status));
  }
  return {};
}

// From 1.35 the list is 1.35, 1.6, 1.85, 2.1, 2.35, 2.6, 2.85; the next, 3.1, is over the limit. A
// request above 3 gives just 3, and one that is not finite or not positive starts from 1.35.
std::vector<float> vpl_vbv_candidates(float requested) {
  float b = std::isfinite(requested) && requested > 0 ? std::min(requested, 3.0f) : 1.35f;
  std::vector<float> out{std::round(b * 100.0f) / 100.0f};
  for (int i = 1;; ++i) {
    const float c = std::round((b + 0.25f * static_cast<float>(i)) * 100.0f) / 100.0f;
    if (c > 3.0001f) break;
    out.push_back(c);
  }
  return out;
}

std::uint32_t vpl_vbv_buffer_kb(float factor, std::uint32_t kbps, std::uint32_t fps) {
  // Removes the noise of the float: 1.2f is slightly more than 1.2 as a double, and at 20000 kbps
  // and 60 fps the buffer would round up to 101 KB instead of 100.
  const double f = std::round(static_cast<double>(factor) * 10000.0) / 10000.0;
  const double kb = f * (2.0 * kbps) / (8.0 * std::max<std::uint32_t>(fps, 1));
  return std::max<std::uint32_t>(clamp_u32(std::ceil(kb - 1e-9)), 1);
}

VplQueryAnswer vpl_query_params(mfxSession session, const cs::VplApi& api,
                                const VplRequest& request, VplExtBuffers* ext) {
  mfxVideoParam in = vpl_build_video_param(request, ext);
  VplQueryAnswer a;
  // out starts as a copy of in and shares its extension list, so what the runtime writes into the
  // extension buffers lands in the caller's ext.
  a.out = in;
  a.status = api.MFXVideoENCODE_Query(session, &in, &a.out);
  a.verdict = vpl_query_verdict(a.status);
  return a;
}

// Finds a simpler form of a refused request that the runtime accepts, for use in a message. The
// simplifications add up from step to step, so the label names the last one applied, not one that
// would suffice alone.
std::string vpl_diagnose_query(mfxSession session, const cs::VplApi& api, const VplRequest& first) {
  const mfxVideoParam base = vpl_build_video_param(first, nullptr);
  for (int step = 0; step < 4; ++step) {
    mfxVideoParam p = base;
    const char* label = "без mfxExtCodingOption";
    if (step >= 1) {
      p.mfx.NumRefFrame = 2;
      label = "NumRefFrame 2";
    }
    if (step >= 2) {
      p.mfx.GopPicSize = 0;
      p.mfx.IdrInterval = 0;
      label = "GOP по умолчанию";
    }
    if (step >= 3) {
      p.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
      p.mfx.MaxKbps = p.mfx.TargetKbps;
      label = "CBR";
    }
    mfxVideoParam in = p;
    mfxVideoParam out = p;
    const mfxStatus st = api.MFXVideoENCODE_Query(session, &in, &out);
    if (st >= MFX_ERR_NONE) {
      return fmt::format("принят после упрощения «{}» ({})", label, cs::mfx_status_text(st));
    }
  }
  return "упрощения не помогли";
}

namespace {

bool kept(VplQueryVerdict v) {
  return v == VplQueryVerdict::Accepted || v == VplQueryVerdict::AcceptedWithChanges;
}

}  // namespace

std::expected<VplVbvChoice, VplError> vpl_negotiate_vbv(mfxSession session, const cs::VplApi& api,
                                                        const VplDerived& d,
                                                        std::uint16_t io_pattern,
                                                        VplExtBuffers* ext) {
  // The buffer is sized for twice d.kbps, so the trial asks at that rate; the bitrate can later
  // rise that far without a new Init.
  const std::uint32_t probe_kbps =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * d.kbps, kU32Max));
  for (float c : vpl_vbv_candidates(d.vbv_requested)) {
    const std::uint32_t buffer = vpl_vbv_buffer_kb(c, d.kbps, d.fps);
    const VplRequest r{d.width, d.height, d.fps,           probe_kbps,
                       buffer,  d.slices, d.num_ref_frame, io_pattern};
    const VplQueryAnswer a = vpl_query_params(session, api, r, ext);
    if (!kept(a.verdict)) continue;
    const std::uint64_t m = std::max<std::uint16_t>(a.out.mfx.BRCParamMultiplier, 1);
    // A different buffer in the answer would hold another number of frames than c promises. The
    // comparison allows for rounding to the multiplier: 225 KB with m = 2 passes as 226.
    if (a.out.mfx.BufferSizeInKB * m == ceil_div(buffer, static_cast<std::uint32_t>(m)) * m) {
      return VplVbvChoice{c, buffer};
    }
  }
  VplError e{VplError::Kind::NotEncodable};
  e.text = "VBV до 3 кадра не принят";
  return std::unexpected(std::move(e));
}

std::uint16_t vpl_negotiate_slices(mfxSession session, const cs::VplApi& api, VplRequest request,
                                   VplExtBuffers* ext) {
  // Goes down from the requested count, since the runtime may accept a request and still alter the
  // number: asked for 4 and answered 2, the loop goes on with 3. A request of 0 or 1 skips it.
  for (std::uint16_t s = request.slices; s >= 2; --s) {
    request.slices = s;
    const VplQueryAnswer a = vpl_query_params(session, api, request, ext);
    if (kept(a.verdict) && a.out.mfx.NumSlice == s) return s;
  }
  request.slices = 1;
  vpl_query_params(session, api, request, ext);  // the answer is not examined
  return 1;
}

// Refused parameters are NotEncodable only for the exact names QueryIOSurf and Init; the same
// status from another call is CallFailed. The kind matters because vpl_apply_target_bitrate tries
// a higher rate on NotEncodable alone.
VplError vpl_status_error(std::string_view call, mfxStatus status) {
  VplError e;
  e.status = status;
  switch (status) {
    case MFX_ERR_GPU_HANG:
    case MFX_ERR_DEVICE_FAILED:
    case MFX_ERR_UNDEFINED_BEHAVIOR:
    case MFX_ERR_DEVICE_LOST:
    case MFX_ERR_ABORTED:
    case MFX_ERR_NOT_INITIALIZED:
      e.kind = VplError::Kind::SessionLost;
      e.text = std::string(call);
      return e;
    case MFX_ERR_INVALID_VIDEO_PARAM:
    case MFX_ERR_INCOMPATIBLE_VIDEO_PARAM:
    case MFX_ERR_UNSUPPORTED:
      if (call == "QueryIOSurf" || call == "Init") {
        e.kind = VplError::Kind::NotEncodable;
        e.text = fmt::format("{}: {}", call, cs::mfx_status_text(status));
        return e;
      }
      break;
    default:
      break;
  }
  e.kind = VplError::Kind::CallFailed;
  e.text = std::string(call);
  return e;
}

namespace {

VplPoolState* pool_of(mfxHDL pthis) {
  return static_cast<VplPoolState*>(pthis);
}

// Allocates nothing: it hands out the textures already in the pool if the request fits them in
// type, count, size and format.
mfxStatus MFX_CDECL pool_alloc(mfxHDL pthis, mfxFrameAllocRequest* request,
                               mfxFrameAllocResponse* response) {
  if (pthis == nullptr || request == nullptr || response == nullptr) return MFX_ERR_NULL_PTR;
  VplPoolState& pool = *pool_of(pthis);
  pool.stats.alloc.fetch_add(1);
  const mfxU16 needed = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE;
  if ((request->Type & needed) != needed || request->NumFrameMin > pool.mids.size() ||
      request->Info.Width > pool.width || request->Info.Height > pool.height ||
      request->Info.FourCC != MFX_FOURCC_NV12) {
    return MFX_ERR_UNSUPPORTED;
  }
  pool.stats.served.fetch_add(1);
  // Points into pool.mids, which must not change while the runtime uses the response. The whole
  // pool is offered, even if NumFrameMin is smaller.
  response->mids = pool.mids.data();
  response->NumFrameActual = at_most_u16(pool.mids.size());
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL pool_lock(mfxHDL pthis, mfxMemId, mfxFrameData*) {
  if (pthis != nullptr) pool_of(pthis)->stats.lock.fetch_add(1);
  return MFX_ERR_LOCK_MEMORY;  // the textures are never mapped for the runtime
}

mfxStatus MFX_CDECL pool_unlock(mfxHDL, mfxMemId, mfxFrameData*) {
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL pool_get_hdl(mfxHDL pthis, mfxMemId mid, mfxHDL* handle) {
  if (pthis == nullptr) return MFX_ERR_NULL_PTR;
  VplPoolState& pool = *pool_of(pthis);
  pool.stats.hdl.fetch_add(1);
  const auto id = reinterpret_cast<std::uintptr_t>(mid);
  if (id == 0 || id > pool.textures.size()) return MFX_ERR_INVALID_HANDLE;
  if (handle == nullptr) return MFX_ERR_NULL_PTR;
  auto* pair = reinterpret_cast<mfxHDLPair*>(handle);
  pair->first = pool.textures[id - 1];
  pair->second = nullptr;  // subresource 0
  return MFX_ERR_NONE;
}

mfxStatus MFX_CDECL pool_free(mfxHDL, mfxFrameAllocResponse*) {
  return MFX_ERR_NONE;
}

}  // namespace

// Each id is the texture's index plus 1, because a zero id would be a null pointer, which
// pool_get_hdl refuses; id 1 stands for textures[0]. Calling this again rebuilds mids, so a
// response given earlier must no longer be in use.
void vpl_init_pool_state(VplPoolState& pool, std::vector<mfxHDL> textures, std::uint16_t width,
                         std::uint16_t height) {
  pool.textures = std::move(textures);
  pool.mids.clear();
  for (std::size_t i = 0; i < pool.textures.size(); ++i) {
    pool.mids.push_back(reinterpret_cast<mfxMemId>(static_cast<std::uintptr_t>(i + 1)));
  }
  pool.width = width;
  pool.height = height;
}

mfxFrameAllocator vpl_frame_allocator(VplPoolState& pool) {
  mfxFrameAllocator a{};
  // The callbacks get the pool's address back from the runtime, so the pool must neither move nor
  // die while the allocator is in use.
  a.pthis = &pool;
  a.Alloc = pool_alloc;
  a.Lock = pool_lock;
  a.Unlock = pool_unlock;
  a.GetHDL = pool_get_hdl;
  a.Free = pool_free;
  return a;
}

}  // namespace zv::codec
