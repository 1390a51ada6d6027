#include "zv/session/pin.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "zv/blake3/blake3.hpp"
#include "zv/identity/secret.hpp"

namespace zv::session {
namespace {

constexpr std::string_view kProofDomain{"zv/1 pin-proof\0", 15};

Instant saturating_add(Instant t, Duration d) {
  if (t > Instant::max() - d) return Instant::max();
  return t + d;
}

AuthFailure failure(std::string message) {
  return AuthFailure{std::move(message), kAuthFailed, 0};
}

AuthFailure rate_limited(std::string message, Duration retry) {
  return AuthFailure{std::move(message), kAuthRateLimited, retry_after_ms(retry)};
}

// The longer of two refusals, or the one refusal, or none.
std::optional<Duration> refusal_of(const std::expected<std::uint32_t, Duration>& a,
                                   const std::expected<std::uint32_t, Duration>& b) {
  if (!a && !b) return std::max(a.error(), b.error());
  if (!a) return a.error();
  if (!b) return b.error();
  return std::nullopt;
}

}  // namespace

// ---- authenticators without a PIN ----

proto::AuthChallenge NoAuth::challenge(const PinProofBinding&) {
  proto::AuthChallenge c;
  c.methods = {METHOD_NONE};
  return c;
}

proto::AuthResponse NoAuth::respond(const proto::AuthChallenge&, const PinProofBinding&) {
  proto::AuthResponse r;
  r.method = METHOD_NONE;
  return r;
}

VerifyResult NoAuth::verify(const proto::AuthChallenge&, const proto::AuthResponse& response,
                            const PinProofBinding&) {
  if (response.method == METHOD_NONE) return AuthGrant{};
  return failure("NoAuth ожидает method=METHOD_NONE, получено " + std::to_string(response.method));
}

// ---- PIN proof ----

std::array<std::uint8_t, 32> pin_proof_mac(std::span<const std::uint8_t, 32> key,
                                           const PinProofBinding& binding) {
  auto h = blake3::Hasher::keyed(key);
  h.update(kProofDomain);
  h.update(binding.host_nonce);
  h.update(binding.client_nonce);
  h.update(binding.host_device_id);
  h.update(binding.client_device_id);
  h.update(binding.session_id);
  return h.finalize();
}

bool pin_proof_matches(std::span<const std::uint8_t, 32> key, const PinProofBinding& binding,
                       std::span<const std::uint8_t> proof) {
  if (proof.size() != 32) return false;
  auto expected = pin_proof_mac(key, binding);
  const bool same = identity::constant_time_equal(expected, proof);
  identity::secure_wipe(expected.data(), expected.size());
  return same;
}

std::expected<void, AuthFailure> verify_pin_proof(const identity::PinRecord& record,
                                                  std::span<const std::uint8_t> sent_salt,
                                                  const proto::AuthResponse& response,
                                                  const PinProofBinding& binding) {
  if (response.method != METHOD_PIN) {
    return std::unexpected(
        failure("ожидался method=METHOD_PIN, получено " + std::to_string(response.method)));
  }
  if (binding.client_nonce.empty() || binding.host_nonce.empty() ||
      binding.client_device_id.empty() || binding.host_device_id.empty() ||
      binding.session_id.empty()) {
    return std::unexpected(
        failure("неполная привязка доказательства (nonce/session_id/device_id пусты)"));
  }
  if (!std::ranges::equal(sent_salt, record.salt)) {
    return std::unexpected(failure("соль в challenge не совпадает с хранимой записью PIN"));
  }
  if (!pin_proof_matches(record.derived_key.span(), binding, response.pin_proof)) {
    return std::unexpected(failure("неверный PIN"));
  }
  return {};
}

// ---- attempt limiter ----

std::size_t AttemptKeyHash::operator()(const AttemptKey& k) const noexcept {
  std::size_t h = k.address.v6 ? 0x9e3779b97f4a7c15ULL : 0;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 0x100000001b3ULL; };
  for (std::uint8_t b : k.identity) mix(b);
  mix(0xff);
  for (std::uint8_t b : k.address.bytes) mix(b);
  return h;
}

AttemptKey relay_ceiling_key() {
  static constexpr std::string_view kName = "relay-ceiling";
  return AttemptKey{Bytes(kName.begin(), kName.end()), IpAddress::from_v4({0, 0, 0, 0})};
}

AttemptRecord& PinAttemptLimiter::record(const AttemptKey& key, Instant now) {
  AttemptRecord& r = entries_[key];
  std::erase_if(r.failures, [now](Instant f) { return saturating_add(f, kAttemptWindow) <= now; });
  return r;
}

std::expected<std::uint32_t, Duration> PinAttemptLimiter::check_attempt(const AttemptKey& key,
                                                                        Instant now,
                                                                        std::uint32_t limit) {
  AttemptRecord& r = record(key, now);
  if (r.locked_until) {
    if (now < *r.locked_until) return std::unexpected(*r.locked_until - now);
    r.locked_until.reset();
    r.failures.clear();
  }
  const auto n = static_cast<std::uint32_t>(
      std::min<std::size_t>(r.failures.size(), std::numeric_limits<std::uint32_t>::max()));
  if (n < limit) return limit - n;
  r.locked_until = saturating_add(now, kLockout);
  ++lockouts_;
  return std::unexpected(Duration(kLockout));
}

Duration PinAttemptLimiter::record_failure(const AttemptKey& key, Instant now) {
  AttemptRecord& r = record(key, now);
  r.failures.push_back(now);
  const std::size_t s = std::min<std::size_t>(r.failures.size() - 1, 16);
  return Duration(kAnswerDelayBase) * (std::int64_t{1} << s);
}

std::uint32_t PinAttemptLimiter::remaining_attempts(const AttemptKey& key, Instant now) {
  const std::size_t n = record(key, now).failures.size();
  return n >= kAttemptLimit ? 0 : kAttemptLimit - static_cast<std::uint32_t>(n);
}

void PinAttemptLimiter::forget_attempts(const AttemptKey& key) {
  entries_.erase(key);
}

std::shared_ptr<PinCheckGate> new_pin_check_gate(std::size_t permits) {
  auto gate = std::make_shared<PinCheckGate>(std::max<std::size_t>(permits, 1));
  for (std::size_t i = 0; i < gate->capacity(); ++i) (void)gate->try_send(PinCheckPermit{});
  return gate;
}

SharedAuthState new_auth_state(identity::PinRecord record) {
  return std::make_shared<const AuthState>(
      AuthState{std::move(record), std::make_shared<SharedLimiter>()});
}

SharedAuthState replace_pin_record(const AuthState& current, identity::PinRecord record) {
  return std::make_shared<const AuthState>(AuthState{std::move(record), current.limiter});
}

SharedAuthState AuthStateSlot::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void AuthStateSlot::set(SharedAuthState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

SharedAuthState AuthStateSlot::install_pin(identity::PinRecord record) {
  std::lock_guard lock(mutex_);
  state_ =
      state_ ? replace_pin_record(*state_, std::move(record)) : new_auth_state(std::move(record));
  return state_;
}

std::uint64_t whole_seconds(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::uint32_t retry_after_ms(Duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                  static_cast<std::uint64_t>((d - secs).count()) / 1'000'000;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// ---- PIN authenticator ----

PinAuth::PinAuth(SharedAuthState state, AttemptKey key, ClockFn clock)
    : state_(std::move(state)),
      key_(std::move(key)),
      shared_(std::make_shared<Shared>()),
      clock_(std::move(clock)) {}

void PinAuth::set_relayed(bool relayed) {
  if (relayed) {
    relay_key_ = relay_ceiling_key();
  } else {
    relay_key_.reset();
  }
}

AttemptKey PinAuth::address_key() const {
  return AttemptKey{{}, key_.address.network_key()};
}

proto::AuthChallenge PinAuth::challenge(const PinProofBinding&) {
  const identity::PinRecord& rec = state_->pin_record;
  proto::AuthChallenge c;
  c.methods = {METHOD_PIN};
  c.salt = rec.salt;
  c.argon2_m_kib = rec.m;
  c.argon2_t = rec.t;
  c.argon2_p = rec.p;
  {
    std::lock_guard lock(state_->limiter->mutex);
    c.attempts_left = state_->limiter->limiter.remaining_attempts(key_, clock_());
  }
  return c;
}

proto::AuthResponse PinAuth::respond(const proto::AuthChallenge&, const PinProofBinding&) {
  proto::AuthResponse r;
  r.method = METHOD_PIN;
  return r;
}

VerifyResult PinAuth::verify(const proto::AuthChallenge&, const proto::AuthResponse&,
                             const PinProofBinding&) {
  std::optional<VerifyResult> verdict;
  {
    std::lock_guard lock(shared_->mutex);
    verdict.swap(shared_->verdict);
  }
  if (verdict) return std::move(*verdict);
  return AuthFailure{"internal", kInternal, 0};
}

bool PinAuth::lockout_started() const {
  return shared_->lockout_started.load();
}

std::optional<AuthFailure> PinAuth::recorded_refusal() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->verdict) return std::nullopt;
  if (const auto* f = std::get_if<AuthFailure>(&*shared_->verdict)) return *f;
  return std::nullopt;
}

PinAuth new_pin_auth(SharedAuthState state, AttemptKey key) {
  return PinAuth(std::move(state), std::move(key));
}

Duration check_pin_attempt(PinAuth& auth, const proto::AuthChallenge& sent,
                           const proto::AuthResponse& response, const PinProofBinding& binding,
                           Instant now) {
  const AuthState& state = *auth.state_;
  SharedLimiter& cell = *state.limiter;
  const AttemptKey address_key = auth.address_key();
  const bool same_key = address_key == auth.key_;

  std::optional<Duration> refused;
  {
    std::lock_guard lock(cell.mutex);
    const std::uint64_t lockouts_before = cell.limiter.lockouts();
    // A viewer without a client key has the per-address key as its own: it is counted once.
    const auto r1 = cell.limiter.check_attempt(auth.key_, now, kAttemptLimit);
    const auto r2 = same_key ? r1 : cell.limiter.check_attempt(address_key, now, kAttemptLimit);
    refused = refusal_of(r1, r2);
    if (!refused && auth.relay_key_) {
      const auto r3 = cell.limiter.check_attempt(*auth.relay_key_, now, kRelayAttemptLimit);
      if (!r3) refused = r3.error();
    }
    auth.shared_->lockout_started.store(cell.limiter.lockouts() != lockouts_before);
  }

  VerifyResult verdict;
  Duration delay{0};
  if (refused) {
    verdict = rate_limited("превышен лимит попыток PIN (" + std::to_string(kAttemptLimit) + " за " +
                               std::to_string(kAttemptWindow.count()) + " с): повторите через " +
                               std::to_string(whole_seconds(*refused)) + " с",
                           *refused);
  } else {
    auto checked =
        verify_pin_proof(state.pin_record, sent.salt, response, binding);  // no lock held
    std::lock_guard lock(cell.mutex);
    if (!checked) {
      if (auth.relay_key_) (void)cell.limiter.record_failure(*auth.relay_key_, now);
      const Duration d1 = cell.limiter.record_failure(auth.key_, now);
      const Duration d2 = same_key ? d1 : cell.limiter.record_failure(address_key, now);
      delay = std::max(d1, d2);
      verdict = std::move(checked.error());
    } else {
      cell.limiter.forget_attempts(auth.key_);
      cell.limiter.forget_attempts(address_key);
      verdict = AuthGrant{};
    }
  }

  {
    std::lock_guard lock(auth.shared_->mutex);
    auth.shared_->verdict = std::move(verdict);
  }
  return delay;
}

}  // namespace zv::session
