#pragma once
// The viewer's side of PIN authentication: answers the host's challenge with the PIN proof,
// derived from the PIN with the challenge's salt and Argon2id costs.

#include <cstdint>
#include <string_view>

#include "zv/identity/secret.hpp"
#include "zv/session/pin.hpp"

namespace zv::session {

class PinResponder final : public Authenticator {
 public:
  // The costs a challenge may ask for before the viewer refuses to spend them (a hostile
  // host could otherwise make it allocate without bound): 1 GiB, 16 passes, 16 lanes.
  struct CostLimits {
    std::uint32_t max_m_kib = 1u << 20;
    std::uint32_t max_t = 16;
    std::uint32_t max_p = 16;
  };

  explicit PinResponder(std::string_view pin);
  PinResponder(std::string_view pin, CostLimits limits);

  // The viewer sends no challenge of its own.
  proto::AuthChallenge challenge(const PinProofBinding& binding) override;
  // METHOD_PIN with the proof when the challenge offers it; METHOD_NONE when it offers only
  // that; a PIN response without a proof when the costs are out of bounds or the key cannot
  // be derived (the host refuses it).
  proto::AuthResponse respond(const proto::AuthChallenge& received,
                              const PinProofBinding& binding) override;
  // Not used by the viewer: refuses.
  VerifyResult verify(const proto::AuthChallenge& sent, const proto::AuthResponse& response,
                      const PinProofBinding& binding) override;

 private:
  identity::SecretBytes pin_;
  CostLimits limits_;
};

}  // namespace zv::session
