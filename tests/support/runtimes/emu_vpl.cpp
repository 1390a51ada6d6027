// The emulated Intel video runtime of the tests: a oneVPL runtime ("libmfx-gen.so.1.2", with
// MFXInitialize) or a Media SDK one ("libmfxhw64.so.1", without), built from the vendor's
// declarations. It opens sessions for any implementation value and answers the session calls
// the host makes; the encode calls report MFX_ERR_UNSUPPORTED.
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
// The last opening is told by zv_emu_vpl_last_init: the entry point's name, the implementation
// value (MFXInit, MFXInitEx) or the VendorImplID (MFXInitialize), and the requested version.
#include <vpl/mfxvideo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

struct _mfxSession {
  mfxIMPL impl = 0;
  mfxVersion version{};
  bool encoder = false;
  mfxVideoParam param{};
  mfxU16 int_ref_type = 0;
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

mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType, mfxHDL hdl) {
  if (session == nullptr || hdl == nullptr) return MFX_ERR_NULL_PTR;
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator*) {
  return session == nullptr ? MFX_ERR_NULL_PTR : MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SyncOperation(mfxSession, mfxSyncPoint, mfxU32) {
  return MFX_ERR_UNSUPPORTED;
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
  if (const long m = number(sc, "multiplier_back", -1); m >= 0) {
    session->param.mfx.BRCParamMultiplier = static_cast<mfxU16>(m);
  }
  session->encoder = true;
  return static_cast<mfxStatus>(init_status);
}
#ifndef ZV_EMU_VPL_NO_RESET
mfxStatus MFXVideoENCODE_Reset(mfxSession, mfxVideoParam*) {
  return MFX_ERR_UNSUPPORTED;
}
#endif
mfxStatus MFXVideoENCODE_Close(mfxSession session) {
  if (session == nullptr) return MFX_ERR_NULL_PTR;
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  session->encoder = false;
  return MFX_ERR_NONE;
}
mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  if (session == nullptr || par == nullptr) return MFX_ERR_NULL_PTR;
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  mfxExtCodingOption2* o2 = option2_of(par);
  mfxExtBuffer** ext = par->ExtParam;
  const mfxU16 n_ext = par->NumExtParam;
  *par = session->param;
  par->ExtParam = ext;
  par->NumExtParam = n_ext;
  if (o2 != nullptr) o2->IntRefType = session->int_ref_type;
  return MFX_ERR_NONE;
}
mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession, mfxEncodeCtrl*, mfxFrameSurface1*,
                                          mfxBitstream*, mfxSyncPoint*) {
  return MFX_ERR_UNSUPPORTED;
}

}  // extern "C"
