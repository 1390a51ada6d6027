#pragma once
// Muting of the host's own speakers while a viewer listens, with the journal that puts them
// back: at the end of capture, when the default output changes, and at the next start after
// the process died while they were muted.
//
// The device's previous state goes into "audio-mute-restore.json" (compact JSON, sorted keys,
// at most 1024 bytes) before the device is touched; a device the user had muted already gets
// no file and is never unmuted here. A journal that fails its checks is moved aside to ".bad";
// when its endpoint can still be read, that device counts as muted by this host, so that it is
// unmuted at the next restore instead of being taken for "already muted" for good.
//
//   auto mute = audio::new_host_speaker_mute(data_dir / audio::kMuteJournalName);
//   mute->restore_after_crash();       // once, when the capture thread starts
//   mute->mute();                      // each capture start that asks for it
//   mute->restore();                   // each start without it, the end of capture
//
// One thread uses an object (the capture thread).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zv/audio/error.hpp"
#include "zv/audio/mute_journal.hpp"

namespace zv::audio {

// The error text when `path` is a symbolic link; a path that does not exist or cannot be
// examined passes.
std::optional<std::string> refuse_reparse_point(const std::filesystem::path& path);

// A journal read from disk; `from_bad` when it was rebuilt from a file moved to ".bad".
struct FoundJournal {
  MuteJournal journal;
  bool from_bad = false;
};
std::expected<std::optional<FoundJournal>, std::string> read_mute_journal(
    const std::filesystem::path& path);
std::expected<void, std::string> write_mute_journal(const std::filesystem::path& path,
                                                    const MuteJournal& journal);
std::expected<void, std::string> remove_mute_journal(const std::filesystem::path& path);

// The device calls muting needs, by endpoint id.
class EndpointMuteApi {
 public:
  virtual ~EndpointMuteApi() = default;
  virtual std::expected<std::string, AudioError> default_render_endpoint_id() = 0;
  virtual std::expected<bool, AudioError> query_hardware_mute(const std::string& id) = 0;
  virtual std::expected<bool, AudioError> get_endpoint_mute(const std::string& id) = 0;
  virtual std::expected<void, AudioError> set_endpoint_mute(const std::string& id, bool muted) = 0;
};

// The calls on the user's sound server (the default sink and its mute switch); an error when
// the server does not answer. The sinks' switch silences their monitor too, which is what the
// loopback capture records, so this device layer reports no device mute: `mute` leaves the
// speakers alone with its warning. The journal and its restores still act on any device that
// a journal names.
std::expected<std::unique_ptr<EndpointMuteApi>, AudioError> create_device_enumerator();

class HostSpeakerMute {
 public:
  HostSpeakerMute(std::filesystem::path journal_path, std::unique_ptr<EndpointMuteApi> api);

  // Puts back a state left by a process that died; whether one was put back.
  bool restore_after_crash();
  void mute();
  void restore();
  void on_default_device_changed();

  bool engaged() const { return engaged_; }
  const std::filesystem::path& journal_path() const { return journal_path_; }

 private:
  bool restore_from_journal(const MuteJournal& journal, std::string_view why, bool from_bad);

  std::filesystem::path journal_path_;
  std::unique_ptr<EndpointMuteApi> api_;
  std::optional<MuteJournal> current_;
  bool engaged_ = false;
};

// The object on the user's sound server, none (warned) when the server does not answer.
std::unique_ptr<HostSpeakerMute> new_host_speaker_mute(std::filesystem::path journal_path);

}  // namespace zv::audio
