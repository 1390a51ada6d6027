// An emulated CUDA driver library (libcuda.so.1) with the calls the NVENC back end makes:
// initialisation, contexts of its own, device memory in host memory, and 2D copies. Contexts
// and allocations are checked as a driver would: an unknown one is CUDA_ERROR_INVALID_VALUE.
#include <ffnvcodec/dynlink_cuda.h>

#include <cstring>
#include <mutex>
#include <set>

#include "emu_common.hpp"

namespace {

// The driver's numbers for the refusals made here (the shipped declarations name only a few).
constexpr CUresult CUDA_ERROR_INVALID_VALUE = static_cast<CUresult>(1);
constexpr CUresult CUDA_ERROR_OUT_OF_MEMORY = static_cast<CUresult>(2);
constexpr CUresult CUDA_ERROR_NOT_INITIALIZED = static_cast<CUresult>(3);
constexpr CUresult CUDA_ERROR_INVALID_DEVICE = static_cast<CUresult>(101);
constexpr CUresult CUDA_ERROR_INVALID_CONTEXT = static_cast<CUresult>(201);

struct Context {
  int device = 0;
};

std::mutex g_mutex;
std::set<Context*> g_contexts;
std::set<CUdeviceptr> g_allocations;
bool g_initialised = false;
thread_local CUcontext t_current = nullptr;

// Rereads the script and counts this call under the name given, which is the one the script must
// use: plain `cuCtxCreate`, without the `_v2` of the exported symbol. The count moves on even when
// no status line matches and the answer is 0, CUDA_SUCCESS.
CUresult scripted(const char* call) {
  const auto s = zv_emu::Script::read();
  return static_cast<CUresult>(zv_emu::scripted_status(s, call));
}

}  // namespace

extern "C" {

CUresult cuInit(unsigned int flags) {
  zv_emu::log_call("cuInit");
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  // Asked after the flags check, so a call refused for its flags does not use up a number in the
  // script's count.
  if (CUresult r = scripted("cuInit"); r != CUDA_SUCCESS) return r;
  std::lock_guard lock(g_mutex);
  g_initialised = true;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  zv_emu::log_call("cuDeviceGet " + std::to_string(ordinal));
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!g_initialised) return CUDA_ERROR_NOT_INITIALIZED;
  // There is a single device, ordinal 0, and its handle is 0 as well, which is what cuCtxCreate_v2
  // compares `dev` with.
  if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
  *device = 0;
  return CUDA_SUCCESS;
}

CUresult cuCtxCreate_v2(CUcontext* ctx, unsigned int, CUdevice dev) {
  zv_emu::log_call("cuCtxCreate");
  if (ctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!g_initialised) return CUDA_ERROR_NOT_INITIALIZED;
  if (CUresult r = scripted("cuCtxCreate"); r != CUDA_SUCCESS) return r;
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  auto* c = new Context{dev};
  std::lock_guard lock(g_mutex);
  // The handle is the object's own address, and this set is what makes it valid: destroy and push
  // look the pointer up here before accepting it.
  g_contexts.insert(c);
  *ctx = reinterpret_cast<CUcontext>(c);
  // A new context becomes current on the creating thread, so cuMemAlloc_v2 works there without a
  // push.
  t_current = *ctx;
  return CUDA_SUCCESS;
}

CUresult cuCtxDestroy_v2(CUcontext ctx) {
  zv_emu::log_call("cuCtxDestroy");
  std::lock_guard lock(g_mutex);
  auto* c = reinterpret_cast<Context*>(ctx);
  // The lookup compares pointer values and does not dereference the handle, so an unknown or
  // already destroyed context is refused before the delete.
  if (g_contexts.erase(c) == 0) return CUDA_ERROR_INVALID_VALUE;
  delete c;
  if (t_current == ctx) t_current = nullptr;
  return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  std::lock_guard lock(g_mutex);
  if (g_contexts.count(reinterpret_cast<Context*>(ctx)) == 0) return CUDA_ERROR_INVALID_VALUE;
  // One slot per thread stands for the current context: push overwrites it, and pop hands it back
  // and leaves the slot empty.
  t_current = ctx;
  return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent_v2(CUcontext* ctx) {
  if (ctx != nullptr) *ctx = t_current;
  t_current = nullptr;
  return CUDA_SUCCESS;
}

CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytes) {
  zv_emu::log_call("cuMemAlloc " + std::to_string(bytes));
  if (dptr == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  if (t_current == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (CUresult r = scripted("cuMemAlloc"); r != CUDA_SUCCESS) return r;
  void* p = std::malloc(bytes);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  std::lock_guard lock(g_mutex);
  *dptr = reinterpret_cast<CUdeviceptr>(p);
  g_allocations.insert(*dptr);
  return CUDA_SUCCESS;
}

CUresult cuMemFree_v2(CUdeviceptr dptr) {
  zv_emu::log_call("cuMemFree");
  std::lock_guard lock(g_mutex);
  // Erasing first means that only an address handed out by cuMemAlloc_v2, and not yet freed,
  // reaches std::free.
  if (g_allocations.erase(dptr) == 0) return CUDA_ERROR_INVALID_VALUE;
  std::free(reinterpret_cast<void*>(dptr));
  return CUDA_SUCCESS;
}

CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* c) {
  if (c == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = scripted("cuMemcpy2D"); r != CUDA_SUCCESS) return r;
  // Picks the host pointer or the device address according to the memory type. Another type, such
  // as an array, gives null and ends as CUDA_ERROR_INVALID_VALUE below.
  auto base = [](CUmemorytype type, const void* host, CUdeviceptr dev) -> const std::uint8_t* {
    if (type == CU_MEMORYTYPE_HOST) return static_cast<const std::uint8_t*>(host);
    if (type == CU_MEMORYTYPE_DEVICE) return reinterpret_cast<const std::uint8_t*>(dev);
    return nullptr;
  };
  const std::uint8_t* src = base(c->srcMemoryType, c->srcHost, c->srcDevice);
  auto* dst = const_cast<std::uint8_t*>(base(c->dstMemoryType, c->dstHost, c->dstDevice));
  if (src == nullptr || dst == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // A row wider than a pitch would run into the next row, so such a copy is refused before a byte
  // moves.
  if (c->WidthInBytes > c->srcPitch || c->WidthInBytes > c->dstPitch) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  for (std::size_t y = 0; y < c->Height; ++y) {
    // The offsets are in bytes across and rows down. With dstY 2, dstPitch 256 and dstXInBytes 16,
    // row y = 1 lands at (2 + 1) * 256 + 16 = 784.
    std::memcpy(dst + (c->dstY + y) * c->dstPitch + c->dstXInBytes,
                src + (c->srcY + y) * c->srcPitch + c->srcXInBytes, c->WidthInBytes);
  }
  return CUDA_SUCCESS;
}

CUresult cuGetErrorString(CUresult error, const char** text) {
  if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (error == CUDA_SUCCESS) {
    *text = "no error";
  } else if (error == CUDA_ERROR_INVALID_VALUE) {
    *text = "invalid argument";
  } else if (error == CUDA_ERROR_OUT_OF_MEMORY) {
    *text = "out of memory";
  } else if (error == CUDA_ERROR_NOT_INITIALIZED) {
    *text = "initialization error";
  } else {
    *text = nullptr;
    // An error without a text here sets the pointer to null and fails, so the caller has to check
    // the result before printing.
    return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

}  // extern "C"
