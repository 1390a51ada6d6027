/*
 * Checks how vendor status numbers are turned into text for NVENC, AMF and MFX. The tables pick
 * values at the ends of the named ranges and inside their gaps, where a lookup by position would
 * slip by one.
 */
#include "zv/codec_sys/vendor_status.hpp"

#include <gtest/gtest.h>

namespace zv::codec_sys {
namespace {

// 26 is the last named value and 27 the first without a name. The largest 32-bit value must print
// as unsigned, 4294967295 and not -1.
TEST(VendorStatus, NvencNamesAndUnknownValues) {
  struct Case {
    std::uint32_t status;
    const char* text;
  } cases[] = {
      {0, "NV_ENC_SUCCESS (0)"},
      {8, "NV_ENC_ERR_INVALID_PARAM (8)"},
      {19, "NV_ENC_ERR_EVENT_NOT_REGISTERD (19)"},
      {26, "NV_ENC_ERR_NEED_MORE_OUTPUT (26)"},
      {27, "NVENCSTATUS(неизвестный) (27)"},
      {0xFFFFFFFFu, "NVENCSTATUS(неизвестный) (4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(nvenc_status_text(c.status), c.text) << c.status;
}

// Unnamed numbers such as 20, 21, 33, 43 and 45 lie next to named ones, so a shifted table would
// be noticed. Results are signed here, so -1 keeps its sign.
TEST(VendorStatus, AmfNamesWithGapsAndNegativeValues) {
  struct Case {
    std::int32_t result;
    const char* text;
  } cases[] = {
      {0, "AMF_OK (0)"},
      {19, "AMF_OPENCL_FAILED (19)"},
      {20, "AMF_RESULT(неизвестный) (20)"},
      {21, "AMF_RESULT(неизвестный) (21)"},
      {23, "AMF_EOF (23)"},
      {32, "AMF_SURFACE_MUST_BE_SHARED (32)"},
      {33, "AMF_RESULT(неизвестный) (33)"},
      {36, "AMF_ENCODER_NOT_PRESENT (36)"},
      {43, "AMF_RESULT(неизвестный) (43)"},
      {44, "AMF_NEED_MORE_INPUT (44)"},
      {45, "AMF_RESULT(неизвестный) (45)"},
      {-1, "AMF_RESULT(неизвестный) (-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(amf_result_text(c.result), c.text) << c.result;
}

// Unlike the other two, an unnamed MFX value prints as "mfxStatus" and the number, without a word
// for unknown. -26 and 14 lie just past the named values at either end.
TEST(VendorStatus, MfxNamesAndBareNumbersForUnnamedValues) {
  struct Case {
    std::int32_t status;
    const char* text;
  } cases[] = {
      {-25, "MFX_ERR_MORE_EXTBUFFER (-25)"},
      {-21, "MFX_ERR_GPU_HANG (-21)"},
      {-20, "mfxStatus -20"},
      {-19, "mfxStatus -19"},
      {-18, "MFX_ERR_MORE_BITSTREAM (-18)"},
      {-10, "MFX_ERR_MORE_DATA (-10)"},
      {-1, "MFX_ERR_UNKNOWN (-1)"},
      {0, "MFX_ERR_NONE (0)"},
      {4, "MFX_WRN_PARTIAL_ACCELERATION (4)"},
      {7, "MFX_WRN_OUT_OF_RANGE (7)"},
      {8, "mfxStatus 8"},
      {10, "MFX_WRN_FILTER_SKIPPED (10)"},
      {11, "mfxStatus 11"},
      {12, "MFX_ERR_NONE_PARTIAL_OUTPUT (12)"},
      {13, "MFX_WRN_ALLOC_TIMEOUT_EXPIRED (13)"},
      {14, "mfxStatus 14"},
      {-26, "mfxStatus -26"},
  };
  for (const auto& c : cases) EXPECT_EQ(mfx_status_text(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace zv::codec_sys
