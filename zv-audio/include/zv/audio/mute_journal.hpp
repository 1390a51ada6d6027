#pragma once
// The content of the speaker-mute journal "audio-mute-restore.json": its record, the checks a
// file must pass (each failure has its reason), its compact form with sorted keys, and the
// endpoint ids that name sinks. No I/O here.
//
//   auto c = audio::check_mute_journal(bytes);
//   if (!c.journal) quarantine(c.journal.error(), c.endpoint);
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::audio {

inline constexpr std::string_view kMuteJournalName = "audio-mute-restore.json";
inline constexpr std::size_t kMuteJournalMaxBytes = 1024;
inline constexpr std::size_t kEndpointIdMaxBytes = 128;

struct MuteJournal {
  std::string endpoint_id;
  std::optional<std::string> moved_from;  // never written here; handled when read
  std::optional<float> was_volume;        // never written here; cannot be put back
  bool was_muted = false;
  bool operator==(const MuteJournal&) const = default;
};

// The id when it is 1 to 128 bytes of digits, A-F, a-f, '-', '.', '{' and '}'.
std::optional<std::string> valid_endpoint_id(const std::optional<std::string>& id);

// Sink names hold letters and '_', which endpoint ids do not: the id of a sink is "{", the
// lowercase hex of its name, "}". None for a name of 0 or more than 63 bytes.
std::optional<std::string> endpoint_id_for_sink(std::string_view sink);
// The sink name back from an id; none when the id is not of that form.
std::optional<std::string> sink_for_endpoint_id(std::string_view id);

// The outcome of checking a journal's bytes: the journal, or the reason it fails; with a
// failure, the endpoint id when the file still names one in the valid form.
struct JournalCheck {
  std::expected<MuteJournal, std::string> journal;
  std::optional<std::string> endpoint;
};
JournalCheck check_mute_journal(std::span<const std::uint8_t> bytes);

// The file's content: compact, keys sorted, absent optional keys left out.
std::string serialise_mute_journal(const MuteJournal& journal);

}  // namespace zv::audio
