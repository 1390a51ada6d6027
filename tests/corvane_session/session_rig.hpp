#pragma once
// What the tests of Corvane's viewer session with real children share: a session, a sink that
// keeps every event, the stand-in where the application finds its viewer, its home and record
// in a folder of the test, and the end of whatever viewer a test left running.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/session/launch.hpp"
#include "corvane/session/session.hpp"
#include "zv/identity/spki_fingerprint.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/testing/env_guard.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::session::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A well-formed key that no host of the tests has.
inline std::string other_key() {
  zv::identity::SpkiFingerprint fp;
  fp.bytes.fill(7);
  return zv::identity::format_spki_fingerprint(fp);
}

// Every event of a session, in order.
class SinkLog {
 public:
  SessionEventSink sink() {
    return [this](const SessionSinkEvent& e) {
      std::lock_guard lock(mutex_);
      if (const auto* s = std::get_if<StatusChanged>(&e)) statuses_.push_back(*s->status);
      if (const auto* t = std::get_if<TelemetryUpdate>(&e)) telemetry_.push_back(*t->telemetry);
      if (const auto* f = std::get_if<FilesUpdate>(&e)) files_.push_back(*f->files);
      if (std::holds_alternative<WindowFacts>(e)) ++windows_;
      if (const auto* w = std::get_if<UiWord>(&e)) words_.emplace_back(w->word);
      cv_.notify_all();
    };
  }
  // Waits until `pred` holds for the statuses published so far.
  bool wait(const std::function<bool(const std::vector<SessionStatus>&)>& pred,
            std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(statuses_); });
  }
  bool wait_state(ViewerSessionState state, std::chrono::milliseconds limit = 30s) {
    return wait([&](const auto& all) { return !all.empty() && all.back().state == state; }, limit);
  }
  std::vector<SessionStatus> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<TelemetryView> telemetry() {
    std::lock_guard lock(mutex_);
    return telemetry_;
  }
  std::vector<std::vector<FilesEvent>> files() {
    std::lock_guard lock(mutex_);
    return files_;
  }
  int windows() {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : statuses_) out.emplace_back(state_word(s.state));
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SessionStatus> statuses_;
  std::vector<TelemetryView> telemetry_;
  std::vector<std::vector<FilesEvent>> files_;
  int windows_ = 0;
  std::vector<std::string> words_;
};

// The variables of this process (which the viewer inherits), for the test's time.
using ScopedEnv = zv::testing::EnvGuard;

class SessionTest : public ::testing::Test {
 public:  // also for rigs made inside a test of their own
  void SetUp() override {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("ZV_TEST_CLIENT_RECORD", record_path().string());
    env_.set("ZV_TEST_CLIENT_WINDOW", "0");
    env_.unset("ZV_CLIENT_PIN");
    options_.timings.grace = 3s;
  }
  void TearDown() override {
    std::unique_ptr<ViewerProcess> left;
    {
      auto rec = session_->lock();
      left = std::move(rec->viewer);
    }
    left.reset();
    stop_session_pumps();
  }

  fs::path record_path() const { return dir_ / "record.txt"; }
  // The record's lines without their times.
  std::vector<std::string> record() const {
    std::vector<std::string> out;
    std::ifstream in(record_path());
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  bool recorded(const std::string& line) const {
    const auto r = record();
    return std::find(r.begin(), r.end(), line) != r.end();
  }

  ViewerLocation where() const { return {ZV_CLIENT_BIN, dir_ / "data" / "zv" / "client-logs"}; }

  static ConnectRequest to(const std::string& address, std::string pin = {},
                           std::string fingerprint = {}) {
    ConnectRequest r;
    r.address = address;
    r.pin = zv::control::SecretText(pin);
    r.fingerprint = std::move(fingerprint);
    return r;
  }

  // A request without a PIN starts the viewer only to learn the host's key, as the connect road
  // does for a saved PIN that waits for one.
  std::expected<SessionStatus, i18n::UiMessage> launch(const ConnectRequest& request) {
    const bool no_pin = zv::text::trim_unicode_space(request.pin.view()).empty();
    auto plan =
        viewer_args(request, {}, no_pin ? LaunchPurpose::key_probe : LaunchPurpose::session);
    if (!plan)
      return std::unexpected(
          i18n::UiMessage::key(std::string(viewer_arg_failure_key(plan.error()))));
    return launch_viewer(session_, where(), std::move(*plan), request, request, log_.sink(),
                         options_);
  }

  // Writes "quit" to the running viewer, as a disconnect does.
  void quit_viewer() {
    auto rec = session_->lock();
    if (rec->viewer) write_quit_once(*rec->viewer, std::chrono::steady_clock::now());
  }

  static int live_threads(std::string_view name) {
    int n = 0;
    for (const auto& t : zv::runtime::live_edge_threads())
      if (t.name == name) ++n;
    return n;
  }

  zv::testing::TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<Session> session_ = new_session();
  SinkLog log_;
  LaunchOptions options_;
};

}  // namespace corvane::session::testing
