#include "zv/capture/backlog.hpp"

#include <algorithm>

namespace zv::capture {

using Ev = CaptureEvent;

std::string_view name_of(CaptureSender::Result r) noexcept {
  switch (r) {
    case CaptureSender::Result::Sent:
      return "Sent";
    case CaptureSender::Result::Full:
      return "Full";
    case CaptureSender::Result::Gone:
      return "Disconnected";
    case CaptureSender::Result::TimedOut:
      return "Timeout";
  }
  return "?";
}

CaptureBacklog::CaptureBacklog(std::uint64_t backlog_bound)
    : ring_(static_cast<std::size_t>(std::max<std::uint64_t>(backlog_bound, 7) + 1)),
      bound_(static_cast<std::size_t>(std::max<std::uint64_t>(backlog_bound, 1))) {}

void CaptureBacklog::grow() {
  std::vector<Ev> bigger(ring_.size() * 2);
  for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slot(i));
  ring_ = std::move(bigger);
  head_ = 0;
}

void CaptureBacklog::remove_at(std::size_t i) {
  for (std::size_t j = i; j + 1 < count_; ++j) slot(j) = std::move(slot(j + 1));
  slot(count_ - 1) = Ev{};
  --count_;
}

Ev CaptureBacklog::pop_front() {
  Ev e = std::move(slot(0));
  slot(0) = Ev{};
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return e;
}

void CaptureBacklog::push_front(Ev event) {
  if (count_ == ring_.size()) grow();
  head_ = (head_ + ring_.size() - 1) % ring_.size();
  slot(0) = std::move(event);
  ++count_;
}

std::optional<std::size_t> CaptureBacklog::victim(bool new_is_idle) const {
  const std::size_t before = count_ - 1;  // the events that were here before the push
  auto oldest_of = [&](auto is, std::size_t n, std::size_t at_least) -> std::optional<std::size_t> {
    std::size_t seen = 0;
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < n; ++i)
      if (is(at(i))) {
        if (!first) first = i;
        ++seen;
      }
    if (seen >= at_least) return first;
    return std::nullopt;
  };
  if (auto i = oldest_of([](const Ev& e) { return e.is<Ev::Idle>(); }, before, 1)) return i;
  if (auto i = oldest_of([](const Ev& e) { return e.is<Ev::Frame>(); }, count_, 2)) return i;
  if (auto i = oldest_of([](const Ev& e) { return e.is<Ev::PointerPosition>(); }, count_, 2))
    return i;
  if (auto i = oldest_of([](const Ev& e) { return e.is<Ev::PointerShape>(); }, count_, 2)) return i;
  // The earlier of the first pair of notices of one kind with no frame between them.
  auto pair_of = [&](auto is) -> std::optional<std::size_t> {
    std::optional<std::size_t> open;
    for (std::size_t i = 0; i < count_; ++i) {
      const Ev& e = at(i);
      if (e.is<Ev::Frame>()) {
        open.reset();
      } else if (is(e)) {
        if (open) return open;
        open = i;
      }
    }
    return std::nullopt;
  };
  if (auto i = pair_of([](const Ev& e) { return e.is<Ev::OutputChanged>(); })) return i;
  if (auto i = pair_of([](const Ev& e) { return e.is<Ev::Lost>(); })) return i;
  if (new_is_idle) return count_ - 1;
  return std::nullopt;
}

bool CaptureBacklog::push(Ev event) {
  const bool idle = event.is<Ev::Idle>();
  if (count_ == ring_.size()) grow();
  slot(count_) = std::move(event);
  ++count_;
  if (count_ <= bound_) return false;
  const auto i = victim(idle);
  if (!i) return false;
  const Ev& e = at(*i);
  if (e.is<Ev::Frame>()) ++evicted_frames_;
  if (e.is<Ev::PointerPosition>()) ++evicted_positions_;
  if (e.is<Ev::PointerShape>()) ++evicted_shapes_;
  remove_at(*i);
  return true;
}

bool CaptureBacklog::holds_frame() const {
  for (std::size_t i = 0; i < count_; ++i)
    if (at(i).is<Ev::Frame>()) return true;
  return false;
}

bool CaptureBacklog::flush(CaptureSender& sender) {
  while (count_ > 0) {
    Ev e = pop_front();
    switch (sender.try_send(e)) {
      case CaptureSender::Result::Sent:
        break;
      case CaptureSender::Result::Gone:
        return true;
      default:
        push_front(std::move(e));
        return false;
    }
  }
  return false;
}

std::optional<CaptureSender::Result> CaptureBacklog::send_final(CaptureSender& sender,
                                                                MonoNs now_ns) {
  std::optional<std::size_t> lost, output;
  for (std::size_t i = 0; i < count_; ++i) {
    if (at(i).is<Ev::Lost>()) lost = i;
    if (at(i).is<Ev::OutputChanged>()) output = i;
  }
  const MonoNs deadline = now_ns + 200'000'000;
  std::optional<CaptureSender::Result> failed;
  for (std::size_t i = 0; count_ > 0; ++i) {
    Ev e = pop_front();
    if (failed || (i != lost && i != output)) continue;
    const auto r = sender.send_until(e, deadline);
    if (r != CaptureSender::Result::Sent) failed = r;
  }
  return failed;
}

}  // namespace zv::capture
