#pragma once
// The updater's one state for the application's run: the view the pages draw, the offered
// release, an install confirmation left while a check ran, and the flags of the running check
// and installation. One lock guards all of it but the cancel flag, which the download reads
// between chunks; it is held only to change or copy, never during a request, a download, a
// file operation or an event, so every operation returns what is to be sent and the caller
// sends it after the lock is gone.
//
//   auto state = std::make_shared<UpdateState>(/*enabled=*/true, "0.4.33");
//   if (state->begin_check()) { ...fetch...; auto [view, queued] = state->finish_check(outcome); }
//   auto began = state->begin_install(confirm);   // Started{manifest} | Queued | ... | NoOffer
//   state->record_progress(done, total);          // the view to send, or none
//   auto view = state->finish_install(InstallOutcome::failed(error));
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "corvane/i18n/message.hpp"
#include "corvane/update/update_view.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/update/error.hpp"
#include "zv/update/types.hpp"
#include "zv/update/updater.hpp"

namespace corvane::update {

// What one check ended with: the manifest's answer, or the message of its failure.
using CheckResult = std::variant<zv::update::CheckOutcome, i18n::UiMessage>;

// What the install worker reports: the installer runs, the question is to be put again, or the
// installation failed.
struct InstallOutcome {
  enum class Kind : std::uint8_t { started, ask_again, failed };
  Kind kind = Kind::started;
  Confirm ask;                    // ask_again
  zv::update::UpdateError error;  // failed
  static InstallOutcome started_installer() { return {}; }
  static InstallOutcome ask_again(Confirm c) { return {Kind::ask_again, std::move(c), {}}; }
  static InstallOutcome failed(zv::update::UpdateError e) {
    return {Kind::failed, {}, std::move(e)};
  }
};

// The answer of begin_install.
struct InstallBegun {
  enum class Kind : std::uint8_t {
    started,             // `manifest` is the offer to install
    queued,              // a check runs: the confirmation waits for its end
    already_installing,  // nothing changed
    no_offer,            // nothing is offered
    other_version,       // the confirmation names another version than the offer: ask again
  };
  Kind kind = Kind::no_offer;
  std::optional<zv::update::Manifest> manifest;
  UpdateView view;  // the view after the call
};

// The end of a check: the view to send and the confirmation to start now, if any.
struct CheckFinished {
  UpdateView view;
  std::optional<Confirm> start;
};

// How a wait of the schedule ended.
enum class WakeWait : std::uint8_t { woken, deadline, stopped };

// The updater's error as the pages' message: update_error_key of the library.
i18n::UiMessage update_error_message(const zv::update::UpdateError& error);
// "a.b.c".
std::string version_word(const zv::update::Version& v);

class UpdateState {
 public:
  // The initial state: supported, `enabled` from update.check, `current` the running version,
  // phase idle, nothing offered.
  UpdateState(bool enabled, std::string current);
  ~UpdateState();
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  // False while a check or an installation runs; else a check is running (phase "checking").
  bool begin_check();
  // The check's end: phase, latest version, notes and offer by its result; the queued
  // confirmation is handed out when an offer is held (otherwise dropped).
  CheckFinished finish_check(CheckResult result);
  // First match: an installation runs; a check runs (the confirmation is queued, replacing an
  // earlier one); an offer is held (downloading begins: the confirmation must name the offered
  // version, else the question is put again with it); nothing offered.
  InstallBegun begin_install(const Confirm& confirm);
  // Stores the counts; the view to send when the whole percentage changed or done == total.
  std::optional<UpdateView> record_progress(std::uint64_t done, std::uint64_t total);
  UpdateView finish_install(const InstallOutcome& outcome);
  UpdateView set_check_enabled(bool on);
  // Whether an update server is known (the build's or update.endpoints); without one no check
  // is asked for.
  UpdateView set_has_server(bool has);
  // With neither a check nor an installation running and a server known: the wake flag, phase
  // "checking", no error, and the schedule is woken. The view in every case.
  UpdateView request_check_now();
  UpdateView snapshot() const;

  // The schedule's wait: at most `limit`, until the wake flag is set (taken: woken) or `stop`.
  WakeWait wait_for_wake(std::stop_token stop, std::chrono::milliseconds limit);

  // The download's cancel flag: set by update_cancel, cleared when an installation begins.
  std::atomic<bool>& cancel_flag() noexcept { return cancel_; }

  // The threads of the updater, kept here so they are joined, never left running: the schedule
  // for the whole run, one install worker at a time (the one before it, already ending, is
  // joined first). join_threads stops and joins both; the owner calls it before letting go.
  void keep_check_thread(zv::runtime::EdgeThread thread);
  void keep_install_thread(zv::runtime::EdgeThread thread);
  void join_threads();

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any wake_cv_;
  UpdateView view_;
  std::optional<zv::update::Manifest> offer_;
  std::optional<Confirm> queued_;
  bool checking_ = false;
  bool installing_ = false;
  bool wake_ = false;
  std::atomic<bool> cancel_{false};

  std::mutex threads_mutex_;
  zv::runtime::EdgeThread check_thread_;
  zv::runtime::EdgeThread install_thread_;
};

}  // namespace corvane::update
