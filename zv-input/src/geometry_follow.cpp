#include "zv/input/geometry_follow.hpp"

#include "zv/app/log.hpp"
#include "zv/input/desktop.hpp"

namespace zv::input {

using app::log::field;

GeometryFollower::GeometryFollower(GeometrySources sources) : src_(std::move(sources)) {}

std::uint32_t GeometryFollower::host_display_number() const {
  const std::uint32_t switched =
      src_.captured_display_number ? src_.captured_display_number() : 256u;
  return switched < 256 ? switched : src_.host_display;
}

std::optional<OutputPlace> GeometryFollower::host_output() const {
  if (!src_.locate_output) return std::nullopt;
  return src_.locate_output(host_display_number());
}

void GeometryFollower::display_mode_check(Injector& injector, InjectionStats& stats) {
  if (!src_.display_mode) return;
  const std::uint64_t word = src_.display_mode->load(std::memory_order_acquire);
  if (last_word_ == word) return;
  last_word_ = word;
  if ((word & kDisplayModeValid) == 0) return;

  std::int32_t ox = src_.origin_x;
  std::int32_t oy = src_.origin_y;
  if (src_.origin_cell) {
    if (const auto out = host_output()) {
      ox = out->x;
      oy = out->y;
      src_.origin_cell->store(pack_origin(ox, oy), std::memory_order_release);
    }
  }
  const DisplayMode mode = unpack_display_mode(word);
  const InjectionGeometry g{ox, oy, std::max<std::uint32_t>(mode.width, 1),
                            std::max<std::uint32_t>(mode.height, 1), mode.rotation};
  // A mode change reads the system's virtual screen, never a configured provider.
  const VirtualScreen vs = src_.system_virtual_screen();
  injector.set_geometry(g);
  injector.set_virtual_screen(vs);
  stats.geometry_word.store(pack_display_mode({g.width, g.height, g.rotation}),
                            std::memory_order_relaxed);
  stats.geometry_updates.fetch_add(1, std::memory_order_relaxed);
  ZV_INFO(kInputLog, "геометрия инъекции ввода обновлена по смене режима дисплея",
          field("width", g.width), field("height", g.height), field("rotation", g.rotation),
          field("virtual_x", vs.left), field("virtual_y", vs.top), field("virtual_width", vs.width),
          field("virtual_height", vs.height));
}

void GeometryFollower::layout_poll(Injector& injector, InjectionStats& stats) {
  const VirtualScreen rect =
      src_.virtual_screen_source ? src_.virtual_screen_source() : src_.system_virtual_screen();
  bool changed = false;
  if (last_polled_ != rect) {
    last_polled_ = rect;
    changed = true;
    retries_ = 2;
    budget_ = 20;
    if (injector.virtual_screen() != rect) injector.set_virtual_screen(rect);
  }
  bool logged = false;
  auto log_layout = [&] {
    const auto& g = injector.geometry();
    const auto& vs = injector.virtual_screen();
    stats.geometry_updates.fetch_add(1, std::memory_order_relaxed);
    ZV_INFO(kInputLog, "геометрия инъекции ввода обновлена по смене раскладки мониторов",
            field("origin_x", g.origin_x), field("origin_y", g.origin_y), field("width", g.width),
            field("height", g.height), field("virtual_x", vs.left), field("virtual_y", vs.top),
            field("virtual_width", vs.width), field("virtual_height", vs.height));
    logged = true;
  };
  // After a change the origin is looked up on this poll and on later ones, until two
  // lookups have found the output or twenty polls have tried: the display side may learn
  // the new layout after the virtual screen has already changed.
  if ((changed || retries_ > 0) && budget_ > 0) {
    --budget_;
    if (src_.origin_cell) {
      if (const auto out = host_output()) {
        src_.origin_cell->store(pack_origin(out->x, out->y), std::memory_order_release);
        if (retries_ > 0) --retries_;
        auto g = injector.geometry();
        if (g.origin_x != out->x || g.origin_y != out->y) {
          g.origin_x = out->x;
          g.origin_y = out->y;
          injector.set_geometry(g);
          log_layout();
        }
      }
    }
  }
  if (changed && !logged) log_layout();
}

void GeometryFollower::display_table_check(Injector& injector, InjectionStats& stats) {
  if (!src_.display_table) return;
  auto fresh = src_.display_table->snapshot_if_changed(table_version_);
  if (!fresh) return;
  snapshot_ = std::move(fresh);
  if (!snapshot_->valid) return;
  for (const DisplayEntry& e : snapshot_->entries) {
    if (e.display_id != snapshot_->current_display_id) continue;
    auto g = injector.geometry();
    if (g.origin_x == e.origin_x && g.origin_y == e.origin_y) return;
    g.origin_x = e.origin_x;
    g.origin_y = e.origin_y;
    injector.set_geometry(g);
    if (src_.origin_cell)
      src_.origin_cell->store(pack_origin(e.origin_x, e.origin_y), std::memory_order_release);
    stats.geometry_updates.fetch_add(1, std::memory_order_relaxed);
    ZV_INFO(kInputLog, "геометрия инъекции ввода обновлена по таблице дисплеев агента",
            field("display_id", e.display_id), field("origin_x", e.origin_x),
            field("origin_y", e.origin_y));
    return;
  }
}

std::optional<InjectionGeometry> GeometryFollower::geometry_for(const MoveAbs& move) const {
  if (move.display_id == 0) return std::nullopt;
  if (!snapshot_) return std::nullopt;
  if (snapshot_->valid && move.display_id == snapshot_->current_display_id) return std::nullopt;
  for (const DisplayEntry& e : snapshot_->entries) {
    if (e.display_id != move.display_id) continue;
    return InjectionGeometry{e.origin_x, e.origin_y, std::max<std::uint32_t>(e.width, 1),
                             std::max<std::uint32_t>(e.height, 1),
                             static_cast<std::uint16_t>(e.rotation >= 65536 ? 0 : e.rotation)};
  }
  return std::nullopt;
}

}  // namespace zv::input
