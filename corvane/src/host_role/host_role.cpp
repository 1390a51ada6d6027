#include "corvane/host_role/host_role.hpp"

#include <chrono>
#include <utility>

#include "corvane/i18n/json_writer.hpp"
#include "zv/app/log.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace corvane::host_role {

namespace {

constexpr std::string_view kLogTarget = "corvane_lib::host_role";
// The app-mode host's exit code when it refused to run beside an active service.
constexpr std::int32_t kExitServiceActive = 21;

UiMessage reason(std::string_view name) {
  return UiMessage::key("host.role.reason." + std::string(name));
}

bool app_host_live(AppHostState state) noexcept {
  return state == AppHostState::starting || state == AppHostState::running ||
         state == AppHostState::restarting;
}

struct PhaseAndAction {
  HostRolePhase phase;
  RoleAction action;
};

// The app mode is chosen and the service does not serve.
PhaseAndAction app_rule(const AppHostFacts& app) {
  switch (app.state) {
    case AppHostState::starting:
      return {HostRolePhase::app_starting, RoleAction::None};
    case AppHostState::running:
      return {HostRolePhase::app_running, RoleAction::None};
    case AppHostState::restarting:
      return {HostRolePhase::app_restarting, RoleAction::None};
    case AppHostState::error:
      if (app.exit_code != kExitServiceActive) return {HostRolePhase::app_error, RoleAction::None};
      // Refused beside an active service that has since stopped serving: as off.
      [[fallthrough]];
    case AppHostState::off:
      break;
  }
  if (app.pin_set) return {HostRolePhase::app_starting, RoleAction::Start};
  if (app.state == AppHostState::error) return {HostRolePhase::app_starting, RoleAction::None};
  return {HostRolePhase::app_needs_pin, RoleAction::None};
}

RoleAction stop_rule(const AppHostFacts& app) {
  return app_host_live(app.state) ? RoleAction::Stop : RoleAction::None;
}

struct Allowed {
  bool off, app, uac, unattended, app_start;
};

HostRoleView row(HostRole choice, HostRolePhase phase, std::optional<UiMessage> why, Allowed a,
                 RoleAction action) {
  HostRoleView v;
  v.choice = choice;
  v.phase = phase;
  v.off_allowed = a.off;
  v.app_allowed = a.app;
  v.app_needs_uac = a.uac;
  v.unattended_allowed = a.unattended;
  v.app_start_allowed = a.app_start;
  v.reason = std::move(why);
  v.action = action;
  return v;
}

HostRoleView table(const RoleService& service, bool s, const AppHostFacts& app) {
  const HostRole chosen = s ? HostRole::app : HostRole::off;
  const auto app_or_off = [&] {
    return s ? app_rule(app) : PhaseAndAction{HostRolePhase::off, stop_rule(app)};
  };
  constexpr Allowed kServes{true, true, true, true, false};
  constexpr Allowed kTransient{false, false, true, false, false};
  using P = HostRolePhase;
  using R = ServiceRunState;
  const auto unattended = [&](P phase, std::string_view why, Allowed a) {
    return row(HostRole::unattended, phase, reason(why), a, stop_rule(app));
  };

  if (service.code == RoleService::kAbsent) {
    const auto pa = app_or_off();
    return row(chosen, pa.phase, reason("no_service"), {true, true, false, false, true}, pa.action);
  }
  if (service.code > 3) {  // the query failed (or the facts were never read)
    return row(chosen, P::scm_unknown, reason("scm_unknown"), {true, false, false, true, false},
               s ? RoleAction::None : stop_rule(app));
  }
  if (service.code == static_cast<std::uint8_t>(ServiceStartType::Auto)) {
    switch (service.run) {
      case R::StartPending:
        return unattended(P::service_starting, "service_transient", kTransient);
      case R::StopPending:
        return unattended(P::service_stopping, "service_transient", kTransient);
      case R::Running:
        return unattended(P::service_running, "service_serves", kServes);
      case R::Stopped:
      case R::Other:
        break;
    }
    return unattended(P::service_not_running, "service_serves", kServes);
  }
  switch (service.run) {
    case R::Stopped: {
      const auto pa = app_or_off();
      return row(chosen, pa.phase, std::nullopt, {true, true, false, true, true}, pa.action);
    }
    case R::StartPending:
      return unattended(P::service_starting, "service_transient", kTransient);
    case R::StopPending:
      return row(chosen, P::service_stopping, reason("service_transient"),
                 {false, false, false, false, false}, s ? RoleAction::None : stop_rule(app));
    case R::Running:
      return unattended(P::service_running, "service_serves", kServes);
    case R::Other:
      break;
  }
  return unattended(P::service_not_running, "service_serves", kServes);
}

void write_optional_message(JsonWriter& w, const std::optional<UiMessage>& m) {
  if (m)
    w.message(*m);
  else
    w.null();
}

}  // namespace

std::string_view role_word(HostRole role) noexcept {
  switch (role) {
    case HostRole::off:
      return "off";
    case HostRole::app:
      return "app";
    case HostRole::unattended:
      return "unattended";
  }
  return "off";
}

std::optional<HostRole> parse_host_role(std::string_view word) noexcept {
  for (const HostRole r : {HostRole::off, HostRole::app, HostRole::unattended})
    if (word == role_word(r)) return r;
  return std::nullopt;
}

std::string_view phase_word(HostRolePhase phase) noexcept {
  switch (phase) {
    case HostRolePhase::off:
      return "off";
    case HostRolePhase::app_needs_pin:
      return "app_needs_pin";
    case HostRolePhase::app_starting:
      return "app_starting";
    case HostRolePhase::app_running:
      return "app_running";
    case HostRolePhase::app_restarting:
      return "app_restarting";
    case HostRolePhase::app_error:
      return "app_error";
    case HostRolePhase::service_starting:
      return "service_starting";
    case HostRolePhase::service_running:
      return "service_running";
    case HostRolePhase::service_stopping:
      return "service_stopping";
    case HostRolePhase::service_not_running:
      return "service_not_running";
    case HostRolePhase::scm_unknown:
      return "scm_unknown";
    case HostRolePhase::switching:
      return "switching";
  }
  return "off";
}

RoleService RoleService::of(
    const std::expected<std::optional<host_admin::ServiceInfo>, std::string>& queried) {
  if (!queried) return query_failed();
  if (!*queried) return absent();
  return installed((*queried)->start_type, (*queried)->run_state);
}

std::string view_json(const HostRoleView& v) {
  JsonWriter w = JsonWriter::lenient();
  w.begin_object();
  w.key("choice").string(role_word(v.choice));
  w.key("phase").string(phase_word(v.phase));
  w.key("off_allowed").boolean(v.off_allowed);
  w.key("app_allowed").boolean(v.app_allowed);
  w.key("app_needs_uac").boolean(v.app_needs_uac);
  w.key("unattended_allowed").boolean(v.unattended_allowed);
  w.key("app_start_allowed").boolean(v.app_start_allowed);
  w.key("reason");
  write_optional_message(w, v.reason);
  w.key("service_installed").boolean(v.service_installed);
  w.key("message");
  write_optional_message(w, v.message);
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("null");
}

std::optional<HostRole> HostRoleState::published_choice() {
  std::lock_guard lock(published_mutex);
  if (!published) return std::nullopt;
  return published->choice;
}

HostRoleView compute_host_role_view(const RoleService& service, bool saved_app_mode,
                                    const AppHostFacts& app, bool switching) {
  HostRoleView v = table(service, saved_app_mode, app);
  v.service_installed = service.code != RoleService::kAbsent;
  if (switching) {
    v.phase = HostRolePhase::switching;
    v.off_allowed = v.app_allowed = v.unattended_allowed = v.app_start_allowed = false;
    v.reason.reset();
    v.action = RoleAction::None;
  }
  return v;
}

HostRoleView build_host_role_view(HostRoleState& state, HostRolePlatform& platform,
                                  const RoleService& service) {
  const bool saved = platform.saved_app_mode();
  const AppHostFacts app = platform.app_host_facts();
  HostRoleView v = compute_host_role_view(service, saved, app, state.switching.load());
  std::lock_guard lock(state.message_mutex);
  v.message = state.message;
  return v;
}

namespace {

RoleService refresh_service(HostRoleState& state, HostRolePlatform& platform) {
  const RoleService fresh = platform.query_role_service();
  std::lock_guard lock(state.service_mutex);
  state.service = fresh;
  return fresh;
}

}  // namespace

HostRoleView host_role_view(HostRoleState& state, HostRolePlatform& platform) {
  RoleService service;
  {
    std::lock_guard lock(state.service_mutex);
    service = state.service;
  }
  if (service.code == RoleService::kNeverRead) service = refresh_service(state, platform);
  return build_host_role_view(state, platform, service);
}

void publish_host_role_view(HostRoleState& state, HostRolePlatform& platform,
                            const HostRoleView& view) {
  std::lock_guard lock(state.published_mutex);
  if (state.published && *state.published == view) return;
  state.published = view;
  platform.publish_role_view(view);
}

void poll_host_role(HostRoleState& state, HostRolePlatform& platform) {
  publish_host_role_view(state, platform, host_role_view(state, platform));
}

HostRoleView autostart_app_mode(HostRoleState& state, HostRolePlatform& platform) {
  const RoleService service = refresh_service(state, platform);
  std::unique_lock lock(state.switch_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    HostRoleView v = build_host_role_view(state, platform, service);
    publish_host_role_view(state, platform, v);
    return v;
  }
  HostRoleView v = build_host_role_view(state, platform, service);
  if (v.action == RoleAction::Start) {
    if (auto started = platform.start_app_mode(); !started) {
      const std::string text =
          "автозапуск режима приложения: " + i18n::render_message(started.error(), i18n::Lang::ru);
      ZV_WARN(kLogTarget, text);
    }
    v = build_host_role_view(state, platform, service);
  } else if (v.action == RoleAction::Stop) {
    platform.stop_app_mode();
    v = build_host_role_view(state, platform, service);
  }
  publish_host_role_view(state, platform, v);
  return v;
}

std::expected<std::vector<RoleStep>, UiMessage> plan_host_role(const HostRoleView& view,
                                                               HostRole target, bool s,
                                                               const AppHostFacts& app) {
  if (view.phase == HostRolePhase::switching)
    return std::unexpected(UiMessage::key("host.role.err.busy"));
  const bool allowed = target == HostRole::off   ? view.off_allowed
                       : target == HostRole::app ? view.app_allowed
                                                 : view.unattended_allowed;
  if (!allowed) return std::unexpected(view.reason ? *view.reason : reason("service_transient"));
  if (target == HostRole::app && view.choice != HostRole::app && !app.pin_set)
    return std::unexpected(UiMessage::key("err.app_pin_required"));

  std::vector<RoleStep> steps;
  const auto add = [&](bool when, RoleStep step) {
    if (when) steps.push_back(step);
  };
  using H = HostRole;
  switch (target) {
    case H::off:
      if (view.choice == H::app) {
        add(s, RoleStep::save_app_mode(false));
        add(true, RoleStep::stop_app_host());
      } else if (view.choice == H::unattended) {
        add(true, RoleStep::run_helper(AdminAction::UnattendedOff));
        add(s, RoleStep::save_app_mode(false));
      }
      break;
    case H::app:
      if (view.choice == H::unattended) add(true, RoleStep::run_helper(AdminAction::UnattendedOff));
      if (view.choice != H::app) {
        add(!s, RoleStep::save_app_mode(true));
        add(true, RoleStep::start_app_host());
      }
      break;
    case H::unattended:
      if (view.choice == H::unattended) {
        add(view.phase == HostRolePhase::service_not_running,
            RoleStep::run_helper(AdminAction::UnattendedOn));
        break;
      }
      add(view.choice == H::app || app_host_live(app.state), RoleStep::stop_app_host());
      add(true, RoleStep::run_helper(AdminAction::UnattendedOn));
      add(s, RoleStep::save_app_mode(false));
      break;
  }
  return steps;
}

std::expected<HostRoleView, UiMessage> apply_host_role(HostRoleState& state,
                                                       HostRolePlatform& platform,
                                                       HostRole target) {
  {
    std::unique_lock lock(state.switch_lock);
    const RoleService service = refresh_service(state, platform);
    const HostRoleView view = build_host_role_view(state, platform, service);
    auto plan = plan_host_role(view, target, platform.saved_app_mode(), platform.app_host_facts());
    if (!plan) return std::unexpected(std::move(plan.error()));
    {
      std::lock_guard m(state.message_mutex);
      state.message.reset();
    }
    if (!plan->empty()) {
      state.switching.store(true);
      publish_host_role_view(state, platform, build_host_role_view(state, platform, service));
      std::optional<UiMessage> outcome;
      bool elevated_done = false;
      for (const RoleStep& step : *plan) {
        switch (step.kind) {
          case RoleStep::Kind::StopAppHost:
            platform.stop_app_mode();
            continue;
          case RoleStep::Kind::RunHelper: {
            auto run = platform.run_unattended_helper(step.helper);
            if (!run)
              outcome = std::move(run.error());
            else if (*run == HelperStep::cancelled)
              outcome = UiMessage::key("host.role.cancelled");
            else
              elevated_done = true;
            break;
          }
          case RoleStep::Kind::SaveAppMode:
            if (auto saved = platform.save_app_mode_choice(step.app_mode); !saved) {
              outcome = elevated_done ? UiMessage::key("host.role.err.mode_not_saved",
                                                       {{"detail", std::move(saved.error())}})
                                      : UiMessage::text(std::move(saved.error()));
            }
            break;
          case RoleStep::Kind::StartAppHost:
            if (auto started = platform.start_app_mode(); !started)
              outcome = std::move(started.error());
            break;
        }
        if (outcome) break;
      }
      state.switching.store(false);
      std::lock_guard m(state.message_mutex);
      state.message = std::move(outcome);
    }
  }
  return autostart_app_mode(state, platform);
}

UiMessage role_helper_failure_message(std::optional<std::uint32_t> exit_code) {
  if (!exit_code)
    return UiMessage::key("host.role.exit.failed_nocode",
                          {{"what", UiMessage::key("host.role.exit.other")}});
  std::string_view what = "other";
  switch (*exit_code) {
    case 3:
      what = "not_elevated";
      break;
    case 4:
      what = "already_running";
      break;
    case 10:
      what = "no_service";
      break;
    case 11:
      what = "bad_dir";
      break;
    case 12:
      what = "pin_len";
      break;
    case 13:
      what = "timeout";
      break;
    case 14:
      what = "stopped_on_start";
      break;
    case 17:
      what = "conflict";
      break;
    default:
      break;
  }
  return UiMessage::key(
      "host.role.exit.failed",
      {{"code", *exit_code}, {"what", UiMessage::key("host.role.exit." + std::string(what))}});
}

std::expected<HelperStep, UiMessage> helper_step_of(const host_admin::HelperRun& run) {
  if (run.cancelled) return HelperStep::cancelled;
  if (run.exit_code == 0u) return HelperStep::done;
  if (run.exit_code == 6u) return HelperStep::cancelled;
  // A reason that no window of the helper's showed is the one to give.
  if (run.reason && run.exit_code)
    return std::unexpected(
        UiMessage::key("host.role.exit.failed", {{"code", *run.exit_code}, {"what", *run.reason}}));
  return std::unexpected(role_helper_failure_message(run.exit_code));
}

void host_role_poll_loop(HostRoleState& state, HostRolePlatform& platform, std::stop_token stop) {
  constexpr auto kPeriod = std::chrono::seconds(2);
  do {
    (void)autostart_app_mode(state, platform);
  } while (zv::runtime::pause_for(stop, kPeriod));
}

}  // namespace corvane::host_role
