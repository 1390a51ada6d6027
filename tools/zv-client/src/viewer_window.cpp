/*
 * Runs one X11 window on a thread of its own. open starts the thread and returns the object only
 * after the window has been created and mapped. Other threads hand over work as closures in ops
 * and leave pictures in a single pending slot, both guarded by mu, then wake the loop. Each turn
 * of the loop waits, runs the closures, handles events, reports changed facts, paints and follows
 * the pointer. The facts, scale and drawing state are changed only on the window thread, so new
 * commands should go through queue.
 */
#include "zv/standin/viewer_window.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "zv/platform/x11_window.hpp"
#include "zv/probe/decoder.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/standin/paint.hpp"
#include "zv/standin/window_core.hpp"

namespace zv::standin {

namespace x11 = platform::x11;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Pictures are drawn at most this often (the stand-in shows the stream; it does not play it).
constexpr auto kPaintGap = 66ms;
// While the window follows the pointer it asks where the pointer is this often.
constexpr auto kFollowStep = 15ms;
// A move whose button is not seen held this soon after the command is given up.
constexpr auto kFollowGrace = 500ms;
// A move ends after this time even if the button still seems to be held.
constexpr auto kFollowLimit = 60s;

WindowRect to_rect(const x11::Rect& r) {
  return {r.x, r.y, r.width, r.height};
}
x11::Rect to_x(const WindowRect& r) {
  return {r.x, r.y, r.width, r.height};
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch())
          .count());
}

}  // namespace

// The thread and the queued closures keep raw pointers to this object, so its address must not
// change while the thread runs.
struct ViewerWindow::Impl {
  // ui and scale read from setup, because s has been moved from by then; this relies on setup
  // being declared before them.
  explicit Impl(Setup s) : setup(std::move(s)), ui(setup.overlay_key), scale(setup.scale) {}

  Setup setup;

  // Shared with the other threads.
  mutable std::mutex mu;
  std::vector<std::function<void()>> ops;
  // At most one picture waits here: picture() fills the slot and paint() empties it.
  std::optional<probe::Picture> pending;
  SteadyClock::time_point last_copy{};
  // A guarded copy of the size in facts, so that size() need not read the window thread's own
  // data.
  std::pair<std::uint32_t, std::uint32_t> inner{0, 0};

  // The window thread's own.
  std::optional<x11::PictureWindow> win;
  WindowFacts facts;
  WindowReport report;
  UiWatch ui;
  std::vector<WindowRect> monitors;
  // The place to return to when leaving full screen, computed once in create.
  WindowRect windowed;
  std::string scale;
  probe::Picture shown;
  std::vector<std::uint8_t> rgb, bgrx;
  bool dirty = false;
  SteadyClock::time_point last_paint{};
  struct Follow {
    // The pointer position given with the command; together with start it fixes where the window
    // sits relative to the pointer.
    std::int32_t ax = 0, ay = 0;
    WindowRect start;
    SteadyClock::time_point since;
    bool saw_button = false;
  };
  std::optional<Follow> follow;

  // Declared after everything the loop uses, and therefore destroyed before it.
  runtime::EdgeThread thread;

  void queue(std::function<void()> op) {
    {
      std::lock_guard lock(mu);
      ops.push_back(std::move(op));
    }
    // Wakes the loop after mu is released, so it does not wake just to block on the lock. Without
    // the wake an operation could wait for the full timeout.
    if (win) win->wake();
  }

  void say(std::string line) {
    if (setup.say) setup.say(std::move(line));
  }

  std::optional<std::string> create() {
    auto w = x11::PictureWindow::create(
        setup.display,
        {.title = "zv-client", .wm_class = "zv-client", .rect = {0, 0, setup.width, setup.height}});
    if (!w) return w.error().message();
    win.emplace(std::move(*w));
    if (auto m = win->monitors()) {
      for (const auto& mon : *m) monitors.push_back(to_rect(mon.rect));
    }
    // Without a monitor list the whole screen stands in, so front() here and in toggle_fullscreen
    // has an element to return.
    if (monitors.empty()) monitors.push_back({0, 0, win->screen().width, win->screen().height});
    const WindowRect& first = monitors.front();
    // Cutting the size to the monitor keeps the subtractions below from wrapping. A 1280x720
    // window on a 1920x1080 monitor at the origin lands at (320, 180).
    const std::uint32_t w_ = std::min(setup.width, first.width);
    const std::uint32_t h_ = std::min(setup.height, first.height);
    windowed = {first.x + static_cast<std::int32_t>((first.width - w_) / 2),
                first.y + static_cast<std::int32_t>((first.height - h_) / 2), w_, h_};
    facts.handle = win->id();
    facts.mode = setup.mode;
    facts.rect = setup.mode == Present::Borderless ? first : windowed;
    facts.monitor = monitor_of(facts.rect, monitors);
    // Not shown until it is mapped.
    facts.minimized = true;
    // The placement is requested before map, so the window is not first shown somewhere else.
    if (setup.mode == Present::Borderless) {
      if (auto r = win->set_fullscreen(true, to_x(first)); !r) return r.error().message();
    } else if (auto r = win->move_resize(to_x(windowed)); !r) {
      return r.error().message();
    }
    if (auto r = win->map(); !r) return r.error().message();
    set_inner();
    return std::nullopt;
  }

  void set_inner() {
    std::lock_guard lock(mu);
    inner = {facts.rect.width, facts.rect.height};
  }

  void handle(const x11::WindowEvent& e) {
    using K = x11::WindowEvent::Kind;
    switch (e.kind) {
      case K::Mapped:
        facts.minimized = false;
        if (auto r = win->root_rect()) facts.rect = to_rect(*r);
        facts.monitor = monitor_of(facts.rect, monitors);
        dirty = true;
        break;
      case K::Unmapped:
        facts.minimized = true;
        break;
      case K::Configured:
        // Compared before facts.rect is overwritten. A plain move needs no repaint, a new size
        // does.
        if (facts.rect.width != e.rect.width || facts.rect.height != e.rect.height) dirty = true;
        facts.rect = to_rect(e.rect);
        facts.monitor = monitor_of(facts.rect, monitors);
        set_inner();
        break;
      case K::FocusGained:
        facts.focused = true;
        break;
      case K::FocusLost:
        facts.focused = false;
        break;
      case K::PointerMoved:
        for (const auto word : ui.pointer(e.x, e.y, now_ms())) say(fmt::format("UI {}", word));
        break;
      case K::KeyDown:
        if (const auto word = ui.key(e.key)) say(fmt::format("UI {}", *word));
        break;
      case K::Exposed:
        dirty = true;
        break;
      case K::CloseRequest:
        // Only tells the owner; the loop keeps running until a stop is requested.
        if (setup.closed) setup.closed();
        break;
      case K::ButtonDown:
      case K::ButtonUp:
        break;
    }
  }

  void paint() {
    {
      // The waiting picture is taken even while the window is minimized, which frees the slot and
      // leaves something to draw once it is mapped again.
      std::lock_guard lock(mu);
      if (pending) {
        shown = std::move(*pending);
        pending.reset();
        rgb = probe::picture_rgb(shown);
        dirty = true;
      }
    }
    if (!dirty || facts.minimized || shown.width == 0) return;
    // dirty stays set here, so a later turn of the loop draws what was put off.
    if (SteadyClock::now() - last_paint < kPaintGap) return;
    draw_rgb(rgb, shown.width, shown.height, scale, facts.rect.width, facts.rect.height, bgrx);
    if (auto r = win->put_bgrx(bgrx.data(), facts.rect.width, facts.rect.height,
                               std::size_t{facts.rect.width} * 4);
        !r && setup.note)
      setup.note("окно: " + r.error().message());
    dirty = false;
    last_paint = SteadyClock::now();
  }

  // Takes one step of a window move. The target is computed from the starting rectangle, not from
  // the last position, so errors do not add up: grabbed at (100, 50) with the window at (300,
  // 200), a pointer at (130, 40) puts it at (330, 190).
  void step_follow() {
    if (!follow) return;
    auto p = win->pointer();
    if (!p) {
      follow.reset();
      return;
    }
    const auto age = SteadyClock::now() - follow->since;
    if (p->held == 0) {
      // Once a button has been seen, its release ends the move at once; before that only the grace
      // period does.
      if (follow->saw_button || age > kFollowGrace) follow.reset();
      return;
    }
    follow->saw_button = true;
    if (age > kFollowLimit) {
      follow.reset();
      return;
    }
    WindowRect to = follow->start;
    to.x += p->x - follow->ax;
    to.y += p->y - follow->ay;
    if (to.x != facts.rect.x || to.y != facts.rect.y) (void)win->move_resize(to_x(to));
  }

  void run(std::stop_token stop) {
    // Without this a stop request would go unnoticed until the current wait timed out.
    std::stop_callback wake_on_stop(stop, [this] { win->wake(); });
    while (!stop.stop_requested()) {
      auto timeout = std::chrono::nanoseconds(250ms);
      if (follow) timeout = kFollowStep;
      {
        std::lock_guard lock(mu);
        // Caps the wait while drawing is outstanding, so a paint held back by the rate limit is
        // tried again soon.
        if (pending || dirty) timeout = std::min<std::chrono::nanoseconds>(timeout, kPaintGap);
      }
      win->wait(timeout);
      std::vector<std::function<void()>> todo;
      {
        std::lock_guard lock(mu);
        // Swapped out so that the closures run without mu, leaving other threads free to queue
        // more.
        todo.swap(ops);
      }
      for (auto& op : todo) op();
      auto events = win->pump();
      if (!events) {
        if (setup.note) setup.note("окно: " + events.error().message());
        return;
      }
      for (const auto& e : *events) handle(e);
      // Runs after all events of this turn, so a burst of them yields at most one line.
      if (auto line = report.update(facts)) say(std::move(*line));
      paint();
      step_follow();
    }
  }
};

ViewerWindow::ViewerWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ViewerWindow::~ViewerWindow() {
  // The loop works on impl_ through a raw pointer, so the thread has to finish before impl_ is
  // freed.
  impl_->thread.request_stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<ViewerWindow>, std::string> ViewerWindow::open(Setup setup) {
  auto impl = std::make_unique<Impl>(std::move(setup));
  // The thread uses this promise by reference, so once it has started, open must wait for the
  // result before returning.
  std::promise<std::optional<std::string>> ready;
  auto created = ready.get_future();
  Impl* state = impl.get();
  auto t = runtime::EdgeThread::start({.name = "zv-client-window"},
                                      [state, &ready](std::stop_token stop) mutable {
                                        auto problem = state->create();
                                        const bool ok = !problem;
                                        ready.set_value(std::move(problem));
                                        if (ok) state->run(stop);
                                      });
  if (!t) return std::unexpected(std::string("поток окна не запущен"));
  impl->thread = std::move(*t);
  // After a failed create the thread skips run and ends by itself, so the join needs no stop
  // request.
  if (auto problem = created.get()) {
    impl->thread.join();
    return std::unexpected(*problem);
  }
  return std::unique_ptr<ViewerWindow>(new ViewerWindow(std::move(impl)));
}

// A picture that arrives while another is waiting, or within 66 ms of the last copy, is dropped
// and does not replace the waiting one.
void ViewerWindow::picture(const probe::Picture& p) {
  {
    std::lock_guard lock(impl_->mu);
    const auto now = SteadyClock::now();
    // A copy at the rate the window draws, not at the stream's.
    if (impl_->pending || now - impl_->last_copy < kPaintGap) return;
    impl_->pending = p;
    impl_->last_copy = now;
  }
  impl_->win->wake();
}

void ViewerWindow::minimize() {
  Impl* i = impl_.get();
  i->queue([i] { (void)i->win->iconify(); });
}

void ViewerWindow::toggle_fullscreen() {
  Impl* i = impl_.get();
  i->queue([i] {
    if (i->facts.minimized) (void)i->win->map();
    if (i->facts.mode == Present::Windowed) {
      i->facts.mode = Present::Borderless;
      // The monitor is unknown when the window touches none of them; the first one is used then.
      const WindowRect mon = i->facts.monitor.value_or(i->monitors.front());
      (void)i->win->set_fullscreen(true, to_x(mon));
    } else {
      i->facts.mode = Present::Windowed;
      (void)i->win->set_fullscreen(false, to_x(i->windowed));
    }
  });
}

void ViewerWindow::follow_pointer(std::int32_t x, std::int32_t y) {
  Impl* i = impl_.get();
  // The starting rectangle is read when the closure runs, and a new command replaces a move still
  // under way.
  i->queue([i, x, y] { i->follow = Impl::Follow{x, y, i->facts.rect, SteadyClock::now(), false}; });
}

void ViewerWindow::set_scale(std::string scale) {
  Impl* i = impl_.get();
  i->queue([i, s = std::move(scale)] {
    i->scale = s;
    i->dirty = true;
  });
}

void ViewerWindow::set_overlay_key(std::string key) {
  Impl* i = impl_.get();
  i->queue([i, k = std::move(key)] { i->ui.set_overlay_key(k); });
}

std::pair<std::uint32_t, std::uint32_t> ViewerWindow::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inner;
}

}  // namespace zv::standin
