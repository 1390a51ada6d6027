// What the host prints is true on this machine: its help, every console line of a start in
// each mode and the refusals of its one-shot commands name this platform's facilities (never
// the target platform's, nor documents outside the repository), and the start-up lines say
// what the host then does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>

#include "newcomer.hpp"
#include "zv/testing/app_host_lock.hpp"
#include "zv/testing/service_table.hpp"

namespace zv::newcomer {
namespace {

// The host run to its end in `dir` (its own data folder, key, home, service folder and app-host
// lock there), stdin closed.
Finished host_run(const fs::path& dir, std::vector<std::string> args,
                  std::vector<std::string> env = {}, std::chrono::seconds limit = 60s) {
  env.insert(
      env.end(),
      {"HOME=" + (dir / "home").string(),
       "XDG_DATA_HOME=", "ZV_DATA_DIR=" + (dir / "data").string(),
       "ZV_AUTH_IDENTITY_PATH=" + (dir / "identity-host.key").string(),
       "ZV_RUN_DIR=" + (dir / "run").string(), "ZV_SERVICE_TABLE=" + (dir / "no-table").string(),
       zv::testing::app_host_lock_env(dir), "ZV_NAT_PORT_MAPPING=false", "ZV_VIDEO_FPS=30"});
  args.insert(args.begin(), ZV_HOST_BIN);
  // A PIN of the test's own environment would count as configured; standard input is closed.
  args.insert(args.begin(),
              {"sh", "-c", "exec env -u ZV_AUTH_PIN -u ZV_AUTH_PIN_HASH \"$@\" < /dev/null", "sh"});
  return run_to_end(args, std::move(env), limit);
}

struct Dirs {
  zv::testing::TempDir dir;
  Dirs() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
  }
};

TEST(HostTexts, HelpStartsAndRefusalsNameThisPlatform) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool needs_display;
    std::string input;  // written to a file given as --config, when not empty
    // The hardware stages' start: an adapter table (ZV_TEST_ADAPTERS; "{store}" stands for the
    // Intel runtime's driver store) and the emulated runtime the host loads.
    std::string adapters = {};
    std::string runtime = {};
  };
  const Case cases[] = {
      {"--help", {"--help"}, {}, false, ""},
      {"the console host's start",
       {"--listen", "0.0.0.0:0", "--seconds", "2"},
       {"ZV_AUDIO_MUTE_HOST=true"},
       true,
       ""},
      {"the console host without a display",
       {"--listen", "127.0.0.1:0", "--seconds", "2"},
       {"DISPLAY="},
       false,
       ""},
      {"app-host's start, its input closed",
       {"--app-host"},
       {},
       true,
       "[host]\nlisten = \"127.0.0.1:0\"\n"},
      {"app-host without a PIN record", {"--app-host"}, {}, true, "[auth]\n"},
      {"--service by hand", {"--service"}, {}, false, ""},
      {"--agent by hand", {"--agent", "--session", "1", "--pipe", "zv-none"}, {}, false, ""},
      {"--clip-helper by hand",
       {"--clip-helper", "--session", "1", "--pipe", "zv-none"},
       {},
       false,
       ""},
      {"--set-pin without a terminal", {"--set-pin"}, {}, false, ""},
      {"--install without a supervisor", {"--install"}, {}, false, ""},
      {"--uninstall without a supervisor", {"--uninstall"}, {}, false, ""},
      {"--set-config refusing keys", {"--set-config"}, {}, false, ""},
      {"the console host on an NVIDIA adapter",
       {"--listen", "127.0.0.1:0", "--seconds", "3"},
       {},
       true,
       "",
       "frame_device = 0\n[[adapter]]\nname = \"NVIDIA GeForce RTX 4070\"\nvendor_id = 0x10de\n"
       "device_id = 0x2786\n",
       "nvenc"},
      {"the console host on an AMD adapter",
       {"--listen", "127.0.0.1:0", "--seconds", "3"},
       {},
       true,
       "",
       "frame_device = 0\n[[adapter]]\nname = \"AMD Radeon RX 7600\"\nvendor_id = 0x1002\n"
       "device_id = 0x7480\n",
       "amf"},
      {"the console host on an Intel adapter",
       {"--listen", "127.0.0.1:0", "--seconds", "3"},
       {},
       true,
       "",
       "frame_device = 0\n[[adapter]]\nname = \"Intel Iris Xe\"\nvendor_id = 0x8086\n"
       "device_id = 0x46a6\ndriver_store = \"{store}\"\n",
       "vpl"},
  };
  std::optional<zv::testing::Xvfb> x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dirs d;
    std::vector<std::string> args = c.args;
    std::vector<std::string> env = c.env;
    if (c.needs_display) {
      if (!zv::testing::Xvfb::available()) continue;
      if (!x) x = zv::testing::Xvfb::start({.width = 320, .height = 240});
      ASSERT_TRUE(x);
      env.push_back("DISPLAY=" + x->display());
    }
    if (!c.adapters.empty()) {
      std::string table = c.adapters;
      if (c.runtime == "vpl") {
        // The emulated Intel runtime in a driver store below an allowed root.
        const fs::path root = d.dir / "programs";
        const fs::path store = root / "intel";
        fs::create_directories(store);
        fs::copy_file(fs::path(ZV_EMU_RUNTIMES_DIR) / "vpl" / "libmfx-gen.so.1.2",
                      store / "libmfx-gen.so.1.2");
        table.replace(table.find("{store}"), 7, store.string());
        env.push_back("ProgramW6432=" + root.string());
      } else {
        env.push_back("LD_LIBRARY_PATH=" + (fs::path(ZV_EMU_RUNTIMES_DIR) / c.runtime).string());
      }
      zv::testing::write_file(d.dir / "adapters.toml", table);
      env.push_back("ZV_TEST_ADAPTERS=" + (d.dir / "adapters.toml").string());
      // The emulators' encoders (libx265) keep what they allocate, and their thread-local
      // blocks need the sanitizer's TLS interception off.
      zv::testing::write_file(d.dir / "lsan.supp", "leak:libx265.so\n");
      env.push_back("LSAN_OPTIONS=suppressions=" + (d.dir / "lsan.supp").string());
      env.push_back("ASAN_OPTIONS=intercept_tls_get_addr=0");
    }
    if (!c.input.empty()) {
      std::string text = c.input;
      if (c.args.front() == "--app-host" && text.starts_with("[host]")) {
        // A PIN record made by the host itself.
        const auto made = host_run(d.dir.path(), {"--set-pin", "--pin", "246810", "--config",
                                                  (d.dir / "pin.toml").string()});
        ASSERT_EQ(made.code, 0) << made.output;
        text += zv::testing::read_file(d.dir / "pin.toml");
      }
      zv::testing::write_file(d.dir / "host.toml", text);
      args.insert(args.end(), {"--config", (d.dir / "host.toml").string()});
    }
    Finished f;
    if (c.args.front() == "--set-config") {
      // One edit on standard input for the service's own file.
      const fs::path edit = d.dir / "edit.json";
      zv::testing::write_file(edit, R"({"set":{"video.fps":0,"log.dir":"x","no.such":1}})");
      fs::create_directories(d.dir / "data");
      f = run_to_end({"sh", "-c", "exec \"$@\" < \"$0\"", edit.string(), ZV_HOST_BIN,
                      "--set-config", "--config", (d.dir / "data" / "config.toml").string()},
                     {"ZV_DATA_DIR=" + (d.dir / "data").string()}, 30s);
    } else {
      f = host_run(d.dir.path(), args, env);
    }
    ASSERT_TRUE(f.code) << f.output;
    EXPECT_EQ(foreign_lines(f.output), "") << f.output;

    // What the start-up lines say is what happens.
    const std::string what = c.what;
    if (what == "the console host's start") {
      EXPECT_NE(f.output.find("PIN: НЕ настроен — зрители получают отказ (37"), std::string::npos)
          << f.output;
      EXPECT_NE(f.output.find("колонки хоста молчат, пока клиент слушает звук хоста"),
                std::string::npos)
          << f.output;
      // The configured codec is HEVC; the software stage encodes H.264, and says so.
      EXPECT_NE(f.output.find(R"(энкодер выбран backend="software")"), std::string::npos);
      EXPECT_NE(f.output.find(R"(codec="h264")"), std::string::npos) << f.output;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(f.output, m, std::regex("клиент: zv-client --connect (\\S+)")))
          << f.output;
      EXPECT_FALSE(m[1].str().starts_with("0.0.0.0")) << m[1];
    }
    // Each hardware stage came up on its emulated runtime: its start-up lines were read.
    for (const auto& [name, backend] :
         {std::pair{"NVIDIA", "nvenc"}, std::pair{"AMD", "amf"}, std::pair{"Intel", "vpl"}}) {
      if (what.find(name) == std::string::npos) continue;
      EXPECT_NE(f.output.find(std::string("энкодер выбран backend=\"") + backend + "\""),
                std::string::npos)
          << f.output;
    }
    if (what == "the console host without a display") {
      EXPECT_NE(f.output.find("DISPLAY не задан"), std::string::npos) << f.output;
    }
    if (what == "app-host's start, its input closed") {
      EXPECT_NE(f.output.find(R"(ZVCTL {"type":"HelloAck")"), std::string::npos) << f.output;
    }
    if (what == "--set-pin without a terminal") {
      EXPECT_NE(f.output.find("--pin-stdin"), std::string::npos) << f.output;
    }
    if (what == "--install without a supervisor" && ::geteuid() == 0) {
      EXPECT_NE(f.output.find("zv-service-manager не запущен"), std::string::npos) << f.output;
    }
    if (what == "--set-config refusing keys") {
      EXPECT_NE(f.output.find(R"("log.dir": не задаётся)"), std::string::npos) << f.output;
      EXPECT_NE(f.output.find(R"("no.such": неизвестный ключ)"), std::string::npos) << f.output;
      EXPECT_NE(f.output.find(R"("video.fps": вне допустимых значений)"), std::string::npos)
          << f.output;
    }
  }
}

// With a supervisor, --install says what it did and what comes next in this machine's words.
TEST(HostTexts, InstallAndUninstallTellTheStepsOfThisMachine) {
  zv::testing::ServiceTableRoot table;
  if (table.root().empty()) GTEST_SKIP() << "the service table is root's";
  ASSERT_TRUE(table.start_manager(ZV_SERVICE_MANAGER_BIN, {"ZV_RUN_DIR=" + table.run().string()}))
      << table.manager_text();
  const std::vector<std::string> env = {"ZV_RUN_DIR=" + table.run().string(),
                                        "ZV_DATA_DIR=" + (table.root() / "data").string()};
  for (const auto& args : {std::vector<std::string>{ZV_HOST_BIN, "--install"},
                           std::vector<std::string>{ZV_HOST_BIN, "--uninstall"}}) {
    const auto f = run_to_end(args, env, 60s);
    ASSERT_EQ(f.code, 0) << f.output;
    EXPECT_EQ(foreign_lines(f.output), "") << f.output;
    if (args.back() == "--install") {
      EXPECT_NE(f.output.find("аккаунт: root"), std::string::npos) << f.output;
      EXPECT_NE(f.output.find("zv-service-manager start ZV-Host"), std::string::npos) << f.output;
    }
  }
}

}  // namespace
}  // namespace zv::newcomer
