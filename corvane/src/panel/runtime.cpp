#include "corvane/panel/runtime.hpp"

#include <utility>

#include "corvane/panel/bridge.hpp"
#include "log_target.hpp"
#include "zv/app/log.hpp"

namespace corvane::panel {

namespace {

namespace log = zv::app::log;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kSlowJobMs = 299;

std::int64_t whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class SystemClock final : public MotionClock {
 public:
  TimePoint now() override { return Clock::now(); }
  bool pause(std::stop_token stop, std::chrono::milliseconds d) override {
    return zv::runtime::pause_until(stop, Clock::now() + d);
  }
};

}  // namespace

MotionClock& system_motion_clock() {
  static SystemClock clock;
  return clock;
}

MotionSpawner edge_thread_spawner() {
  return [](std::string name, std::move_only_function<void(std::stop_token)> body)
             -> std::expected<zv::runtime::EdgeThread, std::string> {
    auto t = zv::runtime::EdgeThread::start({.name = std::move(name)}, std::move(body));
    if (!t) return std::unexpected(t.error().message());
    return std::move(*t);
  };
}

Runtime::Runtime(std::shared_ptr<PanelWindowLayer> layer, PanelEnv env, MotionClock& clock,
                 MotionSpawner spawner)
    : layer_(std::move(layer)),
      env_(std::move(env)),
      clock_(clock),
      spawner_(std::move(spawner)),
      updates_(std::make_shared<zv::runtime::Channel<Job>>(kJobQueueCapacity)) {}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::start(
    std::shared_ptr<PanelWindowLayer> layer, PanelEnv env) {
  std::shared_ptr<Runtime> rt(
      new Runtime(std::move(layer), std::move(env), system_motion_clock(), edge_thread_spawner()));
  auto worker = zv::runtime::EdgeThread::start(
      {.name = "corvane-panel"},
      [r = rt.get()](std::stop_token stop) { r->run_panel_updates(stop); });
  if (!worker) return std::unexpected(worker.error().message());
  rt->worker_ = std::move(*worker);
  return rt;
}

std::shared_ptr<Runtime> Runtime::manual(std::shared_ptr<PanelWindowLayer> layer, PanelEnv env,
                                         MotionClock& clock, MotionSpawner spawner) {
  return std::shared_ptr<Runtime>(
      new Runtime(std::move(layer), std::move(env), clock, std::move(spawner)));
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  if (std::exchange(stopped_, true)) return;
  generation_.fetch_add(1);  // a slide still running ends at its next frame
  updates_->close();
  {
    std::lock_guard lock(motion_mutex_);
    slide_ = {};
    drag_ = {};
  }
  worker_ = {};
}

void Runtime::run_panel_updates(std::stop_token stop) {
  for (;;) {
    auto job = updates_->recv(stop);
    if (!job) return;  // closed and drained, or stopped
    const auto began = Clock::now();
    (*job)();
    const std::int64_t ms = whole_ms(Clock::now() - began);
    if (ms > kSlowJobMs) ZV_WARN(kTarget, "панель: обновление шло долго", log::field("ms", ms));
  }
}

std::size_t Runtime::run_queued() {
  std::size_t ran = 0;
  while (auto job = updates_->try_recv()) {
    (*job)();
    ++ran;
  }
  return ran;
}

void Runtime::queue_panel_job(Job job) {
  // A full queue is a worker that no longer keeps up: the job is dropped as for a gone one.
  const auto sent = updates_->try_send(std::move(job));
  if (sent) return;
  const std::string_view why = sent.status == zv::runtime::SendStatus::full
                                   ? "очередь панели полна"
                                   : "поток панели завершён";
  ZV_WARN(kTarget, "Не удалось обновить панель", log::field("error", why));
}

void Runtime::queue_window_report(ViewerWindow report) {
  queue_panel_job(
      [this, report = std::move(report)]() mutable { create_panel_window(std::move(report)); });
}

void Runtime::queue_panel_close(session::ViewerSessionState state, bool has_contract) {
  using S = session::ViewerSessionState;
  const bool ends =
      state == S::closing || state == S::closed || (state == S::connecting && !has_contract);
  if (!ends) return;
  queue_panel_job([this, queued = Clock::now()] { close_panel_window(queued); });
}

void Runtime::queue_panel_ui(std::string kind) {
  queue_panel_job([this, kind = std::move(kind)]() mutable { deliver_panel_ui(std::move(kind)); });
}

void Runtime::queue_panel_extent(double height) {
  const double extent = panel_extent_value(height);
  // Each call, changed or not: the page is meant to send only changes of its list's height.
  ZV_DEBUG(kTarget, "панель: высота под полосой", log::field("height", extent));
  queue_panel_job([this, extent] {
    double old = 0;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(fields_.extent, extent);
    }
    if (old != extent) place_panel_window();
  });
}

void Runtime::queue_panel_visible(bool visible) {
  ZV_INFO(kTarget, "панель: страница просит видимость", log::field("visible", visible));
  queue_panel_job([this, visible] {
    {
      std::lock_guard lock(mutex_);
      fields_.want_visible = visible;
    }
    panel_slide();
  });
}

void Runtime::queue_viewer_panel_call(std::uint64_t id, std::string name, std::string payload) {
  queue_panel_job([this, id, name = std::move(name), payload = std::move(payload)] {
    panel_ipc(id, name, payload);
  });
}

void Runtime::panel_ipc(std::uint64_t id, std::string_view name, std::string_view payload) {
  const PanelCall call = classify_panel_call(name, payload);
  std::expected<nlohmann::json, std::string> outcome =
      std::unexpected(std::string(kUnknownPanelCall));
  if (call.kind == PanelCall::Kind::Action) {
    // A page in the viewer gives neither an input lag nor a click time.
    auto done = env_.hosted_action ? env_.hosted_action(call.action)
                                   : std::expected<bool, std::string>(false);
    outcome = done ? std::expected<nlohmann::json, std::string>(nlohmann::json(*done))
                   : std::unexpected(std::move(done.error()));
  } else if (call.kind == PanelCall::Kind::Ready) {
    outcome =
        env_.hosted_ready ? env_.hosted_ready() : std::unexpected(std::string(kUnknownPanelCall));
    {
      std::lock_guard lock(mutex_);
      fields_.hosted = true;
    }
    ZV_INFO(kTarget, "панель в клиенте: страница готова");
  }
  (void)send_panel_line(panel_reply_line(id, outcome));
}

bool Runtime::send_panel_line(std::string_view line) {
  if (env_.write_line && env_.write_line(line)) return true;
  ZV_DEBUG(kTarget, "панель в клиенте: строка не отправлена — клиента нет");
  return false;
}

void Runtime::create_panel_window(ViewerWindow report) {
  if (!report.monitor) return;  // nothing to place against: the record stays as it was
  const auto hwnd = report.hwnd;
  {
    std::lock_guard lock(mutex_);
    fields_.window = std::move(report);
  }
  if (!layer_->exists()) {
    if (auto made = layer_->create(); !made) {
      ZV_WARN(kTarget, "Не удалось создать панель", log::field("error", made.error()));
      return;  // the next report tries again
    }
  }
  if (const auto own = layer_->native_handle(); own && hwnd) {
    panel_hwnd_ = *own;
    viewer_hwnd_ = *hwnd;
    if (!zorder_started_.exchange(true) && env_.start_zorder_thread) env_.start_zorder_thread();
    if (env_.sync_zorder) env_.sync_zorder();
  }
  place_panel_window();
  panel_slide();
}

void Runtime::close_panel_window(Clock::time_point queued) {
  panel_hwnd_ = 0;
  viewer_hwnd_ = 0;
  generation_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    fields_ = PanelFields{};
  }
  if (!layer_->exists()) return;
  const auto began = Clock::now();
  layer_->destroy();
  const auto ended = Clock::now();
  ZV_INFO(kTarget, "панель: закрыта", log::field("queued_ms", whole_ms(began - queued)),
          log::field("destroy_ms", whole_ms(ended - began)));
}

void Runtime::deliver_panel_ui(std::string kind) {
  if (!enabled()) return;
  std::unique_lock lock(mutex_);
  if (fields_.hosted) {
    // The viewer shows the page: the kind goes to it, even though `ready` is set too.
    lock.unlock();
    (void)send_panel_line(panel_emit_line("panel-ui", nlohmann::json(kind)));
    return;
  }
  if (fields_.ready) {
    lock.unlock();
    layer_->emit_ui(kind);
    return;
  }
  // Until the page is ready the kinds wait for it; beyond 32 they are lost.
  if (fields_.pending.size() < kPendingLimit) fields_.pending.push_back(std::move(kind));
}

std::optional<PanelGeometry> Runtime::panel_geometry_now() {
  std::optional<ViewerWindow> window;
  double extent = 0;
  {
    std::lock_guard lock(mutex_);
    window = fields_.window;
    extent = fields_.extent;
  }
  if (!window || !window->monitor) return std::nullopt;
  const bool compact = env_.compact_bar && env_.compact_bar();
  return panel_geometry(window, layer_->displays(), extent, compact);
}

void Runtime::place_panel_window() {
  bool shown = false;
  {
    std::lock_guard lock(mutex_);
    if (fields_.dragging || fields_.click_through) return;  // a drag or a slide owns the window
    shown = fields_.shown;
  }
  const auto g = panel_geometry_now();
  if (!g || !layer_->exists()) return;
  layer_->set_position(g->x, shown ? g->y_shown : hidden_y(*g));
  layer_->set_size(g->width, g->height);
}

void Runtime::set_panel_click_through(bool on) {
  {
    std::lock_guard lock(mutex_);
    fields_.click_through = on;
  }
  if (layer_->exists()) layer_->set_click_through(on);
}

void Runtime::reposition_panel(bool visible) {
  set_panel_click_through(false);
  if (visible) {
    layer_->show_without_activation();
    if (env_.sync_zorder) env_.sync_zorder();
  } else {
    layer_->hide();
  }
  place_panel_window();
}

void Runtime::set_panel_dragging(bool on) {
  std::lock_guard lock(mutex_);
  fields_.dragging = on;
}

void Runtime::panel_slide() {
  bool want = false, desired = false, eligible = false, on = false;
  {
    std::lock_guard lock(mutex_);
    on = enabled();  // the settings' lock inside the runtime's, never the other way round
    eligible = panel_eligible(fields_.window);
    want = panel_wanted(on, fields_.ready, fields_.want_visible, eligible);
    if (want == fields_.shown) return;
    fields_.shown = want;
    desired = fields_.want_visible;
  }
  ZV_INFO(kTarget, "панель: видимость", log::field("want", want), log::field("desired", desired),
          log::field("eligible", eligible), log::field("enabled", on));
  const std::uint64_t decision = generation_.fetch_add(1) + 1;
  if (!layer_->exists()) {
    set_panel_click_through(false);
    return;
  }
  const auto g = panel_geometry_now();
  if (!g || !(want || (eligible && on))) {
    reposition_panel(want);  // minimized or switched off: no slide
    return;
  }
  std::int32_t start = hidden_y(*g);
  if (layer_->visible().value_or(false)) {
    start = layer_->y().value_or(start);
  } else {
    layer_->set_size(g->width, g->height);
    layer_->set_position(g->x, start);
    layer_->show_without_activation();
    if (env_.sync_zorder) env_.sync_zorder();
  }
  set_panel_click_through(true);
  auto thread =
      spawner_("corvane-panel-slide", [this, decision, g = *g, start, want](std::stop_token stop) {
        run_panel_slide(stop, decision, g, start, want);
      });
  if (!thread) {
    ZV_WARN(kTarget, "Не удалось выдвинуть панель", log::field("error", thread.error()));
    reposition_panel(want);
    return;
  }
  std::lock_guard lock(motion_mutex_);
  slide_ = std::move(*thread);  // the slide before it has seen the new number and ends
}

void Runtime::run_panel_slide(std::stop_token stop, std::uint64_t decision, PanelGeometry g,
                              std::int32_t start, bool want) {
  const std::int32_t end = want ? g.y_shown : hidden_y(g);
  const auto began = clock_.now();
  for (;;) {
    if (generation_.load() != decision) return;  // a newer decision or the close owns it now
    const double elapsed = std::chrono::duration<double>(clock_.now() - began).count();
    const SlideFrame frame = slide_frame(start, end, want, elapsed);
    layer_->set_position(g.x, frame.y);
    if (frame.done) break;
    if (!clock_.pause(stop, kSlideFrame)) return;
  }
  queue_panel_job([this, decision, want] { finish_panel_slide(decision, want); });
}

void Runtime::finish_panel_slide(std::uint64_t decision, bool want) {
  if (generation_.load() != decision) return;
  reposition_panel(want);
}

bool Runtime::start_panel_drag(Point pointer_start, Point window_start) {
  set_panel_dragging(true);
  auto thread =
      spawner_("corvane-panel-drag", [this, pointer_start, window_start](std::stop_token stop) {
        run_panel_drag(stop, pointer_start, window_start);
      });
  if (!thread) {
    set_panel_dragging(false);
    return false;
  }
  std::lock_guard lock(motion_mutex_);
  drag_ = std::move(*thread);
  return true;
}

void Runtime::run_panel_drag(std::stop_token stop, Point pointer_start, Point window_start) {
  const auto deadline = clock_.now() + kLongestDrag;
  while (layer_->primary_button_held() && clock_.now() < deadline) {
    if (const auto p = layer_->pointer()) {
      const Point at = drag_position(window_start, pointer_start, p->first, p->second);
      layer_->set_position(at.x, at.y);
    }
    if (!clock_.pause(stop, kDragStep)) return;
  }
  queue_panel_job([this] { finish_panel_drag(); });
}

void Runtime::finish_panel_drag() {
  set_panel_dragging(false);
  place_panel_window();
}

PanelFields Runtime::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

}  // namespace corvane::panel
