#include "service/hub/pin_failures.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace zv::host::service {

namespace {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

const HashKey& process_key() {
  static const HashKey key = [] {
    std::random_device rd;
    HashKey k;
    k.k0 = std::uint64_t{rd()} << 32 | rd();
    k.k1 = std::uint64_t{rd()} << 32 | rd();
    return k;
  }();
  return key;
}

std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Whether `then` lies at least `limit` before `now`; an instant after now is recent.
bool aged(std::optional<std::uint64_t> then, std::uint64_t now, std::uint64_t limit) {
  if (!then) return true;
  return now >= *then && now - *then >= limit;
}

}  // namespace

std::size_t KeyedAddressHash::operator()(const session::IpAddress& a) const noexcept {
  const HashKey& key = process_key();
  std::uint64_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    lo = lo << 8 | a.bytes[i];
    hi = hi << 8 | a.bytes[i + 8];
  }
  std::uint64_t h = mix(lo ^ key.k0);
  h = mix(h ^ hi ^ key.k1);
  return static_cast<std::size_t>(mix(h ^ (a.v6 ? key.k1 : key.k0)));
}

void PinFailureReport::make_room(std::uint64_t now_ns) {
  if (peer_warnings_.size() < kWarnedAddresses) return;
  std::erase_if(peer_warnings_,
                [&](const auto& kv) { return aged(kv.second, now_ns, kWarningEveryNs); });
  if (peer_warnings_.size() < kWarnedAddresses) return;
  const auto earliest =
      std::min_element(peer_warnings_.begin(), peer_warnings_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  peer_warnings_.erase(earliest);
}

PinFailureDecision PinFailureReport::note(bool locked, bool report, const session::IpAddress& peer,
                                          std::uint64_t now_ns) {
  PinFailureDecision d;
  if (locked) {
    const auto it = peer_warnings_.find(peer);
    if (it == peer_warnings_.end() || aged(it->second, now_ns, kWarningEveryNs)) {
      make_room(now_ns);
      peer_warnings_[peer] = now_ns;
      d.lockout_warning = true;
    }
    if (aged(last_lock_event_, now_ns, kLockEventEveryNs)) {
      last_lock_event_ = now_ns;
      last_event_ = now_ns;
      d.event = zv::control::PinAttemptsFailed{all_window_count_, true};
    }
    d.failed = all_window_count_;
    return d;
  }

  if (aged(all_window_start_, now_ns, kAllWindowNs)) {
    all_window_start_ = now_ns;
    all_window_count_ = 1;
  } else {
    all_window_count_ = count_one_more(all_window_count_);
  }
  d.failed = all_window_count_;
  if (all_window_count_ >= kAllWarningThreshold &&
      aged(last_all_warning_, now_ns, kWarningEveryNs)) {
    last_all_warning_ = now_ns;
    last_event_ = now_ns;
    d.all_addresses_warning = true;
    d.event = zv::control::PinAttemptsFailed{all_window_count_, false};
    return d;
  }
  if (report && aged(last_event_, now_ns, kReportEveryNs)) {
    last_event_ = now_ns;
    d.event = zv::control::PinAttemptsFailed{all_window_count_, false};
  }
  return d;
}

}  // namespace zv::host::service
