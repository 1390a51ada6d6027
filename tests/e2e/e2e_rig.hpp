#pragma once
// What the end-to-end tests that run a real host share: an X server with a scene on it, the
// host on that desktop as a child process in a folder of its own, and readings of a probe
// viewer's run.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e_viewer.hpp"
#include "zv/testing/host_child.hpp"
#include "zv/testing/probe_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::e2e {

using namespace std::chrono_literals;

// An X server with a scene program drawing on it.
struct Desktop {
  std::optional<zv::testing::Xvfb> x;
  std::optional<zv::testing::ChildProcess> scene;

  // Starts the scene with `args` (after --scene NAME) and waits for its first picture.
  std::string start(std::uint32_t w, std::uint32_t h, std::vector<std::string> args) {
    x = zv::testing::Xvfb::start({.width = w, .height = h});
    if (!x) return "Xvfb did not start";
    zv::testing::ChildProcess::Options opt;
    opt.env = {"DISPLAY=" + x->display()};
    opt.pipes = true;
    args.insert(args.begin(), ZV_TEST_XSCENE);
    scene = zv::testing::ChildProcess::spawn(args, opt);
    if (!scene || scene->read_line(20s) != std::optional<std::string>("ready"))
      return "the scene program did not draw its first picture";
    return {};
  }
  std::string display() const { return x->display(); }
};

// The host on a desktop, in a folder of its own under `root` (a folder another user can reach
// when the host is to run as that user); with kE2ePin unless `pin` says otherwise (empty: no
// PIN configured at all).
struct Host {
  zv::testing::TempDir dir;
  zv::testing::HostChild child;

  Host(const std::string& display, const std::string& pin = kE2ePin,
       std::vector<std::string> env = {},
       const std::filesystem::path& root = std::filesystem::temp_directory_path())
      : dir(root), child(ZV_HOST_BIN, dir.path(), with(display, pin, std::move(env))) {
    // A PIN in the test's own environment would count as configured, an empty one too.
    if (pin.empty()) child.set_prefix({"env", "-u", "ZV_AUTH_PIN", "-u", "ZV_AUTH_PIN_HASH"});
    child.read_logs_too();
  }
  static std::vector<std::string> with(const std::string& display, const std::string& pin,
                                       std::vector<std::string> env) {
    // Port mapping stays off unless the test turns it on (a gateway of its own).
    const bool mapping_given = std::any_of(env.begin(), env.end(), [](const std::string& e) {
      return e.starts_with("ZV_NAT_PORT_MAPPING=");
    });
    env.insert(env.end(), {"DISPLAY=" + display, "ZV_VIDEO_FPS=" + std::to_string(kE2eFps)});
    if (!mapping_given) env.push_back("ZV_NAT_PORT_MAPPING=false");
    if (!pin.empty()) env.push_back("ZV_AUTH_PIN=" + pin);
    return env;
  }
  bool start(std::vector<std::string> args = {"--listen", "127.0.0.1:0"}) {
    return child.start(std::move(args));
  }
  // The probe viewer's arguments to reach this host, then `more`.
  std::vector<std::string> viewer_args(std::vector<std::string> more) const {
    std::vector<std::string> a{"--connect", child.listen(), "--fingerprint", child.fingerprint()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  ~Host() { child.stop(SIGINT, 20s); }
};

// What a run printed and how it ended, for failure messages.
inline std::string story(const zv::testing::ProbeRun& run, const zv::testing::HostChild& host) {
  return "viewer (exit " + std::to_string(run.exit.value_or(-1)) + "):\n" + run.output() +
         "host:\n" + host.output();
}

// Frames the host sent that the viewer knows of, and the share of them it decoded.
struct FrameShare {
  double decoded = 0, known = 0;
  double ratio() const { return known > 0 ? decoded / known : 0; }
};
inline FrameShare frame_share(const zv::testing::ProbeRun& run) {
  FrameShare s;
  s.decoded = run.figure("декодировано");
  s.known =
      s.decoded + std::max(0.0, run.figure("потеряно")) + std::max(0.0, run.figure("пропущено"));
  return s;
}

inline bool printed(const zv::testing::ProbeRun& run, const std::string& text) {
  for (const auto& l : run.lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace zv::e2e
