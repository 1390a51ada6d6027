#pragma once
// An X server whose output takes modes through RandR, for the tests that change a display's
// mode: Xorg with the dummy video driver on a free display (-displayfd), with a configuration
// in a temporary folder, stopped by its pid. Its one output "DUMMY0" starts at 1920x1080@60
// and lists, among others, 1280x720@60 and 1024x768@60.
//
//   ZV_REQUIRE_XORG_DUMMY(x);
//   X11DisplayModeApi api(x.display(), 0);
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "zv/testing/xvfb.hpp"

namespace zv::host::display::testing {

class XorgDummy {
 public:
  static constexpr const char* kServer = "/usr/lib/xorg/Xorg";
  static constexpr const char* kDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

  static bool available() {
    return ::access(kServer, X_OK) == 0 && std::filesystem::exists(kDriver);
  }

  static std::optional<XorgDummy> start() {
    XorgDummy x;
    char tmpl[] = "/tmp/zv-xorg-dummy-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {};
    x.dir_ = tmpl;
    std::filesystem::create_directories(x.dir_ / "conf.d");
    {
      std::ofstream conf(x.dir_ / "xorg.conf");
      conf << R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
  Modeline "1024x768" 65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1280x720" "1024x768"
    Virtual 1920 1080
  EndSubSection
EndSection
)";
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    zv::testing::ChildProcess::Options opt;
    opt.keep_fd = fds[1];
    auto child = zv::testing::ChildProcess::spawn(
        {kServer, "-config", (x.dir_ / "xorg.conf").string(), "-configdir",
         (x.dir_ / "conf.d").string(), "-logfile", (x.dir_ / "Xorg.log").string(), "-displayfd",
         std::to_string(fds[1]), "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"},
        opt);
    ::close(fds[1]);
    if (!child) {
      ::close(fds[0]);
      return {};
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return {};
    x.child_ = std::move(*child);
    x.number_ = std::stoi(number);
    return x;
  }

  XorgDummy() = default;
  XorgDummy(XorgDummy&&) noexcept = default;
  XorgDummy& operator=(XorgDummy&&) noexcept = default;
  ~XorgDummy() {
    child_.stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string display() const { return ":" + std::to_string(number_); }
  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return child_.pid(); }

 private:
  zv::testing::ChildProcess child_;
  std::filesystem::path dir_;
  int number_ = -1;
};

// The screen's size as xrandr reports it ("1920 x 1080"), or empty.
inline std::string screen_size(const std::string& display) {
  const std::string cmd = "xrandr -d " + display + " --current 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p.get()) != nullptr) out += buf;
  const auto at = out.find("current ");
  if (at == std::string::npos) return {};
  const auto end = out.find(',', at);
  return out.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

// Polls the screen's size until it is `want` or the deadline passes.
inline bool screen_becomes(const std::string& display, const std::string& want,
                           std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (screen_size(display) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return screen_size(display) == want;
}

}  // namespace zv::host::display::testing

// Starts Xorg with the dummy driver into `var`, or skips the test when it is not installed.
#define ZV_REQUIRE_XORG_DUMMY(var)                                                             \
  if (!::zv::host::display::testing::XorgDummy::available())                                   \
    GTEST_SKIP() << "Xorg with the dummy video driver is not installed (Debian packages "      \
                    "xserver-xorg-core, xserver-xorg-video-dummy): mode-change tests skipped"; \
  auto var##_opt = ::zv::host::display::testing::XorgDummy::start();                           \
  ASSERT_TRUE(var##_opt.has_value()) << "Xorg with the dummy driver did not start";            \
  auto& var = *var##_opt
