#pragma once
// Checks shared by the control codec's fuzz targets.
#include <cstdlib>
#include <optional>

#include "zv/control/frame.hpp"

namespace zv::control::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

// A decoded request is written back and read again as the same request; a refusal is
// written as its Error reply, which always fits unless its per-key texts are too long.
inline void check_round_trip(const std::expected<Request, ErrorRecord>& outcome) {
  if (outcome) {
    auto frame = serialize_request(*outcome);
    if (!frame) {
      require(frame.error().kind == FrameError::Kind::Length);
      return;
    }
    auto body = decode_frame_body(std::span(*frame).subspan(4));
    require(body.has_value());
    auto again = decode_request_and_wipe(std::move(*body), std::nullopt);
    require(again.has_value() && *again == *outcome);
    wipe_and_free_bytes(*frame);
  } else {
    auto frame = encode_control_frame(Reply(outcome.error()));
    require(frame.has_value() || frame.error().kind == FrameError::Kind::Length);
    if (frame) wipe_and_free_bytes(*frame);
  }
}

}  // namespace zv::control::fuzz
