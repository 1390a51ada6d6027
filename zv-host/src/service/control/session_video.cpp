#include "service/control/session_video.hpp"

#include <algorithm>

namespace zv::host::service::control {

namespace {

// The unit header after the first start code 00 00 01; none without one.
std::optional<std::uint8_t> first_unit_header(std::span<const std::uint8_t> b) noexcept {
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return b[i + 3];
  }
  return std::nullopt;
}

bool hevc_parameter_set(std::uint8_t unit) noexcept {
  const auto type = (unit >> 1) & 0x3F;
  return type >= 32 && type <= 34;
}

}  // namespace

ParameterSetClass classify_parameter_sets(std::span<const std::uint8_t> bytes) noexcept {
  const auto unit = first_unit_header(bytes);
  if (!unit || (*unit & 0x80) != 0) return {};
  if ((*unit & 0x1F) == 7) return {true, true, kCodecH264};
  return {true, hevc_parameter_set(*unit), kCodecHevc};
}

std::uint8_t header_codec(std::span<const std::uint8_t> bytes, std::uint8_t configured) noexcept {
  const auto c = classify_parameter_sets(bytes);
  return c.parameter_sets ? c.codec : configured;
}

std::uint8_t classified_codec(std::span<const std::uint8_t> bytes,
                              std::uint8_t configured) noexcept {
  const auto c = classify_parameter_sets(bytes);
  return c.recognised ? c.codec : configured;
}

StoredHeader StoredHeader::from(const ipc::agent_event::SequenceHeader& h) {
  StoredHeader s;
  s.parameter_sets = h.parameter_sets;
  s.width = h.width;
  s.height = h.height;
  s.first_frame_id = h.frame_id;
  s.header_avc444 = h.avc444_pair;
  s.single_420 = h.yuv420_forced;
  s.session_codec_capable = h.hevc_configured;
  return s;
}

void PacingShared::wake(MonoNs now_ns) noexcept {
  wake_ns.store(now_ns, std::memory_order_relaxed);
  if (!session_running.exchange(true)) {
    wake_seq.fetch_add(1);
    wake_seq.notify_all();
  }
}

void PacingShared::withdraw() noexcept {
  if (session_running.exchange(false)) {
    wake_seq.fetch_add(1);
    wake_seq.notify_all();
  }
}

bool PortOutput::send(const proto::ControlMessage& message) {
  auto frame = proto::encode_control_envelope(message);
  if (!frame) return false;
  return port_.push_frame(std::move(*frame));
}

}  // namespace zv::host::service::control

namespace zv::host::service::control {

bool maybe_send_set_rtt(PacingShared& pacing, AgentCommands& agent, std::uint64_t rtt_us,
                        MonoNs now_ns) {
  const auto value = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt_us, 0xFFFF'FFFFu));
  const auto last = pacing.state.with([](PacingShared::Locked& p) { return p.set_rtt; });
  if (last.sent) {
    const auto since = elapsed_ns(now_ns, last.at_ns);
    if (since < kSetRttMinGapNs) return false;
    if (value == last.value_us && since < kSetRttRepeatNs) return false;
  }
  if (!agent.offer(proto::agent_cmd::SetRtt{value})) return false;
  pacing.state.with([&](PacingShared::Locked& p) { p.set_rtt = {true, now_ns, value}; });
  return true;
}

}  // namespace zv::host::service::control
