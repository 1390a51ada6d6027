#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "service_ctl/host_service_state.hpp"
#include "service_ctl/install.hpp"
#include "service_ctl/service_entry.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/service_table.hpp"

namespace zv::host::service_ctl {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
using namespace std::chrono_literals;
using zv::testing::count_of;
using zv::testing::eventually;

// The reply of the local control pipe at `path` to a Hello; empty when none came.
std::string control_pipe_hello(const fs::path& path) {
  auto fd = platform::connect_pipe(path);
  if (!fd) return {};
  const std::string body = R"({"type":"Hello","id":1,"proto":1,"client":"test"})";
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
  frame += body;
  if (::send(fd->get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame.size()))
    return {};
  std::string got;
  while (true) {
    pollfd p{fd->get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    char buf[4096];
    const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() >= 4) {
      std::uint32_t len = 0;
      for (int i = 0; i < 4; ++i)
        len |= static_cast<std::uint32_t>(static_cast<unsigned char>(got[i])) << (8 * i);
      if (got.size() >= 4 + len) return got.substr(4, len);
    }
  }
}

TEST(ServiceControlHandler, AnswersEachControlAndActsOnIt) {
  const struct {
    platform::ServiceControl control;
    std::uint32_t answer;
    bool stops;
    std::optional<std::string> event;
  } cases[] = {
      {{.code = sc::kStop}, 0, true, std::nullopt},
      {{.code = sc::kPreshutdown}, 0, true, std::nullopt},
      {{.code = sc::kInterrogate}, 0, false, std::nullopt},
      {{.code = sc::kPause}, 120, false, std::nullopt},
      {{.code = sc::kContinue}, 120, false, std::nullopt},
      {{.code = sc::kShutdown}, 120, false, std::nullopt},
      {{.code = 200}, 120, false, std::nullopt},
      {{.code = sc::kSessionChange, .event_type = 5, .session_id = 2}, 0, false, "Logon(2)"},
      {{.code = sc::kSessionChange, .event_type = 6, .session_id = 3}, 0, false, "Logoff(3)"},
      {{.code = sc::kSessionChange, .event_type = 7, .session_id = 1}, 0, false, "Lock(1)"},
      {{.code = sc::kSessionChange, .event_type = 8, .session_id = 1}, 0, false, "Unlock(1)"},
      {{.code = sc::kSessionChange, .event_type = 1, .session_id = 4},
       0,
       false,
       "ConsoleConnect(4)"},
      {{.code = sc::kSessionChange, .event_type = 2, .session_id = 4},
       0,
       false,
       "ConsoleDisconnect(4)"},
      {{.code = sc::kSessionChange, .event_type = 3, .session_id = 9}, 0, false, "Other(9)"},
      {{.code = sc::kSessionChange, .event_type = 11, .session_id = 9}, 0, false, "Other(9)"},
      {{.code = sc::kSessionChange, .event_type = 0, .session_id = 9}, 120, false, std::nullopt},
      {{.code = sc::kSessionChange, .event_type = 12, .session_id = 9}, 120, false, std::nullopt},
  };
  for (const auto& c : cases) {
    HandlerContext context{std::make_shared<ServiceStopFlag>(),
                           std::make_shared<SessionEventChannel>(4)};
    EXPECT_EQ(service_control_handler(c.control, context), c.answer) << c.control.code;
    EXPECT_EQ(context.stop->is_set(), c.stops) << c.control.code;
    auto got = context.events->try_recv();
    EXPECT_EQ(got ? std::optional(agent_proc::to_string(*got)) : std::nullopt, c.event)
        << c.control.code << "/" << c.control.event_type;
  }
  // With nobody receiving any more, a session change is still answered; the event is lost.
  HandlerContext gone{std::make_shared<ServiceStopFlag>(),
                      std::make_shared<SessionEventChannel>(1)};
  gone.events->close();
  EXPECT_EQ(service_control_handler({.code = sc::kSessionChange, .event_type = 5}, gone), 0u);
}

TEST(ServiceCommandLine, TheSavedCommandLineIsSetOnce) {
  Cli first;
  first.port = 1;
  Cli second;
  second.port = 2;
  (void)save_command_line(first);
  EXPECT_FALSE(save_command_line(second));
  ASSERT_TRUE(saved_command_line());
  EXPECT_EQ(saved_command_line()->port, std::optional<std::uint16_t>(1));
}

TEST(ServiceInstall, LaunchArgumentsAndEntry) {
  EXPECT_EQ(launch_arguments(std::nullopt), std::vector<std::string>{"--service"});
  EXPECT_EQ(launch_arguments(50000),
            (std::vector<std::string>{"--service", "--listen", "0.0.0.0:50000"}));
  const auto e = host_service_entry(
      {.port = 47989, .program = "/opt/zv host/zv-host", .start_type = ServiceStartType::Demand});
  EXPECT_EQ(e.name, "ZV-Host");
  EXPECT_EQ(e.display_name, "ZV Remote Desktop Host");
  EXPECT_EQ(e.argv, (std::vector<std::string>{"/opt/zv host/zv-host", "--service", "--listen",
                                              "0.0.0.0:47989"}));
  EXPECT_EQ(e.start_type, platform::ServiceStartType::Demand);
  EXPECT_EQ(e.recovery, (platform::ServiceRecovery{{5, 10, 30}, 86400, true}));
  EXPECT_EQ(host_service_entry({.display_name = "Мой хост", .program = "/x"}).display_name,
            "Мой хост");
}

struct RunResult {
  std::uint32_t code = 0;
  std::string out, err;
};

// The host and the supervisor as real processes, on a table of their own.
class HostService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (table_.root().empty()) GTEST_SKIP() << "the service table is root's: run the tests as root";
    data_ = table_.root() / "data";
    mgr_ = platform::file_service_manager(table_.run());
  }

  std::vector<std::string> env() const {
    // The service registers with the built-in rendezvous servers unless told not to.
    return {"ZV_RUN_DIR=" + table_.run().string(), "ZV_DATA_DIR=" + data_.string(),
            "ZV_RENDEZVOUS_ENABLED=false"};
  }
  void start_manager(std::vector<std::string> extra = {}) {
    auto e = std::move(extra);
    for (auto& v : env()) {
      const auto name = v.substr(0, v.find('=') + 1);
      if (std::none_of(e.begin(), e.end(),
                       [&](const std::string& x) { return x.starts_with(name); }))
        e.push_back(std::move(v));
    }
    ASSERT_TRUE(table_.start_manager(ZV_SERVICE_MANAGER_BIN, e)) << table_.manager_text();
  }
  RunResult host(std::vector<std::string> args, std::optional<platform::UserAccount> as = {}) {
    const fs::path out = table_.root() / "out";
    const fs::path err = table_.root() / "err";
    // Written by whoever the host runs as.
    for (const auto& f : {out, err}) {
      zv::testing::write_file(f, "");
      ::chmod(f.c_str(), 0666);
    }
    platform::SpawnRequest r;
    r.program = "/bin/sh";
    // Another user runs a copy under the table's root, which every user can reach.
    const std::string program =
        as ? zv::testing::reachable_program_copy(ZV_HOST_BIN, table_.root()).string()
           : std::string(ZV_HOST_BIN);
    r.args = {"-c", "exec \"$@\" >\"$OUT\" 2>\"$ERR\"", "sh", program};
    r.args.insert(r.args.end(), args.begin(), args.end());
    r.env = env();
    r.env.push_back("PATH=/usr/bin:/bin");
    r.env.push_back("OUT=" + out.string());
    r.env.push_back("ERR=" + err.string());
    r.as_user = std::move(as);
    auto child = platform::Spawner::process().spawn(r);
    EXPECT_TRUE(child);
    if (!child) return {99, {}, {}};
    EXPECT_TRUE(child->wait_for(90s));
    return {child->exit_status().value_or(platform::ChildExit{true, 9}).code(),
            zv::testing::read_or_empty(out), zv::testing::read_or_empty(err)};
  }
  HostServiceState state() { return host_service_state_of(*mgr_); }
  bool becomes(HostServiceState s, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return state() == s; }, limit);
  }
  std::string log() const { return table_.manager_text(); }
  // The service's own log in its data folder.
  std::string service_log() const { return zv::testing::logs_named(data_ / "logs", "zv-service"); }

  zv::testing::ServiceTableRoot table_;
  fs::path data_;
  std::unique_ptr<platform::ServiceManager> mgr_;
};

TEST_F(HostService, InstallRunStopAndUninstall) {
  start_manager();
  EXPECT_EQ(state(), HostServiceState::Absent);
  auto installed = host({"--install", "--port", "50000", "--start-type", "demand"});
  ASSERT_EQ(installed.code, 0u) << installed.err;
  EXPECT_EQ(installed.out,
            "служба ZV-Host зарегистрирована\n"
            "  образ:   " ZV_HOST_BIN
            " [\"--service\", \"--listen\", \"0.0.0.0:50000\"]\n"
            "  данные:  " +
                data_.string() +
                "\n"
                "  аккаунт: root, запуск вручную (служба выключена)\n"
                "дальше: включить в Corvane или zv-service-manager start ZV-Host\n");
  auto written =
      platform::decode_service_entry(zv::testing::read_file(table_.table() / "ZV-Host.json"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->argv,
            (std::vector<std::string>{ZV_HOST_BIN, "--service", "--listen", "0.0.0.0:50000"}));
  EXPECT_EQ(written->start_type, platform::ServiceStartType::Demand);
  EXPECT_EQ(state(), HostServiceState::Stopped);

  auto again = host({"--install"});
  EXPECT_EQ(again.code, 1u);
  EXPECT_NE(again.err.find("диспетчер служб: служба уже существует"), std::string::npos)
      << again.err;

  // A clock floor an earlier run left recorded in the data folder.
  fs::create_directories(data_);
  zv::testing::write_file(data_ / "gpu-floor.json", "{\"bus_id\": \"0000:01:00.0\"}");
  // A configuration file of its own, which the service's configuration watcher then follows.
  zv::testing::write_file(data_ / "config.toml", "[video]\nfps = 30\n");
  ::chmod((data_ / "config.toml").c_str(), 0600);
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  // No session to run an agent in: RUNNING after the 20 s wait for the agent's display.
  ASSERT_TRUE(becomes(HostServiceState::Running, 40s)) << log();
  EXPECT_NE(service_log().find("объявляю 1920×1080"), std::string::npos) << service_log();
  // Without [video] warm = "nvml" the floor keeper only resets what the marker names.
  EXPECT_TRUE(eventually([&] {
    return service_log().find("маркер пола после сбоя — сбрасываю pci=\"0000:01:00.0\"") !=
           std::string::npos;
  })) << service_log();
  // Its local control pipe greets root at the highest level.
  std::string ack;
  EXPECT_TRUE(eventually([&] {
    ack = control_pipe_hello(table_.run() / "ZV-control");
    return !ack.empty();
  })) << service_log();
  EXPECT_NE(ack.find(R"("type":"HelloAck")"), std::string::npos) << ack;
  EXPECT_NE(ack.find(R"("level":"t2")"), std::string::npos) << ack;
  EXPECT_NE(ack.find(R"("mode":"service")"), std::string::npos) << ack;
  EXPECT_NE(service_log().find("канал службы слушает"), std::string::npos) << service_log();
  // The watcher follows the data folder's config.toml while the service runs.
  EXPECT_TRUE(eventually([&] {
    return service_log().find("наблюдаю за конфигом") != std::string::npos;
  })) << service_log();
  {
    const fs::path next = data_ / "config.toml.next";
    zv::testing::write_file(next, "[video]\nfps = 24\n");
    ::chmod(next.c_str(), 0600);
    fs::rename(next, data_ / "config.toml");
  }
  EXPECT_TRUE(eventually([&] {
    return service_log().find("конфиг изменился: video.fps fps=24") != std::string::npos;
  })) << service_log();
  auto status = mgr_->query("ZV-Host");
  EXPECT_EQ(status->controls_accepted, 0x181u);
  EXPECT_NE(log().find("состояние 2, коды 0/0, подсказка 30000 мс"), std::string::npos);
  auto answer =
      mgr_->control("ZV-Host", {.code = sc::kSessionChange, .event_type = 5, .session_id = 2});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 0u);
  ASSERT_TRUE(eventually([&] {
    return service_log().find("событие сессии param=\"reason=5 session=2\" event=\"Logon(2)\"") !=
           std::string::npos;
  })) << service_log();
  EXPECT_EQ(*mgr_->control("ZV-Host", {.code = sc::kPause}), 120u);

  auto nobody = platform::lookup_user("nobody");
  if (nobody) {
    auto refused = host({"--uninstall"}, *nobody);
    EXPECT_EQ(refused.code, 1u);
    EXPECT_NE(refused.err.find("нет прав на управление службами"), std::string::npos)
        << refused.err;
    EXPECT_EQ(state(), HostServiceState::Running);
  }

  const std::uint32_t pid = status->pid;
  auto removed = host({"--uninstall"});
  ASSERT_EQ(removed.code, 0u) << removed.err;
  EXPECT_EQ(removed.out,
            "останавливаю службу ZV-Host…\n"
            "служба ZV-Host удалена\n"
            "данные и логи остались в " +
                data_.string() + " — удалите вручную, если они больше не нужны\n");
  EXPECT_NE(service_log().find("диспетчер служб просит остановиться control=\"Stop\""),
            std::string::npos)
      << service_log();
  EXPECT_NE(log().find("состояние 3, коды 0/0, подсказка 10000 мс"), std::string::npos);
  EXPECT_NE(log().find("состояние 1, коды 0/0"), std::string::npos);
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the service's process has ended";
  EXPECT_EQ(state(), HostServiceState::Absent);
  EXPECT_FALSE(fs::exists(table_.table() / "ZV-Host.json"));
  EXPECT_TRUE(fs::is_directory(data_ / "logs")) << "data and logs stay";

  auto missing = host({"--uninstall"});
  EXPECT_EQ(missing.code, 1u);
  EXPECT_NE(missing.err.find("диспетчер служб: служба не установлена"), std::string::npos)
      << missing.err;
}

// Under systemd a stop (SIGTERM) can come while the service still waits for the agent's
// display: the wait ends at its next poll with the 1920×1080 warning, the service still
// reports RUNNING, and then stops normally.
TEST_F(HostService, AStopDuringTheWaitForTheAgentStillReportsRunningThenStopped) {
  // The notification socket systemd would hand the service.
  const fs::path notify = table_.root() / "notify";
  platform::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> said;
  // Collects the notifications until one holds `what` or `limit` passes.
  auto until = [&](std::string_view what, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& n : said)
        if (n.find(what) != std::string::npos) return true;
      pollfd p{sock.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
      if (n > 0) said.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return false;
  };

  platform::SpawnRequest r;
  r.program = ZV_HOST_BIN;
  // A port of its own: the default one may be held by another service on this machine, and the
  // service binds it once the wait is over, before it stops.
  r.args = {"--service", "--listen", "127.0.0.1:" + std::to_string(zv::testing::free_udp_port())};
  r.env = env();
  r.env.push_back("PATH=/usr/bin:/bin");
  r.env.push_back("NOTIFY_SOCKET=" + notify.string());
  auto child = platform::Spawner::process().spawn(r);
  ASSERT_TRUE(child);
  ASSERT_TRUE(until("STATUS=запускается", 15s));
  // No session: supervision runs and the service waits for a display that does not come.
  ASSERT_TRUE(eventually([&] {
    return service_log().find("супервизор агента запущен") != std::string::npos;
  })) << service_log();
  const auto stopped_at = std::chrono::steady_clock::now();
  child->signal(SIGTERM);
  ASSERT_TRUE(until("STATUS=остановлена (коды 0/0)", 15s)) << service_log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s) << "the wait was cut short";
  ASSERT_TRUE(child->wait_for(10s));
  EXPECT_EQ(child->exit_status().value_or(platform::ChildExit{true, 9}).code(), 0u);
  // RUNNING came between the start and the stop.
  std::vector<std::string> order;
  for (const auto& n : said)
    for (const char* what : {"STATUS=запускается", "READY=1", "STOPPING=1", "остановлена"})
      if (n.find(what) != std::string::npos) order.emplace_back(what);
  EXPECT_EQ(order, (std::vector<std::string>{"STATUS=запускается", "READY=1", "STOPPING=1",
                                             "остановлена"}));
  const std::string log = service_log();
  EXPECT_NE(log.find("объявляю 1920×1080"), std::string::npos) << log;
  EXPECT_NE(log.find("служба ZV остановлена sessions=0"), std::string::npos) << log;
}

TEST_F(HostService, AFailingBodyStopsWithItsCodesAndIsRestarted) {
  // The service's data directory is a file: the body fails before its log exists.
  fs::create_directories(data_);
  const fs::path bad = table_.root() / "not-a-folder";
  zv::testing::write_file(bad, "x");
  start_manager({"ZV_DATA_DIR=" + bad.string()});
  ASSERT_EQ(host({"--install", "--start-type", "demand"}).code, 0u);
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(eventually([&] {
    return log().find("сбой 1, перезапуск через 5 с") != std::string::npos;
  })) << log();
  EXPECT_NE(log().find("состояние 1, коды 1066/1"), std::string::npos) << log();
  EXPECT_NE(log().find("завершилась, код 1"), std::string::npos);
  EXPECT_NE(
      log().find("ZV-Host: ошибка, событие 1: служба ZV-Host не стартует: каталог данных службы"),
      std::string::npos)
      << log();
  ASSERT_TRUE(
      eventually([&] { return count_of(log(), "сбой 2, перезапуск через 10 с") == 1; }, 10s))
      << log();
  EXPECT_EQ(count_of(log(), "запущена, pid"), 2u);
}

// A start that the data folder's guard refuses writes its error record neither through a
// data folder that is a link nor through a "logs" link inside a folder refused for another
// reason.
TEST_F(HostService, TheStartErrorIsNotWrittenThroughALink) {
  const fs::path dir = table_.root() / "guarded";
  const fs::path elsewhere = table_.root() / "elsewhere";
  fs::create_directories(elsewhere / "logs");
  start_manager({"ZV_DATA_DIR=" + dir.string()});
  platform::ServiceEntry e{
      .name = "ZV-Host", .display_name = "x", .argv = {ZV_HOST_BIN, "--service"}};
  e.recovery.restart_delays_s.clear();
  ASSERT_TRUE(mgr_->create(e));
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string text;
  };
  const Case cases[] = {
      {"config.toml a folder, logs a link",
       [&] {
         fs::create_directories(dir / "config.toml");
         fs::create_directory_symlink(elsewhere / "logs", dir / "logs");
       },
       (dir / "config.toml").string() + ": не файл"},
      {"the data folder a link",
       [&] {
         fs::remove_all(dir);
         fs::create_directory_symlink(elsewhere, dir);
       },
       dir.string() + ": reparse point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::size_t failed_before = count_of(log(), "коды 1066/1");
    // The manager may still be ending the previous run.
    ASSERT_TRUE(eventually([&] { return mgr_->start("ZV-Host").has_value(); })) << log();
    ASSERT_TRUE(eventually([&] { return count_of(log(), "коды 1066/1") > failed_before; }, 15s))
        << log();
    EXPECT_NE(log().find("служба ZV-Host не стартует: каталог данных службы: " + c.text),
              std::string::npos)
        << log();
    (void)mgr_->stop("ZV-Host");
    EXPECT_TRUE(becomes(HostServiceState::Stopped)) << log();
    EXPECT_FALSE(fs::exists(elsewhere / "logs" / "events.log"));
  }
}

// Sets or clears the immutable flag of a file (which even root cannot change the mode of).
bool set_immutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// The device key must be root's alone, or any local user could read it and pose as this
// host: a key file whose mode cannot be changed stops the start, and so does a link.
TEST_F(HostService, AKeyFileThatCannotBeRestrictedStopsTheStart) {
  start_manager();
  ASSERT_EQ(host({"--install", "--start-type", "demand"}).code, 0u);
  const fs::path key = data_ / "identity.key";
  struct Case {
    const char* what;
    std::function<bool()> make;
    std::string text;
  };
  const fs::path elsewhere = table_.root() / "key-elsewhere";
  const std::vector<Case> cases = {
      {"a key readable by all that cannot be changed",
       [&] {
         zv::testing::write_file(key, std::string(32, 'k'));
         ::chmod(key.c_str(), 0644);
         return set_immutable(key, true);
       },
       "каталог данных службы: файл " + key.string() +
           " не удалось сделать доступным только владельцу"},
      {"a link to a file elsewhere",
       [&] {
         zv::testing::write_file(elsewhere, "x");
         return fs::create_symlink(elsewhere, key), true;
       },
       "каталог данных службы: " + key.string() + ": reparse point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.make()) {
      ADD_FAILURE() << "could not prepare the key file";
      continue;
    }
    const std::size_t failed_before = count_of(log(), "коды 1066/1");
    // A restart after the first failure may be due already.
    (void)mgr_->start("ZV-Host");
    EXPECT_TRUE(eventually([&] { return count_of(log(), "коды 1066/1") > failed_before; }, 15s))
        << log();
    EXPECT_NE(log().find("служба ZV-Host не стартует: " + c.text), std::string::npos) << log();
    (void)set_immutable(key, false);
    (void)mgr_->stop("ZV-Host");
    std::error_code ec;
    fs::remove(key, ec);
  }
}

// At its start the service takes its log folder back from another owner and moves the links
// planted in its "logs" and "runs" trees aside before it writes there; its log says what the
// guard changed.
TEST_F(HostService, TheStartMovesLinksOutOfItsTreesAndLogsWhatTheGuardChanged) {
  start_manager();
  ASSERT_EQ(host({"--install", "--start-type", "demand"}).code, 0u);
  const fs::path logs = data_ / "logs";
  const fs::path elsewhere = table_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  ASSERT_TRUE(fs::is_directory(logs));
  ASSERT_EQ(::chown(logs.c_str(), 4242, 4242), 0);
  ::chmod(logs.c_str(), 0777);
  fs::create_directory_symlink(elsewhere, logs / "old");
  fs::create_directory_symlink(elsewhere, data_ / "runs");

  ASSERT_TRUE(mgr_->start("ZV-Host"));
  const std::string record = "каталог данных службы защищён (только владелец, 0700)";
  ASSERT_TRUE(eventually([&] { return service_log().find(record) != std::string::npos; }, 30s))
      << log() << service_log();
  (void)mgr_->stop("ZV-Host");
  const std::string text = service_log();
  EXPECT_NE(text.find("каталог службы имел чужого владельца — владелец и права сброшены path=\"" +
                      logs.string() + "\""),
            std::string::npos)
      << text;
  for (const fs::path& from : {logs / "old", data_ / "runs"}) {
    EXPECT_NE(text.find("reparse point в каталоге службы переименован в карантин from=\"" +
                        from.string() + "\" to=\"" + from.string() + ".quarantine-"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(from))) << from;
  }
  EXPECT_NE(text.find(record + " dir=\"" + data_.string() + "\" created=false quarantined=2"),
            std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing was written through the links.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A missing config.toml comes back from its backup, owner-only, before the configuration is
// read; a backup that is no file stops the start.
TEST_F(HostService, AMissingConfigurationIsRestoredFromItsBackupOrStopsTheStart) {
  start_manager();
  ASSERT_EQ(host({"--install", "--start-type", "demand"}).code, 0u);
  fs::create_directories(data_);
  const fs::path backup = data_ / "config.toml.bak";
  fs::create_directory(backup);  // a folder in place of the backup file
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(eventually([&] { return log().find("коды 1066/1") != std::string::npos; })) << log();
  // The data folder's guard refuses it before the restore is tried.
  EXPECT_NE(log().find("служба ZV-Host не стартует: каталог данных службы: " + backup.string() +
                       ": не файл"),
            std::string::npos)
      << log();
  (void)mgr_->stop("ZV-Host");

  fs::remove(backup);
  zv::testing::write_file(backup, "[video]\nfps = 24\n");
  (void)mgr_->start("ZV-Host");
  ASSERT_TRUE(eventually(
      [&] {
        return service_log().find("config.toml не было — восстановлен из config.toml.bak") !=
               std::string::npos;
      },
      15s))
      << log() << service_log();
  EXPECT_EQ(zv::testing::read_file(data_ / "config.toml"), "[video]\nfps = 24\n");
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A configuration the loader refuses stops the start before the log exists (the event-log
// line carries the loader's text); a PIN record that does not parse stops it after (the log
// carries the PIN error). The manager's restart after 5 s reads the file again.
TEST_F(HostService, AnInvalidConfigurationOrPinRecordStopsTheStartWithItsError) {
  start_manager();
  ASSERT_EQ(host({"--install", "--start-type", "demand"}).code, 0u);
  fs::create_directories(data_);
  zv::testing::write_file(data_ / "config.toml", "[video]\nfps = 0\n");
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(eventually([&] { return log().find("коды 1066/1") != std::string::npos; })) << log();
  const std::string refused = log();
  const auto at = refused.find("служба ZV-Host не стартует: ");
  ASSERT_NE(at, std::string::npos) << refused;
  EXPECT_NE(refused.find("fps", at), std::string::npos) << refused;

  zv::testing::write_file(data_ / "config.toml", "[auth]\npin_hash = \"zv-pin-v1:nonsense\"\n");
  ASSERT_TRUE(eventually(
      [&] { return service_log().find("служба остановлена с ошибкой") != std::string::npos; }, 20s))
      << log() << service_log();
  // The start line comes first, then the PIN check that ends the start.
  const std::string text = service_log();
  const auto starts = text.find("служба ZV стартует");
  const auto pin = text.find("конфигурация PIN: ");
  ASSERT_NE(pin, std::string::npos) << text;
  ASSERT_NE(starts, std::string::npos) << text;
  EXPECT_LT(starts, pin) << text;
  (void)mgr_->stop("ZV-Host");
}

// The service's command line decides its configuration, log and key: only the service manager,
// which root alone drives, may start it. A user starting it by hand with a configuration of
// their own is refused before anything is read or written.
TEST_F(HostService, AServiceStartedByAUserWithAConfigurationOfTheirOwnIsRefused) {
  auto nobody = platform::lookup_user("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const fs::path theirs = table_.root() / "theirs.toml";
  zv::testing::write_file(theirs, "[auth]\n");
  ::chmod(theirs.c_str(), 0644);
  auto refused = host({"--service", "--config", theirs.string()}, *nobody);
  EXPECT_EQ(refused.code, 1u);
  EXPECT_NE(refused.err.find("процесс запущен не диспетчером служб"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(data_)) << "nothing was prepared";
}

TEST_F(HostService, RemovalRefusesWhatItCannotStop) {
  start_manager();
  platform::ServiceEntry e{
      .name = "ZV-Host",
      .display_name = "x",
      .argv = {ZV_FAKE_SERVICE_BIN, "serve", (table_.root() / "svc.log").string(), "start-only"}};
  e.recovery.restart_delays_s.clear();
  ASSERT_TRUE(mgr_->create(e));
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(becomes(HostServiceState::StartPending));
  std::ostringstream out;
  const UninstallTimings quick{.poll = 50ms, .stop_limit = 1000ms, .process_limit = 1000ms};
  auto pending = uninstall_service(*mgr_, out, quick);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind, ServiceCtlError::Kind::StopTimeout);
  EXPECT_EQ(out.str(), "") << "a pending service is left alone";
  ::kill(-static_cast<pid_t>(mgr_->query("ZV-Host")->pid), SIGKILL);
  ASSERT_TRUE(becomes(HostServiceState::Stopped));
  ASSERT_TRUE(mgr_->remove("ZV-Host"));

  // One that takes the stop and goes on running keeps its entry and the floor marker.
  e.argv.back() = "ignore-stop";
  ASSERT_TRUE(mgr_->create(e));
  ASSERT_TRUE(mgr_->start("ZV-Host"));
  ASSERT_TRUE(becomes(HostServiceState::Running));
  fs::create_directories(data_);
  zv::testing::write_file(data_ / "gpu-floor.json", "{\"bus_id\": \"0000:01:00.0\"}");
  auto ignored = uninstall_service(*mgr_, out, quick);
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().kind, ServiceCtlError::Kind::StopTimeout);
  EXPECT_EQ(out.str(), "останавливаю службу ZV-Host…\n");
  EXPECT_EQ(state(), HostServiceState::Running);
  EXPECT_TRUE(fs::exists(data_ / "gpu-floor.json"));
  ::kill(-static_cast<pid_t>(mgr_->query("ZV-Host")->pid), SIGKILL);
  ASSERT_TRUE(becomes(HostServiceState::Stopped));

  // A stopped one is deleted without a stop.
  std::ostringstream quiet;
  ASSERT_TRUE(uninstall_service(*mgr_, quiet, quick));
  EXPECT_EQ(quiet.str().find("останавливаю"), std::string::npos);
  EXPECT_EQ(state(), HostServiceState::Absent);
}

// A manager whose service reads as running once and is then stopped by another party before
// the removal's own stop reaches it.
class StoppedMeanwhileManager final : public platform::ServiceManager {
 public:
  std::string_view backend() const noexcept override { return "file"; }
  std::expected<void, platform::ServiceMgrError> create(const platform::ServiceEntry&) override {
    return {};
  }
  std::expected<void, platform::ServiceMgrError> remove(std::string_view) override {
    removed = true;
    return {};
  }
  std::expected<void, platform::ServiceMgrError> start(std::string_view,
                                                       const std::vector<std::string>&) override {
    return {};
  }
  std::expected<std::uint32_t, platform::ServiceMgrError> stop(std::string_view) override {
    return std::unexpected(
        platform::ServiceMgrError{.kind = platform::ServiceMgrError::Kind::NotActive});
  }
  std::expected<std::uint32_t, platform::ServiceMgrError> control(
      std::string_view, const platform::ServiceControl&) override {
    return 0u;
  }
  std::expected<platform::ServiceStatus, platform::ServiceMgrError> query(
      std::string_view) override {
    platform::ServiceStatus s;
    if (queries++ == 0) {
      s.state = platform::service_state::kRunning;
      s.pid = 0x7ffffffe;  // no such process
    }
    return s;
  }
  std::expected<platform::ServiceConfig, platform::ServiceMgrError> config(
      std::string_view) override {
    return platform::ServiceConfig{};
  }
  std::expected<void, platform::ServiceMgrError> set_start_type(
      std::string_view, platform::ServiceStartType) override {
    return {};
  }
  int queries = 0;
  bool removed = false;
};

TEST(ServiceUninstall, AServiceStoppedByAnotherStopMeanwhileIsStillRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "removing the service is root's";
  zv::testing::TempDir data;
  ::setenv("ZV_DATA_DIR", data.path().c_str(), 1);
  StoppedMeanwhileManager manager;
  std::ostringstream out;
  const UninstallTimings quick{.poll = 10ms, .stop_limit = 1000ms, .process_limit = 1000ms};
  const auto removed = uninstall_service(manager, out, quick);
  ::unsetenv("ZV_DATA_DIR");
  ASSERT_TRUE(removed) << static_cast<int>(removed.error().kind);
  EXPECT_TRUE(manager.removed);
  EXPECT_NE(out.str().find("служба ZV-Host удалена"), std::string::npos) << out.str();
}

TEST(HostServiceState, WithoutAManagerTheTableDecidesAndOnlyAnUnreadableOneIsUnknown) {
  // No supervisor answers: a table without the entry (or not made yet) has no service, one with
  // it a stopped service, and only a table that cannot be looked into leaves the state unknown.
  zv::testing::TempDir dir;
  auto nothing = platform::file_service_manager("/nonexistent-zv-run", dir / "no-table");
  EXPECT_EQ(host_service_state_of(*nothing), HostServiceState::Absent);
  fs::create_directories(dir / "table");
  zv::testing::write_file(dir / "table" / "ZV-Host.json", "{}");
  auto entry = platform::file_service_manager("/nonexistent-zv-run", dir / "table");
  EXPECT_EQ(host_service_state_of(*entry), HostServiceState::Stopped);
  zv::testing::write_file(dir / "plain", "");
  auto unreadable = platform::file_service_manager("/nonexistent-zv-run", dir / "plain" / "t");
  EXPECT_EQ(host_service_state_of(*unreadable), HostServiceState::Unknown);
  // The session table knows the calling process (0 when it runs in no session).
  EXPECT_TRUE(current_session_id().has_value());
}

}  // namespace
}  // namespace zv::host::service_ctl
