// libFuzzer target: control envelopes and message bodies as they arrive from a peer, and
// the rendezvous server's answers. Nothing may crash, and whatever decodes must encode to
// bytes that decode again to the same encoding.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "zv/proto/control.hpp"
#include "zv/proto/rendezvous.hpp"

namespace {

void check_body(std::uint16_t msg_type, std::span<const std::uint8_t> body) {
  auto msg = zv::proto::decode_control_envelope(msg_type, body);
  if (!msg) {
    (void)msg.error().message();
    return;
  }
  if (zv::proto::msg_type_of(*msg) != msg_type) std::abort();
  const auto bytes = zv::proto::encode_control_body(*msg);
  auto again = zv::proto::decode_control_envelope(msg_type, bytes);
  if (!again || zv::proto::encode_control_body(*again) != bytes) std::abort();
  auto env = zv::proto::encode_control_envelope(*msg);
  if (!env || env->size() != bytes.size() + zv::proto::kControlEnvelopeHeaderLen) std::abort();
}

template <class T, class Decode>
void check_rendezvous(std::span<const std::uint8_t> in, Decode decode) {
  auto r = decode(in);
  if (!r) {
    (void)r.error().message();
    return;
  }
  const auto bytes = zv::proto::rdv::encode_body(*r);
  auto again = decode(std::span<const std::uint8_t>(bytes));
  if (!again || zv::proto::rdv::encode_body(*again) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  // A run of envelopes, as cut from a control stream.
  auto rest = in;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    auto env = zv::proto::read_control_envelope(rest);
    if (!env) {
      (void)env.error().message();
      break;
    }
    check_body(env->msg_type, env->payload);
    rest = rest.subspan(env->consumed);
  }

  // The input as the body of one message kind, chosen by the first byte.
  if (!in.empty()) {
    check_body(zv::proto::kControlMsgTypes[in[0] % zv::proto::kControlMsgTypes.size()],
               in.subspan(1));
  }

  check_rendezvous<zv::proto::rdv::Response>(in, zv::proto::rdv::decode_response);
  check_rendezvous<zv::proto::rdv::Push>(in, zv::proto::rdv::decode_push);
  return 0;
}
