#pragma once
// The controller's report made from a decoded CcFeedback message.

#include "zv/proto/hotpath/messages.hpp"
#include "zv/transport/cc/rate_controller.hpp"

namespace zv::transport::cc {

/// Received pairs, missing sequences, RTT, jitter, ECN counts and the path-reset flag
/// (bit 2 of the header flags).
FeedbackReport to_feedback_report(proto::CcFeedbackReport wire);

}  // namespace zv::transport::cc
