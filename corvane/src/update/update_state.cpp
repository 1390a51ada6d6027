/*
 * Holds the updater's state behind one mutex and gives callers copies of the view, so no reader
 * sees a half-made change. A check runs from begin_check to finish_check and an install from
 * begin_install to finish_install; the two flags set there keep them from overlapping. The offer
 * found by a check stays stored for the install, and a confirmation given during a check is held
 * until that check ends. The thread handles have their own mutex, apart from the one for the view.
 */
#include "corvane/update/update_state.hpp"

#include <thread>

#include "log_target.hpp"
#include "zv/app/log.hpp"

namespace corvane::update {

namespace log = zv::app::log;

i18n::UiMessage update_error_message(const zv::update::UpdateError& error) {
  const auto m = zv::update::update_error_key(error);
  std::vector<i18n::MessageArg> args;
  // Each argument is either text or an unsigned number; std::get would throw on any other
  // alternative.
  for (const auto& a : m.args) {
    if (const auto* s = std::get_if<std::string>(&a.value))
      args.emplace_back(a.name, *s);
    else
      args.emplace_back(a.name, std::get<std::uint64_t>(a.value));
  }
  return i18n::UiMessage::key(m.key, std::move(args));
}

std::string version_word(const zv::update::Version& v) {
  return zv::update::version_text(v);
}

UpdateState::UpdateState(bool enabled, std::string current) {
  view_.supported = true;
  view_.enabled = enabled;
  view_.current = std::move(current);
}

// Members are destroyed after this body, so the kept threads end while the mutexes and the view
// still exist.
UpdateState::~UpdateState() {
  join_threads();
}

bool UpdateState::begin_check() {
  std::lock_guard lock(mutex_);
  if (checking_ || installing_) return false;
  checking_ = true;
  view_.phase = UpdatePhase::checking;
  return true;
}

CheckFinished UpdateState::finish_check(CheckResult result) {
  std::lock_guard lock(mutex_);
  checking_ = false;
  if (auto* outcome = std::get_if<zv::update::CheckOutcome>(&result)) {
    // An Offered outcome without a manifest takes the other branch and clears the offer, since
    // there would be nothing to install.
    if (outcome->kind == zv::update::CheckOutcome::Kind::Offered && outcome->manifest) {
      view_.phase = UpdatePhase::available;
      view_.latest = version_word(outcome->manifest->version);
      view_.notes = outcome->manifest->notes;
      view_.error.reset();
      // The move comes last because the version and notes above are read from the same manifest.
      offer_ = std::move(outcome->manifest);
    } else {
      view_.phase = UpdatePhase::latest;
      view_.latest = version_word(outcome->version);
      view_.notes.clear();
      view_.error.reset();
      offer_.reset();
    }
  } else {
    auto& message = std::get<i18n::UiMessage>(result);
    ZV_WARN(kTarget, "update check failed", log::text("error", i18n::message_for_log(message)));
    view_.error = std::move(message);
    // A failed check keeps an earlier offer, which can still be installed; the error is then shown
    // beside it.
    view_.phase = offer_ ? UpdatePhase::available : UpdatePhase::error;
  }
  view_.offered = offer_.has_value();
  CheckFinished out{view_, std::nullopt};
  // The queued confirmation is taken out even when there is no offer, so it cannot start an
  // install after some later check.
  auto queued = std::exchange(queued_, std::nullopt);
  if (offer_) out.start = std::move(queued);
  return out;
}

InstallBegun UpdateState::begin_install(const Confirm& confirm) {
  std::lock_guard lock(mutex_);
  InstallBegun out;
  if (installing_) {
    out.kind = InstallBegun::Kind::already_installing;
  } else if (checking_) {
    // A second confirmation during the same check replaces the first.
    queued_ = confirm;
    out.kind = InstallBegun::Kind::queued;
  } else if (offer_) {
    const std::string offered = version_word(offer_->version);
    // The texts must match exactly: a confirmation for 1.4.0 with 1.5.0 on offer starts nothing
    // and asks again for 1.5.0.
    if (confirm.version != offered) {
      // The question was answered for another release than the one on offer now (a check
      // found a newer one meanwhile): nothing starts, the question is put again with it.
      view_.phase = UpdatePhase::available;
      view_.ask = Confirm{offered, confirm.client, confirm.host};
      out.kind = InstallBegun::Kind::other_version;
    } else {
      installing_ = true;
      view_.phase = UpdatePhase::downloading;
      view_.done = 0;
      view_.total = offer_->size;
      view_.error.reset();
      view_.ask.reset();
      // Clears a cancel left by an earlier run before the caller learns that it may start.
      cancel_.store(false);
      out.kind = InstallBegun::Kind::started;
      // A copy, so that the offer remains for another try if this install fails.
      out.manifest = *offer_;
    }
  } else {
    out.kind = InstallBegun::Kind::no_offer;
  }
  out.view = view_;
  return out;
}

// Returns a view only when the whole percent changes or the download is complete. With a total of
// 1000, going from 9 to 10 bytes moves 0 to 1 and returns one; 10 to 19 returns nothing.
std::optional<UpdateView> UpdateState::record_progress(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  const std::uint64_t before = view_.done;
  view_.done = done;
  view_.total = total;
  // The test for a total above zero comes first and guards both divisions.
  const bool percent_changed = total > 0 && done * 100 / total != before * 100 / total;
  if (percent_changed || done == total) return view_;
  return std::nullopt;
}

UpdateView UpdateState::finish_install(const InstallOutcome& outcome) {
  std::lock_guard lock(mutex_);
  installing_ = false;
  switch (outcome.kind) {
    case InstallOutcome::Kind::failed:
      ZV_WARN(kTarget, "update install failed", log::text("error", outcome.error.display()));
      view_.phase = UpdatePhase::available;
      view_.error = update_error_message(outcome.error);
      break;
    case InstallOutcome::Kind::started:
      view_.phase = UpdatePhase::installing;
      break;
    case InstallOutcome::Kind::ask_again:
      view_.phase = UpdatePhase::available;
      view_.ask = outcome.ask;
      break;
  }
  return view_;
}

UpdateView UpdateState::set_check_enabled(bool on) {
  std::lock_guard lock(mutex_);
  view_.enabled = on;
  return view_;
}

UpdateView UpdateState::set_has_server(bool has) {
  std::lock_guard lock(mutex_);
  view_.has_server = has;
  return view_;
}

UpdateView UpdateState::request_check_now() {
  UpdateView out;
  {
    std::lock_guard lock(mutex_);
    // Without an update server there is nothing to ask: the view stays as it is.
    if (!checking_ && !installing_ && view_.has_server) {
      // Set under the mutex and kept until a waiter clears it, so a request made while nobody
      // waits is not lost, and several before the next wait count as one.
      wake_ = true;
      view_.phase = UpdatePhase::checking;
      view_.error.reset();
    }
    out = view_;
  }
  wake_cv_.notify_all();
  return out;
}

UpdateView UpdateState::snapshot() const {
  std::lock_guard lock(mutex_);
  return view_;
}

WakeWait UpdateState::wait_for_wake(std::stop_token stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The result is the predicate's value, so a pending wake is reported as woken even if a stop was
  // requested too.
  const bool woken = wake_cv_.wait_for(lock, stop, limit, [&] { return wake_; });
  if (woken) {
    wake_ = false;
    return WakeWait::woken;
  }
  return stop.stop_requested() ? WakeWait::stopped : WakeWait::deadline;
}

void UpdateState::keep_check_thread(zv::runtime::EdgeThread thread) {
  std::lock_guard lock(threads_mutex_);
  check_thread_ = std::move(thread);
}

void UpdateState::keep_install_thread(zv::runtime::EdgeThread thread) {
  zv::runtime::EdgeThread ending;
  {
    std::lock_guard lock(threads_mutex_);
    // Only the swap needs the lock; the join below may block and runs without it.
    ending = std::exchange(install_thread_, std::move(thread));
  }
  // The worker before this one has reported its outcome and is ending.
  if (ending.joinable()) ending.join();
}

void UpdateState::join_threads() {
  zv::runtime::EdgeThread check;
  zv::runtime::EdgeThread install;
  {
    std::lock_guard lock(threads_mutex_);
    check = std::move(check_thread_);
    install = std::move(install_thread_);
  }
  // Both threads are told to end before either is joined, so their endings overlap.
  check.request_stop();
  cancel_.store(true);  // a running download ends at its next chunk
  if (check.joinable()) check.join();
  if (install.joinable()) install.join();
}

}  // namespace corvane::update
