// scripts/run as a newcomer meets it: started as a child process with the programs already
// built (ZV_RUN_HOST), on a machine without a display and without a PIN, and with either.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "zv/platform/process_list.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the script in a home folder of its own.
struct RunScriptHome {
  zv::testing::TempDir dir;
  fs::path tmp = dir.path() / "tmp";
  std::vector<std::string> env;
  std::vector<std::string> script_env;  // set after the test's own PIN variables are dropped
  std::vector<std::string> lines;

  explicit RunScriptHome(const std::string& display) {
    fs::create_directories(tmp);
    // A login session's runtime folder: without one the sound library keeps its own under
    // TMPDIR, which is not the script's to remove.
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    env = {"DISPLAY=" + display,
           "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
           "HOME=" + (dir.path() / "home").string(),
           "XDG_DATA_HOME=",
           "ZV_DATA_DIR=" + (dir.path() / "data").string(),
           "ZV_AUTH_IDENTITY_PATH=" + (dir.path() / "identity-host.key").string(),
           "ZV_VIDEO_FPS=30",
           "TMPDIR=" + tmp.string(),
           "ZV_RUN_HOST=" ZV_HOST_BIN,
           "ZV_RUN_SCENE=" ZV_TEST_XSCENE};
  }

  std::optional<zv::testing::ChildProcess> start(std::vector<std::string> args) {
    // A PIN of the test's own environment would count as configured (an empty one too).
    std::vector<std::string> argv = {"env", "-u", "ZV_AUTH_PIN", "-u", "ZV_AUTH_PIN_HASH"};
    argv.insert(argv.end(), script_env.begin(), script_env.end());
    argv.insert(argv.end(), {"bash", std::string(ZV_SOURCE_DIR) + "/scripts/run"});
    args.insert(args.begin(), argv.begin(), argv.end());
    zv::testing::ChildProcess::Options opt;
    opt.pipes = true;
    opt.env = env;
    // As a terminal runs it: the script's job is a process group that a Ctrl+C reaches whole.
    opt.own_group = true;
    return zv::testing::ChildProcess::spawn(args, opt);
  }

  // Reads lines until one starts with one of `prefixes`; false when the output ended or 60 s
  // passed.
  bool read_until(zv::testing::ChildProcess& c, std::vector<std::string_view> prefixes) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto l = c.read_line(500ms);
      if (!l) {
        if (c.wait(0ms)) return false;
        continue;
      }
      lines.push_back(*l);
      for (const auto p : prefixes)
        if (l->starts_with(p)) return true;
    }
    return false;
  }

  // Reads what comes for `span` (the output's time, not a wait for something).
  void read_for(zv::testing::ChildProcess& c, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (auto l = c.read_line(500ms)) lines.push_back(*l);
    }
  }

  // Reads the rest of the output and the exit status.
  std::optional<int> finish(zv::testing::ChildProcess& c) {
    std::optional<int> code;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!code && std::chrono::steady_clock::now() < until) {
      if (auto l = c.read_line(500ms))
        lines.push_back(*l);
      else
        code = c.wait(0ms);
    }
    while (auto l = c.read_line(100ms)) lines.push_back(*l);
    return code;
  }

  std::optional<std::string> line_starting(std::string_view prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return l;
    return std::nullopt;
  }

  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Whether any file under `dir` holds `text`.
bool run_script_file_holds(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && zv::testing::read_file(it->path()).find(text) != std::string::npos)
      return true;
  }
  return false;
}

// What is under `dir`, one path a line (what a run left behind).
std::string run_script_listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out += it->path().string() + "\n";
  }
  return out;
}

// The process started by `parent` whose executable is named `name`.
std::optional<pid_t> run_script_child(pid_t parent, std::string_view name) {
  const auto all = zv::platform::list_processes();
  if (!all) return std::nullopt;
  for (const auto& p : *all) {
    if (p.parent == static_cast<std::uint32_t>(parent) && p.name == name)
      return static_cast<pid_t>(p.pid);
  }
  return std::nullopt;
}

TEST(RunScript, WithoutDisplayOrPinServesOnAPrivateServerWithAOneTimePin) {
  if (!zv::testing::Xvfb::available())
    GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  RunScriptHome h("");
  auto c = h.start({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(c);
  // The host is up once it has said how viewers reach it.
  ASSERT_TRUE(h.read_until(*c, {"run: зритель: ", "сеансы зрителей"})) << h.all();

  std::smatch m;
  const auto xline = h.line_starting("run: DISPLAY не задан: свой Xvfb на :");
  ASSERT_TRUE(xline) << h.all();
  ASSERT_TRUE(std::regex_search(*xline, m, std::regex(R"(на :([0-9]+) )")));
  // The server is known by its process, not by its socket: once it is gone its display number
  // is free, and another X server on this machine may take it (and the socket's name) at once.
  EXPECT_TRUE(fs::exists("/tmp/.X11-unix/X" + m[1].str()));
  const auto xvfb_pid = run_script_child(c->pid(), "Xvfb");
  ASSERT_TRUE(xvfb_pid) << "no Xvfb under the script";

  const auto pin_line = h.line_starting("run: PIN не настроен: PIN этого запуска ");
  ASSERT_TRUE(pin_line) << h.all();
  ASSERT_TRUE(std::regex_search(*pin_line, m, std::regex(R"(запуска ([0-9]{6}) )"))) << *pin_line;
  const std::string pin = m[1].str();
  // The host took it as its PIN.
  EXPECT_TRUE(h.line_starting("PIN: настроен")) << h.all();
  // A host that listens is followed by the command that reaches it with that PIN and key.
  if (const auto listen = h.line_starting("zv-host слушает ")) {
    const auto fp = h.line_starting("отпечаток ключа хоста: ");
    ASSERT_TRUE(fp) << h.all();
    const std::string port = listen->substr(listen->rfind(':') + 1);
    const std::string key = fp->substr(fp->find("ZV1-"));
    EXPECT_EQ(h.line_starting("run: адрес: "), "run: адрес: 127.0.0.1:" + port) << h.all();
    EXPECT_EQ(h.line_starting("run: отпечаток: "), "run: отпечаток: " + key) << h.all();
    EXPECT_EQ(h.line_starting("run: зритель: "),
              "run: зритель: ZV_CLIENT_PIN=" + pin +
                  " zv-probe-viewer --connect 127.0.0.1:" + port + " --fingerprint " + key)
        << h.all();
  }

  // The PIN of this run is stored nowhere, and the script's line is the one way to connect.
  EXPECT_EQ(h.all().find("в открытом виде"), std::string::npos) << h.all();
  EXPECT_EQ(h.all().find("zv-client"), std::string::npos) << h.all();

  // Idle for 30 s, the console says nothing twice: no statistics of an empty stream, no
  // warning that comes back. (Lines are compared without their figures and times.)
  const std::size_t before_idle = h.lines.size();
  h.read_for(*c, 30s);
  const auto bare = [](const std::string& l) {
    return std::regex_replace(l, std::regex("[0-9]+"), "#");
  };
  std::map<std::string, int> seen;
  for (const auto& l : h.lines) ++seen[bare(l)];
  for (std::size_t i = before_idle; i < h.lines.size(); ++i)
    EXPECT_EQ(seen[bare(h.lines[i])], 1) << h.lines[i] << "\n" << h.all();

  // Ctrl+C in the terminal (SIGINT to the whole job) reaches the host, which ends as usual;
  // the private server is stopped after it, so the host never sees its display go away.
  ASSERT_EQ(::kill(-c->pid(), SIGINT), 0);
  const auto code = h.finish(*c);
  ASSERT_TRUE(code) << h.all();
  EXPECT_EQ(*code, 0) << h.all();
  EXPECT_TRUE(::kill(*xvfb_pid, 0) != 0 && errno == ESRCH) << "Xvfb " << *xvfb_pid << " still runs";
  EXPECT_EQ(h.all().find("восстановление захвата не удалось"), std::string::npos) << h.all();
  // The PIN is nowhere on disk, and the script left nothing behind.
  EXPECT_FALSE(run_script_file_holds(h.dir.path(), pin));
  EXPECT_TRUE(fs::is_empty(h.tmp)) << run_script_listing(h.tmp);
}

TEST(RunScript, AConfiguredPinOrDisplayIsUsedAsItIs) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* config;  // written to <data>/config.toml when not null
    bool one_time_pin;
  };
  const std::vector<Case> cases = {
      {"pin in the environment", {"ZV_AUTH_PIN=482913"}, nullptr, false},
      {"plain pin in the file", {}, "[auth]\npin = \"482913\"  # set by hand\n", false},
      {"dotted pin in the file", {}, "auth.pin = '482913'\n", false},
      {"empty pin record in the file", {}, "[auth]\npin_hash = \"\"\n", true},
      {"pin only in a comment", {}, "[auth]\n# pin = \"1234\"\nallow_no_pin = false\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RunScriptHome h(x.display());
    h.script_env = k.env;

    if (k.config != nullptr) {
      fs::create_directories(h.dir.path() / "data");
      zv::testing::write_file(h.dir.path() / "data" / "config.toml", k.config);
    }
    auto c = h.start({"--listen", "127.0.0.1:0", "--seconds", "1"});
    ASSERT_TRUE(c);
    const auto code = h.finish(*c);
    ASSERT_TRUE(code) << h.all();
    EXPECT_EQ(*code, 0) << h.all();
    EXPECT_FALSE(h.line_starting("run: DISPLAY не задан")) << h.all();
    EXPECT_EQ(h.line_starting("run: PIN не настроен").has_value(), k.one_time_pin) << h.all();
    EXPECT_TRUE(h.line_starting("PIN: настроен")) << h.all();
  }
}

}  // namespace
