// Texts of agent commands and service records; the session-change reason mapping.

#include "zv/proto/records/agent.hpp"

#include "zv/base/clock.hpp"

#include <chrono>

namespace zv::proto {
namespace {

// Joins several lambdas into one object by inheriting their call operators, so that std::visit can
// pick the overload for the alternative held. The using line is needed because calls inherited
// from different bases would otherwise be ambiguous.
template <class... F>
struct agent_overloaded : F... {
  using F::operator()...;
};

// The doubled braces are fmt's escape for one literal brace.
std::string request_text(const ResolutionRequest& r) {
  return fmt::format(
      "ResolutionRequest {{ id: {}, mode: {}, width: {}, height: {}, refresh_mhz: {} }}", r.id,
      r.mode, r.width, r.height, r.refresh_mhz);
}

}  // namespace

// Wraps the raw nanosecond count in its own type; default_clock in floor.cpp takes its time from
// here.
MonoNs mono_now() noexcept {
  return MonoNs{zv::mono_now_ns()};
}

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// name. A number outside the cases falls through to "?".
std::string_view name_of(VideoCodec c) noexcept {
  switch (c) {
    case VideoCodec::H264:
      return "H264";
    case VideoCodec::Hevc:
      return "Hevc";
    case VideoCodec::Av1:
      return "Av1";
    case VideoCodec::Passthrough:
      return "Passthrough";
  }
  return "?";
}

// Commands with no data print as a bare name, one value goes in parentheses, and several go in
// braces with field names, as in "LtrAck { slot: 1, frame_id: 7 }".
std::string to_string(const AgentCommand& c) {
  using namespace agent_cmd;
  // There is no catch-all lambda, so a new alternative in the variant fails to compile until it
  // gets a text here.
  return std::visit(
      agent_overloaded{
          [](const SetBitrate& v) { return fmt::format("SetBitrate({})", v.bps); },
          [](const SetFps& v) { return fmt::format("SetFps({})", v.fps); },
          [](const RequestIdr&) { return std::string("RequestIdr"); },
          [](const Wake&) { return std::string("Wake"); },
          [](const SkipFrame&) { return std::string("SkipFrame"); },
          [](const Gate& v) {
            return fmt::format("Gate {{ closed: {}, at: {} }}", v.closed, v.at);
          },
          [](const Stop&) { return std::string("Stop"); },
          [](const SetStreaming& v) { return fmt::format("SetStreaming({})", v.on); },
          [](const SetSessionLtr& v) { return fmt::format("SetSessionLtr({})", v.on); },
          [](const agent_cmd::LtrAck& v) {
            return fmt::format("LtrAck {{ slot: {}, frame_id: {} }}", v.slot, v.frame_id);
          },
          [](const LtrInvalidate& v) {
            return fmt::format("LtrInvalidate {{ slot: {}, frame_id: {} }}", v.slot, v.frame_id);
          },
          [](const Recover& v) {
            // The braces in unsigned{} allow only a conversion that cannot lose value, and make
            // attempt print as a number.
            return fmt::format(
                "Recover {{ lost_frame_id: {}, last_good_frame_id: {}, attempt: {} }}",
                v.lost_frame_id, v.last_good_frame_id, unsigned{v.attempt});
          },
          [](const FeedbackReturned& v) {
            return fmt::format("FeedbackReturned {{ silent_us: {} }}", v.silent_us);
          },
          [](const ResumeVideo&) { return std::string("ResumeVideo"); },
          [](const FrameRefused& v) {
            return fmt::format("FrameRefused {{ frame_id: {} }}", v.frame_id);
          },
          [](const SetRtt& v) { return fmt::format("SetRtt({})", v.rtt); },
          [](const StreamResolution& v) {
            return fmt::format("StreamResolution({})", request_text(v.request));
          },
          [](const agent_cmd::SwitchDisplay& v) {
            return fmt::format("SwitchDisplay(SwitchRequest {{ id: {}, display_id: {} }})",
                               v.request.id, v.request.display_id);
          },
          [](const SetSessionAvc444& v) { return fmt::format("SetSessionAvc444({})", v.on); },
          [](const SetSessionYuv420&) { return std::string("SetSessionYuv420"); },
          [](const RequestAuxIdr&) { return std::string("RequestAuxIdr"); },
          [](const SetSessionCodec& v) {
            // The codec goes through name_of, so an unknown one prints as "SetSessionCodec(?)".
            return fmt::format("SetSessionCodec({})", name_of(v.codec));
          },
          [](const SetAuxPaused& v) { return fmt::format("SetAuxPaused({})", v.paused); },
          [](const SetVideoPaused& v) { return fmt::format("SetVideoPaused({})", v.paused); },
          [](const SetAudio& v) {
            // The adjacent literals join into one format string, whose five placeholders take the
            // arguments in order.
            return fmt::format(
                "SetAudio(AudioMode {{ on: {}, keepalive: {}, frame_ms: {}, bitrate_kbps: {}, "
                "mute_host: {} }})",
                v.mode.on, v.mode.keepalive, unsigned{v.mode.frame_ms}, v.mode.bitrate_kbps,
                v.mode.mute_host);
          },
      },
      c);
}

std::string to_string(const TextureBacking& t) {
  return std::visit(agent_overloaded{
                        [](const texture::System& s) {
                          // Only the size is printed, never the pixels, and a null pixel pointer
                          // counts as 0 bytes.
                          return fmt::format("System({} bytes)", s.pixels ? s.pixels->size() : 0);
                        },
                        [](const texture::Opaque& o) { return fmt::format("Opaque({})", o.value); },
                        [](const texture::D3d11& d) {
                          return fmt::format("D3d11 {{ texture: {}, subresource: {} }}", d.texture,
                                             d.subresource);
                        },
                    },
                    t);
}

// The numbers are the WTS_* codes that Windows sends with a session-change message. The session id
// is passed through unchanged, so reason 7 for session 2 prints later as "Lock(2)".
SessionChange SessionChange::from_windows_reason(std::uint32_t reason,
                                                 std::uint32_t session_id) noexcept {
  Kind k;
  switch (reason) {
    case 1:
      k = Kind::ConsoleConnect;
      break;
    case 2:
      k = Kind::ConsoleDisconnect;
      break;
    case 5:
      k = Kind::Logon;
      break;
    case 6:
      k = Kind::Logoff;
      break;
    case 7:
      k = Kind::Lock;
      break;
    case 8:
      k = Kind::Unlock;
      break;
    // Code 0 also lands here, and this branch makes sure k is set for whatever number arrives.
    default:
      k = Kind::Other;
      break;  // remote connect/disconnect, 9 and later
  }
  return {k, session_id};
}

std::string to_string(const SessionChange& s) {
  // The array is indexed by the number of the kind, so its order must follow the enumerators of
  // Kind. A kind added there needs its name at the same position here.
  static constexpr std::string_view names[] = {
      "Logon", "Logoff", "Lock", "Unlock", "ConsoleConnect", "ConsoleDisconnect", "Other"};
  return fmt::format("{}({})", names[static_cast<std::size_t>(s.kind)], s.session_id);
}

}  // namespace zv::proto
