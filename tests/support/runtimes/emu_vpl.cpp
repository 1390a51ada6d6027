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
// Steering through the environment, read at each session opening:
//   ZV_VPL_EMU_INIT_STATUS     the mfxStatus every session entry point answers (default 0)
// The last opening is told by zv_emu_vpl_last_init: the entry point's name, the implementation
// value (MFXInit, MFXInitEx) or the VendorImplID (MFXInitialize), and the requested version.
#include <vpl/mfxvideo.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

struct _mfxSession {
  mfxIMPL impl = 0;
  mfxVersion version{};
};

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
  s->version.Major = 2;
  s->version.Minor = 9;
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
  platform->CodeName = MFX_PLATFORM_ALDERLAKE_P;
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
mfxStatus MFXVideoENCODE_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) {
  return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession, mfxVideoParam*, mfxFrameAllocRequest*) {
  return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFXVideoENCODE_Init(mfxSession, mfxVideoParam*) {
  return MFX_ERR_UNSUPPORTED;
}
#ifndef ZV_EMU_VPL_NO_RESET
mfxStatus MFXVideoENCODE_Reset(mfxSession, mfxVideoParam*) {
  return MFX_ERR_UNSUPPORTED;
}
#endif
mfxStatus MFXVideoENCODE_Close(mfxSession) {
  return MFX_ERR_NONE;
}
mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession, mfxVideoParam*) {
  return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession, mfxEncodeCtrl*, mfxFrameSurface1*,
                                          mfxBitstream*, mfxSyncPoint*) {
  return MFX_ERR_UNSUPPORTED;
}

}  // extern "C"
