#pragma once
// Display texts of the vendor encoder runtimes' numeric status codes: the enumerator name and
// the number, "NAME (n)"; names unknown to the tables show as the status type's placeholder.
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::codec_sys {

// NVENCSTATUS, shown unsigned: "NV_ENC_ERR_INVALID_PARAM (8)", "NVENCSTATUS(неизвестный) (27)".
std::string nvenc_status_text(std::uint32_t status);
// AMF_RESULT, shown signed: "AMF_FAIL (1)", "AMF_RESULT(неизвестный) (21)".
std::string amf_result_text(std::int32_t result);
// mfxStatus, shown signed: "MFX_ERR_UNKNOWN (-1)"; an unnamed value is "mfxStatus 8".
std::string mfx_status_text(std::int32_t status);

// The bare enumerator names; empty for an unnamed value.
std::string_view nvenc_status_name(std::uint32_t status) noexcept;
std::string_view amf_result_name(std::int32_t result) noexcept;
std::string_view mfx_status_name(std::int32_t status) noexcept;

}  // namespace zv::codec_sys
