#pragma once
// The Intel video runtime of one graphics adapter: where its candidate files are, loading one
// of them and resolving its MFX entry points, and opening an MFX session on it.
//
// The search takes its sources from the platform's adapter table: the adapter's two key values
// (the oneVPL and Media SDK driver-store folders), the Media SDK dispatch entries of the
// adapter's vendor and device, and the driver's store folder. Every candidate passes the path
// policy before it is listed; what each source yielded is told in notes. The search never
// fails: a caller tries the candidates in order and logs the notes.
//
// A loaded runtime is kept for the rest of the process in one table, found again by its kind
// and its path compared without ASCII case; a failed load leaves nothing behind.
#include <vpl/mfxvideo.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::codec_sys {

// The runtime file names on this platform.
inline constexpr std::string_view kVplRuntimeFile = "libmfx-gen.so.1.2";
inline constexpr std::string_view kMediaSdkRuntimeFile = "libmfxhw64.so.1";

struct VplAdapterQuery {
  std::uint64_t luid = 0;  // low 32 bits: LowPart, high 32 bits: HighPart
  std::uint32_t vendor_id = 0x8086;
  std::uint32_t device_id = 0;
};

enum class VplRuntimeKind : std::uint8_t { Vpl, MediaSdk };
std::string_view vpl_runtime_file(VplRuntimeKind kind);

enum class VplSource : std::uint8_t { AdapterKeyVpl, AdapterKeyMediaSdk, Dispatch, DriverStore };
std::string_view vpl_source_label(VplSource source);

struct VplCandidate {
  std::string path;
  VplRuntimeKind kind = VplRuntimeKind::Vpl;
  VplSource source = VplSource::AdapterKeyVpl;
  bool operator==(const VplCandidate&) const = default;
};

struct VplRuntimeSearch {
  std::vector<VplCandidate> candidates;  // no two paths equal under ASCII case folding
  std::vector<std::string> notes;
};

// Where the path policy lets runtimes come from: the system library folder and the program
// roots of "ProgramW6432" and "ProgramFiles" (each when set and not empty).
struct VplPathPolicy {
  std::string system_dir;
  std::vector<std::string> roots;
};
VplPathPolicy vpl_path_policy();

// The driver's form of a path as the search uses it: NULs and white space trimmed, no
// trailing "/".
std::string normalize_library_path(std::string_view raw);

// Appends the candidate when the policy accepts it and it names a regular file, else a note.
void vet_vpl_candidate(VplRuntimeSearch& search, const VplPathPolicy& policy, std::string path,
                       VplRuntimeKind kind, VplSource source);

VplRuntimeSearch vpl_locate_runtime(const VplAdapterQuery& query);
VplRuntimeSearch vpl_locate_runtime(const VplAdapterQuery& query, const VplPathPolicy& policy);

struct VplApi {
  std::string path;
  VplRuntimeKind kind = VplRuntimeKind::Vpl;
// MFXInit and MFXInitEx are deprecated in the oneVPL declarations, yet the Media SDK runtimes
// offer nothing else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  decltype(&::MFXInit) MFXInit = nullptr;
  decltype(&::MFXInitEx) MFXInitEx = nullptr;
#pragma GCC diagnostic pop
  decltype(&::MFXInitialize) MFXInitialize = nullptr;
  decltype(&::MFXClose) MFXClose = nullptr;
  decltype(&::MFXQueryIMPL) MFXQueryIMPL = nullptr;
  decltype(&::MFXQueryVersion) MFXQueryVersion = nullptr;
  decltype(&::MFXVideoCORE_QueryPlatform) MFXVideoCORE_QueryPlatform = nullptr;
  decltype(&::MFXVideoCORE_SetHandle) MFXVideoCORE_SetHandle = nullptr;
  decltype(&::MFXVideoCORE_SetFrameAllocator) MFXVideoCORE_SetFrameAllocator = nullptr;
  decltype(&::MFXVideoCORE_SyncOperation) MFXVideoCORE_SyncOperation = nullptr;
  decltype(&::MFXVideoENCODE_Query) MFXVideoENCODE_Query = nullptr;
  decltype(&::MFXVideoENCODE_QueryIOSurf) MFXVideoENCODE_QueryIOSurf = nullptr;
  decltype(&::MFXVideoENCODE_Init) MFXVideoENCODE_Init = nullptr;
  decltype(&::MFXVideoENCODE_Reset) MFXVideoENCODE_Reset = nullptr;
  decltype(&::MFXVideoENCODE_Close) MFXVideoENCODE_Close = nullptr;
  decltype(&::MFXVideoENCODE_GetVideoParam) MFXVideoENCODE_GetVideoParam = nullptr;
  decltype(&::MFXVideoENCODE_EncodeFrameAsync) MFXVideoENCODE_EncodeFrameAsync = nullptr;
};

enum class VplInitMethod : std::uint8_t { MFXInitialize, MFXInitEx, MFXInit };
std::string_view vpl_init_method_text(VplInitMethod method);

struct VplLoadError {
  enum class Kind : std::uint8_t {
    Unsupported,
    LoadFailed,
    MissingExport,
    NoInitFunction,
    AdapterIndexOutOfRange,
    InitFailed,
  };
  Kind kind = Kind::Unsupported;
  std::string path;         // LoadFailed, MissingExport, NoInitFunction
  std::string symbol;       // MissingExport
  std::uint32_t code = 0;   // LoadFailed: the system error in HRESULT form
  std::string loader;       // LoadFailed: the system loader's own text (for the log)
  std::uint32_t index = 0;  // AdapterIndexOutOfRange
  VplInitMethod method = VplInitMethod::MFXInit;  // InitFailed
  std::int32_t status = 0;                        // InitFailed: mfxStatus

  std::string message() const;
  bool operator==(const VplLoadError&) const = default;
};

// The runtime of that file and kind, loaded on first use and kept for the process.
std::expected<const VplApi*, VplLoadError> load_vpl_dispatcher(std::string_view path,
                                                               VplRuntimeKind kind);

struct VplSession {
  mfxSession session = nullptr;
  VplInitMethod method = VplInitMethod::MFXInit;
};
// A session on the adapter of that index (0 to 3); closing it is the caller's duty.
std::expected<VplSession, VplLoadError> vpl_open_session(const VplApi& api,
                                                         std::uint32_t adapter_index);

// "MFXInitialize=есть MFXInitEx=нет MFXInit=есть QueryPlatform=есть".
std::string describe_vpl_init_exports(const VplApi& api);

}  // namespace zv::codec_sys
