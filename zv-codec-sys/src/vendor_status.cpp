/*
 * Looks up vendor status codes in fixed name tables and formats them for display. Each table is
 * indexed by the code itself, for mfxStatus after a shift that makes its lowest code index 0. The
 * name functions return an empty view both for codes outside a table and for gaps inside it, and
 * the text functions rely on that one signal to choose their fallback. Nothing is allocated in the
 * name functions; the views point at string literals and stay valid for the whole process.
 */
#include "zv/codec_sys/vendor_status.hpp"

#include <fmt/format.h>

#include <array>

namespace zv::codec_sys {

namespace {

// The position is the code, so entries must not be reordered or dropped: NV_ENC_ERR_INVALID_PARAM
// is at index 8 and the last name at 26. The first unnamed code is 27.
constexpr std::array<std::string_view, 27> kNvencNames{
    "NV_ENC_SUCCESS",
    "NV_ENC_ERR_NO_ENCODE_DEVICE",
    "NV_ENC_ERR_UNSUPPORTED_DEVICE",
    "NV_ENC_ERR_INVALID_ENCODERDEVICE",
    "NV_ENC_ERR_INVALID_DEVICE",
    "NV_ENC_ERR_DEVICE_NOT_EXIST",
    "NV_ENC_ERR_INVALID_PTR",
    "NV_ENC_ERR_INVALID_EVENT",
    "NV_ENC_ERR_INVALID_PARAM",
    "NV_ENC_ERR_INVALID_CALL",
    "NV_ENC_ERR_OUT_OF_MEMORY",
    "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
    "NV_ENC_ERR_UNSUPPORTED_PARAM",
    "NV_ENC_ERR_LOCK_BUSY",
    "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
    "NV_ENC_ERR_INVALID_VERSION",
    "NV_ENC_ERR_MAP_FAILED",
    "NV_ENC_ERR_NEED_MORE_INPUT",
    "NV_ENC_ERR_ENCODER_BUSY",
    "NV_ENC_ERR_EVENT_NOT_REGISTERD",  // spelt as the runtime's own headers spell it
    "NV_ENC_ERR_GENERIC",
    "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
    "NV_ENC_ERR_UNIMPLEMENTED",
    "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
    "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
    "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
    "NV_ENC_ERR_NEED_MORE_OUTPUT",
};

// 0..44; empty entries have no name of their own.
constexpr std::array<std::string_view, 45> kAmfNames{
    "AMF_OK",
    "AMF_FAIL",
    "AMF_UNEXPECTED",
    "AMF_ACCESS_DENIED",
    "AMF_INVALID_ARG",
    "AMF_OUT_OF_RANGE",
    "AMF_OUT_OF_MEMORY",
    "AMF_INVALID_POINTER",
    "AMF_NO_INTERFACE",
    "AMF_NOT_IMPLEMENTED",
    "AMF_NOT_SUPPORTED",
    "AMF_NOT_FOUND",
    "AMF_ALREADY_INITIALIZED",
    "AMF_NOT_INITIALIZED",
    "AMF_INVALID_FORMAT",
    "AMF_WRONG_STATE",
    "AMF_FILE_NOT_OPEN",
    "AMF_NO_DEVICE",
    "AMF_DIRECTX_FAILED",
    "AMF_OPENCL_FAILED",
    "",
    "",
    "",
    "AMF_EOF",
    "AMF_REPEAT",
    "AMF_INPUT_FULL",
    "AMF_RESOLUTION_CHANGED",
    "AMF_RESOLUTION_UPDATED",
    "AMF_INVALID_DATA_TYPE",
    "AMF_INVALID_RESOLUTION",
    "AMF_CODEC_NOT_SUPPORTED",
    "AMF_SURFACE_FORMAT_NOT_SUPPORTED",
    "AMF_SURFACE_MUST_BE_SHARED",
    "",
    "",
    "",
    "AMF_ENCODER_NOT_PRESENT",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "AMF_NEED_MORE_INPUT",
};

// -25..13; empty entries have no name.
constexpr int kMfxLowest = -25;
// The index is the code plus 25, so MFX_ERR_NONE sits at 25 and the last entry, 13, at 38. The
// fixed size rejects surplus entries, but a forgotten one would compile, shift the names after it
// and leave an empty entry at the end.
constexpr std::array<std::string_view, 39> kMfxNames{
    "MFX_ERR_MORE_EXTBUFFER",            // -25
    "MFX_ERR_NOT_IMPLEMENTED",           // -24
    "MFX_ERR_RESOURCE_MAPPED",           // -23
    "MFX_ERR_REALLOC_SURFACE",           // -22
    "MFX_ERR_GPU_HANG",                  // -21
    "",                                  // -20
    "",                                  // -19
    "MFX_ERR_MORE_BITSTREAM",            // -18
    "MFX_ERR_DEVICE_FAILED",             // -17
    "MFX_ERR_UNDEFINED_BEHAVIOR",        // -16
    "MFX_ERR_INVALID_VIDEO_PARAM",       // -15
    "MFX_ERR_INCOMPATIBLE_VIDEO_PARAM",  // -14
    "MFX_ERR_DEVICE_LOST",               // -13
    "MFX_ERR_ABORTED",                   // -12
    "MFX_ERR_MORE_SURFACE",              // -11
    "MFX_ERR_MORE_DATA",                 // -10
    "MFX_ERR_NOT_FOUND",                 // -9
    "MFX_ERR_NOT_INITIALIZED",           // -8
    "MFX_ERR_LOCK_MEMORY",               // -7
    "MFX_ERR_INVALID_HANDLE",            // -6
    "MFX_ERR_NOT_ENOUGH_BUFFER",         // -5
    "MFX_ERR_MEMORY_ALLOC",              // -4
    "MFX_ERR_UNSUPPORTED",               // -3
    "MFX_ERR_NULL_PTR",                  // -2
    "MFX_ERR_UNKNOWN",                   // -1
    "MFX_ERR_NONE",                      // 0
    "MFX_WRN_IN_EXECUTION",              // 1
    "MFX_WRN_DEVICE_BUSY",               // 2
    "MFX_WRN_VIDEO_PARAM_CHANGED",       // 3
    "MFX_WRN_PARTIAL_ACCELERATION",      // 4
    "MFX_WRN_INCOMPATIBLE_VIDEO_PARAM",  // 5
    "MFX_WRN_VALUE_NOT_CHANGED",         // 6
    "MFX_WRN_OUT_OF_RANGE",              // 7
    "",                                  // 8
    "",                                  // 9
    "MFX_WRN_FILTER_SKIPPED",            // 10
    "",                                  // 11
    "MFX_ERR_NONE_PARTIAL_OUTPUT",       // 12
    "MFX_WRN_ALLOC_TIMEOUT_EXPIRED",     // 13
};

}  // namespace

// The code is unsigned, so one upper bound is enough; a negative value converted by a caller
// becomes huge and gets the empty view.
std::string_view nvenc_status_name(std::uint32_t status) noexcept {
  return status < kNvencNames.size() ? kNvencNames[status] : std::string_view{};
}

std::string_view amf_result_name(std::int32_t result) noexcept {
  // Negative codes are turned away before the conversion to an unsigned size. Codes 20 to 22 pass
  // both tests but hit empty entries, so they look the same to the caller as a code of 45.
  return result >= 0 && static_cast<std::size_t>(result) < kAmfNames.size() ? kAmfNames[result]
                                                                            : std::string_view{};
}

std::string_view mfx_status_name(std::int32_t status) noexcept {
  // Shifts the code to an index: -25 gives 0, -1 gives 24, and -26 gives -1, which is refused.
  // Where long is 64 bits wide, the widening also keeps codes near the top of the 32-bit range
  // from overflowing when 25 is added.
  const long i = static_cast<long>(status) - kMfxLowest;
  return i >= 0 && static_cast<std::size_t>(i) < kMfxNames.size() ? kMfxNames[i]
                                                                  : std::string_view{};
}

std::string nvenc_status_text(std::uint32_t status) {
  const auto name = nvenc_status_name(status);
  // Always prints the number, so an unknown code can still be identified: 27 gives the placeholder
  // followed by "(27)".
  return fmt::format("{} ({})", name.empty() ? "NVENCSTATUS(неизвестный)" : name, status);
}

std::string amf_result_text(std::int32_t result) {
  const auto name = amf_result_name(result);
  // The signed number is printed as received, so a negative result shows its minus sign after the
  // placeholder.
  return fmt::format("{} ({})", name.empty() ? "AMF_RESULT(неизвестный)" : name, result);
}

std::string mfx_status_text(std::int32_t status) {
  const auto name = mfx_status_name(status);
  // An unnamed value takes another shape here, the type name and the bare number without brackets:
  // 8 falls on an empty entry and gives "mfxStatus 8", while -1 gives "MFX_ERR_UNKNOWN (-1)".
  if (name.empty()) return fmt::format("mfxStatus {}", status);
  return fmt::format("{} ({})", name, status);
}

}  // namespace zv::codec_sys
