#include "display_switch/thread.hpp"

#include "zv/app/log.hpp"

namespace zv::host::display {

namespace lg = app::log;

namespace {

constexpr std::string_view kThreadLog = "zv_host::display_mode";
constexpr auto kTurnWait = std::chrono::milliseconds(200);
constexpr MonoNs kPollInterval = 2 * kSecNs;

}  // namespace

DisplayModeLoop::DisplayModeLoop(DisplayModeSettings settings,
                                 std::shared_ptr<DisplayEventSink> events,
                                 std::shared_ptr<const CaptureProgress> progress,
                                 std::shared_ptr<DisplaySnapshot> snapshot)
    : clock_(settings.clock ? settings.clock : process_display_clock()),
      events_(std::move(events)),
      worker_(std::move(settings.worker)),
      follower_(
          settings.service, std::move(snapshot), clock_,
          settings.first_frame != nullptr ? *settings.first_frame : FirstFrameMark::process()),
      check_(std::move(settings.desktop_state), std::move(progress)),
      table_(settings.table != nullptr ? *settings.table : process_display_table()),
      poll_enabled_(settings.table_poll),
      captured_dxgi_(settings.captured_dxgi) {}

void DisplayModeLoop::start() {
  (void)worker_.restore(0, RestoreTrigger::AgentStart);
  next_poll_ = clock_() + kPollInterval;
  poll_table_periodically(false);
  follower_.start(*events_);
}

void DisplayModeLoop::poll_table_periodically(bool light) {
  if (!poll_enabled_) return;
  const MonoNs now = clock_();
  if (light && now < next_poll_) return;
  next_poll_ = now + kPollInterval;
  if (auto list = table_.poll(light, CaptureMark{true, captured_dxgi_}))
    (void)events_->send(std::move(*list));
}

bool DisplayModeLoop::report_switch_outcome(const SwitchOutcome& outcome, bool apply) {
  if (!events_->send(outcome)) return false;
  auto [failure, changed] = follower_.retarget_session_resolution(worker_, *events_, apply);
  if (changed) check_.arm(clock_());
  if (failure && !events_->send(std::move(*failure))) return false;
  return true;
}

bool DisplayModeLoop::check() {
  if (check_.step(clock_()) != CaptureCheck::Step::Silent) return true;
  ResolutionResult r = worker_.handle_no_frames_after_change();
  // The session's resolution is not re-applied on another display after this.
  follower_.set_resolution_target(std::nullopt);
  if (!events_->send(std::move(r))) return false;
  poll_table_periodically(false);
  if (auto out = follower_.follow_output_change(*events_, false))
    (void)report_switch_outcome(*out, true);
  return true;
}

bool DisplayModeLoop::tick() {
  worker_.api().tick();
  poll_table_periodically(true);
  if (auto out = follower_.follow_output_change(*events_, true))
    return report_switch_outcome(*out, true);
  return true;
}

ResolutionResult DisplayModeLoop::superseded(const ResolutionRequest& r) const {
  ResolutionResult s{.request_id = r.id,
                     .mode = worker_.mode_in_force(),
                     .result = static_cast<std::uint32_t>(ResolutionOutcome::Superseded),
                     .detail = "superseded"};
  if (const auto& cur = worker_.current()) {
    s.width = cur->width;
    s.height = cur->height;
    s.refresh_mhz = hz_to_mhz(cur->refresh_hz);
  }
  return s;
}

bool DisplayModeLoop::handle(std::vector<DisplayRequest> received) {
  std::optional<ResolutionRequest> resolution;
  std::optional<SwitchRequest> sw;
  for (DisplayRequest& item : received) {
    if (auto* r = std::get_if<ResolutionRequest>(&item)) {
      if (resolution) (void)events_->send(superseded(*resolution));
      resolution = *r;
    } else {
      const auto& s = std::get<SwitchRequest>(item);
      if (sw) {
        (void)events_->send(
            SwitchOutcome{"superseded", sw->id, follower_.current_number(),
                          static_cast<std::uint32_t>(SwitchResultCode::Superseded)});
      }
      sw = s;
    }
  }
  if (sw) {
    const SwitchOutcome out = follower_.handle_switch_display(sw->id, sw->display_id, *events_);
    // A resolution request of the same turn follows at once: no re-application in between.
    if (!report_switch_outcome(out, !resolution)) return false;
  }
  if (resolution) {
    const ResolutionRequest req = *resolution;
    ResolutionResult r = worker_.apply_request(req);
    const bool host = req.mode == static_cast<std::uint32_t>(ResolutionMode::Host);
    if (host)
      follower_.set_resolution_target(std::nullopt);
    else if (r.result <= static_cast<std::uint32_t>(ResolutionOutcome::Nearest))
      follower_.set_resolution_target(req);
    if (worker_.take_changed())
      check_.arm(clock_());
    else if (host)
      check_.disarm();
    if (!events_->send(std::move(r))) return false;
    poll_table_periodically(false);
    if (auto out = follower_.follow_output_change(*events_, false))
      (void)report_switch_outcome(*out, true);
  }
  return true;
}

void DisplayModeLoop::finish() {
  check_.disarm();
  (void)worker_.restore(0, RestoreTrigger::AgentStop);
}

// --- The thread ---------------------------------------------------------------------------

DisplayModeThreadHandle& DisplayModeThreadHandle::operator=(DisplayModeThreadHandle&& o) noexcept {
  if (this != &o) {
    close_resolution();
    join();
    requests_ = std::move(o.requests_);
    switch_open_ = std::move(o.switch_open_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

DisplayModeThreadHandle::~DisplayModeThreadHandle() {
  close_resolution();
  join();
}

bool DisplayModeThreadHandle::post_resolution(const ResolutionRequest& request) {
  if (!requests_) return false;
  return requests_->try_send(DisplayRequest{request}).status == runtime::SendStatus::sent;
}

bool DisplayModeThreadHandle::post_switch(const SwitchRequest& request) {
  if (!requests_ || !switch_open_ || !switch_open_->load(std::memory_order_acquire)) return false;
  return requests_->try_send(DisplayRequest{request}).status == runtime::SendStatus::sent;
}

void DisplayModeThreadHandle::close_resolution() {
  if (requests_) requests_->close();
}

void DisplayModeThreadHandle::close_switch() {
  if (switch_open_) switch_open_->store(false, std::memory_order_release);
}

void DisplayModeThreadHandle::join() {
  if (thread_.joinable()) thread_.join();
}

void DisplayModeThreadHandle::request_stop() {
  thread_.request_stop();
}

std::optional<DisplayModeThreadHandle> spawn_display_mode_thread(
    DisplayModeSettings settings, std::shared_ptr<DisplayEventSink> events,
    std::shared_ptr<const CaptureProgress> progress, std::shared_ptr<DisplaySnapshot> snapshot) {
  auto requests = std::make_shared<zv::Channel<DisplayRequest>>(kDisplayRequestCapacity);
  auto body = [requests, settings = std::move(settings), events = std::move(events),
               progress = std::move(progress),
               snapshot = std::move(snapshot)](std::stop_token stop) mutable {
    DisplayModeLoop loop(std::move(settings), std::move(events), std::move(progress),
                         std::move(snapshot));
    loop.start();
    while (!stop.stop_requested()) {
      if (!loop.check()) break;
      auto r = requests->recv(std::chrono::steady_clock::now() + kTurnWait, stop);
      if (r.status == runtime::RecvStatus::timed_out) {
        if (!loop.tick()) break;
        continue;
      }
      if (r.status != runtime::RecvStatus::value) break;  // stopped, or every sender gone
      std::vector<DisplayRequest> got;
      got.push_back(std::move(*r));
      while (auto more = requests->try_recv()) got.push_back(std::move(*more));
      if (!loop.handle(std::move(got))) break;
    }
    loop.finish();
    requests->close();
  };
  auto thread = runtime::EdgeThread::start({.name = "zv-display-mode"}, std::move(body));
  if (!thread) {
    ZV_ERROR(kThreadLog, "resolution: поток смены режима не запустился",
             lg::text("error", thread.error().message()));
    return std::nullopt;
  }
  DisplayModeThreadHandle h;
  h.requests_ = std::move(requests);
  h.switch_open_ = std::make_shared<std::atomic<bool>>(true);
  h.thread_ = std::move(*thread);
  return h;
}

}  // namespace zv::host::display
