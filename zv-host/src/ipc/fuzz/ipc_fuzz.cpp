// libFuzzer target: the bytes that arrive on the agent and clipboard-helper pipes. The first
// byte chooses how the rest is read:
//   even: a message code (u16) and its payload, given to the decoder directly;
//   odd:  a byte stream cut into frames by the pipe reader, arriving in reads whose size the
//         first byte sets.
// Nothing may crash, every refusal renders its text, and whatever decodes must encode to
// bytes that decode again to the same encoding.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ipc/frame.hpp"
#include "ipc/msg.hpp"

namespace {

using namespace zv::host::ipc;

std::vector<std::uint8_t> encoded(const IpcMsg& m) {
  std::vector<std::uint8_t> out;
  encode_ipc_msg(m, out);
  return out;
}

void check_round_trip(const IpcMsg& msg) {
  const auto first = encoded(msg);
  if (first.size() < kFrameHeadLen) std::abort();
  const std::uint16_t code = static_cast<std::uint16_t>(first[1] | (first[2] << 8));
  if (code != ipc_message_code(msg)) std::abort();
  auto again = decode_ipc_msg(code, std::span(first).subspan(kFrameHeadLen));
  if (!again) std::abort();
  if (encoded(*again) != first) std::abort();
}

void check_decode(std::uint16_t code, std::span<const std::uint8_t> payload) {
  auto msg = decode_ipc_msg(code, payload);
  if (!msg) {
    (void)IpcError::from_msg(msg.error()).message();
    (void)msg.error().debug();
    return;
  }
  // No decoded command is the in-process Wake, which the encoder would refuse.
  check_round_trip(*msg);
}

void check_stream(std::span<const std::uint8_t> bytes, std::size_t read_size) {
  // Small limits, so that the fuzzer reaches the size refusals with short inputs.
  FrameLimits limits;
  limits.max_frame = 600;
  limits.max_slice_frame = 900;
  FrameReader reader(limits);
  for (int messages = 0; messages < 64;) {
    auto next = reader.next();
    if (!next) {
      (void)next.error().message();
      (void)next.error().debug();
      return;
    }
    if (*next) {
      check_round_trip(**next);
      ++messages;
      continue;
    }
    if (bytes.empty()) return;
    auto room = reader.read_space();
    const std::size_t n = std::min({room.size(), read_size, bytes.size()});
    std::memcpy(room.data(), bytes.data(), n);
    reader.commit(n);
    bytes = bytes.subspan(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data, size);
  if ((in[0] & 1) == 0) {
    if (size < 3) return 0;
    check_decode(static_cast<std::uint16_t>(in[1] | (in[2] << 8)), in.subspan(3));
  } else {
    check_stream(in.subspan(1), 1 + (in[0] >> 1));
  }
  return 0;
}
