/*
 * Silences the host's speakers during capture and puts them back afterwards, also when the process
 * died in between. `HostSpeakerMute` decides what to do and an `EndpointMuteApi` carries it out;
 * the one here works on sound-server sinks and silences by moving the default output to a quiet
 * sink. The state to return to is journalled on disk before the output is changed, and a failed
 * undo leaves the journal there, so it can be repeated. `mute` and `restore` share `current_` and
 * `engaged_` without a lock, so calls have to come one at a time.
 */
#include "zv/audio/host_mute.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "zv/app/log.hpp"
#include "zv/platform/private_file.hpp"
#include "zv/platform/sink_mute.hpp"

namespace zv::audio {
namespace {

namespace lg = app::log;
constexpr std::string_view kMuteTarget = "zv_audio::host_mute";
constexpr std::string_view kJournalTarget = "zv_host::audio";
// Only fills in the error text of `default_render_endpoint_id`; changing it here changes no check.
constexpr std::size_t kSinkNameMaxBytes = 63;

std::string path_error(const std::filesystem::path& p, const std::error_code& ec) {
  return fmt::format("{}: {}", p.string(), ec.message());
}
std::string path_errno(const std::filesystem::path& p, int err) {
  return path_error(p, std::error_code(err, std::generic_category()));
}

// `+=` appends to the whole name and keeps its extension: "mute.json" with ".bad" becomes
// "mute.json.bad", in the same directory, so a rename between the two stays on one file system.
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += std::string(suffix);
  return out;
}

// Keeps a busy device apart from other failures, so the two reach the log with different texts.
AudioError sink_error(const platform::LoopbackError& e) {
  return e.busy ? AudioError::busy(e.message()) : AudioError::device(e.message());
}

// The sink's mute switch behind endpoint ids.
class SinkMuteApi final : public EndpointMuteApi {
 public:
  std::expected<std::string, AudioError> default_render_endpoint_id() override {
    auto sink = platform::default_sink_name();
    if (!sink) return std::unexpected(sink_error(sink.error()));
    auto id = endpoint_id_for_sink(*sink);
    if (!id)
      return std::unexpected(AudioError::device(
          fmt::format("endpoint_id_for_sink: имя приёмника длиннее {} байт", kSinkNameMaxBytes)));
    return *id;
  }
  std::expected<bool, AudioError> query_hardware_mute(const std::string& id) override {
    // The value is dropped and only the failure matters: an id that names no sink, or a sink that
    // cannot be queried, ends `mute` with an error instead of leading it on to the divert.
    auto m = get_endpoint_mute(id);
    if (!m) return std::unexpected(std::move(m.error()));
    // The sound server applies a sink's mute before its monitor, which the loopback capture
    // records: muting the default sink would send the viewer silence. No sink here has a
    // mute that leaves the captured sound alone, so none counts as the device's mute: the
    // null sink below takes the sound instead.
    return false;
  }
  std::expected<bool, AudioError> get_endpoint_mute(const std::string& id) override {
    auto sink = sink_for_endpoint_id(id);
    if (!sink)
      return std::unexpected(
          AudioError::device(fmt::format("sink_for_endpoint_id: {}: не устройство вывода", id)));
    auto m = platform::sink_muted(*sink);
    if (!m) return std::unexpected(sink_error(m.error()));
    return *m;
  }
  // With this API `mute` never gets as far as muting a sink, because `query_hardware_mute` never
  // answers true. The call that remains is the unmute in `restore_from_journal`, for a journal
  // that names an ordinary sink.
  std::expected<void, AudioError> set_endpoint_mute(const std::string& id, bool muted) override {
    auto sink = sink_for_endpoint_id(id);
    if (!sink)
      return std::unexpected(
          AudioError::device(fmt::format("sink_for_endpoint_id: {}: не устройство вывода", id)));
    auto r = platform::set_sink_muted(*sink, muted);
    if (!r) return std::unexpected(sink_error(r.error()));
    return {};
  }
  std::optional<std::string> quiet_output_id() override {
    return endpoint_id_for_sink(platform::kSessionSinkName);
  }
  std::expected<void, AudioError> divert_default_output(const std::string& from_id) override {
    auto sink = sink_for_endpoint_id(from_id);
    if (!sink)
      return std::unexpected(AudioError::device(
          fmt::format("sink_for_endpoint_id: {}: не устройство вывода", from_id)));
    auto moved = platform::divert_default_sink(*sink, platform::kSessionSinkName);
    if (!moved) return std::unexpected(sink_error(moved.error()));
    return {};
  }
  std::expected<EndedDivert, AudioError> end_divert(
      const std::string& quiet_id, const std::optional<std::string>& back_id) override {
    auto quiet = sink_for_endpoint_id(quiet_id);
    if (!quiet)
      return std::unexpected(AudioError::device(
          fmt::format("sink_for_endpoint_id: {}: не устройство вывода", quiet_id)));
    std::optional<std::string> back;
    // A `back_id` that names no sink is treated like an absent one: the divert is still ended,
    // just without a sink to go back to.
    if (back_id) back = sink_for_endpoint_id(*back_id);
    // The view points into `back`, which has to outlive this call.
    auto ended = platform::end_sink_divert(
        *quiet, back ? std::optional<std::string_view>(*back) : std::nullopt);
    if (!ended) return std::unexpected(sink_error(ended.error()));
    EndedDivert out;
    out.how = ended->how;
    // An output that has no endpoint id is reported as an empty string; the divert has ended all
    // the same, so this is not an error.
    out.output_id = endpoint_id_for_sink(ended->output).value_or("");
    return out;
  }
};

}  // namespace

// The fallback for an API without a second output: it fails, so `divert` never records the
// speakers as silenced.
std::expected<void, AudioError> EndpointMuteApi::divert_default_output(const std::string& from_id) {
  return std::unexpected(AudioError::device(fmt::format("{}: другого вывода нет", from_id)));
}

std::expected<EndedDivert, AudioError> EndpointMuteApi::end_divert(
    const std::string& quiet_id, const std::optional<std::string>&) {
  return std::unexpected(AudioError::device(fmt::format("{}: другого вывода нет", quiet_id)));
}

// Gives the refusal text when the path itself is a symlink, else nothing. `symlink_status` looks
// at the entry without following it. A missing path or a failed query also gives nothing, and the
// caller's next file operation then meets that condition itself.
std::optional<std::string> refuse_reparse_point(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() != std::filesystem::file_type::symlink) return std::nullopt;
  return fmt::format(
      "{}: reparse point (junction/symlink) — служба через него не пишет; удалите его от "
      "администратора и запустите службу снова",
      path.string());
}

// Three outcomes: an error when the file cannot be read, an empty optional when there is nothing
// to undo, or a journal. The flag in `FoundJournal` is true when the journal was rebuilt from a
// damaged file, which by then is normally no longer at `path`.
std::expected<std::optional<FoundJournal>, std::string> read_mute_journal(
    const std::filesystem::path& path) {
  if (auto refused = refuse_reparse_point(path)) return std::unexpected(std::move(*refused));
  // `O_NOFOLLOW` makes the open itself fail if a symlink took the file's place after the check
  // above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // No file, or a parent that is not a directory, means that no journal was left behind; other
    // failures must not pass for that, since a device may still be waiting for its sound.
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return std::unexpected(path_errno(path, err));
  }
  // One byte more than the limit, so an overlong file shows up as `got` = `kMuteJournalMaxBytes` +
  // 1. With a buffer of exactly the limit its cut-off start would look like a file that fits.
  std::array<std::uint8_t, kMuteJournalMaxBytes + 1> buf{};
  std::size_t got = 0;
  // `read` may return less than asked for, so it is repeated until the buffer is full or the file
  // ends; a call interrupted by a signal is simply made again.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(path_errno(path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  JournalCheck check = check_mute_journal(std::span<const std::uint8_t>(buf.data(), got));
  if (check.journal) return FoundJournal{std::move(*check.journal), false};

  const std::filesystem::path bad = with_suffix(path, ".bad");
  std::error_code ec;
  // Only the latest damaged journal is kept. The result of this removal is not looked at, because
  // the rename overwrites `ec`, and `quarantined` therefore speaks of the rename alone.
  std::filesystem::remove(bad, ec);
  std::filesystem::rename(path, bad, ec);
  const bool quarantined = !ec;
  if (!check.endpoint) {
    ZV_WARN(kJournalTarget, "audio: журнал mute_host битый — отложен в .bad, mute не возвращаю",
            lg::text("path", path.string()), lg::text("reason", check.journal.error()),
            lg::field("quarantined", quarantined));
    ZV_WARN(kJournalTarget,
            "audio: в битом журнале mute_host нет устройства — было ли глушение, неизвестно",
            lg::text("path", path.string()));
    // Without a device name there is nothing to unmute, so callers see the same answer as for an
    // absent journal and `mute` may go on.
    return std::nullopt;
  }
  // The file named a device: this host may have muted it, and nothing else would unmute it.
  ZV_WARN(kJournalTarget,
          "audio: журнал mute_host битый — отложен в .bad, устройство считаю заглушенным нами",
          lg::text("path", path.string()), lg::text("reason", check.journal.error()),
          lg::field("quarantined", quarantined), lg::text("endpoint", *check.endpoint));
  // `was_muted` = false makes `restore_from_journal` undo the silence. `moved_from` stays empty,
  // so if the device is the quiet output, its divert is ended without a sink to return to.
  return FoundJournal{MuteJournal{.endpoint_id = *check.endpoint, .was_muted = false}, true};
}

// The text goes to a ".tmp" neighbour, is synced and closed, and only then takes the journal's
// name. A failure at any step before the replacement leaves the previous journal as it was.
std::expected<void, std::string> write_mute_journal(const std::filesystem::path& path,
                                                    const MuteJournal& journal) {
  const std::filesystem::path dir = path.parent_path();
  // A bare file name such as "journal" has an empty parent path and is turned down before anything
  // is created.
  if (dir.empty()) return std::unexpected(std::string("у журнала нет каталога"));
  // Checked before `create_directories`, which would accept a symlink to an existing directory as
  // the directory itself.
  if (auto refused = refuse_reparse_point(dir)) return std::unexpected(std::move(*refused));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(path_error(dir, ec));
  if (auto refused = refuse_reparse_point(path)) return std::unexpected(std::move(*refused));
  const std::filesystem::path tmp = with_suffix(path, ".tmp");
  if (auto refused = refuse_reparse_point(tmp)) return std::unexpected(std::move(*refused));
  // A failed or interrupted write can leave its temporary file behind; it is cleared here so that
  // `create_new` finds the name free.
  std::filesystem::remove(tmp, ec);

  const std::string text = serialise_mute_journal(journal);
  auto file = platform::PrivateFile::create_new(tmp);
  if (!file) return std::unexpected(path_error(tmp, file.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto w = file->write_all(std::span<const std::uint8_t>(bytes, text.size())); !w)
    return std::unexpected(path_error(tmp, w.error()));
  // The sync has to come before the replacement: otherwise a power loss could leave the journal's
  // name on a file whose contents never reached the disk.
  if (auto s = file->sync(); !s) return std::unexpected(path_error(tmp, s.error()));
  if (auto c = file->close(); !c) return std::unexpected(path_error(tmp, c.error()));
  if (auto r = platform::replace_file(tmp, path); !r) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(path_error(path, r.error()));
  }
  // The new journal is already in place here, so a failure to narrow its access is only logged and
  // the write still counts as done.
  if (auto p = platform::restrict_file_to_owner(path); !p)
    ZV_DEBUG(kJournalTarget, "audio: дескриптор журнала mute не выставлен",
             lg::text("path", path.string()), lg::text("error", p.error().message()));
  return {};
}

// An absent file counts as success: `remove` reports that through its return value and leaves `ec`
// clear.
std::expected<void, std::string> remove_mute_journal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(path_error(path, ec));
  return {};
}

std::expected<std::unique_ptr<EndpointMuteApi>, AudioError> create_device_enumerator() {
  // The sound server's own connect stands in for the enumerator: its text names the call.
  if (auto up = platform::probe_sound_server(); !up)
    return std::unexpected(AudioError::device(up.error().message()));
  return std::unique_ptr<EndpointMuteApi>(std::make_unique<SinkMuteApi>());
}

HostSpeakerMute::HostSpeakerMute(std::filesystem::path journal_path,
                                 std::unique_ptr<EndpointMuteApi> api)
    : journal_path_(std::move(journal_path)), api_(std::move(api)) {}

// Returns null when the sound server cannot be reached, so the caller has to be ready to run
// without a speaker mute.
std::unique_ptr<HostSpeakerMute> new_host_speaker_mute(std::filesystem::path journal_path) {
  auto api = create_device_enumerator();
  if (!api) {
    ZV_WARN(kJournalTarget, "audio: mute_host недоступен — нет перечислителя устройств",
            lg::text("error", api.error().message()));
    return nullptr;
  }
  return std::make_unique<HostSpeakerMute>(std::move(journal_path), std::move(*api));
}

// True only when a journal was found and its state put back. False covers an absent journal, an
// unreadable one and a failed undo alike; the log tells them apart. `current_` and `engaged_` are
// not touched.
bool HostSpeakerMute::restore_after_crash() {
  auto found = read_mute_journal(journal_path_);
  if (!found) {
    ZV_WARN(kMuteTarget, "audio: журнал mute_host не читается — возврата нет",
            lg::text("error", found.error()));
    return false;
  }
  if (!*found) return false;
  return restore_from_journal((*found)->journal, "возврат после сбоя", (*found)->from_bad);
}

void HostSpeakerMute::mute() {
  // Set before anything can fail, so that after an unsuccessful attempt
  // `on_default_device_changed` tries again with the next device.
  engaged_ = true;
  auto id = api_->default_render_endpoint_id();
  if (!id) {
    ZV_WARN(kMuteTarget, "audio: mute_host — нет устройства вывода",
            lg::text("error", id.error().message()));
    return;
  }
  if (current_) {
    // Repeated calls for one device end here. After a divert `current_` names the quiet output,
    // which is then also the default, so the change notice that the divert itself causes does
    // nothing.
    if (current_->endpoint_id == *id) return;
    // `current_` is emptied before the undo. If the undo fails, the journal is still on disk, and
    // the read below finds it and tries once more.
    const MuteJournal previous = *std::exchange(current_, std::nullopt);
    if (!(previous.was_muted && !previous.moved_from))
      (void)restore_from_journal(previous, "смена устройства", false);
  }
  // A journal still on disk means a device whose sound was not given back. It is settled before a
  // new one is written, since the new journal would replace it and the old device would stay
  // silent.
  auto found = read_mute_journal(journal_path_);
  if (!found) {
    ZV_WARN(kMuteTarget, "audio: mute_host — журнал не читается, не глушу",
            lg::text("error", found.error()));
    return;
  }
  if (*found && !restore_from_journal((*found)->journal, "возврат журнала перед глушением",
                                      (*found)->from_bad)) {
    ZV_WARN(kMuteTarget,
            "audio: mute_host — старый журнал не возвращён, новое устройство не глушу");
    return;
  }
  auto hw = api_->query_hardware_mute(*id);
  if (!hw) {
    ZV_WARN(kMuteTarget, "audio: mute_host — возможности устройства не читаются, не глушу",
            lg::text("endpoint", *id), lg::text("error", hw.error().message()));
    return;
  }
  // The device has no mute of its own that can be used, so its sound is moved to the quiet output;
  // if there is none either, the speakers stay audible.
  if (!*hw) {
    if (auto quiet = api_->quiet_output_id()) {
      divert(*id, *quiet);
      return;
    }
    ZV_WARN(kMuteTarget,
            "audio: mute_host — у устройства нет ни mute, ни громкости, другого вывода нет; "
            "колонки не глушу",
            lg::text("endpoint", *id));
    return;
  }
  auto state = api_->get_endpoint_mute(*id);
  if (!state) {
    ZV_WARN(kMuteTarget, "audio: mute_host — состояние не читается, не глушу",
            lg::text("endpoint", *id), lg::text("error", state.error().message()));
    return;
  }
  // `was_muted` holds the state before this host touched the device, which is the state `restore`
  // goes back to.
  MuteJournal j{.endpoint_id = *id, .was_muted = *state};
  if (*state) {
    ZV_INFO(kMuteTarget, "audio: mute_host — колонки уже заглушены", lg::text("endpoint", *id));
    // Nothing was changed, so no journal is written. `current_` is still set: it makes repeated
    // calls return early, and `restore` drops it without unmuting what was already muted.
    current_ = std::move(j);
    return;
  }
  if (auto w = write_mute_journal(journal_path_, j); !w) {
    ZV_WARN(kMuteTarget, "audio: mute_host — журнал не записан, не глушу",
            lg::text("error", w.error()));
    return;
  }
  // The journal is on disk: only now is the device touched.
  if (auto s = api_->set_endpoint_mute(*id, true); !s) {
    ZV_WARN(kMuteTarget, "audio: mute_host — глушение не прошло", lg::text("endpoint", *id),
            lg::text("error", s.error().message()));
    (void)remove_mute_journal(journal_path_);
    return;
  }
  ZV_INFO(kMuteTarget, "audio: mute_host — колонки хоста заглушены", lg::text("endpoint", *id),
          lg::text("by", "mute"), lg::text("moved_from", "-"));
  current_ = std::move(j);
}

bool HostSpeakerMute::is_quiet_output(const std::string& id) {
  const auto quiet = api_->quiet_output_id();
  return quiet && *quiet == id;
}

// Silences output `id` by making `quiet` the default one. `current_` is set only when the move
// went through, or when the default already was the quiet output.
void HostSpeakerMute::divert(const std::string& id, const std::string& quiet) {
  if (id == quiet) {
    // Another host of this user sends its session's sound there already: the speakers are
    // silent, and that host puts them back.
    ZV_INFO(kMuteTarget, "audio: mute_host — колонки уже заглушены", lg::text("endpoint", id));
    // `was_muted` without `moved_from` is the mark by which `mute` and `restore` skip the undo.
    current_ = MuteJournal{.endpoint_id = id, .was_muted = true};
    return;
  }
  // The endpoint is the quiet output and `moved_from` the speakers. Moving from A to Q gives {Q,
  // moved_from A, was_muted false}, and the undo ends the divert on Q and names A as the way back.
  MuteJournal j{.endpoint_id = quiet, .moved_from = id, .was_muted = false};
  if (auto w = write_mute_journal(journal_path_, j); !w) {
    ZV_WARN(kMuteTarget, "audio: mute_host — журнал не записан, не глушу",
            lg::text("error", w.error()));
    return;
  }
  // The journal is on disk: only now is the default output changed.
  if (auto d = api_->divert_default_output(id); !d) {
    ZV_WARN(kMuteTarget, "audio: mute_host — глушение не прошло", lg::text("endpoint", id),
            lg::text("error", d.error().message()));
    // What went through is undone; a journal whose undo failed stays for the next start.
    if (api_->end_divert(quiet, id)) (void)remove_mute_journal(journal_path_);
    return;
  }
  ZV_INFO(kMuteTarget, "audio: mute_host — колонки хоста заглушены", lg::text("endpoint", quiet),
          lg::text("by", "move"), lg::text("moved_from", id));
  current_ = std::move(j);
}

// Only a failed call is an error. The outcomes below all count as finished, `BackMissing`
// included, so `restore_from_journal` then deletes the journal and the move is not retried.
std::expected<void, AudioError> HostSpeakerMute::end_divert(const MuteJournal& j,
                                                            std::string_view why) {
  auto ended = api_->end_divert(j.endpoint_id, j.moved_from);
  if (!ended) return std::unexpected(std::move(ended.error()));
  switch (ended->how) {
    case DivertEnd::Back:
    case DivertEnd::Gone:
      break;
    case DivertEnd::UserChoice:
      ZV_INFO(kMuteTarget, "audio: mute_host — вывод по умолчанию выбран в сеансе, оставляю",
              lg::text("endpoint", ended->output_id));
      break;
    case DivertEnd::BackMissing:
      ZV_WARN(kMuteTarget, "audio: mute_host — вывод по умолчанию не возвращён",
              lg::text("endpoint", j.moved_from.value_or("-")),
              lg::text("error",
                       AudioError::device(fmt::format("{}: устройства больше нет, вывод выбрал "
                                                      "звуковой сервер ({})",
                                                      j.moved_from.value_or("-"), ended->output_id))
                           .message()),
              lg::text("why", why));
      break;
  }
  return {};
}

void HostSpeakerMute::restore() {
  // Cleared first, so a later change of the default device does not silence the speakers again.
  engaged_ = false;
  if (!current_) return;
  // Taking the value out makes a second `restore` do nothing.
  const MuteJournal j = *std::exchange(current_, std::nullopt);
  // The test must stay in front of the call: `restore_from_journal` ends a divert on the quiet
  // output even when `was_muted` is true, which would undo the move made by another host. A failed
  // undo is ignored here because its journal stays on disk for the next `mute` or
  // `restore_after_crash`.
  if (!(j.was_muted && !j.moved_from)) (void)restore_from_journal(j, "конец захвата", false);
}

void HostSpeakerMute::on_default_device_changed() {
  if (engaged_) mute();
}

// Puts the device back, then deletes the journal. False means that putting it back failed and the
// state is still owed, which is why `mute` then refuses to silence another device.
bool HostSpeakerMute::restore_from_journal(const MuteJournal& j, std::string_view why,
                                           bool from_bad) {
  // The silent output of this host is undone whatever else the journal holds.
  const bool diverted = is_quiet_output(j.endpoint_id);
  // A device that was muted beforehand, and is not the quiet output, is left as it is; only its
  // journal is cleared.
  if (diverted || !j.was_muted) {
    std::expected<void, AudioError> put_back;
    if (diverted) {
      put_back = end_divert(j, why);
    } else if (j.was_volume) {
      // There is no volume control to set here, so a journal that asks for one takes the failure
      // path and is kept.
      put_back = std::unexpected(
          AudioError::device(fmt::format("{}: нет регулятора громкости", j.endpoint_id)));
    } else {
      put_back = api_->set_endpoint_mute(j.endpoint_id, false);
    }
    if (!put_back) {
      ZV_WARN(kMuteTarget, "audio: mute_host — состояние не возвращено, журнал оставлен",
              lg::text("endpoint", j.endpoint_id), lg::text("error", put_back.error().message()),
              lg::text("why", why));
      // A journal rebuilt from a ".bad" file is no longer on disk: it goes back there so that
      // the next start still owes the device its sound.
      if (from_bad) {
        if (auto w = write_mute_journal(journal_path_, j); !w)
          ZV_WARN(kJournalTarget, "audio: mute_host — журнал не записан",
                  lg::text("error", w.error()));
      }
      return false;
    }
  }
  if (j.moved_from && !diverted) {
    // Such a journal moved the default to an output that is not this host's quiet one. The default
    // is not changed here; the query only decides the log text: a default other than the
    // journalled endpoint was picked during the session, anything else, a failed query included,
    // is a warning.
    auto now = api_->default_render_endpoint_id();
    if (now && *now != j.endpoint_id) {
      ZV_INFO(kMuteTarget, "audio: mute_host — вывод по умолчанию выбран в сеансе, оставляю",
              lg::text("endpoint", *now));
    } else {
      ZV_WARN(kMuteTarget, "audio: mute_host — вывод по умолчанию не возвращён",
              lg::text("endpoint", *j.moved_from),
              lg::text("error", error_from_text(*j.moved_from).message()), lg::text("why", why));
    }
  }
  ZV_INFO(kMuteTarget, "audio: mute_host — состояние колонок возвращено",
          lg::text("endpoint", j.endpoint_id), lg::field("muted", j.was_muted),
          lg::text("volume", j.was_volume ? fmt::format("{:.3f}", *j.was_volume) : "-"),
          lg::text("moved_from", j.moved_from.value_or("-")), lg::text("why", why));
  // The device is already back in its state, so a journal that cannot be deleted is only logged
  // and the result stays true.
  if (auto r = remove_mute_journal(journal_path_); !r)
    ZV_WARN(kMuteTarget, "audio: mute_host — журнал не удалён", lg::text("error", r.error()));
  return true;
}

}  // namespace zv::audio
