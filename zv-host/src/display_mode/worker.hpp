#pragma once
// The display-mode worker: changes the captured display's mode for a viewer and puts the
// original back on every way out. It owns no thread: the display-mode thread feeds it one
// request at a time.
//
// Crash safety: before a display is changed its original mode is written to the restore
// journal; every restore (a host-mode request, the session's end, the start and the end of
// the display-mode thread, a change after which capture shows nothing, a move of capture to
// another display) puts back what the journal holds, so a journal left by a crash is honoured
// at the next start. A journal written under another boot is dropped without a restore.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display_mode/display_mode_api.hpp"
#include "display_mode/journal.hpp"
#include "display_mode/mode_types.hpp"

namespace zv::host::display {

struct WorkerSettings {
  std::shared_ptr<DisplayModeApi> api;           // none: NoDisplayModeApi
  std::shared_ptr<RestoreJournalStore> journal;  // none: NoJournalStore
  FitLimits limits;
  std::uint32_t default_refresh_hz = 60;  // the stream's frame rate (0 counts as 1)
};

// The result of restoring one journal entry: done (the entry leaves the journal, with the
// detail "", "no device" or "original not listed") or kept (with the error); the device's
// current mode when it was read.
struct EntryOutcome {
  bool done = false;
  std::string text;
  std::optional<ModeSpec> current;
};

class DisplayModeWorker {
 public:
  explicit DisplayModeWorker(WorkerSettings settings);

  // The whole handling of one request, including the final refusal log.
  ResolutionResult apply_request(const ResolutionRequest& request);
  // Puts back every journal entry.
  ResolutionResult restore(std::uint32_t request_id, RestoreTrigger trigger);
  // After capture delivered nothing following a change: restores with trigger no_frames and
  // answers "failed" under request id 4294967295.
  ResolutionResult handle_no_frames_after_change();

  // Whether the last request applied a mode; reading clears it.
  bool take_changed() { return std::exchange(changed_, false); }
  bool changed() const { return changed_; }
  std::uint32_t mode_in_force() const { return mode_in_force_; }
  const std::optional<ModeSpec>& current() const { return current_; }
  DisplayModeApi& api() { return *api_; }

 private:
  ResolutionResult finish(ResolutionResult r) const;
  ResolutionResult change(const ResolutionRequest& request, ResolutionResult reply);

  std::shared_ptr<DisplayModeApi> api_;
  std::shared_ptr<RestoreJournalStore> journal_;
  FitLimits limits_;
  std::uint32_t default_refresh_hz_;
  std::uint32_t mode_in_force_ = 0;
  std::optional<ModeSpec> current_;
  bool changed_ = false;
};

EntryOutcome restore_journal_entry(DisplayModeApi& api, std::string_view device,
                                   const ModeSpec& original, RestoreTrigger trigger);

// Saves the remaining entries (the first as the main entry, its original standing as
// `applied`), or removes the journal when none remain; failures are logged.
void rewrite_restore_journal(RestoreJournalStore& store, const std::vector<JournalEntry>& entries,
                             std::uint64_t written_unix_ms, const std::string& boot_id);

}  // namespace zv::host::display
