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
#include "zv/runtime/edge_thread.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::session::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// Sets a variable of this process (which the viewer inherits) for the test's time.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  void remember(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SessionTest : public ::testing::Test {
 protected:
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

  std::expected<SessionStatus, i18n::UiMessage> launch(const ConnectRequest& request) {
    auto spec = viewer_args(request, {});
    if (!spec)
      return std::unexpected(
          i18n::UiMessage::key(std::string(viewer_arg_failure_key(spec.error()))));
    return launch_viewer(session_, where(), std::move(*spec), request, request, log_.sink(),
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
