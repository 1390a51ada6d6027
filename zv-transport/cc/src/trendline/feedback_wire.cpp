/*
 * Converts a wire feedback report into the form the estimator takes, copying the received packets
 * one by one and moving the lost list.
 */
#include "zv/transport/cc/feedback_wire.hpp"

namespace zv::transport::cc {

FeedbackReport to_feedback_report(proto::CcFeedbackReport wire) {
  FeedbackReport r;
  r.received.reserve(wire.received.size());
  for (const auto& p : wire.received) r.received.push_back({p.seq, p.arrival_ns});
  r.lost = std::move(wire.lost);
  r.rtt = wire.rtt;
  r.jitter = wire.jitter;
  r.ect0 = wire.ect0;
  r.ect1 = wire.ect1;
  r.ce = wire.ce;
  // When set, on_feedback stops after storing the report values.
  r.path_reset = wire.flag4;
  return r;
}

}  // namespace zv::transport::cc
