/*
 * Loads the NVENC, CUDA, AMF and OpenH264 libraries at run time and hands out tables of their
 * entry points, or an error telling which step failed. Each loader opens the module, resolves its
 * symbols, checks version or content, and calls keep() as its last step before returning the
 * table, so a refused library never reaches keep(). OpenH264 is also matched by SHA-256 against
 * accepted digests before it is loaded. The accessors at the end hold one static cell per runtime
 * and return its stored result, success or failure, by reference.
 */
#include "zv/codec_sys/runtime.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "zv/codec_sys/load_cell.hpp"
#include "zv/codec_sys/openh264_build.hpp"
#include "zv/platform/module.hpp"
#include "zv/platform/os_error.hpp"

namespace zv::codec_sys {

namespace fs = std::filesystem;
using platform::LoadedModule;
using platform::ModuleFile;

namespace {

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& p) {
  const std::string& raw = p.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte or a lead of 0xF8 and above gives 0, which marks it invalid.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    // The length test comes first so that a sequence cut off at the end of the path is never read
    // past it.
    bool ok = len != 0 && i + len <= raw.size();
    std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(raw[i + k]);
      ok = (cc >> 6) == 2;
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // The minimum for each length rejects overlong forms: C0 80 decodes to 0, below 0x80.
      // Surrogates and values above U+10FFFF are refused as well.
      const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : len == 4 ? 0x10000 : 0;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips one byte only, so a valid character right after a broken lead byte is still copied.
      i += 1;
    }
  }
  return out;
}

// The cast checks nothing: F must match the export's real signature, and callers test the result
// for null before calling it.
template <class F>
F symbol_as(const LoadedModule& m, const char* name) {
  return reinterpret_cast<F>(m.symbol(name));
}

}  // namespace

// Gives 64 lower-case hex digits, high half of each byte first: 0x3A becomes "3a". Digests are
// compared as plain strings, so an accepted digest written in upper case would never match.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * sizeof digest, '0');
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

// The low four bits are the minor version and the rest the major, so 0xC1 is 12.1. With the major
// in the higher bits, one numeric comparison orders versions correctly.
std::expected<void, NvencLoadError> check_nvenc_version(std::uint32_t reported) {
  if (reported < kNvencRequiredVersion) {
    return std::unexpected(NvencLoadError::driver_too_old(
        reported >> 4, reported & 0xF, kNvencRequiredVersion >> 4, kNvencRequiredVersion & 0xF));
  }
  return {};
}

// Clamps instead of passing the version through: below the oldest known runtime is an error, above
// the newest known layout is lowered to that layout, and anything between is requested as it is.
std::expected<std::uint64_t, AmfLoadError> amf_requested_version(std::uint64_t runtime_version) {
  if (runtime_version < kAmfOldestRuntime) {
    return std::unexpected(AmfLoadError::runtime_too_old(runtime_version, kAmfOldestRuntime));
  }
  return std::min(runtime_version, kAmfNewestLayout);
}

namespace {

// Name and offset both come from the same token, so they cannot drift apart.
#define ZV_NVENC_MEMBER(m) \
  { #m, offsetof(NV_ENCODE_API_FUNCTION_LIST, m) }
struct MemberAt {
  std::string_view name;
  std::size_t offset;
};
// The functions a driver must supply. This table feeds both the list of required names and the
// check after instance creation, so adding a line here also makes drivers without that function
// fail to load.
constexpr MemberAt kNvencMembers[] = {
    ZV_NVENC_MEMBER(nvEncOpenEncodeSessionEx),     ZV_NVENC_MEMBER(nvEncGetEncodeGUIDCount),
    ZV_NVENC_MEMBER(nvEncGetEncodeGUIDs),          ZV_NVENC_MEMBER(nvEncGetEncodeCaps),
    ZV_NVENC_MEMBER(nvEncGetEncodePresetConfigEx), ZV_NVENC_MEMBER(nvEncInitializeEncoder),
    ZV_NVENC_MEMBER(nvEncCreateBitstreamBuffer),   ZV_NVENC_MEMBER(nvEncDestroyBitstreamBuffer),
    ZV_NVENC_MEMBER(nvEncEncodePicture),           ZV_NVENC_MEMBER(nvEncLockBitstream),
    ZV_NVENC_MEMBER(nvEncUnlockBitstream),         ZV_NVENC_MEMBER(nvEncRegisterAsyncEvent),
    ZV_NVENC_MEMBER(nvEncUnregisterAsyncEvent),    ZV_NVENC_MEMBER(nvEncRegisterResource),
    ZV_NVENC_MEMBER(nvEncUnregisterResource),      ZV_NVENC_MEMBER(nvEncMapInputResource),
    ZV_NVENC_MEMBER(nvEncUnmapInputResource),      ZV_NVENC_MEMBER(nvEncReconfigureEncoder),
    ZV_NVENC_MEMBER(nvEncGetSequenceParamEx),      ZV_NVENC_MEMBER(nvEncDestroyEncoder),
    ZV_NVENC_MEMBER(nvEncGetLastErrorString),
};
#undef ZV_NVENC_MEMBER

// Built at compile time into static storage, so the span returned below stays valid for the whole
// process.
constexpr auto kNvencMemberNames = [] {
  std::array<std::string_view, std::size(kNvencMembers)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kNvencMembers[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> nvenc_required_members() {
  return kNvencMemberNames;
}

// Null has two causes: the name is not in the table, or the driver left the slot empty.
const void* nvenc_member(const NV_ENCODE_API_FUNCTION_LIST& list, std::string_view name) {
  for (const MemberAt& m : kNvencMembers) {
    if (m.name != name) continue;
    void* fn = nullptr;
    // The slots have different function pointer types, so the pointer's bytes are copied out
    // instead of being read through a mismatched type.
    std::memcpy(&fn, reinterpret_cast<const std::uint8_t*>(&list) + m.offset, sizeof fn);
    return fn;
  }
  return nullptr;
}

NvencResult load_nvenc_runtime(std::string_view module) {
  const std::string dll(module);
  auto lib = LoadedModule::open(dll);
  if (!lib) return std::unexpected(NvencLoadError::load_failed(dll, lib.error()));
  using MaxVersionFn = NVENCSTATUS (*)(std::uint32_t*);
  using CreateInstanceFn = NVENCSTATUS (*)(NV_ENCODE_API_FUNCTION_LIST*);
  auto max_version = symbol_as<MaxVersionFn>(*lib, "NvEncodeAPIGetMaxSupportedVersion");
  if (max_version == nullptr) {
    return std::unexpected(
        NvencLoadError::missing_export(dll, "NvEncodeAPIGetMaxSupportedVersion"));
  }
  auto create_instance = symbol_as<CreateInstanceFn>(*lib, "NvEncodeAPICreateInstance");
  if (create_instance == nullptr) {
    return std::unexpected(NvencLoadError::missing_export(dll, "NvEncodeAPICreateInstance"));
  }
  // A driver older than the interface this build speaks is refused before anything else of
  // it is called: its structures would not be the ones we fill.
  std::uint32_t reported = 0;
  if (const NVENCSTATUS st = max_version(&reported); st != NV_ENC_SUCCESS) {
    return std::unexpected(NvencLoadError::api_status(st));
  }
  if (auto ok = check_nvenc_version(reported); !ok) return std::unexpected(ok.error());
  NvencApi api;
  api.driver_major = reported >> 4;
  api.driver_minor = reported & 0xF;
  // The driver uses this field to recognise the structure layout, so it must be set before the
  // create call.
  api.functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  if (const NVENCSTATUS st = create_instance(&api.functions); st != NV_ENC_SUCCESS) {
    return std::unexpected(NvencLoadError::api_status(st));
  }
  // A driver can report success and still leave slots null; checking each one here lets users of
  // the table call the required functions without testing them.
  for (const MemberAt& m : kNvencMembers) {
    if (nvenc_member(api.functions, m.name) == nullptr) {
      return std::unexpected(NvencLoadError::missing_function(std::string(m.name)));
    }
  }
  lib->keep();
  return api;
}

CudaResult load_cuda_runtime(std::string_view module) {
  const std::string dll(module);
  auto lib = LoadedModule::open(dll);
  if (!lib) return std::unexpected("не удалось загрузить " + dll + ": " + lib.error());
  CudaApi api;
  platform::SymbolBinder need(*lib);
  need(api.init, "cuInit");
  need(api.device_get, "cuDeviceGet");
  // The "_v2" names are spelt out because CUDA's header maps the plain names to them with macros,
  // which a lookup by string does not go through.
  need(api.ctx_create, "cuCtxCreate_v2");
  need(api.ctx_destroy, "cuCtxDestroy_v2");
  need(api.ctx_push, "cuCtxPushCurrent_v2");
  need(api.ctx_pop, "cuCtxPopCurrent_v2");
  need(api.mem_alloc, "cuMemAlloc_v2");
  need(api.mem_free, "cuMemFree_v2");
  need(api.memcpy_2d, "cuMemcpy2D_v2");
  // One test after all the binds covers them together; the reported name is the one the binder
  // hands back.
  if (need.missing() != nullptr)
    return std::unexpected("в " + dll + " нет экспорта " + std::string(need.missing()));
  // Optional, hence resolved outside the binder: if it is absent the load still succeeds and the
  // pointer is null, so callers must test it.
  api.error_string = symbol_as<tcuGetErrorString*>(*lib, "cuGetErrorString");
  lib->keep();
  return api;
}

AmfResult load_amf_runtime(std::string_view module) {
  const std::string dll(module);
  auto lib = LoadedModule::open(dll);
  if (!lib) return std::unexpected(AmfLoadError::load_failed(dll, lib.error()));
  using InitFn = std::int32_t (*)(std::uint64_t, void**);
  using QueryVersionFn = std::int32_t (*)(std::uint64_t*);
  using MarkFn = int (*)();
  // Our interface declarations are not proven against a vendor runtime's binary layout: only a
  // runtime that says it speaks them (the frame-device emulator) is called at all.
  auto mark = symbol_as<MarkFn>(*lib, "zv_frame_device_runtime");
  // The marker must exist and return exactly 1; until then no AMF function of the module is looked
  // up or called.
  if (mark == nullptr || mark() != 1) return std::unexpected(AmfLoadError::unproven_layout(dll));
  auto init = symbol_as<InitFn>(*lib, "AMFInit");
  if (init == nullptr) return std::unexpected(AmfLoadError::missing_export(dll, "AMFInit"));
  auto query = symbol_as<QueryVersionFn>(*lib, "AMFQueryVersion");
  if (query == nullptr)
    return std::unexpected(AmfLoadError::missing_export(dll, "AMFQueryVersion"));
  // The version is queried before AMFInit because the version passed to AMFInit is derived from
  // it.
  std::uint64_t runtime = 0;
  if (const std::int32_t r = query(&runtime); r != 0) {
    return std::unexpected(AmfLoadError::init_failed(r, 0));
  }
  auto requested = amf_requested_version(runtime);
  if (!requested) return std::unexpected(requested.error());
  void* factory = nullptr;
  if (const std::int32_t r = init(*requested, &factory); r != 0) {
    return std::unexpected(AmfLoadError::init_failed(r, *requested));
  }
  // A success code with no factory counts as a failure, so a returned AmfApi always has a non-null
  // factory.
  if (factory == nullptr) return std::unexpected(AmfLoadError::null_factory());
  lib->keep();
  // Stores the version the runtime reported, which may be higher than the one requested from
  // AMFInit.
  return AmfApi{factory, runtime};
}

// The environment variable counts only in builds with ZV_UI_AUTOMATION, and only the exact value
// "1" hides the system library.
bool system_openh264_hidden() {
#ifdef ZV_UI_AUTOMATION
  const char* hide = std::getenv("ZV_TEST_HIDE_SYSTEM_OPENH264");
  return hide != nullptr && std::string_view(hide) == "1";
#else
  return false;
#endif
}

// Order matters, as the search and the loader both settle on the first candidate that is a regular
// file: a copy in the folder wins over the system library.
std::vector<fs::path> openh264_candidates_beside(const fs::path& folder) {
  std::vector<fs::path> out;
  // With an empty folder the join would give a bare file name, which would be looked up in the
  // current working directory.
  if (!folder.empty()) out.push_back(folder / kOpenH264FileName);
  if (!build::kOpenH264SystemLibrary.empty() && !system_openh264_hidden())
    out.emplace_back(build::kOpenH264SystemLibrary);
  return out;
}

std::vector<fs::path> openh264_candidates() {
  const fs::path exe = platform::executable_path();
  return openh264_candidates_beside(!exe.empty() && exe.has_parent_path() ? exe.parent_path()
                                                                          : fs::path());
}

// Tells which library the loader would pick, without loading it. Once a regular file is met the
// answer is final: if it is unreadable or its digest is not accepted, the result is empty and
// later candidates are not tried.
std::optional<OpenH264Found> find_openh264(std::span<const fs::path> candidates,
                                           std::span<const std::string_view> accepted_digests) {
  for (const fs::path& c : candidates) {
    std::error_code ec;
    // The error_code overload does not throw on a missing or inaccessible path; it returns false
    // and the search moves on.
    if (!fs::is_regular_file(c, ec)) continue;  // links followed; a folder does not count
    // The host takes the first file there is, loadable or not: so does this answer.
    auto file = ModuleFile::open(c);
    if (!file) return std::nullopt;
    auto bytes = file->read_all();
    if (!bytes) return std::nullopt;
    std::string digest = sha256_hex(*bytes);
    if (std::ranges::find(accepted_digests, std::string_view(digest)) == accepted_digests.end())
      return std::nullopt;
    OpenH264Found found;
    found.path = c;
    found.system =
        !build::kOpenH264SystemLibrary.empty() && c == fs::path(build::kOpenH264SystemLibrary);
    // The system library's digest is tried first, then the release table. An accepted digest found
    // in neither leaves version at its default.
    if (digest == build::kOpenH264SystemDigest) {
      found.version = build::kOpenH264SystemVersion;
    } else {
      for (const CodecDescriptor& r : openh264_releases())
        if (r.sha256 == digest) found.version = r.version;
    }
    // Moved last, because the comparisons above still read digest.
    found.digest = std::move(digest);
    return found;
  }
  return std::nullopt;
}

std::span<const std::string_view> openh264_accepted_digests() {
  return build::kOpenH264Digests;
}

std::string_view openh264_download_url() {
  return build::kOpenH264DownloadUrl;
}

std::span<const CodecDescriptor> openh264_releases() {
  static constexpr std::array<CodecDescriptor, 1> kReleases{
      CodecDescriptor{.version = "2.6.0",
                      .file_name = kOpenH264FileName,
                      .sha256 = build::kOpenH264ReleaseDigest,
                      .url = build::kOpenH264DownloadUrl,
                      .size = build::kOpenH264ReleaseSize,
                      .license_text = build::kOpenH264ReleaseLicense}};
  // A build without a release digest or size offers no release at all, so callers must handle an
  // empty span.
  if (build::kOpenH264ReleaseDigest.empty() || build::kOpenH264ReleaseSize == 0) return {};
  return kReleases;
}

OpenH264Result load_openh264(std::span<const fs::path> candidates,
                             std::span<const std::string_view> accepted_digests) {
  // Points into the caller's span, which must therefore stay alive for the whole call.
  const fs::path* picked = nullptr;
  // Must follow the same picking rule as find_openh264, or the two would speak of different files.
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) {  // links followed; a folder does not count
      picked = &c;
      break;
    }
  }
  if (picked == nullptr) {
    // Collects the folders for the error text, joined as "a; b"; a candidate without a parent
    // folder adds nothing.
    std::string dirs;
    for (const fs::path& c : candidates) {
      if (!c.has_parent_path()) continue;
      if (!dirs.empty()) dirs += "; ";
      dirs += path_text(c.parent_path());
    }
    return std::unexpected(OpenH264LoadError::not_found(
        std::move(dirs), std::string(kOpenH264FileName), std::string(openh264_download_url())));
  }
  const std::string path = path_text(*picked);

  // One descriptor for reading, hashing and loading: whatever the path names later, the
  // module comes from the bytes that were checked.
  auto file = ModuleFile::open(*picked);
  if (!file) {
    return std::unexpected(
        OpenH264LoadError::unreadable(path, platform::os_error_text(file.error())));
  }
  auto bytes = file->read_all();
  if (!bytes) {
    return std::unexpected(
        OpenH264LoadError::unreadable(path, platform::os_error_text(bytes.error())));
  }
  const std::string actual = sha256_hex(*bytes);
  // The file's bytes are no longer needed once hashed, so their memory is given back before the
  // module is mapped.
  bytes->clear();
  bytes->shrink_to_fit();
  bool accepted = false;
  for (std::string_view d : accepted_digests) accepted = accepted || d == actual;
  if (!accepted) return std::unexpected(OpenH264LoadError::digest_mismatch(path, actual));

  auto lib = LoadedModule::open_file(*file);
  if (!lib) return std::unexpected(OpenH264LoadError::load_failed(path, lib.error()));
  auto mapped = lib->mapped_identity();
  auto hashed = file->identity();
  // Compares the identity of the mapped module with that of the hashed file. Failing to obtain
  // either one counts as a mismatch.
  if (!mapped || !hashed || *mapped != *hashed) {
    return std::unexpected(OpenH264LoadError::not_verified_module(path));
  }

  OpenH264Api api;
  // Keeps the original path; the text form above may contain replacement characters and is meant
  // for messages.
  api.path = *picked;
  api.create = symbol_as<int (*)(ISVCEncoder**)>(*lib, "WelsCreateSVCEncoder");
  if (api.create == nullptr) {
    return std::unexpected(OpenH264LoadError::missing_export("WelsCreateSVCEncoder"));
  }
  api.destroy = symbol_as<void (*)(ISVCEncoder*)>(*lib, "WelsDestroySVCEncoder");
  if (api.destroy == nullptr) {
    return std::unexpected(OpenH264LoadError::missing_export("WelsDestroySVCEncoder"));
  }
  auto version = symbol_as<void (*)(OpenH264Version*)>(*lib, "WelsGetCodecVersionEx");
  if (version == nullptr) {
    return std::unexpected(OpenH264LoadError::missing_export("WelsGetCodecVersionEx"));
  }
  version(&api.version);
  lib->keep();
  return api;
}

// The function-local static is constructed once even if several threads arrive first together. A
// failure is a stored result too, so callers must check the result before using the table.
const NvencResult& nvenc_api() {
  static LoadCell<NvencResult> cell([] { return load_nvenc_runtime(); });
  return cell.get();
}

const CudaResult& cuda_api() {
  static LoadCell<CudaResult> cell([] { return load_cuda_runtime(); });
  return cell.get();
}

const AmfResult& amf_api() {
  static LoadCell<AmfResult> cell([] { return load_amf_runtime(); });
  return cell.get();
}

const OpenH264Result& openh264_api() {
  // The temporary candidate list lives until the full expression ends, so the span and the pointer
  // into it hold throughout load_openh264. The result copies the chosen path and does not depend
  // on the list.
  static LoadCell<OpenH264Result> cell(
      [] { return load_openh264(openh264_candidates(), openh264_accepted_digests()); });
  return cell.get();
}

}  // namespace zv::codec_sys
