#include "zv/session/pin_responder.hpp"

#include <algorithm>

#include "zv/identity/pin_record.hpp"

namespace zv::session {

PinResponder::PinResponder(std::string_view pin) : PinResponder(pin, CostLimits{}) {}

PinResponder::PinResponder(std::string_view pin, CostLimits limits)
    : pin_(pin.size()), limits_(limits) {
  pin_.append({reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()});
}

proto::AuthChallenge PinResponder::challenge(const PinProofBinding&) {
  return proto::AuthChallenge{};
}

proto::AuthResponse PinResponder::respond(const proto::AuthChallenge& received,
                                          const PinProofBinding& binding) {
  const auto offers = [&](std::int32_t m) {
    return std::find(received.methods.begin(), received.methods.end(), m) != received.methods.end();
  };
  proto::AuthResponse r;
  if (!offers(METHOD_PIN) && offers(METHOD_NONE)) {
    r.method = METHOD_NONE;
    return r;
  }
  r.method = METHOD_PIN;
  if (received.argon2_m_kib > limits_.max_m_kib || received.argon2_t > limits_.max_t ||
      received.argon2_p > limits_.max_p) {
    return r;
  }
  const identity::PinParams params{received.argon2_m_kib, received.argon2_t, received.argon2_p};
  auto key = identity::derive_pin_key(pin_.span(), received.salt, params);
  if (!key) return r;
  auto proof = pin_proof_mac(key->span(), binding);
  r.pin_proof.assign(proof.begin(), proof.end());
  identity::secure_wipe(proof.data(), proof.size());
  return r;
}

VerifyResult PinResponder::verify(const proto::AuthChallenge&, const proto::AuthResponse&,
                                  const PinProofBinding&) {
  return AuthFailure{"проверка ответа на стороне клиента не выполняется", kAuthFailed, 0};
}

}  // namespace zv::session
