#pragma once
// Authentication of a viewer during the handshake: the PIN proof, the authenticators the
// session state machine calls, and the process-wide limiter of PIN attempts.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zv/identity/pin_record.hpp"
#include "zv/proto/messages.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/session/ip_address.hpp"

namespace zv::session {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int32_t METHOD_NONE = 1;
inline constexpr std::int32_t METHOD_PIN = 2;

// AuthFailure codes.
inline constexpr std::uint32_t kAuthFailed = 32;
inline constexpr std::uint32_t kAuthRateLimited = 34;
inline constexpr std::uint32_t kInternal = 80;

// The values of this very handshake that a PIN proof is bound to, always in this order
// whichever side builds it.
struct PinProofBinding {
  Bytes client_nonce;      // nonce_c of Hello
  Bytes host_nonce;        // nonce_h of HelloAck
  Bytes client_device_id;  // device_id of Hello
  Bytes host_device_id;    // host_device_id of HelloAck
  Bytes session_id;        // session_id of HelloAck
};

struct AuthGrant {
  std::optional<Bytes> pairing_token;
  std::uint64_t permissions = ~std::uint64_t{0};
  friend bool operator==(const AuthGrant&, const AuthGrant&) = default;
};

struct AuthFailure {
  std::string message;
  std::uint32_t code = kAuthFailed;
  std::uint32_t retry_after_ms = 0;
  friend bool operator==(const AuthFailure&, const AuthFailure&) = default;
};

using VerifyResult = std::variant<AuthGrant, AuthFailure>;

// What the session state machine calls to authenticate the peer.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual proto::AuthChallenge challenge(const PinProofBinding& binding) = 0;
  // Client role: the answer to a received challenge.
  virtual proto::AuthResponse respond(const proto::AuthChallenge& received,
                                      const PinProofBinding& binding) = 0;
  // Judges a response to the challenge this side sent.
  virtual VerifyResult verify(const proto::AuthChallenge& sent, const proto::AuthResponse& response,
                              const PinProofBinding& binding) = 0;
};

// Sessions without a PIN (only where the configuration allows them).
class NoAuth final : public Authenticator {
 public:
  proto::AuthChallenge challenge(const PinProofBinding& binding) override;
  proto::AuthResponse respond(const proto::AuthChallenge& received,
                              const PinProofBinding& binding) override;
  VerifyResult verify(const proto::AuthChallenge& sent, const proto::AuthResponse& response,
                      const PinProofBinding& binding) override;
};

// ---- PIN proof ----

// Keyed BLAKE3 under the Argon2id output of the PIN over "zv/1 pin-proof\0", then host
// nonce, client nonce, host device id, client device id and session id.
std::array<std::uint8_t, 32> pin_proof_mac(std::span<const std::uint8_t, 32> key,
                                           const PinProofBinding& binding);

// True when `proof` is exactly the 32-byte MAC; compared in constant time.
bool pin_proof_matches(std::span<const std::uint8_t, 32> key, const PinProofBinding& binding,
                       std::span<const std::uint8_t> proof);

// Checks a response against the record: the method, the binding, the salt of the sent
// challenge, then the proof. Every refusal has code 32.
std::expected<void, AuthFailure> verify_pin_proof(const identity::PinRecord& record,
                                                  std::span<const std::uint8_t> sent_salt,
                                                  const proto::AuthResponse& response,
                                                  const PinProofBinding& binding);

// ---- attempt limiter ----

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr std::chrono::seconds kAttemptWindow{300};
inline constexpr std::chrono::seconds kLockout{300};
inline constexpr std::uint32_t kAttemptLimit = 5;
inline constexpr std::uint32_t kRelayAttemptLimit = 30;
inline constexpr std::chrono::milliseconds kAnswerDelayBase{500};

// Who an attempt counts against: a client key (or none) and an address.
struct AttemptKey {
  Bytes identity;
  IpAddress address;
  friend bool operator==(const AttemptKey&, const AttemptKey&) = default;
};

struct AttemptKeyHash {
  std::size_t operator()(const AttemptKey& k) const noexcept;
};

// The key every relayed connection shares: identity "relay-ceiling", address 0.0.0.0.
AttemptKey relay_ceiling_key();

struct AttemptRecord {
  std::vector<Instant> failures;
  std::optional<Instant> locked_until;
};

class PinAttemptLimiter {
 public:
  // Remaining attempts, or how long the key is locked out. The first attempt after
  // `limit` failures inside the window starts a lockout and is itself refused.
  std::expected<std::uint32_t, Duration> check_attempt(const AttemptKey& key, Instant now,
                                                       std::uint32_t limit);
  // Counts a failure; returns how long the answer is to be held back.
  Duration record_failure(const AttemptKey& key, Instant now);
  std::uint32_t remaining_attempts(const AttemptKey& key, Instant now);
  void forget_attempts(const AttemptKey& key);
  std::uint64_t lockouts() const noexcept { return lockouts_; }

 private:
  AttemptRecord& record(const AttemptKey& key, Instant now);
  std::unordered_map<AttemptKey, AttemptRecord, AttemptKeyHash> entries_;
  std::uint64_t lockouts_ = 0;
};

// The limiter with its lock, shared by every session of the process.
struct SharedLimiter {
  std::mutex mutex;
  PinAttemptLimiter limiter;
};

// The gate that bounds how many PIN checks run at once in the process: a channel holding one
// token per permit. A check takes a token before it starts and puts it back when it ends, so
// a burst of AuthResponses queues here instead of occupying more blocking workers.
struct PinCheckPermit {};
using PinCheckGate = runtime::Channel<PinCheckPermit>;
inline constexpr std::size_t kPinCheckPermits = 2;
std::shared_ptr<PinCheckGate> new_pin_check_gate(std::size_t permits = kPinCheckPermits);

// The process-wide authentication state: the PIN record, the limiter and the check gate. A
// new PIN makes a new state, with a gate of its own.
struct AuthState {
  identity::PinRecord pin_record;
  std::shared_ptr<SharedLimiter> limiter;
  std::shared_ptr<PinCheckGate> check_gate = new_pin_check_gate();
};

using SharedAuthState = std::shared_ptr<const AuthState>;

// A state with a fresh limiter.
SharedAuthState new_auth_state(identity::PinRecord record);

// A new PIN: a new state with the new record that keeps the old state's limiter, so that
// attempt records and lockouts carry over.
SharedAuthState replace_pin_record(const AuthState& current, identity::PinRecord record);

// The process-wide slot that holds the current authentication state.
class AuthStateSlot {
 public:
  SharedAuthState get() const;
  void set(SharedAuthState state);
  // A new PIN: with no state yet, a state with a fresh limiter; otherwise a state that
  // keeps the current limiter. Authenticators made before keep the state they hold.
  SharedAuthState install_pin(identity::PinRecord record);

 private:
  mutable std::mutex mutex_;
  SharedAuthState state_;
};

// "1234 s" style texts and milliseconds of retry durations.
std::uint64_t whole_seconds(Duration d);
std::uint32_t retry_after_ms(Duration d);

class PinAuth final : public Authenticator {
 public:
  using ClockFn = std::function<Instant()>;

  // `key`: the client key's fingerprint (empty when none) and the client's address.
  PinAuth(SharedAuthState state, AttemptKey key, ClockFn clock = &Clock::now);

  // Marks the connection as relayed: its attempts also count against the relay ceiling.
  void set_relayed(bool relayed);

  proto::AuthChallenge challenge(const PinProofBinding& binding) override;
  proto::AuthResponse respond(const proto::AuthChallenge& received,
                              const PinProofBinding& binding) override;
  // Hands out the verdict of `check_pin_attempt`. Without one the blocking check did not
  // complete, and the attempt is refused (code 80) rather than judged without the limits.
  VerifyResult verify(const proto::AuthChallenge& sent, const proto::AuthResponse& response,
                      const PinProofBinding& binding) override;

  // True when the last check started a lockout.
  bool lockout_started() const;
  // The refusal the last check recorded and the state machine has not taken yet; none for
  // an accepted proof or an empty slot.
  std::optional<AuthFailure> recorded_refusal() const;

  const AttemptKey& key() const noexcept { return key_; }
  // The per-address key: no identity, the address (its /64 for IPv6).
  AttemptKey address_key() const;
  const std::optional<AttemptKey>& relay_key() const noexcept { return relay_key_; }
  const SharedAuthState& auth_state() const noexcept { return state_; }
  // The instant on the clock this authenticator's limiter bookkeeping runs on.
  Instant now() const { return clock_(); }

 private:
  friend Duration check_pin_attempt(PinAuth& auth, const proto::AuthChallenge& sent,
                                    const proto::AuthResponse& response,
                                    const PinProofBinding& binding, Instant now);

  // Shared by every copy of this object (state machine, dispatcher, pre-authentication).
  struct Shared {
    mutable std::mutex mutex;
    std::optional<VerifyResult> verdict;
    std::atomic<bool> lockout_started{false};
  };

  SharedAuthState state_;
  AttemptKey key_;
  std::optional<AttemptKey> relay_key_;
  std::shared_ptr<Shared> shared_;
  ClockFn clock_;
};

// A PIN authenticator for a connection (not relayed).
PinAuth new_pin_auth(SharedAuthState state, AttemptKey key);

// The full check of one AuthResponse, run on a blocking worker before the state machine
// sees the response: the attempt limits, then the proof, then the limiter's bookkeeping.
// Stores the verdict in `auth` and returns how long to wait before answering.
Duration check_pin_attempt(PinAuth& auth, const proto::AuthChallenge& sent,
                           const proto::AuthResponse& response, const PinProofBinding& binding,
                           Instant now);

}  // namespace zv::session
