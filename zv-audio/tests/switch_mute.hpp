#pragma once
// The sound server's device calls with a sink's switch taken as the device's mute, so that
// the speaker mute's sequences run against the real daemon: the product's device layer never
// mutes a sink, whose switch would silence the loopback capture too.
#include <filesystem>
#include <memory>
#include <string>

#include "zv/audio/host_mute.hpp"

namespace zv::audio::testing {

class SwitchMuteApi final : public EndpointMuteApi {
 public:
  explicit SwitchMuteApi(std::unique_ptr<EndpointMuteApi> real) : real_(std::move(real)) {}
  std::expected<std::string, AudioError> default_render_endpoint_id() override {
    return real_->default_render_endpoint_id();
  }
  std::expected<bool, AudioError> query_hardware_mute(const std::string& id) override {
    auto r = real_->query_hardware_mute(id);
    if (!r) return r;
    return true;
  }
  std::expected<bool, AudioError> get_endpoint_mute(const std::string& id) override {
    return real_->get_endpoint_mute(id);
  }
  std::expected<void, AudioError> set_endpoint_mute(const std::string& id, bool muted) override {
    return real_->set_endpoint_mute(id, muted);
  }

 private:
  std::unique_ptr<EndpointMuteApi> real_;
};

// None when the daemon does not answer.
inline std::unique_ptr<HostSpeakerMute> switch_speaker_mute(std::filesystem::path journal) {
  auto api = create_device_enumerator();
  if (!api) return nullptr;
  return std::make_unique<HostSpeakerMute>(std::move(journal),
                                           std::make_unique<SwitchMuteApi>(std::move(*api)));
}

}  // namespace zv::audio::testing
