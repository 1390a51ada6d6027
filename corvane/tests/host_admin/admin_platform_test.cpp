#include "corvane/host_admin/admin_platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "dialog_words.hpp"
#include "zv/testing/counting_alloc.hpp"
#include "zv/testing/eventually.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/service_table.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::host_admin {
namespace {

namespace fs = std::filesystem;
namespace pf = zv::platform;
using zv::testing::read_file;
using zv::testing::write_file;

using testing::dialog;

TEST(ZvHostExitTest, TheTailIsTheLastLineOfTheErrorOutput) {
  struct Case {
    std::string output;
    std::string tail;
  };
  const Case cases[] = {
      {"first line\nsecond line\r\n", "second line"},
      {"first\nlast", "last"},
      {"only\n", "only"},
      {"a\n  padded \t\n", "padded"},
      {"", ""},
      {"\n", ""},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_output_tail(c.output), c.tail) << c.output;

  const ZvHostRun failed{.exit = {.signaled = false, .value = 3}, .error_output = "x\ny\r\n"};
  const auto text = check_zv_host_exit(failed, "zv-host --install");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), dialog("admin.win.exit_code",
                                 {{"what", "zv-host --install"}, {"code", 3}, {"tail", "y"}}));
  EXPECT_TRUE(check_zv_host_exit({.exit = {}, .error_output = "warning\n"}, "zv-host --install"));
  const ZvHostRun killed{.exit = {.signaled = true, .value = 9}, .error_output = ""};
  EXPECT_FALSE(check_zv_host_exit(killed, "zv-host --install"));
}

// A helper's folder of root's: <dir>/app/binaries/zv-host (what the test puts there), a data
// folder, and the service table served by the real supervisor in a run folder of its own.
class HelperRig {
 public:
  HelperRig() {
    if (::geteuid() != 0 || table_.root().empty()) return;
    fs::create_directories(binaries());
    for (const auto& p : {dir_.path(), dir_ / "app", binaries()}) ::chmod(p.c_str(), 0755);
    paths_ = HelperPaths{.host_exe = binaries() / "zv-host",
                         .program_data_dir = dir_ / "data",
                         .run_dir = table_.run()};
    ready_ = true;
  }
  bool ready() const { return ready_; }
  fs::path binaries() const { return dir_ / "app" / "binaries"; }
  const fs::path& dir() const { return dir_.path(); }
  zv::testing::ServiceTableRoot& table() { return table_; }

  // The platform, with the supervisor started (or without one: the table read as it lies).
  LinuxAdminPlatform platform() {
    return LinuxAdminPlatform(paths_, pf::file_service_manager(table_.run(), table_.table()));
  }
  bool start_manager() { return table_.start_manager(ZV_SERVICE_MANAGER_BIN); }

  void put_host(const std::string& script, mode_t mode = 0755) {
    write_file(paths_.host_exe, script);
    ::chmod(paths_.host_exe.c_str(), mode);
  }
  // The entry "ZV-Host" running the fake service with `args` after its log.
  void create_fake_service(pf::ServiceManager& m, std::vector<std::string> args = {},
                           pf::ServiceStartType start = pf::ServiceStartType::Demand) {
    pf::ServiceEntry e{.name = "ZV-Host", .display_name = "ZV Host"};
    e.argv = {ZV_FAKE_SERVICE_BIN, "serve", (dir_ / "service.log").string()};
    e.argv.insert(e.argv.end(), args.begin(), args.end());
    e.start_type = start;
    ASSERT_TRUE(m.create(e));
  }

 private:
  zv::testing::TempDir dir_;
  zv::testing::ServiceTableRoot table_;
  HelperPaths paths_;
  bool ready_ = false;
};

#define NEED_ROOT(rig) \
  if (!(rig).ready())  \
  GTEST_SKIP() << "the helper's folders and service table are root's: run as root"

TEST(AdminPlatformTest, ControlsTheServiceThroughTheRealManager) {
  HelperRig rig;
  NEED_ROOT(rig);
  ASSERT_TRUE(rig.start_manager()) << rig.table().manager_text();
  auto platform = rig.platform();
  AdminPlatform& admin = platform;

  // No service: absent, and every change is "not installed" (the start type's check first).
  auto none = admin.service_state();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  for (auto r : {admin.start_service(), admin.stop_service(),
                 admin.set_start_type(ServiceStartType::Demand)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dialog("admin.err.not_installed"));
  }
  EXPECT_EQ(admin.set_start_type(ServiceStartType::Other).error(),
            dialog("admin.win.start_type_unknown"));
  EXPECT_EQ(admin.check_service_binary(false).error(), dialog("admin.err.not_installed"));
  auto fallback = platform.host_install_dir();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, rig.binaries());

  rig.create_fake_service(platform.manager());
  const auto argv = platform.manager().config("ZV-Host")->argv;
  auto stopped = admin.service_state();
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(**stopped, (ServiceInfo{ServiceStartType::Demand, ServiceRunState::Stopped}));
  EXPECT_TRUE(admin.stop_service()) << "a stop of a stopped service succeeds";

  ASSERT_TRUE(admin.start_service());
  ASSERT_TRUE(zv::testing::service_state_is(platform.manager(), "ZV-Host",
                                            pf::service_state::kRunning, std::chrono::seconds(10)));
  EXPECT_TRUE(admin.start_service()) << "a start of a running service succeeds";
  ASSERT_TRUE(admin.set_start_type(ServiceStartType::Auto));
  EXPECT_EQ(**admin.service_state(),
            (ServiceInfo{ServiceStartType::Auto, ServiceRunState::Running}));
  ASSERT_TRUE(admin.set_start_type(ServiceStartType::Demand));
  EXPECT_EQ(platform.manager().config("ZV-Host")->argv, argv) << "the command line stays";
  EXPECT_EQ(platform.host_install_dir().value(), fs::path(argv.front()).parent_path());

  ASSERT_TRUE(admin.stop_service());
  ASSERT_TRUE(zv::testing::service_state_is(platform.manager(), "ZV-Host",
                                            pf::service_state::kStopped, std::chrono::seconds(10)));
  ASSERT_TRUE(admin.set_start_type(ServiceStartType::Disabled));
  EXPECT_EQ(admin.service_state().value()->start_type, ServiceStartType::Disabled);
  auto refused = admin.start_service();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("start: ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("(os error 1058)")) << refused.error();
  EXPECT_EQ(platform.manager().query("ZV-Host")->state, pf::service_state::kStopped);

  // The table read without its supervisor says the same.
  rig.table().stop_manager();
  EXPECT_EQ(**admin.service_state(),
            (ServiceInfo{ServiceStartType::Disabled, ServiceRunState::Stopped}));
}

TEST(AdminPlatformTest, AStartThatHangsReadsAsPending) {
  HelperRig rig;
  NEED_ROOT(rig);
  ASSERT_TRUE(rig.start_manager()) << rig.table().manager_text();
  auto platform = rig.platform();
  rig.create_fake_service(platform.manager(), {"start-only"});
  ASSERT_TRUE(platform.start_service());
  ASSERT_TRUE(zv::testing::service_state_is(
      platform.manager(), "ZV-Host", pf::service_state::kStartPending, std::chrono::seconds(10)));
  EXPECT_EQ(platform.service_state().value()->run_state, ServiceRunState::StartPending);
  // No change while it starts, whatever was kept.
  EXPECT_EQ(platform.apply_config({{"video.fps", 30}}, {}).error(),
            dialog("admin.win.service_busy"));
  platform.config_revision()->value = "rev-1";
  EXPECT_EQ(platform.apply_config({{"video.fps", 30}}, {}).error(),
            dialog("admin.win.service_busy"));
}

TEST(AdminPlatformTest, ChecksTheProgramOfTheServiceOrOfTheHelper) {
  HelperRig rig;
  NEED_ROOT(rig);
  auto platform = rig.platform();
  rig.put_host("#!/bin/sh\nexit 0\n");
  EXPECT_EQ(platform.check_service_binary(true).value(), std::nullopt);
  EXPECT_EQ(platform.check_host_binary_in(rig.binaries()).value(), std::nullopt);
  ::chmod(rig.binaries().c_str(), 0777);
  const BinaryFinding open_folder{rig.binaries(), UnsafeReason::Dacl};
  EXPECT_EQ(platform.check_service_binary(true).value(),
            unsafe_binary_text(rig.binaries() / "zv-host", open_folder));
  EXPECT_EQ(platform.check_host_binary_in(rig.binaries()).value(),
            unsafe_binary_text(rig.binaries() / "zv-host", open_folder));
  ::chmod(rig.binaries().c_str(), 0755);

  // The installed service's program comes from its entry, read by the table without a
  // supervisor; a command line whose program is not absolute cannot be used.
  ASSERT_TRUE(rig.start_manager());
  pf::ServiceEntry e{.name = "ZV-Host", .display_name = "ZV Host"};
  e.argv = {(rig.binaries() / "zv-host").string(), "--service"};
  ASSERT_TRUE(platform.manager().create(e));
  EXPECT_EQ(platform.check_service_binary(false).value(), std::nullopt);
  write_file(rig.binaries() / "libplanted.so", "x");
  ::chmod((rig.binaries() / "libplanted.so").c_str(), 0666);
  EXPECT_EQ(platform.check_service_binary(false).value(),
            unsafe_binary_text(rig.binaries() / "zv-host",
                               {rig.binaries() / "libplanted.so", UnsafeReason::Dacl}));
}

TEST(AdminPlatformTest, InstallRunsZvHostWithItsOwnEnvironmentOnly) {
  HelperRig rig;
  NEED_ROOT(rig);
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "the recording zv-host needs perl";
  ::setenv("ZV_HELPER_TEST_LEAK", "1", 1);
  auto platform = rig.platform();
  const fs::path ran = rig.dir() / "ran";
  // A writable zv-host is refused before anything runs.
  rig.put_host("#!/bin/sh\ntouch '" + ran.string() + "'\n", 0757);
  auto refused = platform.install_host();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            dialog("admin.win.zv_host_refused", {{"reason", dialog("admin.unsafe.dacl")},
                                                 {"path", (rig.binaries() / "zv-host").string()}}));
  EXPECT_FALSE(fs::exists(ran));

  // A safe one runs in its folder with exactly three variables; its exit code and the last
  // line of its error output make the failure.
  rig.put_host(
      "#!/usr/bin/perl\n"
      "use Cwd;\n"
      "print STDERR \"env $_=$ENV{$_}\\n\" for sort keys %ENV;\n"
      "print STDERR \"cwd \", getcwd(), \"\\n\";\n"
      "print STDERR \"args @ARGV\\n\";\n"
      "print \"to nobody\\n\";\n"
      "print STDERR \"first line\\nsecond line\\r\\n\";\n"
      "exit 3;\n");
  auto failed = platform.install_host();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            dialog("admin.win.exit_code",
                   {{"what", "zv-host --install"}, {"code", 3}, {"tail", "second line"}}));

  auto command = zv_host_command(platform.paths());
  ASSERT_TRUE(command) << command.error();
  command->args.push_back("--install");
  auto run = run_zv_host(*command);
  ASSERT_TRUE(run);
  std::set<std::string> env;
  std::istringstream lines(run->error_output);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("env ")) env.insert(line.substr(4));
  EXPECT_EQ(env, (std::set<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "ZV_DATA_DIR=" + (rig.dir() / "data").string(),
                                        "ZV_RUN_DIR=" + rig.table().run().string()}));
  EXPECT_NE(run->error_output.find("cwd " + rig.binaries().string() + "\n"), std::string::npos);
  EXPECT_NE(run->error_output.find("args --install\n"), std::string::npos);
  ::unsetenv("ZV_HELPER_TEST_LEAK");
}

TEST(AdminPlatformTest, InstallWithTheRealHostCreatesTheEntry) {
  HelperRig rig;
  NEED_ROOT(rig);
  ASSERT_TRUE(rig.start_manager()) << rig.table().manager_text();
  std::error_code ec;
  fs::copy_file(ZV_HOST_BIN, rig.binaries() / "zv-host", ec);
  ASSERT_FALSE(ec) << ec.message();
  ::chmod((rig.binaries() / "zv-host").c_str(), 0755);
  auto platform = rig.platform();
  auto installed = platform.install_host();
  ASSERT_TRUE(installed) << installed.error() << "\n" << rig.table().manager_text();
  auto config = platform.manager().config("ZV-Host");
  ASSERT_TRUE(config);
  ASSERT_FALSE(config->argv.empty());
  EXPECT_EQ(config->argv.front(), (rig.binaries() / "zv-host").string());
  EXPECT_TRUE(platform.service_state().value().has_value());
  EXPECT_EQ(platform.check_service_binary(false).value(), std::nullopt);
}

}  // namespace
}  // namespace corvane::host_admin

namespace corvane::host_admin {
namespace {

// The configuration road while the service does not run: the file, and zv-host's one-shot
// commands.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_.ready()) GTEST_SKIP() << "the helper's folders are root's: run as root";
    fs::create_directories(data());
    ::chmod(data().c_str(), 0700);
  }
  fs::path data() const { return rig_.dir() / "data"; }
  fs::path config() const { return data() / "config.toml"; }
  void put_real_host() {
    std::error_code ec;
    fs::copy_file(ZV_HOST_BIN, rig_.binaries() / "zv-host", ec);
    ASSERT_FALSE(ec) << ec.message();
    ::chmod((rig_.binaries() / "zv-host").c_str(), 0755);
  }
  HelperRig rig_;
};

TEST_F(ConfigFileTest, PinStateAndValuesComeFromTheFile) {
  auto platform = rig_.platform();
  EXPECT_EQ(platform.read_pin_state().value(), false) << "no file";
  EXPECT_EQ(platform.read_service_config_text().value(), std::nullopt);
  struct Case {
    const char* text;
    bool pin;
  };
  const Case cases[] = {
      {"[auth]\npin_hash = \"   \"\npin = \"123456\"\n", true},
      {"[auth]\npin_hash = \"$argon2id$x\"\n", true},
      {"[auth]\npin_hash = 5\n", false},
      {"[auth]\npin = \"  \"\n", false},
      {"[video]\nfps = 60\n", false},
  };
  for (const auto& c : cases) {
    write_file(config(), c.text);
    EXPECT_EQ(platform.read_pin_state().value(), c.pin) << c.text;
  }

  write_file(config(),
             "# the host's settings\n[video]\nfps = 60\n[clipboard]\ndirection = \"both\"\n"
             "audio = 3\n");
  EXPECT_EQ(platform.read_service_config_text().value(), read_file(config()));
  auto values = platform.read_service_config(
      {"video.fps", "clipboard.direction", "audio.enabled", "audio", "video.fps.x"});
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(*values,
            (std::map<std::string, std::optional<std::string>>{{"video.fps", "60"},
                                                               {"clipboard.direction", "both"},
                                                               {"audio.enabled", std::nullopt},
                                                               {"audio", std::nullopt},
                                                               {"video.fps.x", std::nullopt}}));

  // A file that does not parse: the PIN state fails with its path first; the values read as
  // none set.
  write_file(config(), "[video\nfps = ");
  auto pin = platform.read_pin_state();
  ASSERT_FALSE(pin);
  EXPECT_TRUE(pin.error().starts_with(config().string() + ": ")) << pin.error();
  auto unreadable = platform.read_service_config({"video.fps"});
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->at("video.fps"), std::nullopt);
}

TEST_F(ConfigFileTest, ApplyOnAStoppedServiceHandsZvHostOneLine) {
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "the recording zv-host needs perl";
  auto platform = rig_.platform();
  const std::map<std::string, nlohmann::json> set{{"video.fps", 30}, {"audio.bitrate_kbps", 96}};
  const std::vector<std::string> unset{"clipboard.direction"};
  EXPECT_EQ(platform.apply_config(set, unset).error(), dialog("admin.err.not_installed"));

  ASSERT_TRUE(rig_.start_manager());
  pf::ServiceEntry e{.name = "ZV-Host", .display_name = "ZV Host"};
  e.argv = {(rig_.binaries() / "zv-host").string(), "--service"};
  ASSERT_TRUE(platform.manager().create(e));
  const fs::path got = rig_.dir() / "stdin";
  rig_.put_host("#!/usr/bin/perl\nlocal $/; my $in = <STDIN>; open(my $f, '>', '" + got.string() +
                "'); print $f \"@ARGV\\n\", $in; exit 0;\n");
  ASSERT_TRUE(platform.read_service_config({"video.fps"}));
  auto applied = platform.apply_config(set, unset);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->empty());
  EXPECT_EQ(
      read_file(got),
      "--set-config --config " + config().string() + "\n" +
          R"({"set":{"audio.bitrate_kbps":96,"video.fps":30},"unset":["clipboard.direction"]})");

  // zv-host refusing the value: its last error line is the tail.
  rig_.put_host(
      "#!/bin/sh\ncat >/dev/null\necho 'Error: video.fps: out of range' >&2\n"
      "echo 'Caused by: 500 > 240' >&2\nexit 1\n");
  EXPECT_EQ(
      platform.apply_config(set, unset).error(),
      dialog("admin.win.exit_code",
             {{"what", "zv-host --set-config"}, {"code", 1}, {"tail", "Caused by: 500 > 240"}}));
}

TEST_F(ConfigFileTest, TheRealZvHostWritesTheChangeAndThePin) {
  put_real_host();
  auto platform = rig_.platform();
  // With no service at all the PIN still goes into the file, for a later installation.
  auto pinned = platform.set_pin("123456");
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(platform.read_pin_state().value(), true);
  EXPECT_NE(read_file(config()).find("pin_hash"), std::string::npos);
  EXPECT_EQ(read_file(config()).find("123456"), std::string::npos) << "only the hash is kept";

  write_file(config(), read_file(config()) + "\n# frames per second\n[video]\nfps = 60\n");
  ASSERT_TRUE(rig_.start_manager());
  pf::ServiceEntry e{.name = "ZV-Host", .display_name = "ZV Host"};
  e.argv = {(rig_.binaries() / "zv-host").string(), "--service"};
  ASSERT_TRUE(platform.manager().create(e));
  ASSERT_TRUE(platform.read_service_config({"video.fps"}));
  auto applied = platform.apply_config({{"video.fps", 30}}, {});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->empty());
  EXPECT_EQ(platform.read_service_config({"video.fps"})->at("video.fps"), "30");
  EXPECT_NE(read_file(config()).find("# frames per second"), std::string::npos);
}

TEST_F(ConfigFileTest, ThePinLineIsZerosWhenFreedWhateverZvHostDid) {
  auto platform = rig_.platform();
  const fs::path got = rig_.dir() / "pin";
  for (const int code : {0, 1}) {
    SCOPED_TRACE(code);
    rig_.put_host("#!/bin/sh\ncat > '" + got.string() + "'\nexit " + std::to_string(code) + "\n");
    zv::testing::watch_allocations_of(kPinLineCapacity + 1);
    const auto done = platform.set_pin("123456");
    const auto blocks = zv::testing::watched_blocks();
    zv::testing::watch_allocations_of(0);
    EXPECT_EQ(done.has_value(), code == 0);
    EXPECT_EQ(read_file(got), "123456\n");
    EXPECT_GE(blocks.allocated, 1u);
    EXPECT_EQ(blocks.freed, blocks.allocated);
    EXPECT_EQ(blocks.freed_dirty, 0u);
  }
}

TEST_F(ConfigFileTest, AStateChangedSinceTheReadIsAConflict) {
  ASSERT_TRUE(rig_.start_manager());
  auto platform = rig_.platform();
  rig_.create_fake_service(platform.manager());
  const fs::path ran = rig_.dir() / "ran";
  rig_.put_host("#!/bin/sh\ntouch '" + ran.string() + "'\n");
  // Read from the file while stopped, then the service starts: the change is refused.
  ASSERT_TRUE(platform.read_service_config({"video.fps"}));
  ASSERT_TRUE(platform.start_service());
  ASSERT_TRUE(zv::testing::service_state_is(platform.manager(), "ZV-Host",
                                            pf::service_state::kRunning, std::chrono::seconds(10)));
  EXPECT_EQ(platform.apply_config({{"video.fps", 30}}, {}).error(), "conflict");
  // A revision kept from a running service, and the service stopped since.
  {
    std::lock_guard lock(platform.config_revision()->lock);
    platform.config_revision()->value = "rev-1";
  }
  ASSERT_TRUE(platform.stop_service());
  ASSERT_TRUE(zv::testing::service_state_is(platform.manager(), "ZV-Host",
                                            pf::service_state::kStopped, std::chrono::seconds(10)));
  EXPECT_EQ(platform.apply_config({{"video.fps", 30}}, {}).error(), "conflict");
  EXPECT_FALSE(fs::exists(ran)) << "no zv-host was started";
}

}  // namespace
}  // namespace corvane::host_admin
