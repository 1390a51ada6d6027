// The app-mode host commands' work over a real host.toml in a temporary folder and a shell-script
// child that greets with HelloAck, notes its pid and runs until it reads Quit: no start without
// a PIN record, the start after one, the restart that takes a new PIN, and a refused PIN that
// leaves the file and the running child alone.
#include "corvane/bodies/host/app_host_bodies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/app_host/host_toml.hpp"
#include "zv/control/reply.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/testing/eventually.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

namespace ctl = zv::control;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_host::AppHost;
using app_host::AppHostCommand;
using app_host::AppHostState;
using app_host::AppHostView;
using i18n::UiMessage;

// Whether the record in host.toml's text is that of `pin`.
bool record_of(const std::string& text, std::string_view pin) {
  const auto at = text.find("pin_hash = \"");
  if (at == std::string::npos) return false;
  const auto start = at + 12;
  const auto record =
      zv::identity::parse_pin_record(text.substr(start, text.find('"', start) - start));
  if (!record) return false;
  auto key = zv::identity::derive_pin_key(
      std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()), record->salt,
      record->params());
  return key && zv::identity::constant_time_equal(key->span(), record->derived_key.span());
}

class AppHostBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::HelloAck hello;
    hello.level = ctl::AccessLevel::T1;
    const std::string script = R"(echo $$ >> "$DIR/pids"
printf 'ZVCTL %s\n' "$HELLO"
if [ -e "$DIR/fail" ]; then echo "не удалось привязать UDP-сокет: Address already in use" >&2; exit 1; fi
while IFS= read -r line; do
  case "$line" in *'"Quit"'*) exit 0 ;; esac
done
)";
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DIR=" + dir_.path().string(),
                                          "HELLO=" + ctl::reply_text(hello)};
    app_host::AppHostTimings timings;
    timings.restart_delay = 50ms;
    timings.quit_wait = 300ms;
    timings.settle_after_hello = 300ms;
    host_ = std::make_unique<AppHost>(
        toml_,
        [script, env, this] {
          return std::expected<AppHostCommand, UiMessage>(
              AppHostCommand{"/bin/sh", {"-c", script}, dir_.path(), env});
        },
        [this](AppHostView v) {
          std::lock_guard lock(mutex_);
          states_.push_back(v.state);
          cv_.notify_all();
        },
        timings);
  }
  void TearDown() override { host_->shutdown(); }

  // The pids of the children started so far, in order.
  std::vector<std::string> pids() const {
    std::vector<std::string> out;
    const std::string all = zv::testing::read_or_empty(dir_.path() / "pids");
    for (std::size_t at = 0; at < all.size();) {
      const auto nl = all.find('\n', at);
      out.push_back(all.substr(at, nl - at));
      at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }
  bool running_child(std::size_t count) {
    return zv::testing::eventually(
        [&] { return host_->view().state == AppHostState::running && pids().size() == count; },
        10s);
  }

  zv::testing::TempDir dir_;
  fs::path toml_ = dir_.path() / "data" / "host.toml";
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<AppHostState> states_;
  std::unique_ptr<AppHost> host_;
};

TEST_F(AppHostBodies, NoStartWithoutAPinRecordThenTheStartAndANewPinRestartsIt) {
  // A start on a missing file writes the default document and starts nothing without a PIN.
  const auto refused =
      start_app_host_checked(*host_, toml_, std::optional<std::string>("relay.example"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UiMessage::key("err.app_pin_required"));
  EXPECT_EQ(zv::testing::read_or_empty(toml_),
            app_host::write_app_host_toml(std::optional<std::string>("relay.example")));
  EXPECT_TRUE(pids().empty());
  EXPECT_EQ(host_->view().state, AppHostState::off);

  // A PIN while stopped is stored and starts nothing; the start then runs the child.
  const auto stored = set_app_host_pin_checked(*host_, toml_, "000000", std::nullopt);
  ASSERT_TRUE(stored) << i18n::message_json_text(stored.error());
  EXPECT_EQ(stored->state, AppHostState::off);
  EXPECT_TRUE(stored->pin_set);
  EXPECT_TRUE(pids().empty());
  const auto started = start_app_host_checked(*host_, toml_, std::nullopt);
  ASSERT_TRUE(started) << i18n::message_json_text(started.error());
  ASSERT_TRUE(running_child(1));

  // A refused PIN leaves the file and the running child as they were.
  const std::string before = zv::testing::read_or_empty(toml_);
  for (const char* pin : {"12345", "1234567", "12 456", " 12345", "\xef\xbc\x91\xef\xbc\x92"}) {
    const auto bad = set_app_host_pin_checked(*host_, toml_, pin, std::nullopt);
    ASSERT_FALSE(bad) << pin;
    EXPECT_EQ(bad.error(), UiMessage::key("host.role.exit.pin_len")) << pin;
  }
  EXPECT_EQ(zv::testing::read_or_empty(toml_), before);
  EXPECT_EQ(pids().size(), 1u);

  // A new PIN while it runs: a new child, the file holding the new record only.
  const auto changed = set_app_host_pin_checked(*host_, toml_, "482913", std::nullopt);
  ASSERT_TRUE(changed) << i18n::message_json_text(changed.error());
  ASSERT_TRUE(running_child(2));
  const auto p = pids();
  EXPECT_NE(p[0], p[1]);
  const std::string after = zv::testing::read_or_empty(toml_);
  EXPECT_TRUE(record_of(after, "482913")) << after;
  EXPECT_FALSE(record_of(after, "000000")) << after;

  // Stopped, a stop again answers the view.
  host_->stop();
  host_->stop();
  EXPECT_EQ(host_->view().state, AppHostState::off);
}

// A new PIN whose restart does not come back: the child greets and then fails each start (its
// restarts too), and the answer is that failure with the host's last line, not a restarted host.
TEST_F(AppHostBodies, ARestartThatDoesNotComeBackAnswersTheHostsReason) {
  ASSERT_TRUE(set_app_host_pin_checked(*host_, toml_, "000000", std::nullopt));
  ASSERT_TRUE(start_app_host_checked(*host_, toml_, std::nullopt));
  ASSERT_TRUE(running_child(1));
  zv::testing::write_file(dir_.path() / "fail", "");
  const auto changed = set_app_host_pin_checked(*host_, toml_, "482913", std::nullopt);
  ASSERT_FALSE(changed);
  const UiMessage reason =
      UiMessage::key("apphost.exit.with_reason",
                     {{"text", UiMessage::key("apphost.exit.crash", {{"code", 1}})},
                      {"line", "не удалось привязать UDP-сокет: Address already in use"}});
  EXPECT_EQ(
      changed.error(),
      UiMessage::key(
          "apphost.restart_failed",
          {{"reason", UiMessage::key("apphost.exit.limit", {{"reason", reason}, {"max", 3}})}}));
  EXPECT_EQ(host_->view().state, AppHostState::error);
  EXPECT_EQ(pids().size(), 5u);  // the first child, the restart's and its three retries
  // The PIN is written all the same.
  EXPECT_TRUE(record_of(zv::testing::read_or_empty(toml_), "482913"));
  // Nothing running: no restart to wait for.
  host_->stop();
  ASSERT_TRUE(set_app_host_pin_checked(*host_, toml_, "135790", std::nullopt));
}

TEST_F(AppHostBodies, TheFilesFailuresAnswerAsTheyAreAndStartNothing) {
  const UiMessage no_folder = UiMessage::key("err.no_localappdata");
  EXPECT_EQ(start_app_host_checked(*host_, std::unexpected(no_folder), std::nullopt).error(),
            no_folder);
  EXPECT_EQ(
      set_app_host_pin_checked(*host_, std::unexpected(no_folder), "482913", std::nullopt).error(),
      no_folder);
  // A start over a file that is not TOML: no usable record, the file untouched.
  fs::create_directories(toml_.parent_path());
  zv::testing::write_file(toml_, "[auth\npin_hash = 1\n");
  EXPECT_EQ(start_app_host_checked(*host_, toml_, std::nullopt).error(),
            UiMessage::key("err.app_pin_required"));
  EXPECT_EQ(set_app_host_pin_checked(*host_, toml_, "482913", std::nullopt).error(),
            UiMessage::key("host.settings.err.toml_parse"));
  EXPECT_EQ(zv::testing::read_or_empty(toml_), "[auth\npin_hash = 1\n");
  EXPECT_TRUE(pids().empty());
}

}  // namespace
}  // namespace corvane
