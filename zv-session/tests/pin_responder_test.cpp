// The viewer's answer to the host's challenge.

#include <gtest/gtest.h>

#include "zv/identity/pin_record.hpp"
#include "zv/session/pin_responder.hpp"

namespace zv::session {
namespace {

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The values are positional, with the client's before the host's in each pair. Swapping two of
// them would change the proof, so both sides must fill them in the same way.
PinProofBinding binding() {
  return {bytes("nc"), bytes("nh"), bytes("client"), bytes("host"), bytes("session")};
}

proto::AuthChallenge pin_challenge(const identity::PinRecord& r) {
  return proto::AuthChallenge{.methods = {METHOD_PIN},
                              .salt = r.salt,
                              .argon2_m_kib = r.m,
                              .argon2_t = r.t,
                              .argon2_p = r.p,
                              .attempts_left = 5};
}

TEST(PinResponder, ProofVerifiesAgainstTheRecord) {
  // The cheap costs (256 KiB, one pass, one lane) go into the record, and the responder takes them
  // from the challenge, not from settings of its own.
  auto record = identity::hash_pin_record("4711", identity::PinParams{256, 1, 1});
  ASSERT_TRUE(record.has_value());
  PinResponder right("4711");
  const auto r = right.respond(pin_challenge(*record), binding());
  EXPECT_EQ(r.method, METHOD_PIN);
  EXPECT_TRUE(verify_pin_proof(*record, record->salt, r, binding()).has_value());
  // The proof is bound to this handshake.
  auto other = binding();
  // One changed field is enough: the same PIN and salt give a different MAC for another session,
  // so a captured answer cannot be replayed there.
  other.session_id = bytes("another");
  EXPECT_FALSE(verify_pin_proof(*record, record->salt, r, other).has_value());
  PinResponder wrong("4712");
  EXPECT_EQ(verify_pin_proof(*record, record->salt,
                             wrong.respond(pin_challenge(*record), binding()), binding())
                .error()
                .message,
            "неверный PIN");
}

TEST(PinResponder, MethodsAndCosts) {
  PinResponder responder("4711",
                         PinResponder::CostLimits{.max_m_kib = 1024, .max_t = 2, .max_p = 1});
  // A host without a PIN.
  EXPECT_EQ(responder.respond(proto::AuthChallenge{.methods = {METHOD_NONE}}, binding()),
            proto::AuthResponse{.method = METHOD_NONE});
  // Costs above the limits are not spent: the answer carries no proof.
  const Bytes salt = bytes("0123456789abcdef");
  // Each tuple exceeds exactly one limit: 2048 against 1024 KiB, 3 against 2 passes, 2 against 1
  // lanes. A missing check on any one of them would let its case through.
  for (auto [m, t, p] :
       {std::tuple{2048u, 1u, 1u}, std::tuple{256u, 3u, 1u}, std::tuple{256u, 1u, 2u}}) {
    SCOPED_TRACE(::testing::Message() << m << " " << t << " " << p);
    const auto r = responder.respond(
        proto::AuthChallenge{
            .methods = {METHOD_PIN}, .salt = salt, .argon2_m_kib = m, .argon2_t = t, .argon2_p = p},
        binding());
    // Comparing the whole response shows that the method is still PIN and the proof is empty, so
    // the host sees a failed attempt and not a change of method.
    EXPECT_EQ(r, proto::AuthResponse{.method = METHOD_PIN});
  }
  // Costs Argon2id refuses (memory below 8 KiB per lane) give no proof either.
  EXPECT_TRUE(responder
                  .respond(proto::AuthChallenge{.methods = {METHOD_PIN},
                                                .salt = salt,
                                                .argon2_m_kib = 1,
                                                .argon2_t = 1,
                                                .argon2_p = 1},
                           binding())
                  .pin_proof.empty());
  // The responder acts for the viewer, so asking it to verify gives a failure and not a grant.
  EXPECT_TRUE(std::holds_alternative<AuthFailure>(responder.verify({}, {}, binding())));
}

}  // namespace
}  // namespace zv::session
