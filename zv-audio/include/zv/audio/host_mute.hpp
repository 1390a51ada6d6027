#pragma once
// Silencing of the host's own speakers while a viewer listens, with the journal that puts them
// back: at the end of capture, when the default output changes, and at the next start after
// the process died while they were silent.
//
// A device layer whose mute leaves the captured sound alone mutes the default output. The
// user's sound server here has none (a sink's mute silences its monitor, which the capture
// records): the session's sound goes instead to a silent output of its own, made the default
// while a viewer listens, and the user's output becomes the default again at the end.
//
// The previous state goes into "audio-mute-restore.json" (compact JSON, sorted keys, at most
// 1024 bytes) before anything is touched: the silent output as `endpoint_id` and the user's as
// `moved_from`, or a muted device with its `was_muted`. A device the user had muted already
// gets no file and is never unmuted here. A journal that fails its checks is moved aside to
// ".bad"; when its endpoint can still be read, that device counts as silenced by this host, so
// that it is put back at the next restore instead of being taken for "already muted" for good.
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
#include "zv/platform/sink_mute.hpp"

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

// How a silent output's time ended: the user's output is the default again (Back), the user
// chose another default during the session and it stays (UserChoice), the user's output is
// gone and the sound server chose (BackMissing), or the silent output was gone already (Gone).
using DivertEnd = platform::DivertEnd;
struct EndedDivert {
  DivertEnd how = DivertEnd::Gone;
  std::string output_id;  // the default output afterwards ("" when it has no id)
};

// The device calls muting needs, by endpoint id.
class EndpointMuteApi {
 public:
  virtual ~EndpointMuteApi() = default;
  virtual std::expected<std::string, AudioError> default_render_endpoint_id() = 0;
  virtual std::expected<bool, AudioError> query_hardware_mute(const std::string& id) = 0;
  virtual std::expected<bool, AudioError> get_endpoint_mute(const std::string& id) = 0;
  virtual std::expected<void, AudioError> set_endpoint_mute(const std::string& id, bool muted) = 0;

  // The id of the silent output that takes the session's sound in place of a device without
  // a mute; none when the layer has no such output.
  virtual std::optional<std::string> quiet_output_id() { return std::nullopt; }
  // Makes the silent output the default and moves the sound of `from_id` into it.
  virtual std::expected<void, AudioError> divert_default_output(const std::string& from_id);
  // Ends the silent output's time: `back_id` (when given and still there) is the default
  // again unless the user chose another, the streams go to the default, the output goes.
  virtual std::expected<EndedDivert, AudioError> end_divert(
      const std::string& quiet_id, const std::optional<std::string>& back_id);
};

// The calls on the user's sound server (the default sink, its mute switch and the null sink
// that takes the session's sound); an error when the server does not answer. The sinks' switch
// silences their monitor too, which is what the loopback capture records, so this device
// layer reports no device mute and silences the speakers with its null sink instead. The
// journal and its restores still act on any device that a journal names.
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
  bool is_quiet_output(const std::string& id);
  void divert(const std::string& id, const std::string& quiet);
  std::expected<void, AudioError> end_divert(const MuteJournal& journal, std::string_view why);

  std::filesystem::path journal_path_;
  std::unique_ptr<EndpointMuteApi> api_;
  std::optional<MuteJournal> current_;
  bool engaged_ = false;
};

// The object on the user's sound server, none (warned) when the server does not answer.
std::unique_ptr<HostSpeakerMute> new_host_speaker_mute(std::filesystem::path journal_path);

}  // namespace zv::audio
