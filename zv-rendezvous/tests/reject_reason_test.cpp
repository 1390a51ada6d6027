/*
 * Checks that reject codes 0 to 11 convert to reasons with the same number and the expected name,
 * and that codes beyond them become NotFoundOrOffline.
 */
#include <gtest/gtest.h>

#include "zv/rendezvous/reject_reason.hpp"

namespace zv::rendezvous {
namespace {

TEST(RejectReasons, CodesNamesAndUnknownCodes) {
  const char* names[] = {
      "Offline",   "NotFoundOrOffline", "RateLimited",  "Banned", "PeerDeclined", "PowRequired",
      "ClockSkew", "Version",           "BadSignature", "Replay", "BadRequest",   "NoRelay"};
  for (std::uint32_t code = 0; code < std::size(names); ++code) {
    const auto r = reject_reason_from_code(code);
    EXPECT_EQ(static_cast<std::uint32_t>(r), code);
    EXPECT_EQ(to_diag(r).render(), names[code]);
  }
  // 12 is the first code past the table and 4294967295 the largest a uint32 can hold.
  for (std::uint32_t code : {12u, 40u, 255u, 4294967295u})
    EXPECT_EQ(reject_reason_from_code(code), RejectReason::NotFoundOrOffline) << code;
}

}  // namespace
}  // namespace zv::rendezvous
