#include "zv/input/injection.hpp"

#include <fmt/format.h>

#include <limits>

#include "zv/app/log.hpp"
#include "zv/app/metrics.hpp"
#include "zv/base/saturating.hpp"

namespace zv::input {

using app::log::field;
using app::log::text;

namespace {

// Stage of the metrics hub that holds input latency.
constexpr std::uint8_t kInputLatencyStage = 8;
constexpr std::uint32_t kAccessDenied = 0x80070005;

std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  return now >= then ? now - then : 0;
}

std::uint16_t rotation_degrees(std::uint32_t r) {
  return static_cast<std::uint16_t>(r >= 65536 ? 0 : r);
}

struct EventCounter {
  InjectionStats& s;
  void operator()(const MoveAbs&) const { s.moves.fetch_add(1, std::memory_order_relaxed); }
  void operator()(const MoveRel&) const { s.moves.fetch_add(1, std::memory_order_relaxed); }
  void operator()(const Button&) const { s.buttons.fetch_add(1, std::memory_order_relaxed); }
  void operator()(const Wheel&) const { s.wheels.fetch_add(1, std::memory_order_relaxed); }
  void operator()(const Key&) const { s.keys.fetch_add(1, std::memory_order_relaxed); }
  void operator()(const Text&) const { s.texts.fetch_add(1, std::memory_order_relaxed); }
};

std::string refusal_hint(const InjectError& e) {
  if (e.kind == InjectError::Kind::SendInputPartial && e.code == kAccessDenied) {
    return "отказано в доступе: либо на переднем плане окно с более высоким уровнем целостности "
           "(UIPI), либо потоку не выданы права "
           "на рабочий стол (нужен DESKTOP_JOURNALPLAYBACK, см. zv_capture::DesktopPurpose)";
  }
  if (e.kind == InjectError::Kind::SendInputPartial && e.code == 0)
    return "ОС не назвала причину: обычно это BlockInput или защищённый рабочий стол";
  return "см. код ошибки";
}

}  // namespace

std::string injection_statistics_text(const InjectionStats& s) {
  auto v = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return fmt::format(
      "тиков {} события {}: moves={} buttons={} wheel={} keys={} unicode={}; потеряно тиков {}, "
      "не принято ОС {} (целиком {}), смен стола {}, отказов стола {}",
      v(s.batches), v(s.events), v(s.moves), v(s.buttons), v(s.wheels), v(s.keys), v(s.texts),
      v(s.dropped_batches), v(s.failed_batches), v(s.refused_batches), v(s.desktop_switches),
      v(s.desktop_bind_failures));
}

InjectionConfig input_origin_for_capture(InjectionConfig config, std::uint8_t host_display,
                                         std::shared_ptr<std::atomic<std::uint64_t>> cell,
                                         const OutputLocator& locate) {
  const auto out = locate ? locate(host_display) : std::nullopt;
  if (!out) {
    ZV_WARN(kInputLog, "инъекция: вывод захвата не найден, начало координат (0, 0)",
            field("host_display", host_display));
    return config;
  }
  config.origin_x = out->x;
  config.origin_y = out->y;
  config.host_display = host_display;
  if (cell) cell->store(pack_origin(out->x, out->y), std::memory_order_release);
  config.origin_cell = std::move(cell);
  ZV_INFO(kInputLog, "инъекция: начало координат — вывод захвата",
          field("host_display", host_display), text("output", out->name), field("origin_x", out->x),
          field("origin_y", out->y));
  return config;
}

InjectionWorker::InjectionWorker(InjectionConfig config, InjectionPlatform platform,
                                 std::shared_ptr<InjectionStats> stats,
                                 std::shared_ptr<InjectionFlags> flags,
                                 std::shared_ptr<app::MetricsHub> metrics)
    : config_(std::move(config)),
      platform_(std::move(platform)),
      stats_(std::move(stats)),
      flags_(std::move(flags)),
      metrics_(std::move(metrics)),
      injector_(InjectionGeometry{config_.origin_x, config_.origin_y,
                                  std::max<std::uint32_t>(config_.width, 1),
                                  std::max<std::uint32_t>(config_.height, 1),
                                  rotation_degrees(config_.rotation)},
                platform_.system_virtual_screen(), platform_.send),
      geometry_(GeometrySources{platform_.system_virtual_screen, config_.virtual_screen_source,
                                platform_.locate_output, platform_.captured_display_number,
                                config_.display_mode, config_.origin_cell, config_.display_table,
                                config_.host_display, config_.origin_x, config_.origin_y}) {}

void InjectionWorker::start() {
  const std::uint64_t now = platform_.clock_ns();
  // One interval before the start, so the first batch finds the check due; the arithmetic
  // wraps, and differences are taken the same way.
  desktop_.last_check_ns = now - static_cast<std::uint64_t>(config_.check_interval.count());
  last_poll_ns_ = now;
  last_stats_ns_ = now;
  ZV_INFO(kInputLog, "поток инъекции ввода запущен", field("width", config_.width),
          field("height", config_.height), field("rotation", config_.rotation),
          field("queue", config_.queue_capacity));
}

void InjectionWorker::turn(std::optional<InputBatch> batch) {
  const std::uint64_t now = platform_.clock_ns();
  const auto interval = static_cast<std::uint64_t>(config_.check_interval.count());

  const bool requested = flags_->desktop_recheck.exchange(false);
  // An idle viewer causes no desktop calls: the periodic check runs only after a batch.
  if (requested || (batch && now - desktop_.last_check_ns >= interval)) {
    follow_input_desktop(injector_, desktop_, *stats_, platform_.bind_input_desktop, now,
                         platform_.system_virtual_screen);
  }
  geometry_.display_mode_check(injector_, *stats_);
  if (since(now, last_poll_ns_) >= interval) {
    last_poll_ns_ = now;
    geometry_.layout_poll(injector_, *stats_);
  }
  geometry_.display_table_check(injector_, *stats_);
  if (batch) inject(*batch);
}

void InjectionWorker::inject(const InputBatch& batch) {
  InjectionStats& s = *stats_;
  for (const InjectEvent& e : batch.events) {
    std::visit(EventCounter{s}, e);
    const auto* move = std::get_if<MoveAbs>(&e);
    if (const auto other = move ? geometry_.geometry_for(*move) : std::nullopt) {
      injector_.apply_inject_event(e, *other, injector_.virtual_screen());
    } else {
      injector_.apply_inject_event(e);
    }
  }

  const std::uint64_t t0 = platform_.clock_ns();
  const auto flushed = injector_.flush_pending_input();
  const std::uint64_t t1 = platform_.clock_ns();
  const std::uint64_t flush_ns = since(t1, t0);
  s.batches.fetch_add(1, std::memory_order_relaxed);
  s.events.fetch_add(batch.events.size(), std::memory_order_relaxed);
  s.flush_ns_total.fetch_add(flush_ns, std::memory_order_relaxed);
  atomic_raise(s.flush_ns_max, flush_ns);
  if (!flushed) flush_failed(flushed.error());

  std::uint64_t latency_ns = since(t1, batch.arrival_ns);
  const std::uint64_t us64 = latency_ns / 1000;
  const auto us = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(us64, std::numeric_limits<std::uint32_t>::max()));
  s.latency_buckets[std::min<std::uint32_t>(us / kLatencyBucketUs, 63)].fetch_add(
      1, std::memory_order_relaxed);
  atomic_raise(s.latency_max_us, us);

  if (metrics_) {
    // The viewer's half of the smallest recent round trip stands for the way to the host.
    if (const auto min_rtt = app::metrics_min_window(*metrics_))
      latency_ns = sat_add(latency_ns, *min_rtt / 2);
    app::metrics_record_stage(*metrics_, kInputLatencyStage, latency_ns);
    s.latency_samples.fetch_add(1, std::memory_order_relaxed);
  }

  if (config_.inject_tracker) {
    atomic_raise(config_.inject_tracker->last_injected_ns, t1);
    config_.inject_tracker->injected_batches.fetch_add(1, std::memory_order_relaxed);
  }

  if (since(t1, last_stats_ns_) >=
      static_cast<std::uint64_t>(std::chrono::nanoseconds(kStatsInterval).count())) {
    ZV_INFO(kInputLog, "инъекция: " + injection_statistics_text(s), text("desktop", desktop_.name));
    last_stats_ns_ = t1;
  }
}

void InjectionWorker::flush_failed(const InjectError& e) {
  stats_->failed_batches.fetch_add(1, std::memory_order_relaxed);
  if (e.kind == InjectError::Kind::SendInputPartial && e.accepted == 0)
    stats_->refused_batches.fetch_add(1, std::memory_order_relaxed);
  const bool earlier = failed_before_;
  failed_before_ = true;
  if (desktop_.secure) {
    // Refused input is expected on the secure desktop: no fault, and no new check.
    ZV_TRACE(kInputLog, "ввод не принят: защищённый рабочий стол", text("error", e.message()));
    return;
  }
  if (earlier) {
    ZV_DEBUG(kInputLog, "ввод принят не полностью", text("error", e.message()));
  } else {
    ZV_WARN(kInputLog, "ОС не приняла ввод; " + refusal_hint(e), text("error", e.message()),
            text("desktop", desktop_.name));
  }
  flags_->desktop_recheck.store(true);
}

void InjectionWorker::finish() {
  if (injector_.keys().holds_anything()) {
    injector_.queue_release_all();
    if (auto r = injector_.flush_pending_input(); !r) {
      ZV_DEBUG(kInputLog, "финальное отпускание клавиш не прошло",
               text("error", r.error().message()));
    }
  }
  ZV_INFO(kInputLog, "поток инъекции ввода остановлен, " + injection_statistics_text(*stats_));
}

}  // namespace zv::input
