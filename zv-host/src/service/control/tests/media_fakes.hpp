#pragma once
// Recorders of the agent command channel and the control output, and a session's media state
// around them, for the handlers of a running session.

#include <string>
#include <vector>

#include "control_fakes.hpp"
#include "service/control/session_media.hpp"

namespace zv::host::service::control::testing {

// Records the commands the agent took by their text form ("SetBitrate(8904000)").
class RecordingAgent final : public AgentCommands {
 public:
  bool offer(const proto::AgentCommand& c) override {
    if (full || disconnected) {
      refused.push_back(proto::to_string(c));
      return false;
    }
    sent.push_back(proto::to_string(c));
    return true;
  }
  bool send(const proto::AgentCommand& c) override {
    if (disconnected) {
      refused.push_back(proto::to_string(c));
      return false;
    }
    sent.push_back(proto::to_string(c));
    return true;
  }
  std::vector<std::string> take() { return std::exchange(sent, {}); }

  bool full = false;
  bool disconnected = false;
  std::vector<std::string> sent;
  std::vector<std::string> refused;
};

class RecordingOutput final : public ControlOutput {
 public:
  bool send(const proto::ControlMessage& m) override {
    if (closed) return false;
    sent.push_back(m);
    return true;
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& m : sent) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
  bool closed = false;
  std::vector<proto::ControlMessage> sent;
};

// One session's media state with recorders for its outputs.
struct MediaRig {
  MediaRig() { config.width = 1920, config.height = 1080, config.fps = 60; }
  MediaRig(const MediaRig&) = delete;

  SessionMedia media() {
    SessionMedia m{session, video,  pacing, display_switch, resolution,
                   cache,   config, agent,  output};
    m.on_pixel_rate = [this](std::uint64_t rate) { pixel_rate = rate; };
    m.on_aux_chain_loss = [this] { ++aux_chain_losses; };
    return m;
  }

  ControlSession session;
  SessionVideoState video;
  PacingShared pacing;
  Guarded<DisplaySwitchForward> display_switch;
  Guarded<ResolutionForward> resolution;
  AgentAnnouncements cache;
  HostVideoConfig config;
  RecordingAgent agent;
  RecordingOutput output;
  // What the aux-pause controller of the pacing thread was told.
  std::uint64_t pixel_rate = 0;
  std::uint64_t aux_chain_losses = 0;
};

// Annex-B parameter sets whose first unit has this header byte.
inline Bytes annex_b(std::uint8_t unit_header) {
  return Bytes{0, 0, 0, 1, unit_header, 0x42, 0x00, 0x1f};
}
inline const Bytes kH264Sps = annex_b(0x67);       // type 7
inline const Bytes kHevcVps = annex_b(32 << 1);    // type 32
inline const Bytes kHevcSlice = annex_b(19 << 1);  // an IDR slice, not a parameter set

inline StoredHeader stored_header(Bytes sets, bool codec_capable = true, bool avc444 = false,
                                  bool single_420 = false) {
  StoredHeader h;
  h.parameter_sets = std::move(sets);
  h.width = 1280;
  h.height = 720;
  h.first_frame_id = 77;
  h.header_avc444 = avc444;
  h.single_420 = single_420;
  h.session_codec_capable = codec_capable;
  return h;
}

}  // namespace zv::host::service::control::testing
