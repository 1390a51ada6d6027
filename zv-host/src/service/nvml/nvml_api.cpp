/*
 * Binds NVIDIA's management library through a symbol lookup, wraps its calls so that a return code
 * becomes a value or an error with text, and builds the clock floor's backend on top. Opening
 * loads the library on first need, initialises it, insists on exactly one device and works out a
 * clock range; locking and resetting then use the stored device until it is closed. Each
 * successful init is paired with one shutdown, on failure paths too. Low-level errors carry only a
 * code and text; the backend decides how long each one keeps the floor off.
 */
#include "service/nvml/nvml_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kTarget = "zv_host::service::nvml";

// Indexed directly by return code, so the order is the meaning: entry 3 is
// NVML_ERROR_NOT_SUPPORTED and matches nvml_code::kNotSupported. Inserting or dropping an entry
// would misname every code after it. Codes from 22 up get the unknown name.
constexpr std::array<std::string_view, 22> kCodeNames{
    "NVML_SUCCESS",
    "NVML_ERROR_UNINITIALIZED",
    "NVML_ERROR_INVALID_ARGUMENT",
    "NVML_ERROR_NOT_SUPPORTED",
    "NVML_ERROR_NO_PERMISSION",
    "NVML_ERROR_ALREADY_INITIALIZED",
    "NVML_ERROR_NOT_FOUND",
    "NVML_ERROR_INSUFFICIENT_SIZE",
    "NVML_ERROR_INSUFFICIENT_POWER",
    "NVML_ERROR_DRIVER_NOT_LOADED",
    "NVML_ERROR_TIMEOUT",
    "NVML_ERROR_IRQ_ISSUE",
    "NVML_ERROR_LIBRARY_NOT_FOUND",
    "NVML_ERROR_FUNCTION_NOT_FOUND",
    "NVML_ERROR_CORRUPTED_INFOROM",
    "NVML_ERROR_GPU_IS_LOST",
    "NVML_ERROR_RESET_REQUIRED",
    "NVML_ERROR_OPERATING_SYSTEM",
    "NVML_ERROR_LIB_RM_VERSION_MISMATCH",
    "NVML_ERROR_IN_USE",
    "NVML_ERROR_MEMORY",
    "NVML_ERROR_NO_DATA",
};

// Handed to the library as the capacity of the output buffer, so this and the next constant bound
// what it may write.
constexpr std::size_t kDriverVersionBuffer = 80;
constexpr std::size_t kNameBuffer = 96;
// A list that the library claims to be longer than this is not believed.
constexpr unsigned kMaxListEntries = 4096;

// Copies valid sequences byte for byte and puts U+FFFD in place of what does not decode, so text
// from the driver can be logged as UTF-8. The reserve is only a first guess, since a replacement
// takes three bytes and may stand for one.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // The decoder moves `i` past what it consumed. The loop has no step of its own and depends on
    // that, for invalid input as well.
    const long cp = text::decode_utf8(bytes, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Stands for a list whose reported size can't be used. The empty message makes nvml_error_text
// print only the code name and number.
NvmlError list_too_long() {
  return NvmlError{{}, nvml_code::kInsufficientSize};
}

// The library's size query: ask with the current capacity, grow to the count it reports
// when the buffer was too small, at most three calls.
template <typename Call>
std::expected<std::vector<std::uint32_t>, NvmlError> query_list(Call&& call, const auto& error_of) {
  // Starts empty, so the first call passes a null pointer and capacity 0 and only asks for the
  // size. If it reports 5, the second call offers 5 slots; if the list has meanwhile grown to 6,
  // the third offers 6.
  std::vector<unsigned int> buffer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto capacity = static_cast<unsigned int>(buffer.size());
    unsigned int count = capacity;
    const int rc = call(&count, buffer.empty() ? nullptr : buffer.data());
    if (rc == static_cast<int>(nvml_code::kSuccess)) {
      // The count comes from the library, so it is checked against the capacity before it is used
      // as an end offset; a larger one would read past the buffer. Success with a count of 0 gives
      // an empty list, not an error.
      if (count > capacity) return std::unexpected(list_too_long());
      return std::vector<std::uint32_t>(buffer.begin(), buffer.begin() + count);
    }
    if (rc != static_cast<int>(nvml_code::kInsufficientSize)) return std::unexpected(error_of(rc));
    // A "too small" answer with a count of 0 gives no size to grow to, and the upper limit keeps a
    // bad count from causing a huge allocation.
    if (count == 0 || count > kMaxListEntries) return std::unexpected(list_too_long());
    buffer.assign(count, 0);
  }
  return std::unexpected(list_too_long());
}

// Transient, because the next open can cure it.
NvmlFailure not_open() {
  return NvmlFailure{"NVML не открыт", "not_open", FailureKind::Transient};
}

}  // namespace

std::string_view name_of(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::Permanent:
      return "permanent";
    case FailureKind::PerSession:
      return "per_session";
    case FailureKind::Transient:
      return "transient";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new kind is added without a name.
  return "transient";
}

std::string NvmlFailure::message() const {
  return fmt::format("{}: {}", reason, detail);
}

std::string_view nvml_code_name(std::uint32_t code) noexcept {
  return code < kCodeNames.size() ? kCodeNames[code] : "NVML_ERROR_UNKNOWN";
}

std::string nvml_error_text(const NvmlError& error) {
  if (error.message.empty()) return fmt::format("{} ({})", nvml_code_name(error.code), error.code);
  return fmt::format("{} ({}): {}", nvml_code_name(error.code), error.code, error.message);
}

std::string nvml_buffer_text(std::string_view buffer) {
  const auto zero = buffer.find('\0');
  return lossy_utf8(zero == std::string_view::npos ? buffer : buffer.substr(0, zero));
}

// Looks up all names even after one is missing, but reports only the first required one. The
// returned view points at a string literal, so it outlives this call. Missing optional names leave
// a null slot, which the two list queries test before calling.
std::expected<NvmlApi, std::string_view> NvmlApi::resolve(const SymbolLookup& lookup,
                                                          std::shared_ptr<const void> module) {
  NvmlEntryPoints f;
  bool missing = false;
  std::string_view first_missing;
  auto get = [&](auto& slot, const char* name, bool required) {
    void* p = lookup(name);
    if (!p && required && !missing) {
      missing = true;
      first_missing = name;
    }
    // The slot's own type supplies the function signature for the cast, so nothing checks that it
    // agrees with the exported symbol; the declarations in NvmlEntryPoints have to match the
    // library.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
  };
  get(f.init, "nvmlInit_v2", true);
  get(f.shutdown, "nvmlShutdown", true);
  get(f.error_string, "nvmlErrorString", true);
  get(f.system_get_driver_version, "nvmlSystemGetDriverVersion", true);
  get(f.device_get_count, "nvmlDeviceGetCount_v2", true);
  get(f.device_get_handle_by_index, "nvmlDeviceGetHandleByIndex_v2", true);
  get(f.device_get_handle_by_pci_bus_id, "nvmlDeviceGetHandleByPciBusId_v2", true);
  get(f.device_get_name, "nvmlDeviceGetName", true);
  get(f.device_get_pci_info, "nvmlDeviceGetPciInfo_v3", true);
  get(f.device_get_max_clock_info, "nvmlDeviceGetMaxClockInfo", true);
  get(f.device_get_clock, "nvmlDeviceGetClock", true);
  get(f.device_get_supported_memory_clocks, "nvmlDeviceGetSupportedMemoryClocks", false);
  get(f.device_get_supported_graphics_clocks, "nvmlDeviceGetSupportedGraphicsClocks", false);
  get(f.device_set_gpu_locked_clocks, "nvmlDeviceSetGpuLockedClocks", true);
  get(f.device_reset_gpu_locked_clocks, "nvmlDeviceResetGpuLockedClocks", true);
  if (missing) return std::unexpected(first_missing);
  return NvmlApi(f, std::move(module));
}

// Copies the library's text into an owned string, so the error stays readable after shutdown. A
// null text leaves the message empty.
NvmlError NvmlApi::error_of(int code) const {
  NvmlError e;
  e.code = static_cast<std::uint32_t>(code);
  if (const char* s = fns_.error_string(code)) e.message = lossy_utf8(s);
  return e;
}

std::expected<void, NvmlError> NvmlApi::check(int code) const {
  if (code == static_cast<int>(nvml_code::kSuccess)) return {};
  return std::unexpected(error_of(code));
}

std::expected<void, NvmlError> NvmlApi::init() const {
  return check(fns_.init());
}

void NvmlApi::shutdown() const {
  (void)fns_.shutdown();
}

std::expected<std::string, NvmlError> NvmlApi::driver_version() const {
  // Zero-filled, so whatever the library leaves unwritten ends the text.
  std::array<char, kDriverVersionBuffer> buf{};
  if (auto r = check(fns_.system_get_driver_version(buf.data(), buf.size())); !r)
    return std::unexpected(r.error());
  return nvml_buffer_text({buf.data(), buf.size()});
}

std::expected<std::uint32_t, NvmlError> NvmlApi::device_count() const {
  unsigned int n = 0;
  if (auto r = check(fns_.device_get_count(&n)); !r) return std::unexpected(r.error());
  return n;
}

std::expected<NvmlApi::Device, NvmlError> NvmlApi::handle_by_index(std::uint32_t index) const {
  Device d = nullptr;
  if (auto r = check(fns_.device_get_handle_by_index(index, &d)); !r)
    return std::unexpected(r.error());
  return d;
}

// A string_view need not end in a zero byte, hence the copy before the C call. An embedded zero is
// refused first, because the library would see only the part before it and might match a different
// id.
std::expected<NvmlApi::Device, NvmlError> NvmlApi::handle_by_bus_id(std::string_view bus_id) const {
  if (bus_id.find('\0') != std::string_view::npos)
    return std::unexpected(NvmlError{{}, nvml_code::kInvalidArgument});
  const std::string z(bus_id);
  Device d = nullptr;
  if (auto r = check(fns_.device_get_handle_by_pci_bus_id(z.c_str(), &d)); !r)
    return std::unexpected(r.error());
  return d;
}

std::expected<std::string, NvmlError> NvmlApi::device_name(Device d) const {
  std::array<char, kNameBuffer> buf{};
  if (auto r = check(fns_.device_get_name(d, buf.data(), buf.size())); !r)
    return std::unexpected(r.error());
  return nvml_buffer_text({buf.data(), buf.size()});
}

std::expected<std::string, NvmlError> NvmlApi::bus_id(Device d) const {
  NvmlEntryPoints::PciInfo pci;
  std::memset(&pci, 0, sizeof pci);
  if (auto r = check(fns_.device_get_pci_info(d, &pci)); !r) return std::unexpected(r.error());
  // Passing the array size bounds the search for the terminator, so a field filled to its last
  // byte is still read within its limits.
  std::string id = nvml_buffer_text({pci.bus_id, sizeof pci.bus_id});
  if (id.empty()) id = nvml_buffer_text({pci.bus_id_legacy, sizeof pci.bus_id_legacy});
  return id;
}

std::expected<std::uint32_t, NvmlError> NvmlApi::max_clock(Device d, std::uint32_t type) const {
  unsigned int mhz = 0;
  if (auto r = check(fns_.device_get_max_clock_info(d, static_cast<int>(type), &mhz)); !r)
    return std::unexpected(r.error());
  return mhz;
}

std::expected<std::uint32_t, NvmlError> NvmlApi::clock(Device d, std::uint32_t type,
                                                       std::uint32_t id) const {
  unsigned int mhz = 0;
  if (auto r = check(fns_.device_get_clock(d, static_cast<int>(type), static_cast<int>(id), &mhz));
      !r)
    return std::unexpected(r.error());
  return mhz;
}

std::expected<std::vector<std::uint32_t>, NvmlError> NvmlApi::supported_memory_clocks(
    Device d) const {
  // Optional entry point: without it the caller gets an error instead of a call through a null
  // pointer, and the range selection simply treats the list as unavailable.
  if (!fns_.device_get_supported_memory_clocks)
    return std::unexpected(NvmlError{{}, nvml_code::kFunctionNotFound});
  return query_list(
      [&](unsigned int* count, unsigned int* out) {
        return fns_.device_get_supported_memory_clocks(d, count, out);
      },
      [this](int rc) { return error_of(rc); });
}

std::expected<std::vector<std::uint32_t>, NvmlError> NvmlApi::supported_graphics_clocks(
    Device d, std::uint32_t memory_mhz) const {
  if (!fns_.device_get_supported_graphics_clocks)
    return std::unexpected(NvmlError{{}, nvml_code::kFunctionNotFound});
  return query_list(
      [&](unsigned int* count, unsigned int* out) {
        return fns_.device_get_supported_graphics_clocks(d, memory_mhz, count, out);
      },
      [this](int rc) { return error_of(rc); });
}

std::expected<void, NvmlError> NvmlApi::set_locked_clocks(Device d, std::uint32_t min_mhz,
                                                          std::uint32_t max_mhz) const {
  return check(fns_.device_set_gpu_locked_clocks(d, min_mhz, max_mhz));
}

std::expected<void, NvmlError> NvmlApi::reset_locked_clocks(Device d) const {
  return check(fns_.device_reset_gpu_locked_clocks(d));
}

// Settles the ceiling first, because the fallback minimum and the final clamp both depend on it.
// The minimum then comes from the configuration, the application default or the supported clocks,
// in that order. Failures last for the session, and no clock is changed here.
std::expected<ClockRange, NvmlFailure> clamp_nvml_clock_range(const NvmlApi& api,
                                                              NvmlApi::Device device,
                                                              std::uint32_t want_min,
                                                              std::uint32_t want_max) {
  // A failed query and a reported 0 MHz both count as "unknown", so 0 never enters the range as a
  // device clock.
  auto usable = [](const std::expected<std::uint32_t, NvmlError>& r) -> std::optional<uint32_t> {
    if (r && *r != 0) return *r;
    return std::nullopt;
  };
  std::optional<std::uint32_t> app_default;
  if (want_min == 0)
    app_default = usable(api.clock(device, kNvmlClockGraphics, kNvmlClockIdAppDefault));
  // Asked even when a maximum is configured, since that value is limited to what the device
  // reports.
  const auto device_max = usable(api.max_clock(device, kNvmlClockGraphics));

  // Fallback: the graphics clocks supported at the highest memory clock, or at the current
  // memory clock when that gives none.
  std::optional<std::vector<std::uint32_t>> fallback;
  // These extra driver queries run only when neither the configuration nor the application default
  // supplies a minimum.
  if (want_min == 0 && !app_default) {
    std::optional<std::uint32_t> highest_mem;
    if (auto mem = api.supported_memory_clocks(device)) {
      for (auto c : *mem)
        if (c != 0 && (!highest_mem || c > *highest_mem)) highest_mem = c;
    }
    if (highest_mem) {
      if (auto g = api.supported_graphics_clocks(device, *highest_mem); g && !g->empty())
        fallback = std::move(*g);
    }
    if (!fallback) {
      const auto current_mem = usable(api.clock(device, kNvmlClockMem, kNvmlClockIdCurrent));
      // Skips a second query for the memory clock just tried. When no highest clock was found, for
      // instance because the list query is absent, the current one is tried anyway.
      if (current_mem && (!highest_mem || *current_mem != *highest_mem)) {
        if (auto g = api.supported_graphics_clocks(device, *current_mem)) fallback = std::move(*g);
      }
    }
  }

  std::uint32_t max_mhz = 0;
  // A configured 2500 on a device reporting 2100 becomes 2100. If the device reports no maximum,
  // the configured value is taken unchanged; with neither, there is no ceiling to work from and
  // the choice fails.
  if (want_max != 0) {
    max_mhz = want_max;
    if (device_max && *device_max < want_max) {
      ZV_WARN(kTarget,
              "прогрев GPU (NVML): warm_nvml_max_mhz выше максимума устройства — зажат до него",
              app::log::field("want_mhz", want_max),
              app::log::field("device_max_mhz", *device_max));
      max_mhz = *device_max;
    }
  } else if (device_max) {
    max_mhz = *device_max;
  } else {
    return std::unexpected(
        NvmlFailure{"GetMaxClockInfo(GRAPHICS) не поддерживается — задайте warm_nvml_max_mhz",
                    "no_max_clock", FailureKind::PerSession});
  }

  ClockRange range{0, max_mhz, {}};
  if (want_min != 0) {
    range.min_mhz = want_min;
    range.min_src = "config";
  } else if (app_default) {
    // Applies only when no maximum was configured: a default equal to the device maximum would pin
    // the clock there. With a configured maximum, equal bounds are accepted.
    if (want_max == 0 && *app_default == max_mhz) {
      return std::unexpected(NvmlFailure{
          fmt::format("базовая частота {} равна максимуму: min = max не ставится", *app_default),
          "min_not_below_max", FailureKind::PerSession});
    }
    range.min_mhz = *app_default;
    range.min_src = "app_default";
  } else {
    // Three quarters of the maximum, rounded to the nearest MHz.
    const std::uint32_t limit = static_cast<std::uint32_t>((3ull * max_mhz + 2) / 4);
    // Picks the largest supported clock not above the limit, in whatever order the list comes.
    // With a maximum of 2100 the limit is 1575, so from 2100, 1590, 1560 and 300 it takes 1560. An
    // empty list, or one with only higher clocks, leaves no minimum.
    std::optional<std::uint32_t> best;
    if (fallback) {
      for (auto c : *fallback)
        if (c >= 1 && c <= max_mhz && c <= limit && (!best || c > *best)) best = c;
    }
    if (!best) {
      return std::unexpected(
          NvmlFailure{"APP_CLOCK_DEFAULT и запасной минимум недоступны — задайте warm_nvml_min_mhz",
                      "no_min_clock", FailureKind::PerSession});
    }
    range.min_mhz = *best;
    range.min_src = "supported_75";
    ZV_INFO(kTarget, "прогрев GPU (NVML): запасной минимум из поддерживаемых частот",
            app::log::field("min_mhz", range.min_mhz), app::log::field("max_mhz", range.max_mhz),
            app::log::field("min_src", range.min_src));
  }
  // A configured minimum of 1800 with a ceiling of 1500 ends as 1500 to 1500: the ceiling wins,
  // and the caller gets a range whose minimum is not above its maximum.
  if (range.min_mhz > range.max_mhz) {
    ZV_WARN(kTarget, "прогрев GPU (NVML): пол выше потолка — зажат до потолка",
            app::log::field("min_mhz", range.min_mhz), app::log::field("max_mhz", range.max_mhz));
    range.min_mhz = range.max_mhz;
  }
  return range;
}

// Only a successful load is kept. After a failure the next call runs the loader again, and the
// failure kind tells the floor whether to try. The returned pointer stays valid for the backend's
// life, as a loaded library is never replaced.
std::expected<const NvmlApi*, NvmlFailure> NvmlClockBackend::library() {
  if (!library_) {
    auto loaded = loader_();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    library_ = std::move(*loaded);
  }
  return library_.get();
}

std::expected<DeviceInfo, NvmlFailure> NvmlClockBackend::open_device(std::uint32_t min_mhz,
                                                                     std::uint32_t max_mhz) {
  // Opening twice first ends the earlier session, so its init doesn't stay unmatched. Clocks
  // locked through it are not reset here; that takes an explicit reset.
  if (open_) {
    open_ = false;
    device_ = nullptr;
    library_->shutdown();
  }
  auto lib = library();
  if (!lib) return std::unexpected(std::move(lib.error()));
  const NvmlApi& api = **lib;

  if (auto r = api.init(); !r)
    return std::unexpected(
        NvmlFailure{nvml_error_text(r.error()), "init_failed", FailureKind::PerSession});

  // Every exit between a successful init and the end of this method has to go through here, or the
  // library would stay initialised while the backend counts as closed.
  auto fail_after_init = [&](NvmlFailure f) {
    api.shutdown();
    return std::unexpected(std::move(f));
  };
  const auto count = api.device_count();
  if (!count)
    return fail_after_init(
        {nvml_error_text(count.error()), "init_failed", FailureKind::PerSession});
  if (*count == 0)
    return fail_after_init({"устройств NVML: 0", "no_device", FailureKind::PerSession});
  // Refuses to guess: locking the clocks of the wrong card would have no use for the session.
  if (*count > 1) {
    return fail_after_init(
        {fmt::format("устройств NVML: {} — какое из них у адаптера сессии, не выбирается", *count),
         "multi_device", FailureKind::PerSession});
  }
  const auto handle = api.handle_by_index(0);
  if (!handle)
    return fail_after_init(
        {nvml_error_text(handle.error()), "init_failed", FailureKind::PerSession});

  DeviceInfo info;
  info.handle = *handle;
  // These three texts are best effort and a failed query leaves them empty. An empty bus id still
  // works for a later reset as long as there is only one device.
  info.name = api.device_name(*handle).value_or("");
  info.bus_id = api.bus_id(*handle).value_or("");
  info.driver = api.driver_version().value_or("");

  auto range = clamp_nvml_clock_range(api, *handle, min_mhz, max_mhz);
  if (!range) return fail_after_init(std::move(range.error()));
  info.min_mhz = range->min_mhz;
  info.max_mhz = range->max_mhz;
  info.min_src = range->min_src;

  // Set last, so a failed open leaves the backend closed and close_device has nothing to undo.
  open_ = true;
  device_ = *handle;
  return info;
}

std::expected<void, NvmlFailure> NvmlClockBackend::lock_clocks(std::uint32_t min_mhz,
                                                               std::uint32_t max_mhz) {
  if (!open_) return std::unexpected(not_open());
  auto r = library_->set_locked_clocks(device_, min_mhz, max_mhz);
  if (r) return {};
  // Missing support or rights won't change by retrying, so they switch the floor off for good.
  // Other codes, such as a lost device, are left to a fresh open in the next window.
  switch (r.error().code) {
    case nvml_code::kNotSupported:
      return std::unexpected(
          NvmlFailure{nvml_error_text(r.error()), "not_supported", FailureKind::Permanent});
    case nvml_code::kNoPermission:
      return std::unexpected(
          NvmlFailure{nvml_error_text(r.error()), "no_permission", FailureKind::Permanent});
    default:
      return std::unexpected(
          NvmlFailure{nvml_error_text(r.error()), "nvml_error", FailureKind::Transient});
  }
}

// Every driver error is transient here, including those that lock_clocks treats as permanent.
std::expected<void, NvmlFailure> NvmlClockBackend::reset_clocks() {
  if (!open_) return std::unexpected(not_open());
  if (auto r = library_->reset_locked_clocks(device_); !r)
    return std::unexpected(
        NvmlFailure{nvml_error_text(r.error()), "nvml_error", FailureKind::Transient});
  return {};
}

// Does nothing when already closed, so repeated calls can't shut the library down more often than
// it was initialised. It doesn't reset the clocks: a caller that wants them released calls
// reset_clocks first, while the device is still open.
void NvmlClockBackend::close_device() {
  if (!open_) return;
  open_ = false;
  device_ = nullptr;
  library_->shutdown();
}

std::expected<void, NvmlFailure> NvmlClockBackend::reset_clocks_by_bus_id(std::string_view bus_id) {
  // The open device is used whatever `bus_id` says, and its session stays open afterwards.
  if (open_) return reset_clocks();
  auto lib = library();
  if (!lib) return std::unexpected(std::move(lib.error()));
  const NvmlApi& api = **lib;
  // Transient here, while the same failure in open_device lasts for the session.
  if (auto r = api.init(); !r)
    return std::unexpected(
        NvmlFailure{nvml_error_text(r.error()), "init_failed", FailureKind::Transient});

  auto select = [&]() -> std::expected<NvmlApi::Device, NvmlError> {
    if (!bus_id.empty()) {
      auto by_bus = api.handle_by_bus_id(bus_id);
      // Only "not found" moves on to the single-device rule. Another error, such as a missing
      // permission, is returned as it is, so its code still decides the failure kind below.
      if (by_bus || by_bus.error().code != nvml_code::kNotFound) return by_bus;
    }
    // An unknown or missing bus id still names the device when there is only one.
    auto count = api.device_count();
    if (!count) return std::unexpected(count.error());
    // With two or more devices an unknown id could mean any of them, so nothing is reset; with
    // none there is nothing to reset.
    if (*count != 1)
      return std::unexpected(
          NvmlError{fmt::format("bus id неизвестен, устройств {}", *count), nvml_code::kNotFound});
    return api.handle_by_index(0);
  };
  std::expected<void, NvmlError> result;
  if (auto device = select()) {
    result = api.reset_locked_clocks(*device);
  } else {
    result = std::unexpected(device.error());
  }
  // Runs whether or not the selection and reset succeeded, before the result is examined. The
  // result owns its text, so it can still be formatted afterwards.
  api.shutdown();
  if (result) return {};
  const auto code = result.error().code;
  // Both codes share one reason word here, unlike in lock_clocks; the detail text still names the
  // actual code.
  if (code == nvml_code::kNotSupported || code == nvml_code::kNoPermission)
    return std::unexpected(
        NvmlFailure{nvml_error_text(result.error()), "no_permission", FailureKind::Permanent});
  return std::unexpected(
      NvmlFailure{nvml_error_text(result.error()), "nvml_error", FailureKind::Transient});
}

}  // namespace zv::host::service
