/*
 * Builds the session's rate controller and replaces it when a viewer asks for another rate, while
 * other threads go on using it through copies of one handle. The controller and the snapshot each
 * have their own mutex; the rates and the path are atomics, so a reader can briefly see a new
 * controller beside the old limit. The configured rate and the kind are set in the constructor and
 * then read without a lock.
 */
#include "service/cc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "zv/app/log.hpp"
#include "zv/transport/path/relay_state.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kTarget = "zv_host::service::cc";
namespace cc = transport::cc;

app::log::Level level_of(cc::LogLevel l) {
  switch (l) {
    case cc::LogLevel::Trace:
      return app::log::Level::Trace;
    case cc::LogLevel::Debug:
      return app::log::Level::Debug;
    case cc::LogLevel::Info:
      return app::log::Level::Info;
    case cc::LogLevel::Warn:
      return app::log::Level::Warn;
    case cc::LogLevel::Error:
      return app::log::Level::Error;
  }
  return app::log::Level::Debug;
}

// The estimator's records, passed on to the process log under their own targets.
void forward_record(cc::LogLevel level, std::string_view target, std::string_view message,
                    std::span<const cc::LogField> fields) {
  std::vector<app::log::Field> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back({f.name, f.value});
  app::log::emit_record(level_of(level), target, message, out);
}

std::string_view mode_name(app::CcMode m) {
  return m == app::CcMode::Fixed ? "Fixed" : "GccMin";
}

}  // namespace

std::uint8_t controller_kind(const CcConfig& c) noexcept {
  if (c.cc == app::CcMode::Fixed) return static_cast<std::uint8_t>(RateControllerKind::Fixed);
  return static_cast<std::uint8_t>(c.noise_probe ? RateControllerKind::GccMinNoiseProbe
                                                 : RateControllerKind::GccMin);
}

std::pair<std::unique_ptr<RateController>, std::uint32_t> new_cc_estimator(std::uint8_t kind,
                                                                           std::uint32_t rate_bps) {
  return transport::cc::new_cc_estimator(kind, rate_bps, forward_record);
}

std::string describe_send_address(std::uint64_t direct_send) {
  if (direct_send == 0) return "Relay";
  return fmt::format("Direct({}.{}.{}.{}:{})", (direct_send >> 40) & 0xFF,
                     (direct_send >> 32) & 0xFF, (direct_send >> 24) & 0xFF,
                     (direct_send >> 16) & 0xFF, direct_send & 0xFFFF);
}

std::uint32_t SessionPath::epoch() const {
  return socket_ ? socket_->send_epoch.load(std::memory_order_relaxed)
                 : path_epoch.load(std::memory_order_relaxed);
}

std::uint64_t SessionPath::send() const {
  return socket_ ? socket_->send_slot.load(std::memory_order_relaxed)
                 : direct_send.load(std::memory_order_relaxed);
}

// with_controller dereferences the controller without a test, so it must not be null.
CongestionHandle::CongestionHandle(std::unique_ptr<RateController> controller,
                                   std::uint32_t start_rate_bps, std::uint32_t configured_bps,
                                   std::uint8_t kind)
    : s_(std::make_shared<State>()) {
  s_->controller = std::move(controller);
  s_->start_rate_bps.store(start_rate_bps);
  s_->rate_limit_bps.store(configured_bps);
  s_->configured_bps = configured_bps;
  s_->kind = kind;
}

// attach_path stores the epoch before the path, so once the path is seen its attached epoch is
// there too.
std::uint32_t CongestionHandle::initial_epoch() const {
  return s_->path.load() ? s_->attached_epoch.load() : 0;
}

CongestionHandle start_congestion_control(const CcConfig& config) {
  const std::uint8_t kind = controller_kind(config);
  // The rate goes to the estimator kinds too, despite the field's name, and it becomes the ceiling
  // for later viewer requests.
  auto [controller, start_rate] = new_cc_estimator(kind, config.fixed_bitrate_bps);
  ZV_INFO(kTarget, "congestion control поднят", app::log::display("mode", mode_name(config.cc)),
          app::log::field("start_bps", config.fixed_bitrate_bps),
          app::log::field("noise_probe", config.noise_probe));
  return CongestionHandle(std::move(controller), start_rate, config.fixed_bitrate_bps, kind);
}

void check_path_epoch(const CongestionHandle& cc, std::uint64_t now_ns, std::uint32_t& last_epoch) {
  const auto path = cc.state().path.load();
  if (!path) return;
  const std::uint32_t epoch = path->epoch();
  // Inequality is tested, not order, so a wrapped epoch still counts; several switches between two
  // calls are reported as one.
  if (epoch == last_epoch) return;
  last_epoch = epoch;
  cc.with_controller([&](RateController& c) { c.on_path_epoch_changed(now_ns); });
  cc.state().path_epoch_changes.fetch_add(1, std::memory_order_relaxed);
  ZV_INFO(kTarget, "CC: эпоха пути сменилась", app::log::field("epoch", epoch),
          app::log::display("send", describe_send_address(path->send())));
}

std::uint32_t clamp_requested_rate(std::uint8_t kind, std::uint32_t configured_bps,
                                   std::uint32_t requested_bps) noexcept {
  const std::uint32_t floor = kind == static_cast<std::uint8_t>(RateControllerKind::Fixed)
                                  ? kFixedMinRateBps
                                  : kGccMinRateBps;
  // std::clamp would be undefined with the floor above the configured rate. Here, for an estimator
  // configured at 200 000 and asked for 50 000, max gives 300 000 and min brings it to 200 000.
  return std::min(std::max(requested_bps, floor), configured_bps);
}

std::uint32_t handle_rate_request(const CongestionHandle& cc, std::uint32_t requested_bps) {
  auto& s = cc.state();
  if (requested_bps == 0) return s.rate_limit_bps.load();
  s.rate_limit_requested.store(true);
  const std::uint32_t rate = clamp_requested_rate(s.kind, s.configured_bps, requested_bps);
  if (rate != requested_bps)
    ZV_INFO(kTarget, "запрошенная зрителем скорость ограничена пределами сессии",
            app::log::field("requested_bps", requested_bps), app::log::field("rate_bps", rate),
            app::log::field("configured_bps", s.configured_bps));
  // A request that clamps to the rate in force keeps the running controller and its state: with 20
  // 000 000 configured and in force, asking for 50 000 000 changes nothing but the flag above.
  if (rate == s.rate_limit_bps.load()) return rate;
  auto [controller, start_rate] = new_cc_estimator(s.kind, rate);
  {
    // Building happens before the lock and destruction after it, so the pacing thread waits for no
    // more than a pointer exchange.
    std::lock_guard lock(s.controller_mu);
    std::swap(s.controller, controller);
  }
  controller.reset();  // the old controller, outside the lock
  {
    // Taken after controller_mu is released, so the two mutexes are not held together here; the
    // old snapshot describes a controller that has been replaced.
    std::lock_guard lock(s.snapshot_mu);
    s.snapshot.reset();
  }
  s.start_rate_bps.store(start_rate);
  s.rate_limit_bps.store(rate);
  return rate;
}

}  // namespace zv::host::service
