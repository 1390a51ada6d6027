#pragma once
// Finding, checking and loading the vendor encoder runtimes, once per process.
//
// NVENC and AMF are loaded by their file names through the system's library search only. The
// OpenH264 library is taken from the first candidate file that exists, read once through one
// descriptor, accepted only when its SHA-256 is one of the digests built into the program, and
// then loaded from that same descriptor; the module the system mapped must be that very file.
// Each accessor runs its loader on the first call of the process and returns the stored result
// to every later call: a failure is not retried while the process lives, and a loaded library
// is never unloaded.
#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>
#include <wels/codec_api.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/codec_sys/load_error.hpp"

namespace zv::codec_sys {

// File names of the runtimes on this platform.
inline constexpr std::string_view kNvencRuntimeName = "libnvidia-encode.so.1";
inline constexpr std::string_view kAmfRuntimeName = "libamfrt64.so.1";
// The OpenH264 release file that the codec download installs beside the host program.
inline constexpr std::string_view kOpenH264FileName = "libopenh264-2.6.0-linux64.8.so";

// The NVENC interface this build speaks is the one of the vendor header it is compiled against
// (ffnvcodec's nvEncodeAPI.h): its structure layouts, version words and function list. A driver
// must offer at least that API version, reported as major << 4 | minor.
inline constexpr std::uint32_t kNvencRequiredVersion =
    (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;
// The CUDA driver library the NVENC back end opens its sessions on, loaded by file name.
inline constexpr std::string_view kCudaRuntimeName = "libcuda.so.1";

struct NvencApi {
  // The function list exactly as NvEncodeAPICreateInstance filled it.
  NV_ENCODE_API_FUNCTION_LIST functions{};
  std::uint32_t driver_major = 0;
  std::uint32_t driver_minor = 0;
};

// The members of the NVENC function list the back end calls, in the order they are checked
// after loading; the first null one is reported by name.
std::span<const std::string_view> nvenc_required_members();
// The member of that name as an untyped pointer (null when the list has none of the name).
const void* nvenc_member(const NV_ENCODE_API_FUNCTION_LIST& list, std::string_view name);

// The few CUDA driver calls the NVENC back end makes: initialisation, its own context, device
// memory and two-dimensional copies into it.
struct CudaApi {
  tcuInit* init = nullptr;
  tcuDeviceGet* device_get = nullptr;
  tcuCtxCreate_v2* ctx_create = nullptr;
  tcuCtxDestroy_v2* ctx_destroy = nullptr;
  tcuCtxPushCurrent_v2* ctx_push = nullptr;
  tcuCtxPopCurrent_v2* ctx_pop = nullptr;
  tcuMemAlloc_v2* mem_alloc = nullptr;
  tcuMemFree_v2* mem_free = nullptr;
  tcuMemcpy2D_v2* memcpy_2d = nullptr;
  tcuGetErrorString* error_string = nullptr;  // optional
};

// AMF full versions: major in bits 48-63, minor 32-47, release 16-31, build 0-15.
constexpr std::uint64_t amf_full_version(std::uint64_t major, std::uint64_t minor,
                                         std::uint64_t release, std::uint64_t build = 0) {
  return (major << 48) | (minor << 32) | (release << 16) | build;
}
inline constexpr std::uint64_t kAmfOldestRuntime = amf_full_version(1, 4, 9);
inline constexpr std::uint64_t kAmfNewestLayout = amf_full_version(1, 5, 2);

struct AmfApi {
  void* factory = nullptr;  // the runtime's factory interface
  std::uint64_t runtime_version = 0;
};

struct OpenH264Api {
  std::filesystem::path path;  // the candidate it was accepted from
  int (*create)(ISVCEncoder**) = nullptr;
  void (*destroy)(ISVCEncoder*) = nullptr;
  OpenH264Version version{};
};

using NvencResult = std::expected<NvencApi, NvencLoadError>;
using AmfResult = std::expected<AmfApi, AmfLoadError>;
using OpenH264Result = std::expected<OpenH264Api, OpenH264LoadError>;
// A CUDA load failure as text: the system loader's message or the missing export.
using CudaResult = std::expected<CudaApi, std::string>;

const NvencResult& nvenc_api();
const AmfResult& amf_api();
const OpenH264Result& openh264_api();
const CudaResult& cuda_api();

// The loaders behind the accessors; `module` is the runtime's file name (tests give their own).
NvencResult load_nvenc_runtime(std::string_view module = kNvencRuntimeName);
AmfResult load_amf_runtime(std::string_view module = kAmfRuntimeName);
CudaResult load_cuda_runtime(std::string_view module = kCudaRuntimeName);

// The version gates of the loaders: the NVENC driver's reported maximum (major in bits 4 and
// up, minor in bits 0-3), and the AMF version to ask AMFInit for.
std::expected<void, NvencLoadError> check_nvenc_version(std::uint32_t reported);
std::expected<std::uint64_t, AmfLoadError> amf_requested_version(std::uint64_t runtime_version);

// Where the OpenH264 library may lie, in order of preference: the release file beside the
// running program, then the system's library. A build the tests drive leaves the system's
// library out while ZV_TEST_HIDE_SYSTEM_OPENH264 is "1".
std::vector<std::filesystem::path> openh264_candidates();
// The same list for a host program in `folder` (the application asks for its host's).
std::vector<std::filesystem::path> openh264_candidates_beside(const std::filesystem::path& folder);

// The library a host with these candidates would load, without loading it: the first candidate
// that is a regular file, when its SHA-256 is accepted. `system` tells the system's library;
// `version` is the version the build knows for that digest (empty when it knows none).
struct OpenH264Found {
  std::filesystem::path path;
  bool system = false;
  std::string version;
  std::string digest;
};
std::optional<OpenH264Found> find_openh264(std::span<const std::filesystem::path> candidates,
                                           std::span<const std::string_view> accepted_digests);
// The SHA-256 digests (64 lower-case hexadecimal digits) built into the program.
std::span<const std::string_view> openh264_accepted_digests();
std::string_view openh264_download_url();

// A known build of the OpenH264 release: the file is the release's only with exactly `size`
// bytes whose SHA-256 is `sha256`. The table is the build's settings (the publisher's size and
// digest beside the download address); without them it is empty.
struct CodecDescriptor {
  std::string_view version;
  std::string_view file_name;     // the name under which the host loads it
  std::string_view sha256;        // 64 lower-case hexadecimal digits
  std::string_view url;           // of the bzip2-compressed file
  std::uint64_t size = 0;         // of the decompressed file
  std::string_view license_text;  // the publisher's licence of its compiled library
};
std::span<const CodecDescriptor> openh264_releases();

OpenH264Result load_openh264(std::span<const std::filesystem::path> candidates,
                             std::span<const std::string_view> accepted_digests);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace zv::codec_sys
