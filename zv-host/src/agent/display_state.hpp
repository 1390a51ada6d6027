#pragma once
// Process-wide records that the agent's threads share about the display and the encoder:
// the display-mode worker's shared record with its change count, the pending display switch
// and its seen mark, the process's display change counter, and the encoder identity texts
// for status reports. Each is taken under its own mutex for one short copy.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::host::agent {

// What the display-mode worker publishes; its first field counts display-mode changes.
struct DisplayModeShared {
  std::uint64_t change_count = 0;
};

void publish_display_mode_shared(std::shared_ptr<const DisplayModeShared> record);
std::shared_ptr<const DisplayModeShared> display_mode_shared_get();

// The display that a switch is pending for (-1: none), and whether the first frame after it
// has been seen since.
void set_pending_display_switch(std::int32_t display);
std::int32_t pending_display_switch();
bool take_display_switch_seen();

// One more display change known to the process.
void note_display_change();

// Whether the display table changed since the previous call (the first call says so unless
// nothing ever changed); two threads asking at once see one change once between them.
bool display_changed_since_last_check();

// The encoder identity and its detail, published by the media pipeline start (the capture
// adapter) and by the stage creation when the GPU refuses a size.
void publish_encoder_identity(std::string identity, std::string detail);

struct EncoderIdentity {
  std::string backend;
  std::string identity;
  std::string detail;
  bool operator==(const EncoderIdentity&) const = default;
};

// The back end's name, the published identity, and as the detail the stage's override when
// it gives one (its fall-back reason), else the published detail.
EncoderIdentity encoder_identity_record(std::string_view backend,
                                        const std::optional<std::string>& detail_override);

}  // namespace zv::host::agent
