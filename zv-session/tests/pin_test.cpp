// PIN proof, authenticators and the attempt limiter, driven with an injected clock.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zv/identity/hex.hpp"
#include "zv/session/pin.hpp"
#include "zv/testing/shared.hpp"

namespace zv::session {
namespace {

using namespace std::chrono_literals;

Bytes pin_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The five values all differ, so a mix-up of client and host or of nonce and device id changes the
// MAC and cannot go unnoticed.
PinProofBinding full_binding() {
  return {pin_bytes("client-nonce"), pin_bytes("host-nonce"), pin_bytes("client-dev"),
          pin_bytes("host-dev"), pin_bytes("session-1")};
}

// Cheap Argon2id costs keep the tests fast; the proof does not depend on them.
constexpr identity::PinParams kPinCheap{256, 1, 1};

identity::PinRecord record_for(std::string_view pin) {
  auto r = identity::hash_pin_record(pin, kPinCheap);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// What a viewer sends: Argon2id of the PIN under the challenge's salt and costs, then the MAC.
proto::AuthResponse viewer_response(std::string_view pin, const proto::AuthChallenge& c,
                                    const PinProofBinding& b) {
  const std::vector<std::uint8_t> pin_bytes(pin.begin(), pin.end());
  // Salt and costs come from the challenge alone, as for a real viewer, which never sees the
  // stored record. A challenge that announced wrong costs would make the right PIN fail.
  auto key = identity::derive_pin_key(pin_bytes, c.salt, {c.argon2_m_kib, c.argon2_t, c.argon2_p});
  EXPECT_TRUE(key.has_value());
  proto::AuthResponse r;
  r.method = METHOD_PIN;
  const auto mac = pin_proof_mac(key->span(), b);
  r.pin_proof.assign(mac.begin(), mac.end());
  return r;
}

TEST(NoAuthenticator, OffersNoneAndGrantsOnlyNone) {
  NoAuth auth;
  const auto c = auth.challenge({});
  EXPECT_EQ(c, proto::AuthChallenge{.methods = {METHOD_NONE}});
  const auto r = auth.respond(c, {});
  EXPECT_EQ(r, proto::AuthResponse{.method = METHOD_NONE});
  EXPECT_EQ(auth.verify(c, r, {}), VerifyResult(AuthGrant{}));
  // A host without a PIN grants all 64 permission bits.
  EXPECT_EQ(std::get<AuthGrant>(auth.verify(c, r, {})).permissions, ~std::uint64_t{0});
  // Failures are compared by message, code and retry time. Code 32 with a retry time of 0 means
  // that the answer was refused without any waiting period.
  EXPECT_EQ(auth.verify(c, proto::AuthResponse{.method = METHOD_PIN}, {}),
            VerifyResult(AuthFailure{"NoAuth ожидает method=METHOD_NONE, получено 2", 32, 0}));
}

// b3sum in keyed mode over the same bytes, laid out by hand.
TEST(PinProof, MatchesB3sumKeyedHash) {
  // An independent implementation is the point of this test, so it is skipped when the tool is
  // absent and does not fall back on the library it is meant to check.
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "b3sum is not installed (package b3sum)";
  zv::testing::TempDir dir;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  const PinProofBinding b = full_binding();
  {
    std::ofstream k(dir / "key", std::ios::binary);
    k.write(reinterpret_cast<const char*>(key.data()), key.size());
    std::ofstream in(dir / "input", std::ios::binary);
    // The explicit length of 15 takes in the zero byte after the 14 visible characters; writing
    // the literal with `<<` would stop before it. The host's nonce and device id come before the
    // client's here, the reverse of their order in the binding struct. The inner block closes both
    // streams, so the files are flushed before the command reads them.
    in.write("zv/1 pin-proof\0", 15);
    in << "host-nonce"
       << "client-nonce"
       << "host-dev"
       << "client-dev"
       << "session-1";
  }
  // In keyed mode b3sum reads the raw 32-byte key from standard input, so the data has to be named
  // as a file argument.
  const std::string cmd =
      "b3sum --keyed --no-names " + (dir / "input").string() + " < " + (dir / "key").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[65] = {};
  // The digest is 32 bytes, hence 64 hex digits; the 65th byte of the buffer stays zero and ends
  // the string. The newline is left unread.
  ASSERT_EQ(std::fread(out, 1, 64, p), 64u);
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(identity::hex_encode_lower(pin_proof_mac(key, b)), std::string(out, 64));
}

TEST(PinProof, RightPinPassesAndEveryFaultIsRefusedInOrder) {
  PinAuth auth(new_auth_state(record_for("2468")), {{}, IpAddress::from_v4({1, 2, 3, 4})});
  const proto::AuthChallenge c = auth.challenge(full_binding());
  // The stored record is read back from the authenticator, so the salt in the challenge and the
  // salt in the record come from the same state.
  const identity::PinRecord& stored = auth.auth_state()->pin_record;
  const proto::AuthResponse right = viewer_response("2468", c, full_binding());
  EXPECT_TRUE(verify_pin_proof(stored, c.salt, right, full_binding()).has_value());

  struct Case {
    std::string name;
    proto::AuthResponse response;
    PinProofBinding binding;
    Bytes salt;
    std::string message;
  };
  // Shrinking to 31 bytes keeps a correct prefix, and growing to 33 adds a zero after a complete,
  // correct MAC. A comparison over just the shorter length would accept both, so they show that
  // the length itself is checked.
  auto with_proof_size = [&](std::size_t n) {
    proto::AuthResponse r = right;
    r.pin_proof.resize(n, 0);
    return r;
  };
  // The method and salt cases carry the right proof, so their own check is the one that must
  // refuse them. The order of checks shows in the messages: a wrong method or salt is named as
  // such and does not appear as a wrong PIN.
  std::vector<Case> cases = {
      {"wrong pin", viewer_response("1357", c, full_binding()), full_binding(), c.salt,
       "неверный PIN"},
      {"31-byte proof", with_proof_size(31), full_binding(), c.salt, "неверный PIN"},
      {"33-byte proof", with_proof_size(33), full_binding(), c.salt, "неверный PIN"},
      {"empty proof", with_proof_size(0), full_binding(), c.salt, "неверный PIN"},
      {"method none", proto::AuthResponse{.method = METHOD_NONE, .pin_proof = right.pin_proof},
       full_binding(), c.salt, "ожидался method=METHOD_PIN, получено 1"},
      {"other salt", right, full_binding(), Bytes(c.salt.size(), 0),
       "соль в challenge не совпадает с хранимой записью PIN"},
      {"shorter salt", right, full_binding(), Bytes(c.salt.begin(), c.salt.end() - 1),
       "соль в challenge не совпадает с хранимой записью PIN"},
      {"proof for another session",
       viewer_response("2468", c,
                       [] {
                         // This proof is valid for session-2 but is verified against session-1, so
                         // the difference has to surface in the MAC.
                         auto b = full_binding();
                         b.session_id = pin_bytes("session-2");
                         return b;
                       }()),
       full_binding(), c.salt, "неверный PIN"},
  };
  // An empty binding value is refused even with the right PIN (computed over that binding).
  for (int field = 0; field < 5; ++field) {
    // Proof and check use the same incomplete binding, so the MACs would agree. The refusal must
    // therefore come from an explicit test for empty values, one for each of the five fields.
    PinProofBinding b = full_binding();
    Bytes* values[] = {&b.client_nonce, &b.host_nonce, &b.client_device_id, &b.host_device_id,
                       &b.session_id};
    values[field]->clear();
    cases.push_back({"empty binding value " + std::to_string(field), viewer_response("2468", c, b),
                     b, c.salt,
                     "неполная привязка доказательства (nonce/session_id/device_id пусты)"});
  }
  for (const auto& k : cases) {
    auto got = verify_pin_proof(stored, k.salt, k.response, k.binding);
    ASSERT_FALSE(got.has_value()) << k.name;
    EXPECT_EQ(got.error(), (AuthFailure{k.message, 32, 0})) << k.name;
  }
}

// ---- limiter ----

struct FakeClock {
  // Starting well after the clock's origin leaves room behind `now`, so subtracting the 300 s
  // window does not reach below zero.
  Instant now = Instant{} + 1000s;
  PinAuth::ClockFn fn() {
    // The function captures `this` and reads `now` on each call, so advancing the clock is seen by
    // authenticators that already exist. The FakeClock must outlive them and must not be moved.
    return [this] { return now; };
  }
};

class Limiter : public ::testing::Test {
 protected:
  Limiter() : state(new_auth_state(record_for("2468"))) {}

  // The authenticator takes the value of `state` at the time of the call. Tests that replace
  // `state` affect later objects and not earlier ones.
  PinAuth auth_for(std::string_view client, std::string_view address, bool relayed = false) {
    PinAuth a(state, {pin_bytes(client), *IpAddress::parse(address)}, clock.fn());
    a.set_relayed(relayed);
    return a;
  }

  // One attempt as the dispatcher runs it: challenge, blocking check, then the verdict.
  struct Outcome {
    VerifyResult verdict;
    Duration delay;
    bool lockout_started;
    std::uint32_t attempts_left;
  };
  Outcome attempt(PinAuth& a, std::string_view pin) {
    const PinProofBinding b = full_binding();
    const proto::AuthChallenge c = a.challenge(b);
    const proto::AuthResponse r = viewer_response(pin, c, b);
    // The check does the costly work and records the failure or success; `verify` then just hands
    // out its verdict. Leaving this call out would make `verify` refuse as internal.
    const Duration delay = check_pin_attempt(a, c, r, b, clock.now);
    // Elements of a braced list are evaluated from left to right, so `verify` runs before
    // `lockout_started`. The number of attempts left comes from the challenge and thus shows the
    // count before this attempt.
    return {a.verify(c, r, b), delay, a.lockout_started(), c.attempts_left};
  }

  static bool granted(const Outcome& o) { return std::holds_alternative<AuthGrant>(o.verdict); }
  static AuthFailure failed(const Outcome& o) { return std::get<AuthFailure>(o.verdict); }

  FakeClock clock;
  SharedAuthState state;
};

TEST_F(Limiter, AViewerWithoutAClientKeyIsCountedOncePerAttempt) {
  // Its key is the per-address key itself.
  PinAuth a = auth_for("", "192.0.2.7");
  // If the failure were recorded under both keys while they are the same, one attempt would count
  // twice: the attempts left would run 5, 3, 1 and the lockout would come too early.
  const std::vector<Duration> delays = {500ms, 1s, 2s, 4s, 8s};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const Outcome o = attempt(a, "0000");
    EXPECT_EQ(o.attempts_left, 5 - i);
    EXPECT_EQ(o.delay, delays[i]);
    clock.now += 10s;
  }
  // Even the right PIN is refused with 34 here, since five failures within 50 s fill the limit.
  EXPECT_EQ(failed(attempt(a, "2468")).code, 34u);
}

TEST_F(Limiter, WrongAnswersSlowDownThenLockOut) {
  PinAuth a = auth_for("client-a", "192.0.2.7");
  // The delay starts at half a second and doubles with each failure in a row. The 10 s steps keep
  // the five failures inside the 300 s window, so none of them drops out of the count.
  const std::vector<Duration> delays = {500ms, 1s, 2s, 4s, 8s};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const Outcome o = attempt(a, "0000");
    EXPECT_EQ(o.attempts_left, 5 - i);
    EXPECT_EQ(failed(o), (AuthFailure{"неверный PIN", 32, 0}));
    EXPECT_EQ(o.delay, delays[i]);
    EXPECT_FALSE(o.lockout_started);
    clock.now += 10s;
  }
  // The sixth attempt is refused at once, even with the right PIN.
  const Outcome sixth = attempt(a, "2468");
  EXPECT_EQ(
      failed(sixth),
      (AuthFailure{"превышен лимит попыток PIN (5 за 300 с): повторите через 300 с", 34, 300000}));
  EXPECT_EQ(sixth.delay, 0ns);
  EXPECT_TRUE(sixth.lockout_started);

  // Of the 300 s, 100.25 s have passed, which leaves 199750 ms; the text rounds down to 199.
  // Trying again neither restarts the lockout nor reports it as new.
  clock.now += 100s + 250ms;
  const Outcome later = attempt(a, "2468");
  EXPECT_EQ(
      failed(later),
      (AuthFailure{"превышен лимит попыток PIN (5 за 300 с): повторите через 199 с", 34, 199750}));
  EXPECT_FALSE(later.lockout_started);

  // Once the lockout has run out, counting starts from zero.
  clock.now += 199750ms;
  const Outcome after = attempt(a, "0000");
  EXPECT_EQ(failed(after).code, 32u);
  EXPECT_EQ(after.delay, 500ms);
  const Outcome right = attempt(a, "2468");
  EXPECT_TRUE(granted(right));
  EXPECT_EQ(right.delay, 0ns);
  EXPECT_EQ(std::get<AuthGrant>(right.verdict), AuthGrant{});
}

TEST_F(Limiter, AFailureExactly300SecondsOldNoLongerCounts) {
  PinAuth a = auth_for("client-a", "192.0.2.7");
  for (int i = 0; i < 5; ++i) (void)attempt(a, "0000");
  // The five failures fill the limit, but no sixth attempt started a lockout, so this tests the
  // window alone. At an age of exactly 300 s they are out, and the delay starts again too.
  clock.now += 300s;
  const Outcome o = attempt(a, "0000");
  EXPECT_EQ(o.attempts_left, 5u);
  EXPECT_EQ(failed(o).code, 32u);
  EXPECT_EQ(o.delay, 500ms);
}

TEST_F(Limiter, ClientsBehindOneAddressShareItsLimit) {
  struct Case {
    std::string first, second;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "::ffff:192.0.2.7", true},  // IPv4-mapped is the IPv4 address
      {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:1234:5678:9abc", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
  };
  for (const auto& c : cases) {
    // A new state for each pair keeps failures of earlier cases out; the first address appears in
    // several of them.
    state = new_auth_state(record_for("2468"));
    for (int i = 0; i < 5; ++i) {
      // Each failure from a fresh client key, so only the address key can add up.
      PinAuth a = auth_for("client-" + std::to_string(i), c.first);
      (void)attempt(a, "0000");
    }
    // The client key is new and the PIN is right, so a refusal can have no cause but the address.
    // With 2001:db8:1:2::1 the failures count for the whole 2001:db8:1:2::/64, and the
    // neighbouring network 2001:db8:1:3::/64 stays free.
    PinAuth other = auth_for("client-new", c.second);
    const Outcome o = attempt(other, "2468");
    EXPECT_EQ(!granted(o), c.shared) << c.first << " / " << c.second;
    if (c.shared) {
      EXPECT_EQ(failed(o).code, 34u);
    }
  }
}

TEST_F(Limiter, RightProofClearsConnectionAndAddressButNotTheRelayCeiling) {
  // 29 failures of relayed connections from many places, then a success.
  for (int i = 0; i < 29; ++i) {
    PinAuth a =
        auth_for("relayed-" + std::to_string(i), "198.51.100." + std::to_string(i + 1), true);
    (void)attempt(a, "0000");
  }
  PinAuth lucky = auth_for("relayed-ok", "203.0.113.1", true);
  (void)attempt(lucky, "0000");  // the 30th relayed failure
  // The 30 failures have filled the ceiling, so these attempts are refused before the PIN is
  // judged and add nothing to the viewer's own keys, which still hold one failure each.
  for (int i = 0; i < 3; ++i) (void)attempt(lucky, "0000");
  EXPECT_FALSE(granted(attempt(lucky, "2468")));  // the ceiling is full: refused

  // A direct connection is not subject to the ceiling; its success clears its own keys.
  PinAuth direct = auth_for("relayed-ok", "203.0.113.1", false);
  for (int i = 0; i < 3; ++i) (void)attempt(direct, "0000");
  const Outcome ok = attempt(direct, "2468");
  ASSERT_TRUE(granted(ok));
  // Five attempts left shows that the success removed the four failures from both the connection
  // key and the address key.
  EXPECT_EQ(attempt(direct, "0000").attempts_left, 5u);  // counting starts again
  // ... but every relayed connection stays locked out by the ceiling.
  PinAuth fresh = auth_for("relayed-new", "203.0.113.200", true);
  // Neither this client key nor this address has failed before, so the refusal comes from the
  // ceiling. The clock has not moved in this test, hence the full 300 s. The text is the same as
  // for the other limits.
  const Outcome refused = attempt(fresh, "2468");
  EXPECT_EQ(failed(refused).code, 34u);
  EXPECT_EQ(failed(refused).message,
            "превышен лимит попыток PIN (5 за 300 с): повторите через 300 с");
  EXPECT_FALSE(refused.lockout_started);  // the ceiling's lockout began earlier
}

TEST_F(Limiter, EveryRefusedProofCountsAsAFailure) {
  PinAuth a = auth_for("client-a", "192.0.2.7");
  const PinProofBinding b = full_binding();
  const proto::AuthChallenge c = a.challenge(b);
  // None of these carries a proof of the right form. If malformed answers were not counted, they
  // could be sent without limit.
  const std::vector<proto::AuthResponse> responses = {
      proto::AuthResponse{.method = METHOD_PIN, .pin_proof = Bytes(31, 1)},
      proto::AuthResponse{.method = METHOD_PIN, .pin_proof = Bytes(33, 1)},
      proto::AuthResponse{.method = METHOD_NONE},
  };
  Duration last{0};
  for (const auto& r : responses) {
    last = check_pin_attempt(a, c, r, b, clock.now);
    EXPECT_EQ(std::get<AuthFailure>(a.verify(c, r, b)).code, 32u);
  }
  // Delays of 500 ms, 1 s and 2 s in turn show that a wrong length and a wrong method feed the
  // same count.
  EXPECT_EQ(last, 2s);  // the third failure in a row
  // Rate-limit refusals do not add failures: the record keeps five and no more.
  for (int i = 0; i < 2; ++i) (void)attempt(a, "0000");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failed(attempt(a, "0000")).code, 34u);
}

TEST_F(Limiter, ANewPinKeepsAttemptRecordsAndLockouts) {
  PinAuth before = auth_for("client-a", "192.0.2.7");
  // The limit is reached after five failures; the sixth attempt is what starts the lockout.
  for (int i = 0; i < 6; ++i) (void)attempt(before, "0000");  // locked out now

  state = replace_pin_record(*state, record_for("9999"));
  PinAuth after = auth_for("client-a", "192.0.2.7");
  // The right new PIN is refused all the same: if changing the PIN reset the limiter, it would
  // free whoever had just been locked out.
  EXPECT_EQ(failed(attempt(after, "9999")).code, 34u);
  clock.now += 300s;
  // With the lockout over, the same object now accepts the new PIN, so the earlier refusal was not
  // caused by the record.
  EXPECT_TRUE(granted(attempt(after, "9999")));
  // Objects made before the change keep the old record.
  EXPECT_TRUE(granted(attempt(before, "2468")));
  // The old object shares the limiter but checks against the record it was made with, where the
  // new PIN is simply wrong. A running handshake thus keeps the salt it has already announced.
  EXPECT_FALSE(granted(attempt(before, "9999")));
}

TEST_F(Limiter, TheProcessSlotCarriesTheLimiterAcrossPinChanges) {
  AuthStateSlot slot;
  // An empty slot gives a null state, so a caller must check for it before reading the record or
  // the limiter.
  EXPECT_EQ(slot.get(), nullptr);
  state = slot.install_pin(record_for("1111"));
  PinAuth a = auth_for("client-a", "192.0.2.7");
  for (int i = 0; i < 6; ++i) (void)attempt(a, "0000");

  const SharedAuthState first = slot.get();
  state = slot.install_pin(record_for("2222"));
  // Installing a PIN swaps in a new state object and leaves the old one unchanged for its holders,
  // while both point to the same limiter.
  EXPECT_NE(state, first);
  EXPECT_EQ(state->limiter, first->limiter);
  // A direct connection is counted under two keys, and the sixth attempt locked both.
  EXPECT_EQ(state->limiter->limiter.lockouts(), 2u);  // the connection key and the address key
  PinAuth b = auth_for("client-a", "192.0.2.7");
  EXPECT_EQ(failed(attempt(b, "2222")).code, 34u);

  // An explicitly set state replaces everything, limiter included.
  slot.set(new_auth_state(record_for("3333")));
  EXPECT_NE(slot.get()->limiter, first->limiter);
}

TEST_F(Limiter, VerifyWithoutACompletedCheckRefusesAsInternal) {
  PinAuth a = auth_for("client-a", "192.0.2.7");
  const PinProofBinding b = full_binding();
  const proto::AuthChallenge c = a.challenge(b);
  const proto::AuthResponse right = viewer_response("2468", c, b);
  // The proof is right, yet without a prior check there is no verdict to hand out. The answer is
  // code 80 and not a grant, so a caller that skips the check cannot let a viewer in.
  EXPECT_EQ(a.verify(c, right, b), VerifyResult(AuthFailure{"internal", 80, 0}));

  // A verdict is handed out once, to whichever copy asks first.
  PinAuth copy = a;
  (void)check_pin_attempt(a, c, right, b, clock.now);
  // Copies share the pending verdict. Taking it through the copy uses it up, so the original has
  // nothing left and one check cannot grant access twice.
  EXPECT_TRUE(std::holds_alternative<AuthGrant>(copy.verify(c, right, b)));
  EXPECT_EQ(a.verify(c, right, b), VerifyResult(AuthFailure{"internal", 80, 0}));

  // A second check before verify replaces the first verdict.
  (void)check_pin_attempt(a, c, right, b, clock.now);
  (void)check_pin_attempt(a, c, viewer_response("0000", c, b), b, clock.now);
  // `verify` gets the right response here but reports the verdict of the last check, made with
  // "0000". It does not judge the response again.
  EXPECT_EQ(std::get<AuthFailure>(a.verify(c, right, b)).message, "неверный PIN");
}

TEST(LimiterRules, DelayDoublesUpToItsCap) {
  PinAttemptLimiter l;
  const AttemptKey k{pin_bytes("x"), IpAddress::from_v4({10, 0, 0, 1})};
  const Instant t = Instant{} + 5s;
  Duration d{0};
  // Failure number i costs 0.5 s times 2^(i-1). The 17th gives 2^16, or 32768 s, and the next
  // three stay there. Without a cap the shift would go on growing with each failure.
  for (int i = 1; i <= 20; ++i) {
    d = l.record_failure(k, t);
    if (i == 1) {
      EXPECT_EQ(d, 500ms);
    }
    if (i == 17) {
      EXPECT_EQ(d, 500ms * 65536);
    }
  }
  EXPECT_EQ(d, 500ms * 65536);  // 0.5 s × 2^16 at most
  // Twenty failures exceed the default limit, and the number left stops at zero instead of
  // wrapping below it.
  EXPECT_EQ(l.remaining_attempts(k, t), 0u);
  // Recording failures does not lock a key by itself. The lockout is created by the first
  // `check_attempt` that finds the limit reached, as the checks below show with a limit of 20.
  EXPECT_EQ(l.lockouts(), 0u);
  EXPECT_TRUE(l.check_attempt(k, t, 21).has_value());  // 20 failures are below a limit of 21
  EXPECT_FALSE(l.check_attempt(k, t, 20).has_value());
  EXPECT_EQ(l.lockouts(), 1u);
  l.forget_attempts(k);
  // Forgetting a key removes its lockout together with its failures. The value returned is the
  // number of attempts left under the limit passed in.
  EXPECT_EQ(l.check_attempt(k, t, 5).value(), 5u);
}

TEST(LimiterRules, LockoutEndSaturatesAtTheLatestInstant) {
  PinAttemptLimiter l;
  const AttemptKey k{{}, IpAddress::from_v4({10, 0, 0, 1})};
  // Adding 300 s to this instant would overflow the clock's type, so the end of the lockout has to
  // be clamped to the latest instant.
  const Instant late = Instant::max() - 10s;
  for (int i = 0; i < 5; ++i) (void)l.record_failure(k, late);
  auto r = l.check_attempt(k, late, 5);
  ASSERT_FALSE(r.has_value());
  // The first refusal names the full duration although the stored end is just 10 s away. Later
  // refusals are computed from the stored end, which leaves 5 s after another 5 s.
  EXPECT_EQ(r.error(), Duration(300s));
  auto again = l.check_attempt(k, late + 5s, 5);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Duration(5s));  // locked until the latest instant
}

TEST(LimiterRules, RetryDurationsAsTextAndMilliseconds) {
  EXPECT_EQ(retry_after_ms(300s), 300000u);
  // Fractions are cut off, not rounded: one nanosecond short of two seconds gives 1999 ms.
  EXPECT_EQ(retry_after_ms(1999999999ns), 1999u);
  // A year is 31536000000 ms, too much for the 32-bit field, so the value stops at the maximum
  // instead of wrapping to a short wait.
  EXPECT_EQ(retry_after_ms(std::chrono::hours(24 * 365)), 4294967295u);
  EXPECT_EQ(whole_seconds(199999ms), 199u);
}

TEST(AttemptKeys, AddressesNormaliseAndIPv6KeysByItsNetwork) {
  EXPECT_EQ(*IpAddress::parse("::ffff:10.1.2.3"), IpAddress::from_v4({10, 1, 2, 3}));
  EXPECT_EQ(IpAddress::parse("::ffff:10.1.2.3")->to_string(), "10.1.2.3");
  // Written out, the address is 2001:db8:0:0:1:2:3:4, so the first 64 bits are 2001:db8:0:0. An
  // IPv4 address has no such network and is its own key.
  EXPECT_EQ(IpAddress::parse("2001:db8::1:2:3:4")->network_key().to_string(), "2001:db8::");
  EXPECT_EQ(IpAddress::parse("10.1.2.3")->network_key().to_string(), "10.1.2.3");
  // The bracketed form used with ports is not accepted, so a caller must strip the brackets first.
  EXPECT_FALSE(IpAddress::parse("[::1]").has_value());
  EXPECT_EQ(relay_ceiling_key(),
            (AttemptKey{pin_bytes("relay-ceiling"), IpAddress::from_v4({0, 0, 0, 0})}));

  // The connection key keeps the full address; only the address key is the /64.
  auto state = new_auth_state(record_for("1"));
  PinAuth a(state, {pin_bytes("fp"), *IpAddress::parse("2001:db8:0:1::77")});
  EXPECT_EQ(a.key().address.to_string(), "2001:db8:0:1::77");
  // The client part of the address key is empty, which is why a viewer without a client key can
  // end up with the same key for both counts.
  EXPECT_EQ(a.address_key(), (AttemptKey{{}, *IpAddress::parse("2001:db8:0:1::")}));
  // A connection counts as direct until `set_relayed` is called, and a direct one has no relay
  // key.
  EXPECT_FALSE(a.relay_key().has_value());
}

TEST(PinChallenge, AnnouncesTheRecordAndTheRemainingAttempts) {
  auto state = new_auth_state(record_for("2468"));
  FakeClock clock;
  PinAuth a(state, {pin_bytes("fp"), IpAddress::from_v4({192, 0, 2, 1})}, clock.fn());
  const proto::AuthChallenge c = a.challenge(full_binding());
  EXPECT_EQ(c.methods, std::vector<std::int32_t>{METHOD_PIN});
  EXPECT_EQ(c.salt, state->pin_record.salt);
  EXPECT_EQ(c.argon2_m_kib, kPinCheap.m);
  EXPECT_EQ(c.argon2_t, kPinCheap.t);
  EXPECT_EQ(c.argon2_p, kPinCheap.p);
  // The authenticator leaves the host nonce empty, even though the binding it was given contains
  // one.
  EXPECT_TRUE(c.nonce_h.empty());
  EXPECT_EQ(c.attempts_left, 5u);
  EXPECT_EQ(c.retry_after_ms, 0u);
  // This object checks PINs for the host and does not know the PIN itself, so its own response
  // names the method and has no proof.
  EXPECT_EQ(a.respond(c, full_binding()), proto::AuthResponse{.method = METHOD_PIN});
}

}  // namespace
}  // namespace zv::session
