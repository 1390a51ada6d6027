// The tray's notices through a real notification daemon: Debian's dunst on a session bus of
// the test's own (dbus-daemon, with no services to start on demand), read back with dunstctl.
#include "corvane/shell/desktop_notices.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../core/thread_warnings.hpp"
#include "shell_display.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::ChildProcess;

constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

using Warnings = testlog::ThreadWarnings;

class DesktopNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_SHELL_DISPLAY();
    for (const char* tool : {"dbus-daemon", "dunst", "dunstctl", "busctl"}) {
      if (!zv::testing::have_program(tool))
        GTEST_SKIP() << tool << " is not installed (packages dbus, dunst, systemd)";
    }
    const fs::path socket = dir_.path() / "bus";
    std::string config = kBusConfig;
    config.replace(config.find("@SOCKET@"), 8, socket.string());
    std::ofstream(dir_.path() / "bus.conf") << config;
    std::ofstream(dir_.path() / "dunstrc") << "[global]\n";
    address_ = "unix:path=" + socket.string();
    bus_ = ChildProcess::spawn(
        {"dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork"}, {});
    ASSERT_TRUE(bus_);
    ASSERT_TRUE(testing::run_until([&] { return fs::exists(socket); }, 10s));
    old_address_ = std::getenv("DBUS_SESSION_BUS_ADDRESS")
                       ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                       : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    start_dunst();
  }
  void TearDown() override {
    if (old_address_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  std::vector<std::string> env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "DISPLAY=" + *testing::shell_test_display()};
  }
  void start_dunst() {
    dunst_ = ChildProcess::spawn({"dunst", "-config", (dir_.path() / "dunstrc").string()},
                                 {.env = env()});
    ASSERT_TRUE(dunst_);
    ASSERT_TRUE(testing::run_until(
        [&] { return ctl({"debug"}).find("dunst version") != std::string::npos; }, 10s))
        << "dunst did not take org.freedesktop.Notifications";
  }
  // dunstctl's output.
  std::string ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"dunstctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c = ChildProcess::spawn(argv, {.env = env(), .pipes = true});
    if (!c) return {};
    c->close_input();
    std::string out;
    while (auto line = c->read_line(5s)) out += *line + "\n";
    c->wait(5s);
    return out;
  }
  std::size_t displayed() {
    const std::string out = ctl({"count", "displayed"});
    return out.empty() ? 0 : std::stoul(out);
  }
  // The summaries and bodies dunst keeps, oldest first (what it shows is closed into it).
  std::vector<tray::TrayNotice> history() {
    ctl({"close-all"});
    const auto parsed = nlohmann::json::parse(ctl({"history"}), nullptr, false);
    std::vector<tray::TrayNotice> out;
    if (!parsed.is_object()) return out;
    for (const auto& n : parsed["data"][0])
      out.push_back(
          {n["summary"]["data"].get<std::string>(), n["body"]["data"].get<std::string>()});
    std::reverse(out.begin(), out.end());
    return out;
  }

  zv::testing::TempDir dir_;
  std::string address_;
  std::optional<std::string> old_address_;
  std::optional<ChildProcess> bus_;
  std::optional<ChildProcess> dunst_;
};

TEST_F(DesktopNoticesTest, ShownAsRenderedThenWarnedWithoutTheDaemon) {
  tray::TrayHub hub;
  hub.set_notice_target(desktop_notice_target());
  const auto connected = tray::client_notice_texts(i18n::Lang::ru, tray::HostSource::service,
                                                   {.session = 4,
                                                    .client_fingerprint = "AB12-CD34",
                                                    .path = zv::control::ClientPath::Relay,
                                                    .peer_ip = "2001:db8::7"});
  const auto guessing = tray::pin_notice_texts(i18n::Lang::en, 3, false);
  hub.queue_notice(connected);
  hub.queue_notice(guessing);
  tray::show_queued_notices(hub);
  ASSERT_TRUE(testing::run_until([&] { return displayed() == 2; }, 10s));
  const auto shown = history();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Corvane: к этому компьютеру подключились");
  EXPECT_EQ(shown[0].body,
            "Клиент AB12-CD34\nПодключение через relay, 2001:db8::7\nДоступ без присмотра");
  EXPECT_EQ(shown[1], guessing);

  // A title longer than the field: 63 units, the emoji at the cut left out; a text longer than
  // its field keeps 255 units; an empty text is still sent.
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "ж";
  hub.queue_notice({std::string(62, 'T') + "😀", long_body});
  hub.queue_notice({"Corvane", ""});
  tray::show_queued_notices(hub);
  ASSERT_TRUE(testing::run_until([&] { return displayed() == 2; }, 10s));
  const auto cut = history();
  ASSERT_EQ(cut.size(), 4u);
  EXPECT_EQ(cut[2].title, std::string(62, 'T'));
  EXPECT_EQ(cut[2].body, long_body.substr(0, 255 * std::string("ж").size()));
  EXPECT_EQ(cut[3], (tray::TrayNotice{"Corvane", ""}));

  // The daemon gone: one warning per notice.
  dunst_.reset();
  ASSERT_TRUE(testing::run_until(
      [&] { return ctl({"debug"}).find("dunst version") == std::string::npos; }, 10s));
  Warnings warnings;
  hub.queue_notice(connected);
  hub.queue_notice(guessing);
  tray::show_queued_notices(hub);
  ASSERT_TRUE(testing::run_until([&] { return warnings.count() == 2; }, 10s));
  EXPECT_FALSE(testing::run_until([&] { return warnings.count() > 2; }, 200ms));
  for (const auto& line : warnings.lines) {
    EXPECT_NE(line.find("уведомление о подключении не показано: значок трея не найден"),
              std::string::npos)
        << line;
  }
}

TEST_F(DesktopNoticesTest, NoSessionBus) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-bus").string()).c_str(),
           1);
  tray::TrayHub hub;
  hub.set_notice_target(desktop_notice_target());
  Warnings warnings;
  hub.queue_notice(tray::pin_notice_texts(i18n::Lang::de, 1, true));
  tray::show_queued_notices(hub);
  EXPECT_TRUE(testing::run_until([&] { return warnings.count() == 1; }, 5s));
}

}  // namespace
}  // namespace corvane::shell
