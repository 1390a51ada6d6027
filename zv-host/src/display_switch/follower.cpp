#include "display_switch/follower.hpp"

#include <algorithm>

#include "display_mode/current_output.hpp"
#include "zv/app/log.hpp"

namespace zv::host::display {

namespace lg = app::log;

namespace {

constexpr std::string_view kFollowerLog = "zv_host::display_switch";
constexpr MonoNs kCheckInterval = 2 * kSecNs;
constexpr MonoNs kSettle = kSecNs / 2;
constexpr std::uint32_t kReturnLimit = 4;
constexpr MonoNs kReturnPause = 30 * kSecNs;

double ms_between(MonoNs from, MonoNs to) {
  return to > from ? static_cast<double>(to - from) / 1e6 : 0.0;
}

MonoNs follower_since(MonoNs from, MonoNs now) {
  return now > from ? now - from : 0;
}

std::mutex g_handle_mu;
std::shared_ptr<DisplayModeHandle>& handle_cell() {
  static std::shared_ptr<DisplayModeHandle> h;
  return h;
}

}  // namespace

// --- The display-mode handle and the service over it --------------------------------------

void install_display_mode_handle(std::shared_ptr<DisplayModeHandle> handle) {
  std::lock_guard lock(g_handle_mu);
  handle_cell() = std::move(handle);
}

std::shared_ptr<DisplayModeHandle> display_mode_handle_get() {
  std::lock_guard lock(g_handle_mu);
  return handle_cell();
}

HandleDisplayService::HandleDisplayService(std::shared_ptr<DisplayModeHandle> handle,
                                           DisplayTable& table,
                                           std::chrono::nanoseconds switch_timeout)
    : handle_(std::move(handle)), table_(table), switch_timeout_(switch_timeout) {}

std::optional<proto::DisplayList> HandleDisplayService::poll_table(bool light, CaptureMark mark) {
  if (handle_ && handle_->slot) {
    if (const auto late = handle_->slot->take_late_success()) {
      ZV_WARN(kFollowerLog, "display: захват переведён после тайм-аута ожидания",
              lg::field("dxgi", static_cast<unsigned>(*late)));
      set_current_output(*late);
      mark = CaptureMark{true, *late};
    }
  }
  return table_.poll(light, mark);
}

std::vector<DisplaySnapshotEntry> HandleDisplayService::snapshot() {
  return table_.snapshot();
}

std::optional<std::uint8_t> HandleDisplayService::current_output() {
  return display::current_output();
}

std::expected<void, std::string> HandleDisplayService::switch_output(std::uint8_t output) {
  if (!handle_ || !handle_->slot) return std::unexpected("нет слота переключения захвата");
  const std::uint32_t previous = current_output_cell().exchange(output, std::memory_order_acq_rel);
  auto r = handle_->slot->request_switch(output, switch_timeout_);
  if (!r) {
    current_output_cell().store(previous, std::memory_order_release);
    return std::unexpected(r.error());
  }
  return {};
}

std::shared_ptr<DisplayService> make_display_service() {
  auto handle = display_mode_handle_get();
  if (!handle) return nullptr;
  return std::make_shared<HandleDisplayService>(std::move(handle), process_display_table());
}

// --- Shared snapshot and first-frame mark -------------------------------------------------

void DisplaySnapshot::store(Content c) {
  std::lock_guard lock(mu_);
  if (c == content_) return;
  content_ = std::move(c);
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

DisplaySnapshot::Content DisplaySnapshot::read() const {
  std::lock_guard lock(mu_);
  return content_;
}

void FirstFrameMark::begin(MonoNs start_ns, std::uint8_t number) {
  {
    std::lock_guard lock(mu_);
    mark_ = std::pair{start_ns, number};
  }
  armed_.store(false, std::memory_order_release);
}

void FirstFrameMark::clear() {
  std::lock_guard lock(mu_);
  mark_.reset();
}

void FirstFrameMark::arm_if_marked() {
  std::lock_guard lock(mu_);
  if (mark_) armed_.store(true, std::memory_order_release);
}

void FirstFrameMark::log_first_frame(MonoNs now_ns) {
  if (!armed_.exchange(false, std::memory_order_acq_rel)) return;
  std::optional<std::pair<MonoNs, std::uint8_t>> mark;
  {
    std::lock_guard lock(mu_);
    mark = std::exchange(mark_, std::nullopt);
  }
  if (!mark) return;
  ZV_INFO(kFollowerLog, "display: первый кадр нового дисплея",
          lg::field("display_id", static_cast<unsigned>(mark->second)),
          lg::field("display_switch_ms", ms_between(mark->first, now_ns)));
}

FirstFrameMark& FirstFrameMark::process() {
  static FirstFrameMark m;
  return m;
}

void log_first_frame_of_new_display() {
  FirstFrameMark::process().log_first_frame(capture::mono_now_ns());
}

// --- The follower -------------------------------------------------------------------------

DisplayFollower::DisplayFollower(std::shared_ptr<DisplayService> service,
                                 std::shared_ptr<DisplaySnapshot> snap, DisplayClock clock,
                                 FirstFrameMark& mark)
    : snap_(std::move(snap)), service_(std::move(service)), clock_(std::move(clock)), mark_(mark) {
  if (!snap_) snap_ = std::make_shared<DisplaySnapshot>();
  next_check_ = clock_() + kCheckInterval;
  if (service_) start_output_ = service_->current_output();
}

void DisplayFollower::start(DisplayEventSink& events) {
  poll_and_publish_display_table(events, false);
  remember_current_display_name();
  start_name_ = current_name_;
}

void DisplayFollower::poll_and_publish_display_table(DisplayEventSink& events, bool light) {
  if (!service_) return;
  const auto out = service_->current_output();
  if (auto list = service_->poll_table(light, CaptureMark{out.has_value(), out.value_or(0)}))
    (void)events.send(std::move(*list));
  publish_display_snapshot();
}

void DisplayFollower::publish_display_snapshot() {
  if (!service_) return;
  const auto out = service_->current_output();
  const auto snap = service_->snapshot();
  DisplaySnapshot::Content c;
  for (const auto& e : snap)
    c.displays.push_back(
        DisplayLayoutEntry{e.origin_x, e.origin_y, e.width, e.height, e.refresh_mhz, e.number});
  if (out) {
    const auto it =
        std::ranges::find(snap, std::optional<std::uint8_t>(*out), &DisplaySnapshotEntry::dxgi);
    if (it != snap.end()) c.captured = it->number;
  }
  snap_->store(std::move(c));
}

void DisplayFollower::remember_current_display_name() {
  if (!service_) return;
  const auto out = service_->current_output();
  current_name_.reset();
  if (!out) return;
  const auto snap = service_->snapshot();
  const auto it =
      std::ranges::find(snap, std::optional<std::uint8_t>(*out), &DisplaySnapshotEntry::dxgi);
  if (it != snap.end()) current_name_ = it->gdi;
}

std::uint32_t DisplayFollower::current_number() {
  if (!service_) return 0;
  const auto out = service_->current_output();
  if (!out) return 0;
  const auto snap = service_->snapshot();
  const auto it =
      std::ranges::find(snap, std::optional<std::uint8_t>(*out), &DisplaySnapshotEntry::dxgi);
  return it != snap.end() ? it->number : 0;
}

const DisplaySnapshotEntry* DisplayFollower::start_entry(
    const std::vector<DisplaySnapshotEntry>& snap) const {
  for (const auto& e : snap) {
    if (start_name_) {
      if (e.dxgi && e.gdi == *start_name_) return &e;
    } else if (start_output_ && e.dxgi == start_output_) {
      return &e;
    }
  }
  return nullptr;
}

SwitchOutcome DisplayFollower::handle_switch_display(std::uint32_t request_id,
                                                     std::uint32_t display_id,
                                                     DisplayEventSink& events) {
  const MonoNs start = clock_();
  ZV_INFO(kFollowerLog, "display: запрос перевода захвата", lg::field("request_id", request_id),
          lg::field("display_id", display_id));
  if (!service_)
    return SwitchOutcome{"unsupported", request_id, 0,
                         static_cast<std::uint32_t>(SwitchResultCode::Unsupported)};
  attempts_ = 0;
  next_retry_.reset();
  start_seen_since_.reset();
  last_return_.reset();
  const auto snap = service_->snapshot();
  const auto current = service_->current_output();
  const DisplaySnapshotEntry* entry = nullptr;
  if (display_id != 0) {
    for (const auto& e : snap)
      if (e.number == display_id) {
        entry = &e;
        break;
      }
  } else {
    follow_start_ = true;
    entry = start_entry(snap);
  }
  const auto number_now = [&]() -> std::uint32_t {
    if (!current) return 0;
    const auto it =
        std::ranges::find(snap, std::optional<std::uint8_t>(*current), &DisplaySnapshotEntry::dxgi);
    return it != snap.end() ? it->number : 0;
  };
  if (entry == nullptr) {
    ZV_INFO(kFollowerLog, "display: номера нет в таблице", lg::field("display_id", display_id));
    return SwitchOutcome{"not found", request_id, number_now(),
                         static_cast<std::uint32_t>(SwitchResultCode::NotFound)};
  }
  if (!entry->dxgi)
    return SwitchOutcome{"not an output", request_id, number_now(),
                         static_cast<std::uint32_t>(SwitchResultCode::Failed)};
  if (entry->dxgi == current)
    return SwitchOutcome{"unchanged", request_id, number_now(),
                         static_cast<std::uint32_t>(SwitchResultCode::Ok)};
  const DisplaySnapshotEntry target = *entry;
  SwitchOutcome out = apply_capture_switch(target, *target.dxgi, request_id, "", start, events);
  if (display_id != 0 && out.result == 0) follow_start_ = start_name_ && target.gdi == *start_name_;
  return out;
}

SwitchOutcome DisplayFollower::apply_capture_switch(const DisplaySnapshotEntry& entry,
                                                    std::uint8_t output, std::uint32_t request_id,
                                                    std::string detail, MonoNs start,
                                                    DisplayEventSink& events) {
  if (!service_)
    return SwitchOutcome{"unsupported", request_id, 0,
                         static_cast<std::uint32_t>(SwitchResultCode::Unsupported)};
  mark_.begin(start, entry.number);
  if (auto r = service_->switch_output(output); !r) {
    mark_.clear();
    ZV_WARN(kFollowerLog, "display: захват не переведён",
            lg::field("display_id", static_cast<unsigned>(entry.number)),
            lg::text("error", r.error()));
    publish_display_snapshot();
    snap_->bump();
    return SwitchOutcome{r.error(), request_id, current_number(),
                         static_cast<std::uint32_t>(SwitchResultCode::Failed)};
  }
  current_name_ = entry.gdi;
  gone_since_.reset();
  start_seen_since_.reset();
  switch_pending_ = true;
  poll_and_publish_display_table(events, false);
  ZV_INFO(kFollowerLog, "display: захват переведён", lg::field("request_id", request_id),
          lg::field("display_id", static_cast<unsigned>(entry.number)),
          lg::field("dxgi", static_cast<unsigned>(output)),
          lg::field("capture_ms", ms_between(start, clock_())));
  return SwitchOutcome{std::move(detail), request_id, entry.number,
                       static_cast<std::uint32_t>(SwitchResultCode::Ok)};
}

std::optional<SwitchOutcome> DisplayFollower::follow_output_change(DisplayEventSink& events,
                                                                   bool light) {
  if (!service_) return std::nullopt;
  const MonoNs now = clock_();
  if (light && now < next_check_) return std::nullopt;
  next_check_ = now + kCheckInterval;
  poll_and_publish_display_table(events, light);
  const auto snap = service_->snapshot();
  const auto current = service_->current_output();
  if (!current_name_) {
    remember_current_display_name();
    return std::nullopt;
  }
  const auto it = std::ranges::find(snap, *current_name_, &DisplaySnapshotEntry::gdi);
  if (it != snap.end()) {
    gone_since_.reset();
    if (it->dxgi && it->dxgi != current) {
      // The same display under another output index: capture moves with it.
      if (auto r = service_->switch_output(*it->dxgi); r) {
        ZV_INFO(kFollowerLog,
                "display: вывод потока сменил номер в списке выводов X — захват следует за ним",
                lg::field("display_id", static_cast<unsigned>(it->number)),
                lg::field("dxgi", static_cast<unsigned>(*it->dxgi)));
        poll_and_publish_display_table(events, false);
      } else {
        ZV_WARN(kFollowerLog, "display: захват не последовал за выводом",
                lg::text("error", r.error()));
      }
      return std::nullopt;
    }
    if (follow_start_) return return_to_start(snap, events, now);
    start_seen_since_.reset();
    return std::nullopt;
  }

  // The followed display has gone: after it has stayed away a moment, capture falls back.
  if (!gone_since_) gone_since_ = now;
  if (follower_since(*gone_since_, now) < kSettle) {
    next_check_ = now + kSettle;
    return std::nullopt;
  }
  gone_since_.reset();
  const DisplaySnapshotEntry* fallback = follow_start_ ? start_entry(snap) : nullptr;
  if (fallback == nullptr) {
    for (const auto& e : snap)
      if (e.origin_x == 0 && e.origin_y == 0 && e.dxgi) {
        fallback = &e;
        break;
      }
  }
  if (fallback == nullptr) return std::nullopt;
  const DisplaySnapshotEntry target = *fallback;
  ZV_WARN(kFollowerLog, "display: дисплей потока ушёл — захват возвращается на основной",
          lg::field("display_id", static_cast<unsigned>(target.number)));
  return apply_capture_switch(target, *target.dxgi, kOwnRequestId, "display gone", now, events);
}

std::optional<SwitchOutcome> DisplayFollower::return_to_start(
    const std::vector<DisplaySnapshotEntry>& snap, DisplayEventSink& events, MonoNs now) {
  if (!start_name_ || start_name_ == current_name_) {
    start_seen_since_.reset();
    return std::nullopt;
  }
  const auto it = std::ranges::find_if(
      snap, [&](const DisplaySnapshotEntry& e) { return e.dxgi && e.gdi == *start_name_; });
  if (it == snap.end()) {
    start_seen_since_.reset();
    attempts_ = 0;
    next_retry_.reset();
    return std::nullopt;
  }
  if (attempts_ > kReturnLimit - 1) return std::nullopt;
  if (next_retry_ && now < *next_retry_) return std::nullopt;
  if (last_return_ && follower_since(*last_return_, now) < kReturnPause) return std::nullopt;
  if (!start_seen_since_) start_seen_since_ = now;
  if (follower_since(*start_seen_since_, now) < kSettle) {
    next_check_ = now + kSettle;
    return std::nullopt;
  }
  const DisplaySnapshotEntry target = *it;
  ZV_INFO(kFollowerLog, "display: стартовый дисплей на месте — захват возвращается на него",
          lg::field("display_id", static_cast<unsigned>(target.number)),
          lg::field("attempt", attempts_ + 1));
  SwitchOutcome out =
      apply_capture_switch(target, *target.dxgi, kOwnRequestId, "display back", now, events);
  if (out.result == 0) {
    attempts_ = 0;
    next_retry_.reset();
    last_return_ = now;
    return out;
  }
  ++attempts_;
  const MonoNs delay = (MonoNs{1} << attempts_) * kSettle;
  next_retry_ = now + delay;
  next_check_ = now + delay;
  ZV_WARN(kFollowerLog, "display: возврат на стартовый дисплей не удался",
          lg::field("attempt", attempts_), lg::field("limit", kReturnLimit),
          lg::text("detail", out.detail));
  return std::nullopt;
}

std::pair<std::optional<ResolutionResult>, bool> DisplayFollower::retarget_session_resolution(
    DisplayModeWorker& worker, DisplayEventSink& events, bool apply) {
  if (!switch_pending_) return {std::nullopt, false};
  switch_pending_ = false;
  const MonoNs t0 = clock_();
  (void)worker.restore(0, RestoreTrigger::DisplaySwitch);
  std::optional<ResolutionResult> failure;
  bool changed = false;
  if (apply && resolution_target_) {
    const ResolutionResult r = worker.apply_request(*resolution_target_);
    changed = worker.take_changed();
    ZV_INFO(kFollowerLog, "display: цель разрешения сеанса — на новый дисплей",
            lg::display("result", resolution_outcome_name(r.result)), lg::field("width", r.width),
            lg::field("height", r.height));
    if (r.result > 1) {
      resolution_target_.reset();
      failure = ResolutionResult{.request_id = kOwnRequestId,
                                 .mode = 0,
                                 .width = r.width,
                                 .height = r.height,
                                 .refresh_mhz = r.refresh_mhz,
                                 .result = static_cast<std::uint32_t>(ResolutionOutcome::Failed),
                                 .detail = "display switch: " + r.detail};
    }
  }
  poll_and_publish_display_table(events, false);
  ZV_INFO(kFollowerLog, "display: режимы после перевода",
          lg::field("ms", ms_between(t0, clock_())));
  return {std::move(failure), changed};
}

}  // namespace zv::host::display
