#pragma once
// Opening an Intel runtime session for an adapter, and the parameter numbers the H.264 encode
// session negotiates with the runtime: the rate fields of a request, the mfxVideoParam built
// from it, the verdict of a Query, and the VBV sizes tried.
#include <vpl/mfxvideo.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/codec/errors.hpp"
#include "zv/codec/types.hpp"
#include "zv/codec_sys/vpl/locate.hpp"

namespace zv::codec {

// An open session on one runtime candidate; closes it when destroyed.
struct VplRuntimeSession {
  mfxSession session = nullptr;
  const codec_sys::VplApi* api = nullptr;
  std::string path;
  codec_sys::VplRuntimeKind kind = codec_sys::VplRuntimeKind::Vpl;
  codec_sys::VplSource source = codec_sys::VplSource::AdapterKeyVpl;
  codec_sys::VplInitMethod method = codec_sys::VplInitMethod::MFXInit;
  std::optional<mfxVersion> version;
  std::optional<mfxIMPL> impl;
  std::optional<mfxPlatform> platform;
  std::string exports;  // describe_vpl_init_exports

  VplRuntimeSession() = default;
  VplRuntimeSession(VplRuntimeSession&& other) noexcept;
  VplRuntimeSession& operator=(VplRuntimeSession&& other) noexcept;
  ~VplRuntimeSession();
};

struct VplRuntimeOpen {
  std::optional<VplRuntimeSession> session;
  std::vector<std::string> attempts;  // one line per candidate tried, or the reason
  std::vector<std::string> notes;     // the search's notes
};

// Requires an Intel adapter with a DXGI index; tries the search's candidates in order and
// keeps the first session that opens.
VplRuntimeOpen vpl_open_runtime_session(const AdapterDesc& adapter);
// The Unavailable error of an open that found no session: attempt lines, then notes, joined
// with "; ", or "рантайм не найден" when there are none.
VplError vpl_unavailable(const VplRuntimeOpen& open);

// The numbers derived once from the configuration.
struct VplDerived {
  std::uint32_t width = 0, height = 0;  // even
  std::uint32_t kbps = 1;
  std::uint32_t fps = 1;
  std::uint16_t slices = 1;
  std::uint16_t num_ref_frame = 1;
  float vbv_requested = 1.35f;
  double frame_bytes = 0;
  double frame_kb = 0;
  std::uint32_t max_frame_size_first = 0;
  std::uint32_t buffer_kb_first = 1;
};
// Fails on a codec other than H.264 and on a size below 16; nothing else is touched first.
std::expected<VplDerived, VplError> vpl_derive(const EncoderConfig& config);

struct VplRequest {
  std::uint32_t width = 0, height = 0, fps = 1, kbps = 1;
  std::uint32_t buffer_kb = 1;
  std::uint16_t slices = 1;
  std::uint16_t num_ref_frame = 1;
  std::uint16_t io_pattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
};

struct VplRateFields {
  std::uint16_t multiplier = 1;
  std::uint16_t buffer_kb = 0;
  std::uint16_t initial_delay_kb = 0;
  std::uint16_t target_kbps = 0;
  std::uint16_t max_kbps = 0;
  bool operator==(const VplRateFields&) const = default;
};
VplRateFields vpl_rate_fields(std::uint32_t kbps, std::uint32_t buffer_kb);

// The two extension buffers passed with every Query, QueryIOSurf and Init; kept at a stable
// address while the session lives.
struct VplExtBuffers {
  mfxExtCodingOption option{};
  mfxExtCodingOption2 option2{};
  mfxExtBuffer* list[2] = {nullptr, nullptr};
};
void vpl_init_ext_buffers(VplExtBuffers& ext, std::uint16_t num_ref_frame,
                          std::uint32_t max_frame_size);

// The encoder parameters of a request, with the buffers attached when given.
mfxVideoParam vpl_build_video_param(const VplRequest& request, VplExtBuffers* ext);

enum class VplQueryVerdict : std::uint8_t { Accepted, AcceptedWithChanges, Partial, Refused };
VplQueryVerdict vpl_query_verdict(mfxStatus status);
// "принят", "принят с поправками", "частичное ускорение (CPU)", "нет (MFX_ERR_… (-3))".
std::string vpl_query_verdict_text(VplQueryVerdict verdict, mfxStatus status);

// The VBV factors tried, from the requested factor up to 3 frames in steps of 0.25.
std::vector<float> vpl_vbv_candidates(float requested);
// The buffer asked for with a candidate factor at the probe's rate (twice kbps).
std::uint32_t vpl_vbv_buffer_kb(float factor, std::uint32_t kbps, std::uint32_t fps);

struct VplQueryAnswer {
  VplQueryVerdict verdict = VplQueryVerdict::Refused;
  mfxStatus status = MFX_ERR_NONE;
  mfxVideoParam out{};
};
// One Query with input and output filled alike from the request.
VplQueryAnswer vpl_query_params(mfxSession session, const codec_sys::VplApi& api,
                                const VplRequest& request, VplExtBuffers* ext);

// After a refused first Query: which simplification the runtime would accept, as text.
std::string vpl_diagnose_query(mfxSession session, const codec_sys::VplApi& api,
                               const VplRequest& first);

struct VplVbvChoice {
  float factor = 0;
  std::uint32_t buffer_kb = 0;
};
// The smallest VBV factor whose buffer the runtime keeps, probed at twice the rate.
std::expected<VplVbvChoice, VplError> vpl_negotiate_vbv(mfxSession session,
                                                        const codec_sys::VplApi& api,
                                                        const VplDerived& derived,
                                                        std::uint16_t io_pattern,
                                                        VplExtBuffers* ext);
// The largest slice count from the requested one down to 2 that the runtime keeps, else 1.
std::uint16_t vpl_negotiate_slices(mfxSession session, const codec_sys::VplApi& api,
                                   VplRequest request, VplExtBuffers* ext);

// The error of a named call's negative status: lost session, configuration not encodable
// (QueryIOSurf and Init only), or a failed call.
VplError vpl_status_error(std::string_view call, mfxStatus status);

// The frame pool's memory as the runtime's allocator hands it out: memory ids 1..n over the
// pool's textures, counters of the calls, atomically incremented from any runtime thread.
struct VplAllocStats {
  std::atomic<std::uint64_t> alloc{0};
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::uint64_t> lock{0};
  std::atomic<std::uint64_t> hdl{0};
};
struct VplPoolState {
  std::vector<mfxHDL> textures;
  std::vector<mfxMemId> mids;  // 1..n
  VplAllocStats stats;
  std::uint16_t width = 0, height = 0;
};
void vpl_init_pool_state(VplPoolState& pool, std::vector<mfxHDL> textures, std::uint16_t width,
                         std::uint16_t height);
// The allocator record over the pool (pthis = the pool); both must stay in place while the
// session lives.
mfxFrameAllocator vpl_frame_allocator(VplPoolState& pool);

}  // namespace zv::codec
