#pragma once
// Failure of the agent's encode path: the captured frame, the encoder stage, or the pool
// of input slots.
#include <cstdint>
#include <string>

#include "zv/capture/capture_error.hpp"
#include "zv/proto/diag.hpp"
#include "zv/proto/severity.hpp"

namespace zv::host::agent {

struct StageError {
  enum class Kind : std::uint8_t { Capture, Encoder, BadFrame, StaleSlot, Unavailable, NoEncoder };
  Kind kind = Kind::Encoder;
  capture::CaptureError capture;  // Capture
  std::string detail;             // the text of every other variant
  // Read by the encode loop to decide how to go on; shown only in the diagnostic form.
  proto::Severity severity = proto::Severity::Recoverable;  // Encoder
  bool permanent = false;                                   // NoEncoder

  static StageError from_capture(capture::CaptureError e) {
    return {.kind = Kind::Capture, .capture = std::move(e)};
  }
  static StageError encoder(std::string detail, proto::Severity s) {
    return {.kind = Kind::Encoder, .detail = std::move(detail), .severity = s};
  }
  static StageError bad_frame(std::string t) {
    return {.kind = Kind::BadFrame, .detail = std::move(t)};
  }
  static StageError stale_slot(std::string t) {
    return {.kind = Kind::StaleSlot, .detail = std::move(t)};
  }
  static StageError unavailable(std::string t) {
    return {.kind = Kind::Unavailable, .detail = std::move(t)};
  }
  static StageError no_encoder(std::string detail, bool permanent) {
    return {.kind = Kind::NoEncoder, .detail = std::move(detail), .permanent = permanent};
  }

  std::string message() const;
  proto::diag::Value diag() const;
  std::string debug(bool alternate = false) const { return diag().render(alternate); }
};

}  // namespace zv::host::agent
