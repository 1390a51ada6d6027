#include "corvane/host_admin/service_actions.hpp"

#include "dialog_text.hpp"

namespace corvane::host_admin {

namespace {

using Kind = AdminStep::Kind;

AdminStep step(Kind kind) {
  return AdminStep{.kind = kind};
}

// The steps that bring the service from `state` to Stopped.
void stop_sequence(std::vector<AdminStep>& steps, ServiceRunState state) {
  switch (state) {
    case ServiceRunState::Stopped:
      return;
    case ServiceRunState::StartPending:
      steps.push_back(step(Kind::WaitRunning));
      steps.push_back(step(Kind::StopService));
      steps.push_back(step(Kind::WaitStopped));
      return;
    case ServiceRunState::StopPending:
      steps.push_back(step(Kind::WaitStopped));
      return;
    case ServiceRunState::Running:
    case ServiceRunState::Other:
      steps.push_back(step(Kind::StopService));
      steps.push_back(step(Kind::WaitStopped));
      return;
  }
}

void start_sequence(std::vector<AdminStep>& steps) {
  steps.push_back(step(Kind::StartService));
  steps.push_back(step(Kind::WaitRunning));
}

std::expected<void, AdminError> scm(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(AdminError::scm(r.error()));
  return {};
}

// Polls until the state is the wanted one; Stopped while starting is a failed start.
std::expected<void, AdminError> wait_for(AdminPlatform& platform, bool starting,
                                         const ServiceTimings& timings) {
  const auto limit = starting ? timings.start_limit : timings.stop_limit;
  std::chrono::nanoseconds waited{0};
  for (;;) {
    auto state = platform.service_state();
    if (!state) return std::unexpected(AdminError::scm(state.error()));
    if (!*state) return std::unexpected(AdminError::not_installed());
    const ServiceRunState now = (*state)->run_state;
    if (starting && now == ServiceRunState::Running) return {};
    if (!starting && now == ServiceRunState::Stopped) return {};
    if (starting && now == ServiceRunState::Stopped)
      return std::unexpected(AdminError::start_failed());
    if (waited >= limit) return std::unexpected(AdminError::timeout(starting));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings.poll);
    platform.sleep(static_cast<std::uint64_t>(secs.count()),
                   static_cast<std::uint32_t>((timings.poll - secs).count()));
    waited += timings.poll;
  }
}

}  // namespace

bool is_valid_pin(std::string_view pin) noexcept {
  if (pin.size() != 6) return false;
  for (const char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::vector<AdminStep>> plan_service_steps(AdminAction action,
                                                         const std::optional<ServiceInfo>& service,
                                                         bool pin_configured) {
  std::vector<AdminStep> steps;
  switch (action) {
    case AdminAction::Pin:
      steps.push_back(step(Kind::SetServicePin));
      return steps;
    case AdminAction::Restart:
      if (!service) return std::nullopt;
      stop_sequence(steps, service->run_state);
      start_sequence(steps);
      return steps;
    case AdminAction::UnattendedOn: {
      if (!service) return std::nullopt;
      steps.push_back(AdminStep{.kind = Kind::CheckBinary, .use_host_exe = false});
      if (!pin_configured) steps.push_back(step(Kind::SetServicePin));
      if (service->start_type != ServiceStartType::Auto)
        steps.push_back(
            AdminStep{.kind = Kind::SetStartType, .start_type = ServiceStartType::Auto});
      const auto run = service->run_state;
      if (run == ServiceRunState::Stopped || run == ServiceRunState::StopPending ||
          !pin_configured) {
        stop_sequence(steps, run);
        start_sequence(steps);
      }
      return steps;
    }
    case AdminAction::UnattendedOff:
      if (!service) return steps;
      stop_sequence(steps, service->run_state);
      if (service->start_type == ServiceStartType::Auto)
        steps.push_back(
            AdminStep{.kind = Kind::SetStartType, .start_type = ServiceStartType::Demand});
      return steps;
    case AdminAction::Install:
      if (service) return steps;
      steps.push_back(AdminStep{.kind = Kind::CheckBinary, .use_host_exe = true});
      steps.push_back(step(Kind::InstallService));
      steps.push_back(
          AdminStep{.kind = Kind::SetStartType, .start_type = ServiceStartType::Demand});
      return steps;
    case AdminAction::ApplySettings:
    case AdminAction::InstallOpenH264:
    case AdminAction::RemoveOpenH264:
      return steps;
  }
  return steps;
}

std::expected<void, AdminError> run_service_steps(AdminPlatform& platform,
                                                  const std::vector<AdminStep>& steps,
                                                  const zv::control::WipedString* pin,
                                                  const ServiceTimings& timings) {
  for (const auto& s : steps)
    if (s.kind == Kind::SetServicePin && (!pin || !is_valid_pin(zv::control::view_of(*pin))))
      return std::unexpected(AdminError::invalid_pin());
  for (const auto& s : steps) {
    std::expected<void, AdminError> done;
    switch (s.kind) {
      case Kind::CheckBinary: {
        auto objection = platform.check_service_binary(s.use_host_exe);
        if (!objection) return std::unexpected(AdminError::scm(objection.error()));
        if (*objection) return std::unexpected(AdminError::unsafe_binary(**objection));
        break;
      }
      case Kind::StopService:
        done = scm(platform.stop_service());
        break;
      case Kind::WaitStopped:
        done = wait_for(platform, false, timings);
        break;
      case Kind::StartService:
        done = scm(platform.start_service());
        break;
      case Kind::WaitRunning:
        done = wait_for(platform, true, timings);
        break;
      case Kind::SetStartType:
        done = scm(platform.set_start_type(s.start_type));
        break;
      case Kind::InstallService:
        done = scm(platform.install_host());
        break;
      case Kind::SetServicePin:
        done = scm(platform.set_pin(zv::control::view_of(*pin)));
        break;
    }
    if (!done) return done;
  }
  return {};
}

std::expected<AdminOutcome, AdminError> run_service_action(AdminPlatform& platform,
                                                           AdminDialogs& dialogs,
                                                           AdminAction action,
                                                           const ServiceTimings& timings) {
  auto state = platform.service_state();
  if (!state) return std::unexpected(AdminError::scm(state.error()));
  bool pin_configured = true;
  if (action == AdminAction::UnattendedOn && *state) {
    auto pin = platform.read_pin_state();
    if (!pin) return std::unexpected(AdminError::scm(pin.error()));
    pin_configured = *pin;
  }
  auto steps = plan_service_steps(action, *state, pin_configured);
  if (!steps) return std::unexpected(AdminError::not_installed());
  if (!steps->empty() && steps->front().kind == Kind::CheckBinary) {
    auto checked = run_service_steps(platform, {steps->front()}, nullptr, timings);
    if (!checked) return std::unexpected(checked.error());
    steps->erase(steps->begin());
  }
  std::optional<zv::control::WipedString> pin;
  for (const auto& s : *steps) {
    if (s.kind != Kind::SetServicePin) continue;
    pin = dialogs.ask_pin(dialog_text(action == AdminAction::Pin ? "admin.dialog.pin.change"
                                                                 : "admin.dialog.pin.unattended"));
    if (!pin) return AdminOutcome::Cancelled;
    if (!is_valid_pin(zv::control::view_of(*pin))) {
      zv::control::wipe_string(*pin);
      return std::unexpected(AdminError::invalid_pin());
    }
    break;
  }
  if (!steps->empty()) platform.before_acting();
  auto done = run_service_steps(platform, *steps, pin ? &*pin : nullptr, timings);
  if (pin) zv::control::wipe_string(*pin);
  if (!done) return std::unexpected(done.error());
  return AdminOutcome::Done;
}

}  // namespace corvane::host_admin
