/*
 * Finds the Intel runtime libraries that may serve one graphics adapter, loads one of them and
 * opens a session in it. vpl_locate_runtime goes through the adapter table in a fixed order: the
 * adapter's two key values, the dispatch list by merit, then the driver store folder. What it
 * finds goes through vet_vpl_candidate, which appends it to the candidates, drops it as a
 * duplicate or writes a note with the reason. A candidate's path and kind are what
 * load_vpl_dispatcher takes; it resolves the entry points and keeps the record in a process-wide
 * table under a mutex. vpl_open_session needs such a record.
 */
#include "zv/codec_sys/vpl/locate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "zv/codec_sys/dll_path.hpp"
#include "zv/codec_sys/vendor_status.hpp"
#include "zv/platform/graphics_adapters.hpp"
#include "zv/platform/module.hpp"

namespace zv::codec_sys {

namespace fs = std::filesystem;

namespace {

// Folds ASCII letters only and ignores the locale, so the bytes of a UTF-8 path outside A to Z
// pass through unchanged.
std::string vpl_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The sizes are compared first, which spares the two folded copies when the lengths differ;
// folding never changes a length.
bool same_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && vpl_fold(a) == vpl_fold(b);
}

// Spelled out rather than taken from std::isspace, which depends on the locale and is undefined
// for negative char values.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// NULs at both ends, then white space at both ends.
std::string_view trim_nul_blank(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string strip_trailing(std::string s, char sep) {
  while (!s.empty() && s.back() == sep) s.pop_back();
  return s;
}

// fs::status follows links, so a link to a regular file counts. A failed query gives false instead
// of an exception.
bool regular_file(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::is_regular_file(st);
}

// STATUS_INVALID_PARAMETER: what opening an adapter by an unknown LUID reports.
constexpr std::uint32_t kStatusInvalidParameter = 0xC000000Du;
// The system error of a dispatch list that is not there: ERROR_FILE_NOT_FOUND.
constexpr std::uint32_t kErrorFileNotFound = 2;
// Limits how many dispatch records are looked at, counted before the vendor and device filter.
constexpr std::size_t kMaxDispatchEntries = 256;
// A dispatch path keeps at most one unit less than this, 1023 chars.
constexpr std::size_t kMaxDispatchPathUnits = 1024;

struct DispatchEntry {
  std::uint32_t merit = 0;
  std::string path;
};

}  // namespace

std::string_view vpl_runtime_file(VplRuntimeKind kind) {
  return kind == VplRuntimeKind::Vpl ? kVplRuntimeFile : kMediaSdkRuntimeFile;
}

// These labels prefix the notes of a search, so a reader can tell which source each note is about.
std::string_view vpl_source_label(VplSource source) {
  switch (source) {
    case VplSource::AdapterKeyVpl:
      return "путь oneVPL адаптера в таблице адаптеров (vpl_key)";
    case VplSource::AdapterKeyMediaSdk:
      return "путь Media SDK адаптера в таблице адаптеров (media_sdk_key)";
    case VplSource::Dispatch:
      return "записи диспетчера Media SDK в таблице адаптеров ([[dispatch]])";
    case VplSource::DriverStore:
      return "каталог драйвера адаптера (driver_store)";
  }
  return "?";
}

std::string_view vpl_init_method_text(VplInitMethod method) {
  switch (method) {
    case VplInitMethod::MFXInitialize:
      return "MFXInitialize";
    case VplInitMethod::MFXInitEx:
      return "MFXInitEx";
    case VplInitMethod::MFXInit:
      return "MFXInit";
  }
  return "?";
}

// Each kind reads its own fields: LoadFailed needs path and code, MissingExport path and symbol,
// InitFailed method and status. Whoever builds the error must fill those in.
std::string VplLoadError::message() const {
  switch (kind) {
    case Kind::Unsupported:
      return "рантайм Intel есть только на Windows";
    case Kind::LoadFailed:
      // The width of 10 counts the 0x prefix, so a code prints with eight digits, as in
      // 0x8007007e. The loader's own text stays in the loader field and is not part of this
      // message.
      return fmt::format("не удалось загрузить {}: HRESULT {:#010x}", path, code);
    case Kind::MissingExport:
      return fmt::format("в {} нет экспорта {}", path, symbol);
    case Kind::NoInitFunction:
      return fmt::format("в {} нет ни MFXInitialize, ни MFXInitEx, ни MFXInit", path);
    case Kind::AdapterIndexOutOfRange:
      return fmt::format("адаптер #{} в таблице адаптеров — рантайм Intel адресует только 0…3",
                         index);
    case Kind::InitFailed:
      return fmt::format("{} вернул {}", vpl_init_method_text(method), mfx_status_text(status));
  }
  return "?";
}

// Takes the roots from the environment at the time of the call. An unset or empty variable adds no
// root; with neither set, the system folder alone is left.
VplPathPolicy vpl_path_policy() {
  VplPathPolicy p;
  p.system_dir = std::string(platform::kSystemLibraryFolder);
  for (const char* name : {"ProgramW6432", "ProgramFiles"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') p.roots.emplace_back(v);
  }
  return p;
}

// Trims first and strips slashes second, since a slash may be hidden behind blanks or NULs: "
// /opt/x// " followed by a NUL becomes "/opt/x//" and then "/opt/x".
std::string normalize_library_path(std::string_view raw) {
  return strip_trailing(std::string(trim_nul_blank(raw)), '/');
}

// The path rule runs before the file system is touched, so a path outside the policy is refused
// whether or not the file exists. An empty answer from check_dll_path means the path is accepted.
void vet_vpl_candidate(VplRuntimeSearch& search, const VplPathPolicy& policy, std::string path,
                       VplRuntimeKind kind, VplSource source) {
  const std::string_view label = vpl_source_label(source);
  if (std::string why = check_dll_path(path, policy.system_dir, policy.roots); !why.empty()) {
    search.notes.push_back(fmt::format("{}: {} отвергнут — {}", label, path, why));
    return;
  }
  if (!regular_file(path)) {
    search.notes.push_back(fmt::format("{}: файла {} нет", label, path));
    return;
  }
  for (const VplCandidate& c : search.candidates) {
    // A path already listed is dropped without a note, and the first entry keeps its kind and
    // source. The order in which the sources are searched therefore decides which label a shared
    // path carries.
    if (same_folded(c.path, path)) return;
  }
  search.candidates.push_back({std::move(path), kind, source});
}

VplRuntimeSearch vpl_locate_runtime(const VplAdapterQuery& query) {
  return vpl_locate_runtime(query, vpl_path_policy());
}

// Returns candidates in order of preference, with notes for the sources that gave nothing. No
// library is loaded here, and an empty candidate list is a normal result rather than an error.
VplRuntimeSearch vpl_locate_runtime(const VplAdapterQuery& query, const VplPathPolicy& policy) {
  VplRuntimeSearch search;
  const platform::AdapterTable table = platform::graphics_adapters();
  // Filled from the adapter but used only after the dispatch list, so that driver store files come
  // last among the candidates.
  std::optional<std::string> store;

  // Opening the adapter by its LUID is a look-up in the table.
  const platform::GraphicsAdapter* adapter = nullptr;
  for (const platform::GraphicsAdapter& a : table.adapters) {
    // The two halves form one 64-bit number to match the query: high 1 and low 0x10 give
    // 0x100000010.
    const std::uint64_t luid =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a.luid_high)) << 32) | a.luid_low;
    if (luid == query.luid) {
      adapter = &a;
      break;
    }
  }
  // An unknown adapter does not end the search. The dispatch list is matched by vendor and device,
  // so it can still give candidates; the driver store is then skipped because store stays empty.
  if (adapter == nullptr) {
    search.notes.push_back(
        fmt::format("адаптера с номером {:#x} нет в таблице адаптеров", query.luid));
  } else {
    const std::pair<const platform::AdapterValue*, VplSource> keys[] = {
        {&adapter->vpl_key, VplSource::AdapterKeyVpl},
        {&adapter->media_sdk_key, VplSource::AdapterKeyMediaSdk}};
    for (const auto& [value, source] : keys) {
      const std::string_view label = vpl_source_label(source);
      // Three outcomes are kept apart in the notes: the value could not be read, it is absent, or
      // it is there and names a folder.
      if (!value->error.empty()) {
        search.notes.push_back(fmt::format("{}: {}", label, value->error));
      } else if (!value->value) {
        search.notes.push_back(fmt::format("{}: значения нет", label));
      } else {
        const VplRuntimeKind kind =
            source == VplSource::AdapterKeyVpl ? VplRuntimeKind::Vpl : VplRuntimeKind::MediaSdk;
        // An adapter value names a folder, so the file name for its kind is appended. A dispatch
        // entry, further down, already holds the path of the file itself.
        const std::string folder = normalize_library_path(*value->value);
        vet_vpl_candidate(search, policy, folder + "/" + std::string(vpl_runtime_file(kind)), kind,
                          source);
      }
    }
    const std::string_view label = vpl_source_label(VplSource::DriverStore);
    if (!adapter->driver_store.error.empty()) {
      search.notes.push_back(fmt::format("{}: {}", label, adapter->driver_store.error));
    } else if (!adapter->driver_store.value) {
      search.notes.push_back(fmt::format("{}: путь не отдан", label));
    } else {
      store = normalize_library_path(*adapter->driver_store.value);
    }
  }

  // The dispatch list: entries of the query's vendor and device with a path, by merit.
  const std::string_view dispatch_label = vpl_source_label(VplSource::Dispatch);
  if (table.dispatch.empty()) {
    search.notes.push_back(fmt::format("{}: записей нет", dispatch_label));
  } else {
    std::vector<DispatchEntry> kept;
    // The cap applies to the raw list, so a matching record at index 256 or later is not seen,
    // whatever its merit.
    const std::size_t n = std::min(table.dispatch.size(), kMaxDispatchEntries);
    for (std::size_t i = 0; i < n; ++i) {
      const platform::DispatchRecord& r = table.dispatch[i];
      // A record lacking its vendor, device or path is passed over without a note. A missing merit
      // is no obstacle and counts as 0.
      if (!r.vendor_id || !r.device_id || !r.path) continue;
      if (*r.vendor_id != query.vendor_id || *r.device_id != query.device_id) continue;
      // The length is cut first and the text then ends at its first NUL, so whatever follows a
      // terminator does not reach the path checks.
      std::string path = r.path->substr(0, kMaxDispatchPathUnits - 1);
      if (const auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
      kept.push_back({r.merit.value_or(0), std::move(path)});
    }
    // Highest merit first. The sort must be stable so that equal merits keep their order in the
    // list: merits 5, 9, 5 give 9, then the first 5, then the second.
    std::stable_sort(kept.begin(), kept.end(), [](const DispatchEntry& a, const DispatchEntry& b) {
      return a.merit > b.merit;
    });
    if (kept.empty()) {
      search.notes.push_back(fmt::format("{}: записи для {:#06x}:{:#06x} нет", dispatch_label,
                                         query.vendor_id, query.device_id));
    }
    for (const DispatchEntry& e : kept) {
      std::string path = normalize_library_path(e.path);
      // The kind is read off the end of the folded path, and anything else counts as Media SDK.
      // The choice matters later, because vpl_open_session tries MFXInitialize only on records of
      // the Vpl kind.
      const VplRuntimeKind kind = vpl_fold(path).ends_with(kVplRuntimeFile)
                                      ? VplRuntimeKind::Vpl
                                      : VplRuntimeKind::MediaSdk;
      vet_vpl_candidate(search, policy, std::move(path), kind, VplSource::Dispatch);
    }
  }

  if (store) {
    for (VplRuntimeKind kind : {VplRuntimeKind::Vpl, VplRuntimeKind::MediaSdk}) {
      const std::string path = *store + "/" + std::string(vpl_runtime_file(kind));
      // The file is looked for here first, so a store holding just one of the two runtimes yields
      // no note about the absent one.
      if (regular_file(path)) vet_vpl_candidate(search, policy, path, kind, VplSource::DriverStore);
    }
    const bool any =
        std::any_of(search.candidates.begin(), search.candidates.end(),
                    [](const VplCandidate& c) { return c.source == VplSource::DriverStore; });
    if (!any) {
      search.notes.push_back(
          fmt::format("{}: в {} рантайма нет", vpl_source_label(VplSource::DriverStore), *store));
    }
  }
  return search;
}

namespace {

// The mutex guards records. Entries are added but never removed, which is what keeps the pointers
// given out valid.
struct DispatcherTable {
  std::mutex mutex;
  std::deque<VplApi> records;  // stable addresses: records are handed out by pointer
};

// Built on first use; the language makes that initialization thread-safe.
DispatcherTable& dispatcher_table() {
  static DispatcherTable t;
  return t;
}

// The system error of a failed load in HRESULT form: a missing file, or one that is no
// loadable module.
std::uint32_t load_failure_code(std::string_view path) {
  // The error_code form does not throw, and a query that fails counts as a missing file.
  std::error_code ec;
  return fs::exists(path, ec) ? 0x800700C1u : 0x8007007Eu;
}

}  // namespace

// The lock is held over the search, the load and the append, so two threads asking for the same
// library cannot both add a record. A failure is not stored, so the next call with that path tries
// again.
std::expected<const VplApi*, VplLoadError> load_vpl_dispatcher(std::string_view path,
                                                               VplRuntimeKind kind) {
  DispatcherTable& table = dispatcher_table();
  std::lock_guard lock(table.mutex);
  for (const VplApi& r : table.records) {
    // The kind is part of the key: the same file asked for under the other kind gets a record of
    // its own, as the kind steers how a session is opened.
    if (r.kind == kind && same_folded(r.path, path)) return &r;
  }
  auto module = platform::LoadedModule::open(std::string(path));
  if (!module) {
    VplLoadError e{VplLoadError::Kind::LoadFailed, std::string(path)};
    e.code = load_failure_code(path);
    e.loader = module.error();
    return std::unexpected(std::move(e));
  }
  VplApi api;
  api.path = std::string(path);
  api.kind = kind;
  // Ties an export name to the field that receives its address. Optional entries may stay null in
  // a finished record, so code that calls them has to check first.
  struct Entry {
    const char* name;
    void** slot;
    bool required;
  };
  auto slot = [](auto& fn) { return reinterpret_cast<void**>(&fn); };
  const Entry entries[] = {
      {"MFXInit", slot(api.MFXInit), false},
      {"MFXInitEx", slot(api.MFXInitEx), false},
      {"MFXInitialize", slot(api.MFXInitialize), false},
      {"MFXClose", slot(api.MFXClose), true},
      {"MFXQueryIMPL", slot(api.MFXQueryIMPL), true},
      {"MFXQueryVersion", slot(api.MFXQueryVersion), true},
      {"MFXVideoCORE_QueryPlatform", slot(api.MFXVideoCORE_QueryPlatform), false},
      {"MFXVideoCORE_SetHandle", slot(api.MFXVideoCORE_SetHandle), true},
      {"MFXVideoCORE_SetFrameAllocator", slot(api.MFXVideoCORE_SetFrameAllocator), false},
      {"MFXVideoCORE_SyncOperation", slot(api.MFXVideoCORE_SyncOperation), true},
      {"MFXVideoENCODE_Query", slot(api.MFXVideoENCODE_Query), true},
      {"MFXVideoENCODE_QueryIOSurf", slot(api.MFXVideoENCODE_QueryIOSurf), true},
      {"MFXVideoENCODE_Init", slot(api.MFXVideoENCODE_Init), true},
      {"MFXVideoENCODE_Reset", slot(api.MFXVideoENCODE_Reset), true},
      {"MFXVideoENCODE_Close", slot(api.MFXVideoENCODE_Close), true},
      {"MFXVideoENCODE_GetVideoParam", slot(api.MFXVideoENCODE_GetVideoParam), true},
      {"MFXVideoENCODE_EncodeFrameAsync", slot(api.MFXVideoENCODE_EncodeFrameAsync), true},
  };
  for (const Entry& e : entries) {
    *e.slot = module->symbol(e.name);
    // The first required export that is missing ends the load, so the order of the entries decides
    // which name the error carries.
    if (e.required && *e.slot == nullptr) {
      return std::unexpected(
          VplLoadError{VplLoadError::Kind::MissingExport, std::string(path), e.name});
    }
  }
  // Each of the three init functions is optional by itself, but a module with none of them could
  // not open a session.
  if (api.MFXInit == nullptr && api.MFXInitEx == nullptr && api.MFXInitialize == nullptr) {
    return std::unexpected(VplLoadError{VplLoadError::Kind::NoInitFunction, std::string(path)});
  }
  // Reached only after the last check that can refuse the module; the record is stored right after
  // it.
  module->keep();
  table.records.push_back(std::move(api));
  return &table.records.back();
}

std::expected<VplSession, VplLoadError> vpl_open_session(const VplApi& api,
                                                         std::uint32_t adapter_index) {
  // Must come before the kImpl lookup, which has exactly four elements.
  if (adapter_index > 3) {
    VplLoadError e{VplLoadError::Kind::AdapterIndexOutOfRange};
    e.index = adapter_index;
    return std::unexpected(std::move(e));
  }
  // The values do not run in sequence, hence a table: index 0 gives 0x302, index 1 gives 0x305.
  static constexpr std::array<mfxIMPL, 4> kImpl = {0x302, 0x305, 0x306, 0x307};
  const mfxIMPL impl = kImpl[adapter_index];
  std::optional<VplInitMethod> method;
  // A Media SDK record goes to MFXInitEx even when it also exports MFXInitialize; MFXInit is the
  // last resort.
  if (api.kind == VplRuntimeKind::Vpl && api.MFXInitialize != nullptr) {
    method = VplInitMethod::MFXInitialize;
  } else if (api.MFXInitEx != nullptr) {
    method = VplInitMethod::MFXInitEx;
  } else if (api.MFXInit != nullptr) {
    method = VplInitMethod::MFXInit;
  }
  // Can still happen after a successful load: a Media SDK record whose sole init export is
  // MFXInitialize passes the loader's check but has no method here.
  if (!method) return std::unexpected(VplLoadError{VplLoadError::Kind::NoInitFunction, api.path});
  mfxSession session = nullptr;
  mfxStatus status = MFX_ERR_NONE;
  switch (*method) {
    case VplInitMethod::MFXInitialize: {
      mfxInitializationParam par{};
      par.AccelerationMode = MFX_ACCEL_MODE_VIA_D3D11;
      // This call takes the adapter index directly, while the two older ones get it encoded in
      // impl.
      par.VendorImplID = adapter_index;
      status = api.MFXInitialize(par, &session);
      break;
    }
    case VplInitMethod::MFXInitEx: {
      mfxInitParam par{};
      par.Implementation = impl;
      par.Version.Major = 1;
      par.Version.Minor = 0;
      status = api.MFXInitEx(par, &session);
      break;
    }
    case VplInitMethod::MFXInit: {
      mfxVersion version{};
      version.Major = 1;
      version.Minor = 0;
      status = api.MFXInit(impl, &version, &session);
      break;
    }
  }
  // Negative statuses are errors and positive ones are warnings, so a warning with a session
  // counts as success. A null session fails even when the status is MFX_ERR_NONE.
  if (status < MFX_ERR_NONE || session == nullptr) {
    VplLoadError e{VplLoadError::Kind::InitFailed};
    e.method = *method;
    e.status = status;
    return std::unexpected(std::move(e));
  }
  return VplSession{session, *method};
}

std::string describe_vpl_init_exports(const VplApi& api) {
  auto has = [](const void* p) { return p != nullptr ? "есть" : "нет"; };
  return fmt::format("MFXInitialize={} MFXInitEx={} MFXInit={} QueryPlatform={}",
                     has(reinterpret_cast<const void*>(api.MFXInitialize)),
                     has(reinterpret_cast<const void*>(api.MFXInitEx)),
                     has(reinterpret_cast<const void*>(api.MFXInit)),
                     has(reinterpret_cast<const void*>(api.MFXVideoCORE_QueryPlatform)));
}

}  // namespace zv::codec_sys
