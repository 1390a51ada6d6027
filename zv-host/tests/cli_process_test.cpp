// zv-host's command line, run as a child process: exit code, stream and text.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "zv/testing/shared.hpp"

namespace {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string s;
  std::array<char, 4096> buf;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) s.append(buf.data(), static_cast<std::size_t>(n));
  return s;
}

RunResult run_host(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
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
      {{"--help"}, 0, Stream::Out, "- demand: `SERVICE_DEMAND_START` — выключена, запуск вручную"},
      {{"-h"}, 0, Stream::Out, "--start-type <auto|demand>"},
      {{"--help", "--bogus"}, 0, Stream::Out, "Usage: zv-host [OPTIONS]"},
      {{"--bogus", "--help"}, 2, Stream::Err, "error: unexpected argument '--bogus' found"},
      {{"--fpss", "1"}, 2, Stream::Err, "a similar argument exists: '--fps'"},
      {{"listen"}, 2, Stream::Err, "unexpected argument 'listen'"},
      {{"--fps"}, 2, Stream::Err, "a value is required for '--fps <N>'"},
      {{"--install=yes"}, 2, Stream::Err, "unexpected value 'yes' for '--install'"},
      {{"--fps", "60", "--fps=30"}, 2, Stream::Err, "'--fps <N>' cannot be used multiple times"},
      // conflicts, either order
      {{"--install", "--uninstall"}, 2, Stream::Err, "'--install' cannot be used with '--uninstall'"},
      {{"--uninstall", "--install"}, 2, Stream::Err, "'--install' cannot be used with '--uninstall'"},
      {{"--service", "--agent", "--session", "1", "--pipe", "p"}, 2, Stream::Err, "'--service' cannot be used with '--agent'"},
      {{"--app-host", "--config", "c", "--identity", "k"}, 2, Stream::Err, "'--app-host' cannot be used with '--identity <PATH>'"},
      {{"--purge-data", "user", "--install"}, 2, Stream::Err, "'--purge-data <service|user>' cannot be used with '--install'"},
      {{"--agent", "--clip-helper", "--session", "1", "--pipe", "p"}, 2, Stream::Err, "'--clip-helper' cannot be used with '--agent'"},
      {{"--clip-helper", "--agent", "--session", "1", "--pipe", "p"}, 2, Stream::Err, "'--clip-helper' cannot be used with '--agent'"},
      {{"--pin-stdin", "--pin", "123456", "--set-pin"}, 2, Stream::Err, "'--pin-stdin' cannot be used with '--pin <PIN>'"},
      {{"--set-config", "--config", "c", "--pin", "1"}, 2, Stream::Err, "'--set-config' cannot be used with '--pin <PIN>'"},
      // missing companions
      {{"--agent"}, 2, Stream::Err, "required arguments were not provided:\n  --session <N>\n  --pipe <NAME>"},
      {{"--agent", "--session", "3"}, 2, Stream::Err, "not provided:\n  --pipe <NAME>"},
      {{"--clip-helper", "--pipe", "p"}, 2, Stream::Err, "not provided:\n  --session <N>"},
      {{"--start-type", "demand"}, 2, Stream::Err, "not provided:\n  --install"},
      {{"--pin-stdin"}, 2, Stream::Err, "not provided:\n  --set-pin"},
      {{"--set-config"}, 2, Stream::Err, "not provided:\n  --config <PATH>"},
      {{"--app-host"}, 2, Stream::Err, "not provided:\n  --config <PATH>"},
      // values
      {{"--display", "256"}, 2, Stream::Err, "invalid value '256' for '--display <N>': 256 is not in 0..=255"},
      {{"--slices", "256"}, 2, Stream::Err, "invalid value '256' for '--slices <N>'"},
      {{"--port", "65536"}, 2, Stream::Err, "65536 is not in 0..=65535"},
      {{"--fps", "-1"}, 2, Stream::Err, "invalid value '-1' for '--fps <N>'"},
      {{"--seconds", "18446744073709551616"}, 2, Stream::Err, "is not in 0..=18446744073709551615"},
      {{"--codec", "av1"}, 2, Stream::Err, "invalid value 'av1' for '--codec <hevc|h264>': \"av1\" — допустимы hevc | h264"},
      {{"--encoder", " Quick "}, 2, Stream::Err, "\"quick\" — допустимы auto | nvenc | amf | vpl | software"},
      {{"--slice-output=sync"}, 2, Stream::Err, "\"sync\" — допустимы async | subframe"},
      {{"--listen", "localhost:47989"}, 2, Stream::Err, "'--listen <ADDR>': invalid socket address syntax"},
      {{"--listen", "47989"}, 2, Stream::Err, "invalid socket address syntax"},
      {{"--start-type", "Demand", "--install"}, 2, Stream::Err, "[possible values: auto, demand]"},
      {{"--purge-data", "all"}, 2, Stream::Err, "[possible values: service, user]"},
      // a parsed command line reaches the dispatch
      {{"--config", "/missing/zv.toml"}, 1, Stream::Err,
       "Error: zv-host\n\nCaused by:\n    поле конфигурации --config: файла /missing/zv.toml не существует\n"},
      {{"--agent", "--session", "1", "--pipe", "p"}, 1, Stream::Err, "ещё не собрано"},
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

TEST(HostCommandLine, ConfigurationErrorsEndTheStartWithTheReport) {
  zv::testing::TempDir dir;
  const auto data = dir.path().string();
  const auto broken = dir.path() / "broken.toml";
  std::ofstream(broken) << "[video]\nfps = \"fast\"\n";
  const auto bad_key = dir.path() / "bad_key.toml";
  std::ofstream(bad_key) << "[video]\nfps = 0\n";
  const std::vector<std::pair<std::string, std::string>> env = {{"ZV_DATA_DIR", data}};

  // Passes the parser, refused by the validation of the merged configuration.
  RunResult r = run_host({"--slices", "9"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: zv-host\n\nCaused by:\n    поле конфигурации video.slices: ")) << r.err;

  r = run_host({"--config", bad_key.string()}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("    поле конфигурации video.fps: "), std::string::npos) << r.err;

  // A parse failure lists the error and its cause, numbered.
  r = run_host({"--config", broken.string()}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Caused by:\n    0: конфиг " + broken.string() + " не разбирается: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n    1: "), std::string::npos) << r.err;

  // A valid configuration gets as far as the parts this build has.
  r = run_host({"--fps", "30", "--log-dir", (dir.path() / "logs").string()}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("интерактивный хост: ещё не собрано"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "logs"));
}

}  // namespace
