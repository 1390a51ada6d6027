#include "zv/capture/capture_loss.hpp"

#include <algorithm>

#include "zv/text/utf8.hpp"

namespace zv::capture {

std::string_view name_of(StreamingState s) noexcept {
  switch (s) {
    case StreamingState::False:
      return "false";
    case StreamingState::True:
      return "true";
    case StreamingState::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::uint64_t next_capture_loss_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

constexpr std::string_view kIdPrefix = "capture_loss_id=";

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_capture_loss_id(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip white space, then take the token up to the next white space.
    std::size_t start = i;
    std::size_t at = i;
    const long cp = text::decode_utf8(text, at);
    if (cp >= 0 && text::is_unicode_space(cp)) {
      i = at;
      continue;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t next = end;
      const long c = text::decode_utf8(text, next);
      if (c >= 0 && text::is_unicode_space(c)) break;
      end = next;
    }
    const std::string_view token = text.substr(start, end - start);
    if (token.starts_with(kIdPrefix))
      if (auto id = parse_u64(token.substr(kIdPrefix.size()))) return id;
    i = end;
  }
  return std::nullopt;
}

CaptureLossRegistry& CaptureLossRegistry::process() {
  static CaptureLossRegistry registry;
  return registry;
}

void CaptureLossRegistry::add(CaptureLoss record) {
  std::lock_guard lock(mu_);
  if (records_.size() == kCapacity) records_.pop_front();
  records_.push_back(std::move(record));
}

std::optional<CaptureLoss> CaptureLossRegistry::take(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(records_.begin(), records_.end(),
                         [&](const CaptureLoss& r) { return r.id == id; });
  if (it == records_.end()) return std::nullopt;
  CaptureLoss out = std::move(*it);
  records_.erase(it);
  return out;
}

std::size_t CaptureLossRegistry::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void register_capture_loss(CaptureLoss record) {
  CaptureLossRegistry::process().add(std::move(record));
}

std::optional<CaptureLoss> take_capture_loss(std::uint64_t id) {
  return CaptureLossRegistry::process().take(id);
}

namespace {
std::string& thread_desktop_name() {
  thread_local std::string name;
  return name;
}
}  // namespace

void remember_input_desktop_name(std::string_view name) {
  thread_desktop_name().assign(name);  // keeps the buffer's allocation
}

const std::string& remembered_input_desktop_name() {
  return thread_desktop_name();
}

CaptureRegistry& CaptureRegistry::process() {
  static CaptureRegistry registry;
  return registry;
}

void CaptureRegistry::add(const std::shared_ptr<CaptureStats>& stats,
                          const std::shared_ptr<StreamingFlag>& flag) {
  std::lock_guard lock(mu_);
  std::erase_if(pairs_, [&](const Pair& p) {
    auto s = p.stats.lock();
    return !s || p.flag.expired() || s == stats;
  });
  pairs_.push_back(Pair{stats, flag});
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

CaptureRegistry::Lookup CaptureRegistry::lookup(const CaptureStats* stats) const {
  std::lock_guard lock(mu_);
  Lookup out;
  out.generation = generation_.load(std::memory_order_acquire);
  for (const Pair& p : pairs_) {
    auto s = p.stats.lock();
    if (s && s.get() == stats) {
      out.flag = p.flag;
      break;
    }
  }
  return out;
}

std::size_t CaptureRegistry::size() const {
  std::lock_guard lock(mu_);
  return pairs_.size();
}

void register_capture_weak(const std::shared_ptr<CaptureStats>& stats,
                           const std::shared_ptr<StreamingFlag>& flag) {
  CaptureRegistry::process().add(stats, flag);
}

CaptureRegistry::Lookup lookup_streaming_flag(const CaptureStats* stats) {
  return CaptureRegistry::process().lookup(stats);
}

StreamingState read_streaming(const std::weak_ptr<StreamingFlag>& flag) {
  auto f = flag.lock();
  if (!f) return StreamingState::Unknown;
  return f->streaming.load(std::memory_order_acquire) ? StreamingState::True
                                                      : StreamingState::False;
}

}  // namespace zv::capture
