#include "service/video/pacing.hpp"

#include <limits>

namespace zv::host::service {

RefusalAction decide_refusal(IdrRequestWindow::State& w, bool ltr_reporting, std::uint64_t now_ns) {
  if (ltr_reporting) return {RefusalAction::Kind::SendFrameRefused};
  const std::uint64_t since = now_ns > w.last_request_ns ? now_ns - w.last_request_ns : 0;
  if (w.open && since < IdrRequestWindow::kWindowNs) {
    if (w.deferred_marker == -1) {
      w.deferred_count = 1;
      w.first_deferred_ns = now_ns;
      w.deferred_marker = 0;
    } else if (w.deferred_count != std::numeric_limits<std::uint32_t>::max()) {
      ++w.deferred_count;
    }
    const std::uint64_t end = w.last_request_ns + IdrRequestWindow::kWindowNs;
    w.window_end_ns = end < w.last_request_ns ? std::numeric_limits<std::uint64_t>::max() : end;
    return {RefusalAction::Kind::Deferred};
  }
  w.open = true;
  w.last_request_ns = now_ns;
  w.deferred_marker = -1;
  return {RefusalAction::Kind::SendRequestIdr};
}

std::uint32_t restart_idr_window(IdrRequestWindow::State& w, std::uint64_t now_ns) {
  const std::uint32_t collapsed = w.deferred_marker != -1 ? w.deferred_count : 0;
  w.open = true;
  w.last_request_ns = now_ns;
  w.deferred_marker = -1;
  return collapsed;
}

void VideoCell::publish_cursor(const CursorSample& sample) {
  {
    std::lock_guard lock(mu_);
    sample_ = sample;
    state_ = sample.relative ? 1 : 0;
  }
  wake_.wake();
}

std::pair<CursorSample, std::uint8_t> VideoCell::take_cursor() {
  std::lock_guard lock(mu_);
  return {sample_, std::exchange(state_, kCursorNothingNew)};
}

void VideoCell::clear_cursor_state() {
  std::lock_guard lock(mu_);
  state_ = kCursorNothingNew;
}

}  // namespace zv::host::service
