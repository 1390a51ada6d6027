// Duplication of one output of the session's X display.
//
// Pixels: the pool's textures live in memory shared with the X server (MIT-SHM), so a
// full-width read lands in the texture directly; narrower rectangles are read into a scratch
// segment and copied into place. A texture holds the frame of three frames ago; before the new
// frame's damage is read into it, the areas that changed in the two frames since are copied
// from the previous frame's texture (or, when they are large, the whole output is read).
// Without MIT-SHM (a remote display) the images come through the X image replies.
//
// Events: the connection's descriptor wakes the wait; XDamage reports changed areas (read once
// their burst has settled: a frame, not each drawing operation), XFixes new pointer shapes, RandR
// screen changes, XInput 2 pointer motion (after which the pointer is queried; without XInput 2 the
// pointer is queried every 2 ms while waiting).
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "outputs_x11.hpp"
#include "zv/app/log.hpp"
#include "zv/capture/capture_loss.hpp"
#include "zv/capture/damage.hpp"
#include "zv/capture/duplication.hpp"
#include "zv/capture/outputs.hpp"
#include "zv/capture/x11_errors.hpp"
#include "zv/platform/x11_display.hpp"

namespace zv::capture {
namespace {

namespace x11 = platform::x11;
namespace log = app::log;
using namespace std::chrono_literals;

constexpr std::string_view kX11DuplicationTarget = "zv_capture::x11";

// Pointer queries: after device motion, and otherwise at this cadence (programs that warp the
// pointer move it without device motion).
constexpr MonoNs kPointerPollNs = 50'000'000;
constexpr MonoNs kPointerPollWithoutMotionNs = 2'000'000;
// More rectangles than this are read as their bounding box.
constexpr std::size_t kMaxSeparateReads = 16;

bool closes_capture(CaptureError::Kind k) {
  using K = CaptureError::Kind;
  return k == K::AccessLost || k == K::SecureDesktop || k == K::DeviceLost || k == K::Os ||
         k == K::StreamStopped || k == K::DisplayGone;
}

std::uint64_t area(const DirtyRect& r) {
  return std::uint64_t{r.width} * r.height;
}

// Drops the rectangles that another one covers (drawing often repaints one area several times
// between two frames), keeping the order of the rest. Long lists are left as they are: they
// end as full damage anyway.
void drop_covered(std::vector<DirtyRect>& rects) {
  if (rects.size() < 2 || rects.size() > 1024) return;
  auto covers = [](const DirtyRect& a, const DirtyRect& b) {
    return a.x <= b.x && a.y <= b.y && std::int64_t{a.x} + a.width >= std::int64_t{b.x} + b.width &&
           std::int64_t{a.y} + a.height >= std::int64_t{b.y} + b.height;
  };
  std::vector<DirtyRect> kept;
  kept.reserve(rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < rects.size() && !covered; ++j) {
      // Of two equal rectangles the first stays.
      if (j != i && covers(rects[j], rects[i]) && (rects[j] != rects[i] || j < i)) covered = true;
    }
    if (!covered) kept.push_back(rects[i]);
  }
  rects.swap(kept);
}

// Straight-alpha BGRA bytes from the server's premultiplied ARGB.
SharedBytes straight_bgra(const x11::CursorImage& img) {
  std::vector<std::uint8_t> out(img.argb.size() * 4);
  for (std::size_t i = 0; i < img.argb.size(); ++i) {
    const std::uint32_t p = img.argb[i];
    const std::uint32_t a = p >> 24;
    auto straight = [a](std::uint32_t c) -> std::uint8_t {
      if (a == 0) return 0;
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    out[i * 4 + 0] = straight(p & 0xFF);
    out[i * 4 + 1] = straight((p >> 8) & 0xFF);
    out[i * 4 + 2] = straight((p >> 16) & 0xFF);
    out[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return SharedBytes(std::move(out));
}

void bind_desktop(std::string_view failure_text, bool log_binding) {
  auto b = bind_thread_to_input_desktop(false);
  if (!b) {
    remember_input_desktop_name({});
    ZV_WARN(kX11DuplicationTarget, failure_text, log::text("error", b.error().message()));
    return;
  }
  remember_input_desktop_name(b->name);
  if (log_binding) {
    ZV_INFO(kX11DuplicationTarget, "поток захвата привязан к input desktop",
            log::text("desktop", b->name), log::field("switched", b->switched),
            log::field("secure", is_winlogon_desktop(b->name)));
  } else if (b->switched) {
    ZV_INFO(kX11DuplicationTarget, "input desktop сменился, дубликация пересоздаётся",
            log::text("desktop", b->name), log::field("secure", is_winlogon_desktop(b->name)));
  }
}

class X11Duplication final : public DesktopDuplication {
 public:
  explicit X11Duplication(const CaptureOpts& opts)
      : x_display_(opts.x_display),
        display_(opts.display),
        max_damage_rects_(opts.max_damage_rects),
        device_(FrameDevice::create()),
        pool_(std::make_shared<TexturePool>()) {}

  // Connects, picks the output and starts watching the screen; the duplication is open after.
  std::expected<void, CaptureError> attach(std::string_view op, std::uint8_t display) {
    auto conn = x11::Connection::open(x_display_);
    if (!conn) return std::unexpected(from_x11(op, conn.error()));
    auto out = attach_output(*conn, op, display);
    if (!out) return std::unexpected(std::move(out.error()));
    // Later connections go to the display this one resolved to.
    x_display_ = conn->display_name();
    conn_.emplace(std::move(*conn));
    install(std::move(*out), display);
    return {};
  }

  std::expected<CaptureEvent, CaptureError> next(std::chrono::nanoseconds timeout) override {
    if (!pending_.empty()) return pop();
    if (!open_) {
      return std::unexpected(
          CaptureError::access_lost("next", 0, "дубликация закрыта, нужен recover()"));
    }
    const MonoNs deadline =
        mono_now_ns() + static_cast<MonoNs>(std::max<std::int64_t>(timeout.count(), 0));
    for (;;) {
      if (auto ok = gather(); !ok) return fail(std::move(ok.error()));
      if (!pending_.empty()) return pop();
      const MonoNs now = mono_now_ns();
      if (now >= deadline) return CaptureEvent{CaptureEvent::Idle{}};
      MonoNs until = std::min(deadline, next_pointer_query_ns_);
      if (settle_.due() && !hold_) until = std::min(until, settle_.settled_at());
      if (until > now) conn_->wait_for_events(std::chrono::nanoseconds(until - now));
    }
  }

  std::expected<void, CaptureError> recover() override {
    close();
    pending_.clear();
    reset_pool();
    bind_desktop("перепривязка input desktop не удалась", false);
    auto conn = x11::Connection::open(x_display_);
    if (!conn) return std::unexpected(from_x11("recover", conn.error()));
    auto out = attach_output(*conn, "recover", display_);
    if (!out) return std::unexpected(std::move(out.error()));
    conn_.emplace(std::move(*conn));
    // The frame counter and the pointer's last point carry on; a new shape and position are
    // reported again.
    install(std::move(*out), display_);
    return {};
  }

  std::expected<void, CaptureError> switch_display(std::uint8_t display) override {
    bind_desktop("перепривязка input desktop не удалась", false);
    // During a recovery the connection may be gone: the switch brings its own.
    std::optional<x11::Connection> fresh;
    x11::Connection* conn = conn_ && !conn_->lost() ? &*conn_ : nullptr;
    if (conn == nullptr) {
      auto c = x11::Connection::open(x_display_);
      if (!c) return std::unexpected(from_x11("switch_display", c.error()));
      fresh.emplace(std::move(*c));
      conn = &*fresh;
    }
    auto out = attach_output(*conn, "switch_display", display);
    if (!out) return std::unexpected(std::move(out.error()));
    ZV_INFO(kX11DuplicationTarget, "дубликация переведена на другой вывод",
            log::text("from", output_.device_name), log::text("to", out->info.device_name),
            log::field("dxgi", unsigned{display}), log::field("width", out->info.width),
            log::field("height", out->info.height),
            log::field("refresh_mhz", out->info.refresh_mhz));
    if (fresh) {
      close();
      conn_.emplace(std::move(*fresh));
    }
    pending_.clear();
    reset_pool();
    install(std::move(*out), display);
    last_x_ = last_y_ = 0;
    return {};
  }

  void hold_frames(bool hold) override { hold_ = hold; }
  CaptureGeometry geometry() const override { return geometry_; }
  std::uint8_t display() const override { return display_; }
  const std::string& output_name() const override { return output_.device_name; }
  const std::string& adapter_name() const { return output_.adapter_name; }
  std::shared_ptr<FrameDevice> device() const override { return device_; }
  std::shared_ptr<TexturePool> pool() const override { return pool_; }

 private:
  struct Attached {
    OutputInfo info;
    x11::ScreenInfo screen;
    bool motion_events = false;
  };

  std::expected<Attached, CaptureError> attach_output(x11::Connection& conn, std::string_view op,
                                                      std::uint8_t display) {
    auto screen = conn.screen_info();
    if (!screen) return std::unexpected(from_x11(op, screen.error()));
    if (!screen->is_bgrx32())
      return std::unexpected(CaptureError::unsupported_format(screen->depth));
    auto out = select_output(conn, display);
    if (!out) return std::unexpected(std::move(out.error()));
    for (auto watch : {&x11::Connection::watch_screen, &x11::Connection::watch_damage,
                       &x11::Connection::watch_cursor}) {
      if (auto ok = (conn.*watch)(); !ok) return std::unexpected(from_x11(op, ok.error()));
    }
    Attached a{std::move(*out), std::move(*screen), false};
    if (conn.has_xinput2()) a.motion_events = conn.watch_pointer().has_value();
    return a;
  }

  void install(Attached a, std::uint8_t display) {
    output_ = std::move(a.info);
    display_ = display;
    screen_w_ = a.screen.width;
    screen_h_ = a.screen.height;
    motion_events_ = a.motion_events;
    geometry_ = CaptureGeometry{output_.width, output_.height, output_.refresh_mhz, Rotation::None,
                                PixelFormat::Bgra8};
    use_shm_ = conn_->has_shm();
    scratch_.reset();
    open_ = true;
    force_full_ = true;
    shape_due_ = true;
    pointer_known_ = false;
    shape_known_ = false;
    next_pointer_query_ns_ = 0;
  }

  void close() {
    open_ = false;
    reset_pool();
    scratch_.reset();
    conn_.reset();
  }

  void reset_pool() {
    pool_->empty();
    for (auto& m : slot_memory_) m.reset();
    slot_complete_.fill(false);
    history_[0].clear();
    history_[1].clear();
    last_slot_.reset();
  }

  CaptureEvent pop() {
    CaptureEvent e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }

  std::unexpected<CaptureError> fail(CaptureError e) {
    if (closes_capture(e.kind)) close();
    return std::unexpected(std::move(e));
  }

  std::unexpected<CaptureError> lost(std::string detail) {
    return std::unexpected(
        CaptureError::access_lost("AcquireNextFrame", hresult::kAccessLost, std::move(detail)));
  }

  // Reads what the events since the last call reported and appends the resulting events.
  std::expected<void, CaptureError> gather() {
    const x11::EventFlags seen = conn_->pump();
    if (conn_->lost()) return lost(conn_->lost_detail());
    bool geometry_changed = false;
    if (seen.screen) {
      auto changed = check_screen();
      if (!changed) return std::unexpected(std::move(changed.error()));
      geometry_changed = *changed;
    }
    shape_due_ = shape_due_ || seen.cursor;
    const MonoNs now = mono_now_ns();
    const bool pointer_due = seen.pointer || now >= next_pointer_query_ns_;
    if (seen.damage) settle_.damage(now);

    if (shape_due_) {
      shape_due_ = false;
      auto img = conn_->cursor_image();
      if (!img) return std::unexpected(from_x11("GetFramePointerShape", img.error()));
      if (!shape_known_ || img->serial != last_serial_) {
        shape_known_ = true;
        last_serial_ = img->serial;
        CaptureEvent::PointerShape s;
        s.bytes = straight_bgra(*img);
        s.hot_x = img->xhot;
        s.hot_y = img->yhot;
        s.width = img->width;
        s.height = img->height;
        s.pitch = img->width * 4;
        s.kind = cursor::ShapeKind::Colour;
        pending_.push_back(CaptureEvent{std::move(s)});
      }
    }
    if (pointer_due) {
      next_pointer_query_ns_ =
          now + (motion_events_ ? kPointerPollNs : kPointerPollWithoutMotionNs);
      auto p = conn_->query_pointer();
      if (!p) return std::unexpected(from_x11("AcquireNextFrame", p.error()));
      const bool inside = p->same_screen && p->x >= output_.left && p->y >= output_.top &&
                          p->x - std::int64_t{output_.left} < output_.width &&
                          p->y - std::int64_t{output_.top} < output_.height;
      const std::int32_t x = inside ? p->x - output_.left : last_x_;
      const std::int32_t y = inside ? p->y - output_.top : last_y_;
      if (!pointer_known_ || x != last_x_ || y != last_y_ || inside != last_visible_) {
        pointer_known_ = true;
        last_x_ = x;
        last_y_ = y;
        last_visible_ = inside;
        pending_.push_back(CaptureEvent{CaptureEvent::PointerPosition{x, y, now, inside}});
      }
    }
    if ((!hold_ && settle_.settled(now)) || force_full_ || geometry_changed) {
      settle_.taken();
      auto rects = conn_->take_damage();
      if (!rects) return std::unexpected(from_x11("AcquireNextFrame", rects.error()));
      std::vector<DirtyRect> dirty;
      for (const x11::Rect& r : *rects) {
        // Into the output's pixels; the damage computation clips to the output.
        const std::int64_t x = std::int64_t{r.x} - output_.left,
                           y = std::int64_t{r.y} - output_.top;
        if (x >= output_.width || y >= output_.height || x + r.width <= 0 || y + r.height <= 0)
          continue;
        dirty.push_back(
            {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), r.width, r.height});
      }
      drop_covered(dirty);
      if (!dirty.empty() || force_full_ || geometry_changed) {
        if (auto ok = read_frame(dirty, geometry_changed); !ok) return ok;
      }
    }
    return {};
  }

  // After a screen event: a new screen size loses the capture; a moved or resized output is a
  // geometry change (true).
  std::expected<bool, CaptureError> check_screen() {
    auto screen = conn_->screen_info();
    if (!screen) return std::unexpected(from_x11("AcquireNextFrame", screen.error()));
    if (screen->width != screen_w_ || screen->height != screen_h_) {
      return lost(fmt::format("размер экрана X {} изменился: {}x{} → {}x{}", conn_->display_name(),
                              screen_w_, screen_h_, screen->width, screen->height));
    }
    auto out = select_output(*conn_, display_);
    if (!out) {
      return lost(fmt::format("вывод {} ({}) исчез с экрана X: {}", unsigned{display_},
                              output_.device_name, out.error().message()));
    }
    if (out->left == output_.left && out->top == output_.top && out->width == output_.width &&
        out->height == output_.height)
      return false;
    output_ = std::move(*out);
    return true;
  }

  std::expected<void, CaptureError> read_frame(std::span<const DirtyRect> dirty,
                                               bool geometry_changed) {
    const MonoNs capture_ns = mono_now_ns();
    std::optional<CaptureEvent> output_changed;
    if (geometry_changed &&
        (output_.width != geometry_.width || output_.height != geometry_.height)) {
      geometry_.width = output_.width;
      geometry_.height = output_.height;
      output_changed = CaptureEvent{CaptureEvent::OutputChanged{geometry_}};
      reset_pool();
    }
    Damage damage = compute_damage({}, dirty, geometry_.width, geometry_.height,
                                   force_full_ || geometry_changed, max_damage_rects_);
    force_full_ = false;

    const TextureDesc desc{geometry_.width, geometry_.height, PixelFormat::Bgra8};
    // The previous frame's texture, taken before the pool's lock is held by the store.
    prev_texture_ = last_slot_ ? pool_->texture(*last_slot_) : nullptr;
    auto token = pool_->store(
        desc, [&](std::uint32_t slot, const TextureDesc& d) { return create_texture(slot, d); },
        [&](std::uint32_t slot, FrameTexture& tex, bool fresh) {
          return fill_slot(slot, tex, fresh, damage);
        });
    prev_texture_.reset();
    if (!token) return std::unexpected(std::move(token.error()));

    history_[1] = std::move(history_[0]);
    history_[0] = damage.dirty;
    ++sequence_;
    // What follows a stored frame (the software encoder's conversion) runs before the frame is
    // handed on, so that the frame reaches the encoder with it done.
    pool_->follow(*token, sequence_, damage.dirty, damage.moves, damage.full_damage);
    if (output_changed) pending_.push_back(std::move(*output_changed));
    CaptureEvent::Frame f;
    f.dirty = std::move(damage.dirty);
    f.moves = std::move(damage.moves);
    f.backing = TextureBacking::opaque(*token);
    f.width = geometry_.width;
    f.height = geometry_.height;
    f.format = PixelFormat::Bgra8;
    f.present_ns = capture_ns;
    f.capture_ns = capture_ns;
    f.sequence = sequence_;
    f.full_damage = damage.full_damage;
    pending_.push_back(CaptureEvent{std::move(f)});
    return {};
  }

  std::expected<TextureRef, CaptureError> create_texture(std::uint32_t slot, const TextureDesc& d) {
    if (use_shm_) {
      auto mem = x11::ShmImage::create(*conn_, std::size_t{d.width} * 4 * d.height);
      if (mem) {
        auto tex =
            device_->create_texture_over(d.width, d.height, d.format, mem->memory(), d.width * 4);
        if (tex) slot_memory_[slot].emplace(std::move(*mem));
        return tex;
      }
      without_shm(mem.error());
    }
    return device_->create_texture(d.width, d.height, d.format);
  }

  // Shared memory failed (a limit of the system, a server that cannot reach it): the images
  // come through the server's replies from now on.
  void without_shm(const x11::X11Error& e) {
    ZV_WARN(kX11DuplicationTarget,
            "общая память с X-сервером недоступна: кадры идут через ответы сервера",
            log::text("error", e.message()));
    use_shm_ = false;
    scratch_.reset();
  }

  std::expected<void, CaptureError> fill_slot(std::uint32_t slot, FrameTexture& tex, bool fresh,
                                              const Damage& damage) {
    DeviceLock lock = lock_device(*device_);
    const DirtyRect whole{0, 0, tex.width(), tex.height()};
    const std::uint64_t image = area(whole);
    // What changed in the frames this texture has not seen.
    std::uint64_t missed = 0;
    for (const auto& h : history_)
      for (const DirtyRect& r : h) missed += area(r);
    const bool complete = slot_complete_[slot] && !fresh && last_slot_.has_value();
    slot_complete_[slot] = false;
    if (damage.full_damage || !complete || missed * 2 >= image) {
      if (auto ok = read_rect(slot, tex, whole); !ok) return ok;
    } else {
      if (missed > 0) {
        if (!prev_texture_)
          return std::unexpected(CaptureError::os("CopyResource", 0, "нет прошлого кадра"));
        for (const auto& h : history_)
          for (const DirtyRect& r : h) copy_rect(*prev_texture_, tex, r);
      }
      for (const DirtyRect& r : reads_for(damage.dirty, tex.width()))
        if (auto ok = read_rect(slot, tex, r); !ok) return ok;
    }
    slot_complete_[slot] = true;
    last_slot_ = slot;
    return {};
  }

  // The rectangles to read for a damage list: wide ones as whole rows (they then land in the
  // texture directly), many as their bounding box.
  static std::vector<DirtyRect> reads_for(const std::vector<DirtyRect>& dirty,
                                          std::uint32_t width) {
    std::vector<DirtyRect> out;
    if (dirty.size() > kMaxSeparateReads) {
      out.push_back(bounding_box(dirty));
    } else {
      out = dirty;
    }
    for (DirtyRect& r : out)
      if (std::uint64_t{r.width} * 2 >= width) {
        r.x = 0;
        r.width = width;
      }
    return out;
  }

  static void copy_rect(const FrameTexture& from, FrameTexture& to, const DirtyRect& r) {
    const std::size_t row = std::size_t{r.width} * 4;
    for (std::uint32_t y = 0; y < r.height; ++y) {
      const std::size_t off =
          (static_cast<std::size_t>(r.y) + y) * to.row_pitch() + static_cast<std::size_t>(r.x) * 4;
      std::memcpy(to.data() + off, from.data() + off, row);
    }
  }

  std::expected<void, CaptureError> read_rect(std::uint32_t slot, FrameTexture& tex,
                                              const DirtyRect& r) {
    const x11::Rect root{output_.left + r.x, output_.top + r.y, r.width, r.height};
    std::uint8_t* dst = tex.data() + static_cast<std::size_t>(r.y) * tex.row_pitch() +
                        static_cast<std::size_t>(r.x) * 4;
    if (use_shm_ && r.x == 0 && r.width == tex.width() && slot_memory_[slot]) {
      // Whole rows land in the texture directly.
      if (auto ok = slot_memory_[slot]->read(root, static_cast<std::size_t>(r.y) * tex.row_pitch());
          !ok)
        return std::unexpected(from_x11("AcquireNextFrame", ok.error()));
      return {};
    }
    const std::size_t need = std::size_t{r.width} * 4 * r.height;
    if (use_shm_ && (!scratch_ || scratch_->size() < need)) {
      scratch_.reset();
      auto mem = x11::ShmImage::create(*conn_, std::max(need, std::size_t{tex.row_pitch()} * 64));
      if (mem)
        scratch_.emplace(std::move(*mem));
      else
        without_shm(mem.error());
    }
    if (use_shm_) {
      if (auto ok = scratch_->read(root, 0); !ok)
        return std::unexpected(from_x11("AcquireNextFrame", ok.error()));
      const std::size_t row = std::size_t{r.width} * 4;
      for (std::uint32_t y = 0; y < r.height; ++y)
        std::memcpy(dst + std::size_t{y} * tex.row_pitch(), scratch_->data() + y * row, row);
      return {};
    }
    if (auto ok = conn_->read_image(root, dst, tex.row_pitch()); !ok)
      return std::unexpected(from_x11("AcquireNextFrame", ok.error()));
    return {};
  }

  std::string x_display_;
  std::uint8_t display_;
  std::uint64_t max_damage_rects_;
  std::shared_ptr<FrameDevice> device_;
  std::shared_ptr<TexturePool> pool_;
  std::optional<x11::Connection> conn_;
  bool open_ = false;
  OutputInfo output_;
  CaptureGeometry geometry_;
  std::uint32_t screen_w_ = 0, screen_h_ = 0;
  bool use_shm_ = false;
  bool motion_events_ = false;
  std::deque<CaptureEvent> pending_;
  std::array<std::optional<x11::ShmImage>, TexturePool::kCapacity> slot_memory_;
  std::array<bool, TexturePool::kCapacity> slot_complete_{};
  std::optional<x11::ShmImage> scratch_;
  std::vector<DirtyRect> history_[2];  // damage of the newest and the previous stored frame
  std::optional<std::uint32_t> last_slot_;
  TextureRef prev_texture_;
  std::uint32_t sequence_ = 0;
  bool force_full_ = true;
  DamageSettle settle_;  // the damage not read yet
  bool hold_ = false;
  bool shape_due_ = true;
  std::uint64_t last_serial_ = 0;
  bool shape_known_ = false;
  bool pointer_known_ = false;
  bool last_visible_ = false;
  std::int32_t last_x_ = 0, last_y_ = 0;
  MonoNs next_pointer_query_ns_ = 0;
};

}  // namespace

std::chrono::nanoseconds acquire_timeout_for(std::uint32_t fps, const char* env_value) {
  if (env_value != nullptr && *env_value != '\0') {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(env_value, &end, 10);
    if (end != nullptr && *end == '\0' && env_value[0] != '-')
      return std::chrono::milliseconds(std::max<unsigned long long>(ms, 1));
  }
  const std::int64_t half_interval = fps > 0 ? 500'000'000 / fps : 0;
  return std::chrono::nanoseconds(std::max<std::int64_t>(half_interval, 4'000'000));
}

std::expected<std::unique_ptr<DesktopDuplication>, CaptureError> open_duplication(
    const CaptureOpts& opts) {
  bind_desktop("не удалось назначить input desktop потоку захвата", true);
  auto dup = std::make_unique<X11Duplication>(opts);
  if (auto ok = dup->attach("open_duplication", opts.display); !ok)
    return std::unexpected(std::move(ok.error()));
  if (opts.include_cursor) {
    ZV_WARN(kX11DuplicationTarget,
            "CaptureOpts::include_cursor = true игнорируется: захват X11 всегда отдаёт курсор "
            "отдельно, через XFixes (это и нужно ZV)");
  }
  const CaptureGeometry g = dup->geometry();
  ZV_INFO(kX11DuplicationTarget, "дубликация создана",
          log::field("display", unsigned{opts.display}), log::text("output", dup->output_name()),
          log::text("adapter", dup->adapter_name()), log::field("width", g.width),
          log::field("height", g.height), log::field("refresh_mhz", g.refresh_mhz),
          log::text("format", name_of(g.format)), log::text("rotation", name_of(g.rotation)));
  return std::unique_ptr<DesktopDuplication>(std::move(dup));
}

}  // namespace zv::capture
