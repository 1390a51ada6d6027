// The emulated Intel video runtime of the tests: a oneVPL runtime ("libmfx-gen.so.1.2", with
// MFXInitialize) or a Media SDK one ("libmfxhw64.so.1", without), built from the vendor's
// declarations. It opens sessions for any implementation value and answers the session calls
// the host makes, and encodes frames with libx264.
//
// Build variants:
//   ZV_EMU_VPL_MEDIA_SDK       no MFXInitialize (a Media SDK runtime)
//   ZV_EMU_VPL_ONLY_INITIALIZE MFXInitialize is its only session entry point
//   ZV_EMU_VPL_NO_RESET        MFXVideoENCODE_Reset is missing
//   ZV_EMU_VPL_NO_INIT         no session entry point at all
//
// Steering through the environment, read at each call:
//   ZV_VPL_EMU_INIT_STATUS     the mfxStatus every session entry point answers (default 0)
//   ZV_VPL_EMU_SCRIPT          a file of lines "key value…" that steer the encoder calls:
//     version <major> <minor>        what MFXQueryVersion reports (default 2.9)
//     codename <n>                   QueryPlatform's CodeName (default Alder Lake P)
//     row <AVC|HEVC|HEVC444|AV1> <status>   every Query of that codec answers the status
//     size <w>x<h> <status>          a Query of that picture (crop) size answers the status
//     max_size <w>x<h>               a Query of a larger picture (crop) answers
//                                    MFX_WRN_PARTIAL_ACCELERATION (the GPU does not encode it)
//     max_buffer_kb <n>, min_buffer_kb <n>  Query moves BufferSizeInKB x multiplier into range
//     max_slices <n>, max_ref <n>    Query lowers NumSlice or NumRefFrame to that
//     lowpower_query 0               Query clears LowPower
//     lowpower_init 0                Init clears LowPower
//     intra_refresh_init 0           Init clears IntRefType
//     init_status <status>           Init answers the status (a warning still initialises)
//     surfaces <n>                   QueryIOSurf's NumFrameSuggested (default 3)
//     multiplier_back <n>            GetVideoParam reports that BRCParamMultiplier
//   A changed field makes Query answer MFX_WRN_INCOMPATIBLE_VIDEO_PARAM.
//   ZV_VPL_EMU_LOG             every Query is appended as one line with its rate and slices:
//     "Query target=<TargetKbps> max=<MaxKbps> buffer=<BufferSizeInKB> mult=<m> slices=<n>"
//   The encode path (counted per session from 1; "<key> <n|*> <value>"):
//     encode_status <n|*> <status>   that EncodeFrameAsync answers the status (MFX_ERR_MORE_DATA:
//                                    the frame is kept, nothing comes out)
//     busy <n|*> <count>             that frame answers MFX_WRN_DEVICE_BUSY <count> times first
//     sync_status <n|*> <status>     that SyncOperation answers the status
//     lock_frames <n>                a surface stays Locked for n frames after its own
//     floor_kbps <n>                 Init and Reset raise a lower TargetKbps to n (warning 5)
//     reset_status <status>          every Reset answers the status
//     refuse_below_kbps <n>          Query refuses a TargetKbps × multiplier below n
//     spspps_start_codes 0           the parameter sets come without start codes
//     bitstream_overflow 1           the bitstream reports more bytes than its buffer holds
//   Frames are encoded with libx264 from the pool texture (through the allocator's GetHDL; the
//   handle given with SetHandle must be that texture's frame device) or from Data.Y / Data.UV.
//   ZV_VPL_EMU_LOG also gets "Encode frame=… type=… ts=… pref=… rej=… ltr=… input=…",
//   "Reset target=… max=… buffer=… mult=… new_sequence=…", "Init target=…" and "Sync" lines.
// The last opening is told by zv_emu_vpl_last_init: the entry point's name, the implementation
// value (MFXInit, MFXInitEx) or the VendorImplID (MFXInitialize), and the requested version.
#include <vpl/mfxvideo.h>

#include "emu_codec.hpp"
#include "zv/capture/frame.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct _mfxSession {
  mfxIMPL impl = 0;
  mfxVersion version{};
  bool encoder = false;
  mfxVideoParam param{};
  mfxU16 int_ref_type = 0;
  mfxHandleType handle_type = MFX_HANDLE_D3D11_DEVICE;
  mfxHDL handle = nullptr;
  mfxFrameAllocator allocator{};
  bool has_allocator = false;
  std::unique_ptr<zv_emu::SoftEncoder> x264;
  // The encoder's number of each recent picture, by the frame order the caller gave it.
  std::map<mfxU32, std::uint64_t> pictures;
  bool next_idr = false;
  unsigned frames = 0;      // EncodeFrameAsync calls that were not busy
  unsigned busy_given = 0;  // busy answers of the current frame
  unsigned syncs = 0;
  std::vector<std::pair<mfxFrameSurface1*, long>> locked;
};

namespace {

// The script as key → words; read afresh on each call, so a test may change it between calls.
std::multimap<std::string, std::string> script() {
  std::multimap<std::string, std::string> out;
  const char* path = std::getenv("ZV_VPL_EMU_SCRIPT");
  if (path == nullptr) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, rest;
    if (!(words >> key)) continue;
    std::getline(words, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    out.emplace(key, rest);
  }
  return out;
}

long number(const std::multimap<std::string, std::string>& s, const char* key, long fallback) {
  auto it = s.find(key);
  return it == s.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 0);
}

const char* row_name(const mfxVideoParam& p) {
  if (p.mfx.CodecId == MFX_CODEC_AVC) return "AVC";
  if (p.mfx.CodecId == MFX_CODEC_AV1) return "AV1";
  if (p.mfx.CodecId == MFX_CODEC_HEVC) {
    return p.mfx.FrameInfo.ChromaFormat == MFX_CHROMAFORMAT_YUV444 ? "HEVC444" : "HEVC";
  }
  return "?";
}

mfxExtCodingOption2* option2_of(mfxVideoParam* p) {
  if (p == nullptr || p->ExtParam == nullptr) return nullptr;
  for (mfxU16 i = 0; i < p->NumExtParam; ++i) {
    if (p->ExtParam[i] != nullptr && p->ExtParam[i]->BufferId == MFX_EXTBUFF_CODING_OPTION2) {
      return reinterpret_cast<mfxExtCodingOption2*>(p->ExtParam[i]);
    }
  }
  return nullptr;
}

// The scripted status for the parameters, or 0.
mfxStatus forced_status(const std::multimap<std::string, std::string>& s, const mfxVideoParam& p) {
  auto [b, e] = s.equal_range("row");
  for (auto it = b; it != e; ++it) {
    std::istringstream w(it->second);
    std::string codec;
    long status = 0;
    if (w >> codec >> status && codec == row_name(p)) return static_cast<mfxStatus>(status);
  }
  if (auto it = s.find("max_size"); it != s.end()) {
    unsigned w = 0, h = 0;
    if (std::sscanf(it->second.c_str(), "%ux%u", &w, &h) == 2 &&
        (p.mfx.FrameInfo.CropW > w || p.mfx.FrameInfo.CropH > h)) {
      return MFX_WRN_PARTIAL_ACCELERATION;
    }
  }
  auto [sb, se] = s.equal_range("size");
  for (auto it = sb; it != se; ++it) {
    unsigned w = 0, h = 0;
    long status = 0;
    if (std::sscanf(it->second.c_str(), "%ux%u %ld", &w, &h, &status) == 3 &&
        w == p.mfx.FrameInfo.CropW && h == p.mfx.FrameInfo.CropH) {
      return static_cast<mfxStatus>(status);
    }
  }
  return MFX_ERR_NONE;
}

// The value of "<key> <n|*> <value>" for the n-th call, or the fallback.
long per_call(const std::multimap<std::string, std::string>& s, const char* key, unsigned n,
              long fallback) {
  auto [b, e] = s.equal_range(key);
  for (auto it = b; it != e; ++it) {
    std::istringstream w(it->second);
    std::string which;
    long value = 0;
    if (w >> which >> value && (which == "*" || std::strtoul(which.c_str(), nullptr, 0) == n)) {
      return value;
    }
  }
  return fallback;
}

void log_line(const std::string& line) {
  if (const char* log = std::getenv("ZV_VPL_EMU_LOG"); log != nullptr) {
    std::ofstream(log, std::ios::app) << line << "\n";
  }
}

std::uint32_t mult_of(const mfxVideoParam& p) {
  return std::max<std::uint32_t>(p.mfx.BRCParamMultiplier, 1);
}

zv_emu::RateControl rate_of(const mfxVideoParam& p) {
  const std::uint32_t m = mult_of(p);
  zv_emu::RateControl rc;
  rc.average = p.mfx.TargetKbps * m * 1000u;
  rc.peak = p.mfx.MaxKbps * m * 1000u;
  rc.vbv = p.mfx.BufferSizeInKB * m * 8000u;
  return rc;
}

// Raises a TargetKbps below the scripted floor: whether it did.
bool apply_floor(const std::multimap<std::string, std::string>& s, mfxVideoParam& p) {
  const long floor = number(s, "floor_kbps", 0);
  const std::uint32_t m = mult_of(p);
  if (floor <= 0 || static_cast<long>(p.mfx.TargetKbps * m) >= floor) return false;
  p.mfx.TargetKbps = static_cast<mfxU16>((floor + m - 1) / m);
  return true;
}

template <typename T>
T* ext_of(mfxExtBuffer** list, mfxU16 n, mfxU32 id) {
  if (list == nullptr) return nullptr;
  for (mfxU16 i = 0; i < n; ++i) {
    if (list[i] != nullptr && list[i]->BufferId == id) return reinterpret_cast<T*>(list[i]);
  }
  return nullptr;
}

// The units of an Annex-B run, each without its start code.
std::vector<std::vector<std::uint8_t>> units_of(const std::vector<std::uint8_t>& run) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t i = 0;
  auto start_at = [&](std::size_t k) {
    return k + 3 <= run.size() && run[k] == 0 && run[k + 1] == 0 && run[k + 2] == 1;
  };
  std::vector<std::size_t> starts;
  for (i = 0; i + 3 <= run.size(); ++i) {
    if (start_at(i)) starts.push_back(i + 3);
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : run.size();
    while (end > starts[k] && run[end - 1] == 0) --end;  // the next start code's leading zero
    out.emplace_back(run.begin() + static_cast<long>(starts[k]),
                     run.begin() + static_cast<long>(end));
  }
  return out;
}

}  // namespace

namespace {

std::mutex g_mutex;
std::string g_last_method;
unsigned g_last_value = 0;
unsigned g_last_version = 0;
int g_open = 0;

[[maybe_unused]] mfxStatus open(const char* method, unsigned value, mfxIMPL impl,
                                mfxVersion version, mfxSession* session) {
  if (session == nullptr) return MFX_ERR_NULL_PTR;
  std::lock_guard lock(g_mutex);
  g_last_method = method;
  g_last_value = value;
  g_last_version = version.Version;
  const char* forced = std::getenv("ZV_VPL_EMU_INIT_STATUS");
  const int status = forced != nullptr ? std::atoi(forced) : 0;
  if (status < 0) return static_cast<mfxStatus>(status);
  auto* s = new _mfxSession;
  s->impl = impl;
  const auto sc = script();
  unsigned major = 2, minor = 9;
  if (auto it = sc.find("version"); it != sc.end()) {
    std::sscanf(it->second.c_str(), "%u %u", &major, &minor);
  }
  s->version.Major = static_cast<mfxU16>(major);
  s->version.Minor = static_cast<mfxU16>(minor);
  *session = s;
  ++g_open;
  return static_cast<mfxStatus>(status);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* zv_emu_vpl_last_init(unsigned* value,
                                                                        unsigned* version) {
  std::lock_guard lock(g_mutex);
  *value = g_last_value;
  *version = g_last_version;
  return g_last_method.c_str();
}

__attribute__((visibility("default"))) int zv_emu_vpl_open_sessions() {
  std::lock_guard lock(g_mutex);
  return g_open;
}

#if !defined(ZV_EMU_VPL_ONLY_INITIALIZE) && !defined(ZV_EMU_VPL_NO_INIT)
mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
  return open("MFXInit", impl, impl, ver != nullptr ? *ver : mfxVersion{}, session);
}

mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) {
  return open("MFXInitEx", par.Implementation, par.Implementation, par.Version, session);
}
#endif

#if !defined(ZV_EMU_VPL_MEDIA_SDK) && !defined(ZV_EMU_VPL_NO_INIT)
mfxStatus MFXInitialize(mfxInitializationParam par, mfxSession* session) {
  return open("MFXInitialize", par.VendorImplID, par.AccelerationMode, mfxVersion{}, session);
}
#endif

mfxStatus MFXClose(mfxSession session) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (session->encoder) std::abort();  // the encoder must be closed before its session
  delete session;
  std::lock_guard lock(g_mutex);
  --g_open;
  return MFX_ERR_NONE;
}

mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
  if (session == nullptr || impl == nullptr) return MFX_ERR_NULL_PTR;
  *impl = session->impl;
  return MFX_ERR_NONE;
}

mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version) {
  if (session == nullptr || version == nullptr) return MFX_ERR_NULL_PTR;
  *version = session->version;
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_QueryPlatform(mfxSession session, mfxPlatform* platform) {
  if (session == nullptr || platform == nullptr) return MFX_ERR_NULL_PTR;
  std::memset(platform, 0, sizeof(*platform));
  platform->CodeName = static_cast<mfxU16>(number(script(), "codename", MFX_PLATFORM_ALDERLAKE_P));
  platform->DeviceId = 0x46a6;
  platform->MediaAdapterType = MFX_MEDIA_INTEGRATED;
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
  if (session == nullptr || hdl == nullptr) return MFX_ERR_NULL_PTR;
  session->handle_type = type;
  session->handle = hdl;
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
  if (session == nullptr) return MFX_ERR_NULL_PTR;
  session->has_allocator = allocator != nullptr;
  if (allocator != nullptr) session->allocator = *allocator;
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32) {
  if (session == nullptr || syncp == nullptr) return MFX_ERR_NULL_PTR;
  const auto sc = script();
  log_line("Sync");
  const long st = per_call(sc, "sync_status", ++session->syncs, 0);
  if (st != 0) return static_cast<mfxStatus>(st);
  // Surfaces whose time is up are released; the others wait one frame more.
  auto& locked = session->locked;
  for (auto it = locked.begin(); it != locked.end();) {
    if (it->second <= 0) {
      if (it->first->Data.Locked > 0) --it->first->Data.Locked;
      it = locked.erase(it);
    } else {
      --it->second;
      ++it;
    }
  }
  return MFX_ERR_NONE;
}
mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  if (session == nullptr || out == nullptr) return MFX_ERR_NULL_PTR;
  if (in == nullptr) return MFX_ERR_UNSUPPORTED;
  if (const char* log = std::getenv("ZV_VPL_EMU_LOG"); log != nullptr) {
    std::ofstream(log, std::ios::app)
        << "Query target=" << in->mfx.TargetKbps << " max=" << in->mfx.MaxKbps
        << " buffer=" << in->mfx.BufferSizeInKB << " mult=" << in->mfx.BRCParamMultiplier
        << " slices=" << in->mfx.NumSlice << "\n";
  }
  const auto sc = script();
  if (const mfxStatus forced = forced_status(sc, *in); forced != MFX_ERR_NONE) return forced;
  if (const long below = number(sc, "refuse_below_kbps", 0);
      below > 0 && static_cast<long>(in->mfx.TargetKbps * mult_of(*in)) < below) {
    return MFX_ERR_UNSUPPORTED;
  }
  mfxExtBuffer** ext = out->ExtParam;
  const mfxU16 n_ext = out->NumExtParam;
  *out = *in;
  out->ExtParam = ext;
  out->NumExtParam = n_ext;
  bool changed = false;
  const long mult = std::max<long>(out->mfx.BRCParamMultiplier, 1);
  const long buffer = static_cast<long>(out->mfx.BufferSizeInKB) * mult;
  if (const long cap = number(sc, "max_buffer_kb", 0); cap > 0 && buffer > cap) {
    out->mfx.BufferSizeInKB = static_cast<mfxU16>(cap / mult);
    changed = true;
  }
  if (const long floor = number(sc, "min_buffer_kb", 0); floor > 0 && buffer < floor) {
    out->mfx.BufferSizeInKB = static_cast<mfxU16>((floor + mult - 1) / mult);
    changed = true;
  }
  if (const long cap = number(sc, "max_slices", 0); cap > 0 && out->mfx.NumSlice > cap) {
    out->mfx.NumSlice = static_cast<mfxU16>(cap);
    changed = true;
  }
  if (const long cap = number(sc, "max_ref", 0); cap > 0 && out->mfx.NumRefFrame > cap) {
    out->mfx.NumRefFrame = static_cast<mfxU16>(cap);
    changed = true;
  }
  if (number(sc, "lowpower_query", 1) == 0 && out->mfx.LowPower != 0) {
    out->mfx.LowPower = 0;
    changed = true;
  }
  return changed ? MFX_WRN_INCOMPATIBLE_VIDEO_PARAM : MFX_ERR_NONE;
}
mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                     mfxFrameAllocRequest* request) {
  if (session == nullptr || par == nullptr || request == nullptr) return MFX_ERR_NULL_PTR;
  const auto sc = script();
  const auto n = static_cast<mfxU16>(number(sc, "surfaces", 3));
  std::memset(request, 0, sizeof(*request));
  request->Info = par->mfx.FrameInfo;
  request->NumFrameMin = std::min<mfxU16>(n, 1);
  request->NumFrameSuggested = n;
  request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE;
  return MFX_ERR_NONE;
}
mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
  if (session == nullptr || par == nullptr) return MFX_ERR_NULL_PTR;
  if (session->encoder) return MFX_ERR_UNDEFINED_BEHAVIOR;
  const auto sc = script();
  const long init_status = number(sc, "init_status", 0);
  if (init_status < 0) return static_cast<mfxStatus>(init_status);
  session->param = *par;
  session->param.ExtParam = nullptr;
  session->param.NumExtParam = 0;
  if (number(sc, "lowpower_init", 1) == 0) session->param.mfx.LowPower = 0;
  const mfxExtCodingOption2* o2 = option2_of(par);
  session->int_ref_type =
      o2 != nullptr && number(sc, "intra_refresh_init", 1) != 0 ? o2->IntRefType : mfxU16{0};
  const bool floored = apply_floor(sc, session->param);
  const mfxFrameInfo& fi = session->param.mfx.FrameInfo;
  if (fi.CropW >= 16 && fi.CropH >= 16 && par->mfx.CodecId == MFX_CODEC_AVC) {
    // A session with more than one reference frame may predict from long-term ones.
    session->x264 = zv_emu::X264::create(
        fi.CropW, fi.CropH, fi.FrameRateExtN, std::max<mfxU16>(par->mfx.NumSlice, 1), false,
        rate_of(session->param), par->mfx.NumRefFrame > 1 ? zv_emu::kKeptReferences : 1);
    if (!session->x264) return MFX_ERR_UNSUPPORTED;
  }
  session->next_idr = true;
  log_line(
      "Init target=" + std::to_string(session->param.mfx.TargetKbps * mult_of(session->param)) +
      " buffer=" + std::to_string(session->param.mfx.BufferSizeInKB * mult_of(session->param)));
  if (const long m = number(sc, "multiplier_back", -1); m >= 0) {
    session->param.mfx.BRCParamMultiplier = static_cast<mfxU16>(m);
  }
  session->encoder = true;
  if (init_status == 0 && floored) return MFX_WRN_INCOMPATIBLE_VIDEO_PARAM;
  return static_cast<mfxStatus>(init_status);
}
#ifndef ZV_EMU_VPL_NO_RESET
mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* par) {
  if (session == nullptr || par == nullptr) return MFX_ERR_NULL_PTR;
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  const auto sc = script();
  const long st = number(sc, "reset_status", 0);
  if (st < 0) return static_cast<mfxStatus>(st);
  mfxVideoParam p = session->param;
  p.mfx.BRCParamMultiplier = par->mfx.BRCParamMultiplier;
  p.mfx.TargetKbps = par->mfx.TargetKbps;
  p.mfx.MaxKbps = par->mfx.MaxKbps;
  p.mfx.BufferSizeInKB = par->mfx.BufferSizeInKB;
  p.mfx.InitialDelayInKB = par->mfx.InitialDelayInKB;
  const bool floored = apply_floor(sc, p);
  const auto* reset = ext_of<mfxExtEncoderResetOption>(par->ExtParam, par->NumExtParam,
                                                       MFX_EXTBUFF_ENCODER_RESET_OPTION);
  const bool new_sequence = reset == nullptr || reset->StartNewSequence != MFX_CODINGOPTION_OFF;
  if (session->x264 && !session->x264->reconfigure(rate_of(p))) return MFX_ERR_INVALID_VIDEO_PARAM;
  if (new_sequence) session->next_idr = true;
  session->param = p;
  log_line("Reset target=" + std::to_string(p.mfx.TargetKbps * mult_of(p)) +
           " max=" + std::to_string(p.mfx.MaxKbps * mult_of(p)) +
           " buffer=" + std::to_string(p.mfx.BufferSizeInKB * mult_of(p)) +
           " mult=" + std::to_string(p.mfx.BRCParamMultiplier) +
           " new_sequence=" + (new_sequence ? "1" : "0"));
  if (st > 0) return static_cast<mfxStatus>(st);
  return floored ? MFX_WRN_INCOMPATIBLE_VIDEO_PARAM : MFX_ERR_NONE;
}
#endif
mfxStatus MFXVideoENCODE_Close(mfxSession session) {
  if (session == nullptr) return MFX_ERR_NULL_PTR;
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  session->encoder = false;
  session->x264.reset();
  for (auto& [surface, left] : session->locked) {
    if (surface->Data.Locked > 0) --surface->Data.Locked;
  }
  session->locked.clear();
  return MFX_ERR_NONE;
}
mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  if (session == nullptr || par == nullptr) return MFX_ERR_NULL_PTR;
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  mfxExtCodingOption2* o2 = option2_of(par);
  mfxExtBuffer** ext = par->ExtParam;
  const mfxU16 n_ext = par->NumExtParam;
  auto* sets = ext_of<mfxExtCodingOptionSPSPPS>(ext, n_ext, MFX_EXTBUFF_CODING_OPTION_SPSPPS);
  *par = session->param;
  par->ExtParam = ext;
  par->NumExtParam = n_ext;
  if (o2 != nullptr) o2->IntRefType = session->int_ref_type;
  if (sets != nullptr && session->x264) {
    const auto units = units_of(session->x264->headers());
    if (units.size() < 2) return MFX_ERR_UNDEFINED_BEHAVIOR;
    const bool codes = number(script(), "spspps_start_codes", 1) != 0;
    auto put = [&](const std::vector<std::uint8_t>& unit, mfxU8* buf, mfxU16& size) {
      std::vector<std::uint8_t> bytes;
      if (codes) bytes = {0, 0, 0, 1};
      bytes.insert(bytes.end(), unit.begin(), unit.end());
      if (buf == nullptr || bytes.size() > size) return false;
      std::memcpy(buf, bytes.data(), bytes.size());
      size = static_cast<mfxU16>(bytes.size());
      return true;
    };
    if (!put(units[0], sets->SPSBuffer, sets->SPSBufSize) ||
        !put(units[1], sets->PPSBuffer, sets->PPSBufSize)) {
      return MFX_ERR_NOT_ENOUGH_BUFFER;
    }
  }
  return MFX_ERR_NONE;
}
mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl,
                                          mfxFrameSurface1* surface, mfxBitstream* bs,
                                          mfxSyncPoint* syncp) {
  if (session == nullptr || bs == nullptr || syncp == nullptr) return MFX_ERR_NULL_PTR;
  if (!session->encoder || !session->x264) return MFX_ERR_NOT_INITIALIZED;
  if (surface == nullptr) return MFX_ERR_MORE_DATA;
  const auto sc = script();
  const unsigned n = session->frames + 1;
  if (session->busy_given < static_cast<unsigned long>(per_call(sc, "busy", n, 0))) {
    ++session->busy_given;
    return MFX_WRN_DEVICE_BUSY;
  }
  session->busy_given = 0;
  session->frames = n;
  const long forced = per_call(sc, "encode_status", n, 0);
  if (forced < 0) return static_cast<mfxStatus>(forced);

  // The picture: the pool texture behind the surface's memory id, or the surface's planes.
  const mfxFrameInfo& fi = session->param.mfx.FrameInfo;
  const std::uint32_t w = fi.CropW, h = fi.CropH;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* uv = nullptr;
  std::uint32_t pitch = 0;
  const bool video = (session->param.IOPattern & MFX_IOPATTERN_IN_VIDEO_MEMORY) != 0;
  if (video) {
    if (!session->has_allocator) return MFX_ERR_NOT_INITIALIZED;
    mfxHDLPair pair{};
    const mfxStatus st = session->allocator.GetHDL(session->allocator.pthis, surface->Data.MemId,
                                                   reinterpret_cast<mfxHDL*>(&pair));
    if (st < 0) return st;
    auto* tex = static_cast<zv::capture::FrameTexture*>(pair.first);
    if (tex == nullptr || tex->format() != zv::capture::PixelFormat::Nv12) {
      return MFX_ERR_INVALID_HANDLE;
    }
    // The runtime accepts textures of the frame device it was given.
    if (session->handle_type == MFX_HANDLE_D3D11_DEVICE &&
        static_cast<const void*>(tex->device()) != session->handle) {
      return MFX_ERR_INVALID_HANDLE;
    }
    if (tex->width() < w || tex->height() < h) return MFX_ERR_INVALID_VIDEO_PARAM;
    y = tex->data();
    uv = tex->uv_plane();
    pitch = tex->row_pitch();
  } else {
    if (surface->Data.Y == nullptr || surface->Data.UV == nullptr) return MFX_ERR_NULL_PTR;
    y = surface->Data.Y;
    uv = surface->Data.UV;
    pitch = surface->Data.Pitch;
  }
  zv_emu::Planes planes;
  planes.width = w;
  planes.height = h;
  planes.y.resize(std::size_t{w} * h);
  planes.u.resize(std::size_t{w / 2} * (h / 2));
  planes.v.resize(planes.u.size());
  for (std::uint32_t r = 0; r < h; ++r) {
    std::memcpy(planes.y.data() + std::size_t{r} * w, y + std::size_t{r} * pitch, w);
  }
  for (std::uint32_t r = 0; r < h / 2; ++r) {
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      planes.u[std::size_t{r} * (w / 2) + c] = uv[std::size_t{r} * pitch + 2 * c];
      planes.v[std::size_t{r} * (w / 2) + c] = uv[std::size_t{r} * pitch + 2 * c + 1];
    }
  }

  // The reference list is logged; a picture that prefers a reference older than the previous
  // picture (a long-term one) is predicted from it while the encoder keeps it.
  std::string refs = " pref=- rej=- ltr=-";
  std::optional<std::uint64_t> predict_from;
  if (ctrl != nullptr) {
    if (const auto* l = ext_of<mfxExtAVCRefListCtrl>(ctrl->ExtParam, ctrl->NumExtParam,
                                                     MFX_EXTBUFF_AVC_REFLIST_CTRL);
        l != nullptr) {
      auto v = [](mfxU32 f) {
        return f == static_cast<mfxU32>(MFX_FRAMEORDER_UNKNOWN) ? std::string("-")
                                                                : std::to_string(f);
      };
      const mfxU32 pref = l->PreferredRefList[0].FrameOrder;
      if (pref != static_cast<mfxU32>(MFX_FRAMEORDER_UNKNOWN) &&
          pref + 1 != surface->Data.FrameOrder) {
        const auto it = session->pictures.find(pref);
        predict_from =
            it != session->pictures.end() ? it->second : std::numeric_limits<std::uint64_t>::max();
      }
      refs = " pref=" + v(l->PreferredRefList[0].FrameOrder) +
             " rej=" + v(l->RejectedRefList[0].FrameOrder) +
             " ltr=" + v(l->LongTermRefList[0].FrameOrder) +
             " active=" + std::to_string(l->NumRefIdxL0Active);
    }
  }
  const bool idr = session->next_idr || (ctrl != nullptr && (ctrl->FrameType & MFX_FRAMETYPE_IDR));
  log_line("Encode frame=" + std::to_string(surface->Data.FrameOrder) +
           " type=" + std::to_string(ctrl != nullptr ? ctrl->FrameType : 0) +
           " ts=" + std::to_string(surface->Data.TimeStamp) + refs +
           " input=" + (video ? "video" : "system"));
  if (forced == MFX_ERR_MORE_DATA) return MFX_ERR_MORE_DATA;

  zv_emu::CodedPicture pic;
  if (!session->x264->encode(planes, idr, pic, predict_from)) return MFX_ERR_UNDEFINED_BEHAVIOR;
  session->next_idr = false;
  session->pictures[surface->Data.FrameOrder] = pic.number;
  while (session->pictures.size() > 2 * zv_emu::kKeptReferences) {
    session->pictures.erase(session->pictures.begin());
  }
  if (std::uint64_t{bs->DataOffset} + bs->DataLength + pic.bytes.size() > bs->MaxLength) {
    return MFX_ERR_NOT_ENOUGH_BUFFER;
  }
  std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, pic.bytes.data(), pic.bytes.size());
  bs->DataLength += static_cast<mfxU32>(pic.bytes.size());
  if (number(sc, "bitstream_overflow", 0) != 0) bs->DataLength = bs->MaxLength + 1;
  bs->FrameType =
      static_cast<mfxU16>(pic.idr ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR
                                  : (pic.intra ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF
                                               : MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF));
  bs->TimeStamp = surface->Data.TimeStamp;
  ++surface->Data.Locked;
  session->locked.emplace_back(surface, number(sc, "lock_frames", 0));
  *syncp = reinterpret_cast<mfxSyncPoint>(session);
  return forced > 0 ? static_cast<mfxStatus>(forced) : MFX_ERR_NONE;
}

}  // extern "C"
