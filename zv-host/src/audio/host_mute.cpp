/*
 * Fits the audio library's speaker mute to the interface the capture thread calls: a factory keeps
 * the journal path, and each call of it builds a mute that passes every call straight on. A
 * separate function logs that the host's speakers will stay silent.
 */
#include "audio/host_mute.hpp"

#include "zv/app/log.hpp"
#include "zv/audio/host_mute.hpp"

namespace zv::host::audio {
namespace {

class JournalledMute final : public HostSpeakerMute {
 public:
  explicit JournalledMute(std::unique_ptr<zv::audio::HostSpeakerMute> m) : m_(std::move(m)) {}
  bool restore_after_crash() override { return m_->restore_after_crash(); }
  void mute() override { m_->mute(); }
  void restore() override { m_->restore(); }
  void on_default_device_changed() override { m_->on_default_device_changed(); }

 private:
  std::unique_ptr<zv::audio::HostSpeakerMute> m_;
};

}  // namespace

MuteFactory speaker_mute_factory(std::filesystem::path data_dir) {
  return
      [journal = data_dir /
                 std::string(zv::audio::kMuteJournalName)]() -> std::unique_ptr<HostSpeakerMute> {
        auto m = zv::audio::new_host_speaker_mute(journal);
        // Null is passed on as null, so a wrapper only ever holds a real mute and forwards without
        // a check.
        if (!m) return nullptr;
        return std::make_unique<JournalledMute>(std::move(m));
      };
}

void log_mute_hardware_only(bool mute_host) {
  if (!mute_host) return;
  ZV_INFO("zv_host::audio",
          "audio: [audio] mute_host = true — колонки хоста молчат, пока клиент слушает звук хоста "
          "(звук сеанса идёт в пустой приёмник PulseAudio, назначенный приёмником по умолчанию; "
          "приёмник пользователя возвращается после сеанса)");
}

}  // namespace zv::host::audio
