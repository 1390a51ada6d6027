/*
 * Changes the display's mode on a viewer's request and undoes such changes from a journal.
 * apply_request sends host mode to restore and the other modes to change, then fills the reply
 * from current_ and mode_in_force_, the state both paths update. change saves the original mode
 * before it sets a new one; restore tries each saved entry through restore_journal_entry and
 * writes back what could not be settled. The members have no lock, so calls must not overlap.
 */
#include "display_mode/worker.hpp"

#include <algorithm>
#include <limits>

#include "display_mode/pick_mode.hpp"
#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"
#include "zv/capture/clock.hpp"

namespace zv::host::display {

namespace lg = app::log;

namespace {

constexpr std::string_view kWorkerLog = "zv_host::display_mode";
constexpr std::string_view kMacText = "у дисплея Mac один режим (монитор не подключён к Mac?)";

// A clock reading not later than the start gives 0, where the unsigned subtraction could wrap to a
// huge number.
std::uint64_t elapsed_ms(capture::MonoNs since) {
  const capture::MonoNs now = capture::mono_now_ns();
  return now > since ? (now - since) / 1'000'000 : 0;
}

// The depth is left out, so modes that differ only in bits count as the same and cause no switch.
bool same_mode(const ModeSpec& a, const ModeSpec& b) {
  return a.width == b.width && a.height == b.height && a.refresh_hz == b.refresh_hz;
}

ResolutionResult answer(ResolutionResult r, ResolutionOutcome outcome, std::string detail) {
  r.result = static_cast<std::uint32_t>(outcome);
  r.detail = std::move(detail);
  return r;
}

}  // namespace

// Both pointers are filled even when the settings leave them empty, so the other methods
// dereference api_ and journal_ without a check.
DisplayModeWorker::DisplayModeWorker(WorkerSettings settings)
    : api_(settings.api ? std::move(settings.api) : std::make_shared<NoDisplayModeApi>()),
      journal_(settings.journal ? std::move(settings.journal) : std::make_shared<NoJournalStore>()),
      limits_(settings.limits),
      default_refresh_hz_(std::max<std::uint32_t>(settings.default_refresh_hz, 1)) {}

// The reply tells the state after the request, not what was asked: a refused change still reports
// the size on screen and the mode that stays in force. With no known current mode the size and
// refresh are 0.
ResolutionResult DisplayModeWorker::finish(ResolutionResult r) const {
  if (current_) {
    r.width = current_->width;
    r.height = current_->height;
    r.refresh_mhz = hz_to_mhz(current_->refresh_hz);
  } else {
    r.width = r.height = r.refresh_mhz = 0;
  }
  r.mode = mode_in_force_;
  return r;
}

ResolutionResult DisplayModeWorker::apply_request(const ResolutionRequest& request) {
  // Cleared first, so a refused request does not leave the flag of an earlier one. Only change
  // sets it again; a restore leaves it false even when it switches the display.
  changed_ = false;
  ZV_INFO(kWorkerLog, "resolution: запрос", lg::field("request_id", request.id),
          lg::display("mode", resolution_mode_name(request.mode)),
          lg::field("width", request.width), lg::field("height", request.height),
          lg::field("refresh_mhz", request.refresh_mhz));
  ResolutionResult reply{.request_id = request.id};
  // The trigger chosen here only labels log lines; the restore itself runs the same way for both.
  if (request.mode == static_cast<std::uint32_t>(ResolutionMode::Host)) {
    reply =
        restore(request.id, request.id == 0 ? RestoreTrigger::SessionEnd : RestoreTrigger::Request);
  } else {
    reply = change(request, reply);
  }
  // A reply from restore has been through finish already; the second pass reads the same members
  // and alters nothing.
  reply = finish(std::move(reply));
  if (reply.result > 1) {
    ZV_WARN(kWorkerLog, "resolution: отказ", lg::field("request_id", reply.request_id),
            lg::display("result", resolution_outcome_name(reply.result)),
            lg::text("detail", reply.detail));
  }
  return reply;
}

// Works in a fixed order: read the display, choose a mode, save the journal, set the mode. A
// failure at any step returns before the later ones, and mode_in_force_ moves only when the
// request is met.
ResolutionResult DisplayModeWorker::change(const ResolutionRequest& request,
                                           ResolutionResult reply) {
  auto device = api_->target_device();
  if (!device) {
    // The last known mode may no longer hold, so it is forgotten and the refusal reports zeros.
    current_.reset();
    return answer(reply, ResolutionOutcome::Unsupported, device.error().message());
  }
  auto cur = api_->current_mode(*device);
  if (!cur) {
    current_.reset();
    return answer(reply, ResolutionOutcome::Unsupported, cur.error().message());
  }
  current_ = cur->mode;
  // Refused only after current_ is stored, so this answer still carries the real size.
  if (cur->rotated) return answer(reply, ResolutionOutcome::Unsupported, "rotation");

  // Whole hertz, rounded down: 59940 gives 59. Anything below 1000 would give 0, so the default is
  // used instead.
  const std::uint32_t hz =
      request.refresh_mhz >= 1000 ? request.refresh_mhz / 1000 : default_refresh_hz_;
  // The offer precedes the listing; the other way round, a mode added by the offer would be absent
  // from this choice.
  api_->offer_mode(request.width, request.height, hz);
  auto modes = api_->list_modes(*device);
  if (!modes) return answer(reply, ResolutionOutcome::Unsupported, modes.error().message());
  // With fewer than two modes there is nothing to switch to. A request for the present size is let
  // through, as it can still end as "unchanged".
  if (api_->is_mac_display() && modes->size() < 2 &&
      (request.width != cur->mode.width || request.height != cur->mode.height))
    return answer(reply, ResolutionOutcome::Unsupported, std::string(kMacText));

  // The refresh binds only when a custom request names one; for a client request it is a
  // preference that yields to the current rate.
  const bool strict = request.mode == static_cast<std::uint32_t>(ResolutionMode::Custom) &&
                      request.refresh_mhz != 0;
  const auto choice =
      pick_display_mode(*modes, cur->mode, request.width, request.height, hz, strict, limits_);
  if (!choice) return answer(reply, ResolutionOutcome::Unsupported, "no modes");
  const ResolutionOutcome fit = choice->exact ? ResolutionOutcome::Ok : ResolutionOutcome::Nearest;
  ZV_INFO(kWorkerLog, "resolution: выбор режима", lg::field("request_id", request.id),
          lg::display("fit", choice->exact ? "exact" : "nearest"),
          lg::field("candidates", modes->size()), lg::display("chosen", mode_text(choice->mode)),
          lg::display("current", mode_text(cur->mode)));

  // Nothing is set, so the journal is neither read nor written and changed_ stays false. An entry
  // from an earlier change remains for the restore.
  if (same_mode(choice->mode, cur->mode)) {
    mode_in_force_ = request.mode;
    return answer(reply, fit, "unchanged");
  }

  auto loaded = journal_->load();
  // A journal that can't be read stops the change, since saving over it could lose the original
  // mode of a display changed before.
  if (!loaded) return answer(reply, ResolutionOutcome::Unsupported, "journal: " + loaded.error());
  const std::optional<RestoreJournal>& journal = *loaded;
  std::vector<JournalEntry> others = journal ? journal->others : std::vector<JournalEntry>{};

  // A device has at most one entry, and its original is the mode before its first change.
  ModeSpec original = cur->mode;
  bool is_new = true;
  bool in_others = false;
  // Example: A was changed, capture moved to B, and A could not be put back, so A sits in
  // `others`. When A is changed again, its saved original moves to the main entry; the mode read
  // now would be the changed one.
  if (const auto it = std::ranges::find(others, *device, &JournalEntry::device);
      it != others.end()) {
    original = it->original;
    others.erase(it);
    is_new = false;
    in_others = true;
  }
  if (journal && journal->device == *device) {
    is_new = false;
    // When the device stands in both places, the original found among `others` is kept.
    if (!in_others) original = journal->original;
  }
  // A failure here does not stop the new change; the old display's entry is carried along so that
  // a later restore tries it again. On success the entry is simply not copied into the next
  // journal.
  if (journal && journal->device != *device) {
    // The display changed before this one gets its own mode back first.
    if (auto r = api_->set_mode(journal->device, journal->original); !r) {
      ZV_WARN(kWorkerLog,
              "resolution: прежний вывод не возвращён — его исходный режим остаётся в журнале",
              lg::text("device", journal->device), lg::text("error", r.error().message()));
      push_other_entry(others, JournalEntry{journal->device, journal->original});
    }
  }

  // Saved before the switch, so a crash at any point leaves the original on record. If the crash
  // comes before the switch, the restore finds the display already in that mode and just drops the
  // entry. An unknown boot identifier is stored as an empty string, which makes restore compare
  // times instead.
  RestoreJournal next{.device = *device,
                      .original = original,
                      .applied = choice->mode,
                      .written_unix_ms = api_->unix_now_ms(),
                      .boot_id = api_->boot_id().value_or(""),
                      .others = others};
  if (auto r = journal_->save(next); !r)
    return answer(reply, ResolutionOutcome::Unsupported, "journal: " + r.error());
  ZV_INFO(kWorkerLog, "resolution: журнал возврата записан", lg::text("device", *device),
          lg::display("original", mode_text(original)),
          lg::display("applied", mode_text(choice->mode)));

  const capture::MonoNs t0 = capture::mono_now_ns();
  // When the entry is not new, the journal stays as saved: the display may still be in a mode set
  // by an earlier change, and its original is needed.
  if (auto r = api_->set_mode(*device, choice->mode); !r) {
    // The display never changed: a new entry goes out of the journal again.
    if (is_new) rewrite_restore_journal(*journal_, others, next.written_unix_ms, next.boot_id);
    return answer(reply, ResolutionOutcome::Failed, r.error().message());
  }
  ZV_INFO(kWorkerLog, "resolution: смена применена", lg::text("device", *device),
          lg::display("mode", mode_text(choice->mode)), lg::field("ms", elapsed_ms(t0)));
  mode_in_force_ = request.mode;
  current_ = choice->mode;
  changed_ = true;
  return answer(reply, fit, "");
}

// Handles each entry on its own, so one failing display does not hold back the others. The reply
// speaks for the main entry alone; failures of the others are only logged.
ResolutionResult DisplayModeWorker::restore(std::uint32_t request_id, RestoreTrigger trigger) {
  ResolutionResult reply{.request_id = request_id};
  const std::string_view trig = restore_trigger_name(trigger);
  auto loaded = journal_->load();
  if (!loaded)
    return finish(answer(reply, ResolutionOutcome::Failed, "journal: " + loaded.error()));
  // No journal means no change to undo. The current mode is read afresh for the reply, and stays
  // empty when the device or its mode can't be read.
  if (!*loaded) {
    ZV_DEBUG(kWorkerLog, "resolution: журнала нет — возвращать нечего",
             lg::display("trigger", trig));
    current_.reset();
    if (auto device = api_->target_device())
      if (auto cur = api_->current_mode(*device)) current_ = cur->mode;
    mode_in_force_ = static_cast<std::uint32_t>(ResolutionMode::Host);
    return finish(answer(reply, ResolutionOutcome::Ok, ""));
  }
  const RestoreJournal& j = **loaded;

  // A mode change does not survive a reboot: a journal of an earlier boot is dropped. The boot
  // identifier decides when both are known (the wall clock may have been set since); the
  // time of writing against the boot time otherwise.
  const std::optional<std::string> boot_id = api_->boot_id();
  const std::optional<std::uint64_t> boot_ms = api_->boot_unix_ms();
  bool stale = false;
  // The time test allows a minute of slack: written at 1000000 ms, a boot at 1050000 keeps the
  // journal and a boot at 1070000 makes it stale. When neither test can be made, the journal
  // counts as valid and the restore goes ahead.
  if (!j.boot_id.empty() && boot_id)
    stale = j.boot_id != *boot_id;
  else if (boot_ms)
    stale = sat_add(j.written_unix_ms, 60'000) < *boot_ms;
  if (stale) {
    ZV_WARN(kWorkerLog, "resolution: журнал прежней загрузки — удалён без возврата",
            lg::text("device", j.device), lg::field("written_unix_ms", j.written_unix_ms),
            lg::field("boot_unix_ms", boot_ms.value_or(0)), lg::text("boot_id", j.boot_id),
            lg::display("trigger", trig));
    (void)journal_->remove();
    mode_in_force_ = static_cast<std::uint32_t>(ResolutionMode::Host);
    return finish(answer(reply, ResolutionOutcome::Ok, "stale journal"));
  }

  // The main entry goes in first, so if it fails it becomes the main entry of the rewritten
  // journal again.
  std::vector<JournalEntry> remaining;
  bool any_done = false;
  const EntryOutcome main = restore_journal_entry(*api_, j.device, j.original, trigger);
  if (main.done)
    any_done = true;
  else
    remaining.push_back(JournalEntry{j.device, j.original});
  for (const JournalEntry& e : j.others) {
    const EntryOutcome o = restore_journal_entry(*api_, e.device, e.original, trigger);
    if (o.done) {
      any_done = true;
      continue;
    }
    ZV_WARN(kWorkerLog,
            "resolution: исходный режим другого дисплея не возвращён — остаётся в журнале",
            lg::text("device", e.device), lg::text("error", o.text));
    remaining.push_back(e);
  }
  // With nothing settled, the stored journal is already right and is not touched. The old time and
  // boot identifier are passed on, because the stale test must refer to the boot in which the
  // change was made.
  if (any_done) rewrite_restore_journal(*journal_, remaining, j.written_unix_ms, j.boot_id);

  if (main.current) current_ = *main.current;
  // Done means the entry is gone, not that the mode came back: a missing device answers ok, an
  // unlisted original answers failed, and both leave host mode in force. The text is compared
  // literally, so it must match the one restore_journal_entry returns.
  if (main.done) {
    mode_in_force_ = static_cast<std::uint32_t>(ResolutionMode::Host);
    return finish(answer(
        reply,
        main.text == "original not listed" ? ResolutionOutcome::Failed : ResolutionOutcome::Ok,
        main.text));
  }
  // The entry stays in the journal and mode_in_force_ is left alone, as the changed mode may still
  // be on screen.
  return finish(answer(reply, ResolutionOutcome::Failed, main.text));
}

// Answers failed even when the restore succeeds, because the change it undoes did not work. A
// restore that failed too adds its reason, as in "no frames: original not listed".
ResolutionResult DisplayModeWorker::handle_no_frames_after_change() {
  ZV_WARN(kWorkerLog, "resolution: после смены режима нет кадров захвата — возвращаю исходный",
          lg::field("limit_s", 10));
  ResolutionResult r = restore(kOwnRequestId, RestoreTrigger::NoFrames);
  const bool explain =
      !r.detail.empty() && r.result != static_cast<std::uint32_t>(ResolutionOutcome::Ok);
  r.detail = explain ? "no frames: " + r.detail : "no frames";
  r.result = static_cast<std::uint32_t>(ResolutionOutcome::Failed);
  return r;
}

EntryOutcome restore_journal_entry(DisplayModeApi& api, std::string_view device,
                                   const ModeSpec& original, RestoreTrigger trigger) {
  const std::string_view trig = restore_trigger_name(trigger);
  auto cur = api.current_mode(device);
  if (!cur) {
    // Only a missing device settles the entry, as there is nothing left to restore. Other read
    // errors may pass, so they keep it for the next attempt.
    if (cur.error().kind == DisplayModeError::Kind::NoDevice) {
      ZV_WARN(kWorkerLog, "resolution: устройства из журнала нет — запись удалена без возврата",
              lg::text("device", device), lg::display("trigger", trig));
      return EntryOutcome{true, "no device", std::nullopt};
    }
    return EntryOutcome{false, cur.error().message(), std::nullopt};
  }
  // Covers a change that never took place and a display already put back by other means; no switch
  // is made.
  if (same_mode(cur->mode, original)) {
    ZV_INFO(kWorkerLog, "resolution: режим уже исходный — запись удалена",
            lg::text("device", device), lg::display("trigger", trig));
    return EntryOutcome{true, "", original};
  }
  // The original is put back only as the display lists it, at the depth it had.
  auto modes = api.list_modes(device);
  const bool listed = modes && std::ranges::any_of(*modes, [&](const ListedMode& m) {
                        return !m.interlaced && m.bits == original.bits &&
                               m.width == original.width && m.height == original.height &&
                               m.refresh_hz == original.refresh_hz;
                      });
  if (listed) {
    const capture::MonoNs t0 = capture::mono_now_ns();
    if (auto r = api.set_mode(device, original); !r) {
      ZV_ERROR(kWorkerLog, "resolution: исходный режим не возвращён — журнал остаётся",
               lg::text("device", device), lg::display("original", mode_text(original)),
               lg::display("trigger", trig), lg::text("error", r.error().message()));
      // The mode read before the attempt is returned with the error, so the caller can still
      // report a size.
      return EntryOutcome{false, r.error().message(), cur->mode};
    }
    ZV_INFO(kWorkerLog, "resolution: исходный режим возвращён", lg::text("device", device),
            lg::display("original", mode_text(original)), lg::display("trigger", trig),
            lg::field("ms", elapsed_ms(t0)));
    return EntryOutcome{true, "", original};
  }
  ZV_WARN(kWorkerLog,
          "resolution: исходного режима нет в списке монитора — запись удалена без возврата",
          lg::text("device", device), lg::display("original", mode_text(original)),
          lg::display("trigger", trig));
  return EntryOutcome{true, "original not listed", cur->mode};
}

// Returns nothing, since the displays have already been switched by then and a failed write can't
// undo that.
void rewrite_restore_journal(RestoreJournalStore& store, const std::vector<JournalEntry>& entries,
                             std::uint64_t written_unix_ms, const std::string& boot_id) {
  if (entries.empty()) {
    if (auto r = store.remove(); !r)
      ZV_WARN(kWorkerLog, "resolution: журнал не удалён", lg::text("error", r.error()));
    return;
  }
  // The empty case has returned above, so front() and begin() + 1 are valid; a single entry leaves
  // `others` empty.
  RestoreJournal j{.device = entries.front().device,
                   .original = entries.front().original,
                   .applied = entries.front().original,
                   .written_unix_ms = written_unix_ms,
                   .boot_id = boot_id,
                   .others = {entries.begin() + 1, entries.end()}};
  if (auto r = store.save(j); !r)
    ZV_WARN(kWorkerLog, "resolution: журнал не перезаписан", lg::text("error", r.error()));
}

}  // namespace zv::host::display
