// zv-host's command line, run as a child process: exit code, stream and text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_ctl/install.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/session/pin.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/toml/toml.hpp"

namespace {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string s;
  std::array<char, 4096> buf;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
    s.append(buf.data(), static_cast<std::size_t>(n));
  return s;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Standard input is `input` (empty when none is given), never the test runner's own: a pipe,
// or with `terminal` a terminal of its own that `input` is typed into.
RunResult run_host(const std::vector<std::string>& args, const Env& env = {},
                   std::string_view input = {}, bool terminal = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  int master = -1;
  std::string slave;
  if (terminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::ptsname(master);
  }
  // The inputs are small; the pipe (or the terminal's line) holds them before the child reads.
  const int typed = terminal ? master : in[1];
  EXPECT_EQ(::write(typed, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (terminal) {
      const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
      ::dup2(tty, in[0]);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string bin = ZV_HOST_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  r.out = drain(out[0]);  // the outputs are small; pipes never fill
  r.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (master >= 0) ::close(master);
  return r;
}

enum class Stream { Out, Err };

struct Case {
  std::vector<std::string> args;
  int code;
  Stream stream;
  std::string contains;
};

TEST(HostCommandLine, ArgumentsToExitCodeStreamAndText) {
  const Case cases[] = {
      {{"--version"}, 0, Stream::Out, "zv-host 0.4.33\n"},
      {{"-V"}, 0, Stream::Out, "zv-host 0.4.33\n"},
      {{"--help"}, 0, Stream::Out, "Хост ZV: экран и ввод отдаются клиенту"},
      {{"--help"}, 0, Stream::Out, "- demand: выключена, запуск вручную"},
      {{"-h"}, 0, Stream::Out, "--start-type <auto|demand>"},
      {{"--help", "--bogus"}, 0, Stream::Out, "Usage: zv-host [OPTIONS]"},
      {{"--bogus", "--help"}, 2, Stream::Err, "error: unexpected argument '--bogus' found"},
      {{"--fpss", "1"}, 2, Stream::Err, "a similar argument exists: '--fps'"},
      {{"listen"}, 2, Stream::Err, "unexpected argument 'listen'"},
      {{"--fps"}, 2, Stream::Err, "a value is required for '--fps <N>'"},
      {{"--install=yes"}, 2, Stream::Err, "unexpected value 'yes' for '--install'"},
      {{"--fps", "60", "--fps=30"}, 2, Stream::Err, "'--fps <N>' cannot be used multiple times"},
      // conflicts, either order
      {{"--install", "--uninstall"},
       2,
       Stream::Err,
       "'--install' cannot be used with '--uninstall'"},
      {{"--uninstall", "--install"},
       2,
       Stream::Err,
       "'--install' cannot be used with '--uninstall'"},
      {{"--service", "--agent", "--session", "1", "--pipe", "p"},
       2,
       Stream::Err,
       "'--service' cannot be used with '--agent'"},
      {{"--app-host", "--config", "c", "--identity", "k"},
       2,
       Stream::Err,
       "'--app-host' cannot be used with '--identity <PATH>'"},
      {{"--purge-data", "user", "--install"},
       2,
       Stream::Err,
       "'--purge-data <service|user>' cannot be used with '--install'"},
      {{"--agent", "--clip-helper", "--session", "1", "--pipe", "p"},
       2,
       Stream::Err,
       "'--clip-helper' cannot be used with '--agent'"},
      {{"--clip-helper", "--agent", "--session", "1", "--pipe", "p"},
       2,
       Stream::Err,
       "'--clip-helper' cannot be used with '--agent'"},
      {{"--pin-stdin", "--pin", "123456", "--set-pin"},
       2,
       Stream::Err,
       "'--pin-stdin' cannot be used with '--pin <PIN>'"},
      {{"--set-config", "--config", "c", "--pin", "1"},
       2,
       Stream::Err,
       "'--set-config' cannot be used with '--pin <PIN>'"},
      // missing companions
      {{"--agent"},
       2,
       Stream::Err,
       "required arguments were not provided:\n  --session <N>\n  --pipe <NAME>"},
      {{"--agent", "--session", "3"}, 2, Stream::Err, "not provided:\n  --pipe <NAME>"},
      {{"--clip-helper", "--pipe", "p"}, 2, Stream::Err, "not provided:\n  --session <N>"},
      {{"--start-type", "demand"}, 2, Stream::Err, "not provided:\n  --install"},
      {{"--pin-stdin"}, 2, Stream::Err, "not provided:\n  --set-pin"},
      {{"--set-config"}, 2, Stream::Err, "not provided:\n  --config <PATH>"},
      {{"--app-host"}, 2, Stream::Err, "not provided:\n  --config <PATH>"},
      // values
      {{"--display", "256"},
       2,
       Stream::Err,
       "invalid value '256' for '--display <N>': 256 is not in 0..=255"},
      {{"--slices", "256"}, 2, Stream::Err, "invalid value '256' for '--slices <N>'"},
      {{"--port", "65536"}, 2, Stream::Err, "65536 is not in 0..=65535"},
      {{"--fps", "-1"}, 2, Stream::Err, "invalid value '-1' for '--fps <N>'"},
      {{"--seconds", "18446744073709551616"}, 2, Stream::Err, "is not in 0..=18446744073709551615"},
      {{"--codec", "av1"},
       2,
       Stream::Err,
       "invalid value 'av1' for '--codec <hevc|h264>': \"av1\" — допустимы hevc | h264"},
      {{"--encoder", " Quick "},
       2,
       Stream::Err,
       "\"quick\" — допустимы auto | nvenc | amf | vpl | software"},
      {{"--slice-output=sync"}, 2, Stream::Err, "\"sync\" — допустимы async | subframe"},
      {{"--listen", "localhost:47989"},
       2,
       Stream::Err,
       "'--listen <ADDR>': invalid socket address syntax"},
      {{"--listen", "47989"}, 2, Stream::Err, "invalid socket address syntax"},
      {{"--start-type", "Demand", "--install"}, 2, Stream::Err, "[possible values: auto, demand]"},
      {{"--purge-data", "all"}, 2, Stream::Err, "[possible values: service, user]"},
      // a parsed command line reaches the dispatch
      {{"--config", "/missing/zv.toml"},
       1,
       Stream::Err,
       "Error: zv-host\n\nCaused by:\n    поле конфигурации --config: файла /missing/zv.toml не "
       "существует\n"},
      // started by hand, not by a service manager: it fails at once instead of waiting
      {{"--service"},
       1,
       Stream::Err,
       "диспетчер служб: процесс запущен не диспетчером служб: --service запускает только "
       "zv-service-manager"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + ' ';
    const RunResult r = run_host(c.args);
    EXPECT_EQ(r.code, c.code) << joined << "\n" << r.out << r.err;
    const std::string& text = c.stream == Stream::Out ? r.out : r.err;
    const std::string& other = c.stream == Stream::Out ? r.err : r.out;
    EXPECT_NE(text.find(c.contains), std::string::npos) << joined << "\n--- got:\n" << text;
    EXPECT_EQ(other, "") << joined;
    if (c.code == 2) {
      EXPECT_NE(r.err.find("For more information, try '--help'."), std::string::npos) << joined;
    }
  }
}

// `--service` by hand: the error on a line of its own, then the six lines that say how the
// service is installed, started and looked at on this machine, then the report; exit 1.
TEST(HostCommandLine, TheServiceModeByHandGivesTheHint) {
  const RunResult r = run_host({"--service"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  const auto manager = zv::platform::system_service_manager();
  const std::string self = std::filesystem::canonical(ZV_HOST_BIN).string();
  const std::string hint =
      "диспетчер служб: процесс запущен не диспетчером служб: --service запускает только "
      "zv-service-manager (zv-service-manager start ZV-Host)\n"
      "`--service` — это точка входа диспетчера служб, а не обычный запуск.\n"
      "Установить и запустить службу:\n"
      "  " +
      self +
      " --install --port 47989\n"
      "  " +
      zv::host::service_ctl::service_start_command(*manager) +
      "\n"
      "Посмотреть состояние: " +
      zv::host::service_ctl::service_query_command(*manager) +
      "\n"
      "Интерактивный прогон (как раньше): " +
      self + " --listen 0.0.0.0:47989\n";
  EXPECT_TRUE(r.err.starts_with(hint)) << r.err;
  EXPECT_NE(r.err.find("Error: zv-host\n\nCaused by:\n"), std::string::npos) << r.err;
}

TEST(HostCommandLine, ConfigurationErrorsEndTheStartWithTheReport) {
  zv::testing::TempDir dir;
  const auto data = dir.path().string();
  const auto broken = dir.path() / "broken.toml";
  std::ofstream(broken) << "[video]\nfps = \"fast\"\n";
  const auto bad_key = dir.path() / "bad_key.toml";
  std::ofstream(bad_key) << "[video]\nfps = 0\n";
  const Env env = {{"ZV_DATA_DIR", data}};

  // Passes the parser, refused by the validation of the merged configuration.
  RunResult r = run_host({"--slices", "9"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: zv-host\n\nCaused by:\n    поле конфигурации video.slices: "))
      << r.err;

  r = run_host({"--config", bad_key.string()}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("    поле конфигурации video.fps: "), std::string::npos) << r.err;

  // A parse failure lists the error and its cause, numbered.
  r = run_host({"--config", broken.string()}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Caused by:\n    0: конфиг " + broken.string() + " не разбирается: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n    1: "), std::string::npos) << r.err;

  // A valid configuration gets as far as the screen capture, which finds no X server here.
  Env no_x = env;
  no_x.push_back({"DISPLAY", ":64999"});
  no_x.push_back({"ZV_AUTH_IDENTITY_PATH", (dir.path() / "identity-host.key").string()});
  r = run_host({"--fps", "30", "--log-dir", (dir.path() / "logs").string()}, no_x);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: zv-host\n\nCaused by:\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ещё не собрано"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "logs"));
}

// ---- --set-pin ----

namespace fs = std::filesystem;
using zv::testing::mode_of;
using zv::testing::read_file;

const std::string kRuleError =
    "Error: zv-host\n\nCaused by:\n    конфигурация PIN: PIN должен состоять ровно из 6 цифр\n";
const std::string kArgWarning =
    "ВНИМАНИЕ: PIN, переданный аргументом --pin, виден в списке процессов и в истории оболочки. "
    "Для интерактивной "
    "установки запустите `zv-host --set-pin` без --pin.\n";

// The [auth] pin_hash of a configuration file.
std::string stored_record(const fs::path& config) {
  auto doc = zv::toml::parse(read_file(config));
  EXPECT_TRUE(doc.has_value()) << config;
  if (!doc) return {};
  const auto* auth = doc->root.find("auth");
  if (!auth || !auth->is_table()) return {};
  const auto* hash = auth->as_table().find("pin_hash");
  return hash && hash->is_string() ? hash->as_string() : std::string();
}

// Whether a viewer that knows `pin` passes the host's PIN check against the stored record.
bool record_accepts(const std::string& record_text, std::string_view pin) {
  namespace s = zv::session;
  auto record = zv::identity::parse_pin_record(record_text);
  EXPECT_TRUE(record.has_value()) << record_text;
  if (!record) return false;
  const s::PinProofBinding binding{{1, 2}, {3, 4}, {5}, {6}, {7, 8, 9}};
  s::PinAuth auth(s::new_auth_state(*record), {});
  const auto challenge = auth.challenge(binding);
  auto key = zv::identity::derive_pin_key(
      {reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()}, challenge.salt,
      {challenge.argon2_m_kib, challenge.argon2_t, challenge.argon2_p});
  EXPECT_TRUE(key.has_value());
  zv::proto::AuthResponse response;
  response.method = s::METHOD_PIN;
  const auto mac = s::pin_proof_mac(key->span(), binding);
  response.pin_proof.assign(mac.begin(), mac.end());
  return s::verify_pin_proof(*record, challenge.salt, response, binding).has_value();
}

// Every way of entering the PIN follows one rule with one refusal text; a refused PIN
// writes nothing.
TEST(HostSetPin, PinInputsToExitCodeAndText) {
  struct PinCase {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;  // standard output, whole
    std::string err;  // standard error, whole
    bool terminal = false;
  };
  const std::string written = "PIN записан в ";
  const PinCase cases[] = {
      {{"--pin-stdin"}, "123456\r\n", 0, "", ""},
      {{"--pin-stdin"}, "123456", 0, "", ""},
      {{"--pin-stdin"}, "12345\n", 1, "", kRuleError},
      {{"--pin-stdin"}, "1234567\n", 1, "", kRuleError},
      {{"--pin-stdin"}, "12345a\n", 1, "", kRuleError},
      {{"--pin-stdin"}, "", 1, "", kRuleError},
      {{"--pin-stdin"}, " 123456\n", 1, "", kRuleError},  // a program hands over the digits alone
      {{"--pin-stdin"}, std::string(70, '1') + "\n", 1, "", kRuleError},
      {{"--pin", "1234"}, "", 1, kArgWarning, kRuleError},
      {{"--pin", "   "}, "", 1, kArgWarning, kRuleError},
      {{"--pin", " 246810 "}, "", 0, kArgWarning, ""},
      // Typed on a terminal after the prompt.
      {{}, "135790\n", 0, "новый PIN (6 цифр): \n", "", true},
      {{}, "12 34 56\n", 1, "новый PIN (6 цифр): \n", kRuleError, true},
      {{},
       "\xff\xfe\n",
       1,
       "новый PIN (6 цифр): \n",
       "Error: zv-host\n\nCaused by:\n    0: ввод-вывод: ",
       true},
      // No terminal to ask on and no --pin: nothing is prompted, the refusal names --pin-stdin.
      {{},
       "135790\n",
       1,
       "",
       "Error: zv-host\n\nCaused by:\n    конфигурация PIN: нет терминала, чтобы спросить PIN: "
       "передайте его одной строкой на stdin с --pin-stdin"},
  };
  for (const PinCase& c : cases) {
    zv::testing::TempDir dir;
    std::vector<std::string> args = {"--set-pin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_host(args, {{"ZV_DATA_DIR", dir.path().string()}}, c.input, c.terminal);
    const std::string shown = c.input + " " + (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.out << r.err;
    const fs::path config = dir / "config.toml";
    if (c.code == 0) {
      EXPECT_TRUE(r.out.starts_with(c.out + written)) << shown << "\n" << r.out;
      EXPECT_EQ(r.err, "") << shown;
      EXPECT_FALSE(stored_record(config).empty()) << shown;
    } else {
      EXPECT_EQ(r.out, c.out) << shown;
      EXPECT_TRUE(r.err.starts_with(c.err)) << shown << "\n" << r.err;
      EXPECT_FALSE(fs::exists(config)) << shown;
    }
  }
}

TEST(HostSetPin, ServiceFileKeepsItsCommentsAndItsPreviousTextAsBackup) {
  zv::testing::TempDir dir;
  const fs::path svc = dir / "svc";
  fs::create_directory(svc);
  ::chmod(svc.c_str(), 0755);
  const fs::path config = svc / "config.toml";
  const std::string before =
      "# host settings\n[video]\nfps = 60 # sixty\n\n[auth]\n# the old way\npin = \"1234\" # "
      "plain\nallow_no_pin = false\n";
  std::ofstream(config) << before;
  ::chmod(config.c_str(), 0644);

  const RunResult r = run_host({"--set-pin", "--pin-stdin", "--config", config.string()},
                               {{"ZV_DATA_DIR", svc.string()}}, "123456\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "PIN записан в " + config.string() +
                " (комментарии сохранены; доступ — только root: каталог данных службы "
                "0700)\n"
                "служба подхватит его при следующем запуске: " +
                zv::host::service_ctl::service_restart_command(zv::platform::systemd_booted()) +
                "\n");
  const std::string record = stored_record(config);
  EXPECT_EQ(read_file(config),
            "# host settings\n[video]\nfps = 60 # sixty\n\n[auth]\n# the old way\n"
            "allow_no_pin = false\npin_hash = \"" +
                record + "\"\n");
  EXPECT_TRUE(record_accepts(record, "123456"));
  EXPECT_FALSE(record_accepts(record, "123457"));
  EXPECT_EQ(read_file(svc / "config.toml.bak"), before);
  EXPECT_EQ(mode_of(svc), 0700u);
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(mode_of(svc / "config.toml.bak"), 0600u);
  for (const auto& e : fs::directory_iterator(svc)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  // The next PIN replaces the record; the backup now holds the first one.
  const RunResult again =
      run_host({"--set-pin", "--pin-stdin"}, {{"ZV_DATA_DIR", svc.string()}}, "654321\n");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(record_accepts(stored_record(config), "654321"));
  EXPECT_EQ(stored_record(svc / "config.toml.bak"), record);

  // Another file beside it is no file the service reads: no restart of the service is named.
  const fs::path other = svc / "other.toml";
  const RunResult beside = run_host({"--set-pin", "--pin-stdin", "--config", other.string()},
                                    {{"ZV_DATA_DIR", svc.string()}}, "135790\n");
  ASSERT_EQ(beside.code, 0) << beside.err;
  EXPECT_TRUE(record_accepts(stored_record(other), "135790"));
  EXPECT_EQ(beside.out.find("служба подхватит"), std::string::npos) << beside.out;
  EXPECT_NE(beside.out.find("служба читает только " + config.string() +
                            ": этот файл подхватит хост, запущенный с --config " + other.string()),
            std::string::npos)
      << beside.out;
}

TEST(HostSetPin, NewServiceFolderIsCreatedWithoutBackup) {
  zv::testing::TempDir dir;
  const fs::path svc = dir / "a" / "b" / "svc";
  const RunResult r =
      run_host({"--set-pin", "--pin-stdin"}, {{"ZV_DATA_DIR", svc.string()}}, "112233\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(record_accepts(stored_record(svc / "config.toml"), "112233"));
  EXPECT_FALSE(fs::exists(svc / "config.toml.bak"));
  EXPECT_EQ(mode_of(svc), 0700u);
}

TEST(HostSetPin, LinksInTheServiceFolderStopTheCommand) {
  zv::testing::TempDir dir;
  const fs::path svc = dir / "svc";
  fs::create_directory(svc);
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", svc / "x");
  RunResult r = run_host({"--set-pin", "--pin-stdin"}, {{"ZV_DATA_DIR", svc.string()}}, "123456\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: zv-host\n\nCaused by:\n    конфигурация PIN: каталог данных службы: " +
                       (svc / "x").string() +
                       ": reparse point (junction/symlink) — служба через него не пишет; удалите "
                       "его от администратора "
                       "и запустите службу снова\n");
  EXPECT_FALSE(fs::exists(svc / "config.toml"));

  // The folder itself a link, named with a trailing separator: refused, not followed.
  fs::remove(svc / "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "svc-link");
  r = run_host({"--set-pin", "--pin-stdin"}, {{"ZV_DATA_DIR", (dir / "svc-link").string() + "/"}},
               "123456\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find((dir / "svc-link").string() + ": reparse point (junction/symlink)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "config.toml"));
  EXPECT_NE(mode_of(dir / "elsewhere"), 0700u);

  // The configuration file itself a link: refused, its target untouched.
  std::ofstream(dir / "elsewhere" / "real.toml") << "[video]\n";
  fs::create_symlink(dir / "elsewhere" / "real.toml", svc / "config.toml");
  r = run_host({"--set-pin", "--pin-stdin"}, {{"ZV_DATA_DIR", svc.string()}}, "123456\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(": reparse point (junction/symlink)"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir / "elsewhere" / "real.toml"), "[video]\n");
}

TEST(HostSetPin, UserFileIsRewrittenAndLimitedToItsOwner) {
  zv::testing::TempDir dir;
  const fs::path user = dir / "xdg" / "zv";
  // The service folder is elsewhere (and does not exist): this is a user file.
  const Env env = {{"ZV_DATA_DIR", ""}, {"XDG_DATA_HOME", (dir / "xdg").string()}};
  fs::create_directories(user);
  std::ofstream(user / "config.toml")
      << "# dropped\n[video]\nfps = 30 # dropped too\n[auth]\npin = \"9999\"\n";
  ::chmod((user / "config.toml").c_str(), 0644);

  const RunResult r = run_host({"--set-pin", "--pin-stdin"}, env, "102030\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path config = user / "config.toml";
  EXPECT_EQ(r.out, "PIN записан в " + config.string() +
                       " (комментарии файла не сохраняются)\n"
                       "права на " +
                       config.string() +
                       " ограничены: доступ только текущему пользователю (0600)\n"
                       "хост подхватит его при следующем запуске: zv-host\n");
  const std::string record = stored_record(config);
  EXPECT_EQ(read_file(config), "[video]\nfps = 30\n\n[auth]\npin_hash = \"" + record + "\"\n");
  EXPECT_TRUE(record_accepts(record, "102030"));
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_FALSE(fs::exists(user / "config.toml.bak"));

  // A new user file, in a folder that does not exist yet.
  fs::remove_all(user);
  const RunResult fresh = run_host({"--set-pin", "--pin-stdin"}, env, "405060\n");
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(read_file(config), "[auth]\npin_hash = \"" + stored_record(config) + "\"\n");
  EXPECT_TRUE(record_accepts(stored_record(config), "405060"));

  // A file named with --config: the next start names it too.
  const fs::path named = dir / "elsewhere.toml";
  const RunResult given =
      run_host({"--set-pin", "--pin-stdin", "--config", named.string()}, env, "708090\n");
  ASSERT_EQ(given.code, 0) << given.err;
  EXPECT_TRUE(given.out.ends_with("хост подхватит его при следующем запуске: zv-host --config " +
                                  named.string() + "\n"))
      << given.out;
}

TEST(HostSetPin, WithoutAnyDataFolderTheRecordIsOnlyPrinted) {
  zv::testing::TempDir dir;
  const RunResult r =
      run_host({"--set-pin", "--pin-stdin"},
               {{"ZV_DATA_DIR", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}}, "123456\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string head = "[auth]\npin_hash = \"";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  const std::size_t end = r.out.find("\"\n", head.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(record_accepts(r.out.substr(head.size(), end - head.size()), "123456"));
  EXPECT_EQ(r.out.substr(end + 2),
            "(каталог данных не определён: добавьте строку выше в свой config.toml и запускайте "
            "хост с --config "
            "<путь>)\n");
}

// The agent mode's start-up as the service would see it: its log goes into the service data
// folder's "logs" and never to standard error, whatever the environment says; a configuration
// that does not load ends the mode before anything is logged.
TEST(HostCommandLine, TheAgentLogsIntoTheServiceFolderAndNeverToStandardError) {
  zv::testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  const auto broken = dir.path() / "broken.toml";
  zv::testing::write_file(broken, "[video\n");
  RunResult r = run_host({"--agent", "--session", "4", "--pipe", "p", "--config", broken.string()},
                         {{"ZV_DATA_DIR", data.string()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(broken.string()), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(data / "logs")) << "nothing is logged before the load";

  // A service that accepts the agent and hangs up at once: the agent ends with its error.
  const auto pipe = dir.path() / "ZV-agent-4";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, pipe.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread hang_up([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  r = run_host({"--agent", "--session", "4", "--pipe", pipe.string()},
               {{"ZV_DATA_DIR", data.string()}, {"ZV_LOG_STDERR", "1"}, {"ZV_LOG", "debug"}});
  hang_up.join();
  ::close(listener);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.find("агент подключается"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: zv-host"), std::string::npos) << r.err;
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(data / "logs"))
    if (e.path().filename().string().starts_with("zv-agent"))
      log += zv::testing::read_file(e.path());
  EXPECT_NE(log.find("zv-host --agent стартует"), std::string::npos) << log;
  EXPECT_NE(log.find("агент подключается к службе"), std::string::npos) << log;
  EXPECT_NE(log.find("агент не запустился"), std::string::npos) << log;
}

}  // namespace
