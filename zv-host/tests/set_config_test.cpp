// --set-config on real files in a temporary service folder: an edit keeps comments and
// layout and leaves the old text as the backup; refused keys, values and shapes leave the file
// alone; two concurrent runs of the real program both land; the value rules of the keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config_write/set_config.hpp"
#include "lib/set_config.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using zv::testing::read_file;
using zv::testing::write_file;

struct ServiceDir {
  zv::testing::TempDir tmp;
  fs::path dir = tmp.path() / "zv";
  fs::path config = dir / "config.toml";
  std::vector<std::string> lines;
  bool input_read = false;

  ServiceDir() { fs::create_directories(dir); }
  std::expected<void, HostError> run(std::string input,
                                     std::optional<fs::path> target = std::nullopt) {
    SetConfigIo io;
    io.read_input = [this,
                     input](std::size_t limit) -> std::expected<std::string, std::error_code> {
      input_read = true;
      return input.substr(0, limit);
    };
    io.write_line = [this](std::string_view l) { lines.emplace_back(l); };
    return run_set_config({ConfigLocation::State::Explicit, target ? *target : config}, dir, io);
  }
};

constexpr std::string_view kFile =
    "# the host's own settings\n"
    "[video]\n"
    "fps = 60  # as the panel shows\n"
    "\n"
    "# network\n"
    "[transport]\n"
    "nack = true\n";

// The edit is judged as the service builds its configuration: with ZV_VIDEO_FPS set, a
// new fps in the file does not change the effective value, while the file still takes it.
TEST(SetConfig, EnvironmentLayerJudgesTheEdit) {
  ServiceDir s;
  write_file(s.config, kFile);
  ::setenv("ZV_VIDEO_FPS", "90", 1);
  const auto edited = s.run(R"({"set":{"video.fps":120,"audio.enabled":false}})");
  ::unsetenv("ZV_VIDEO_FPS");
  ASSERT_TRUE(edited);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0], R"({"changed":["audio.enabled"]})");
  EXPECT_NE(read_file(s.config).find("fps = 120"), std::string::npos);
}

TEST(SetConfig, EditKeepsCommentsAndLayoutAndTheOldTextAsBackup) {
  ServiceDir s;
  write_file(s.config, kFile);
  ASSERT_TRUE(s.run(R"({"set":{"video.fps":30,"host.display":2},"unset":["transport.nack"]})"));
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0], R"({"changed":["host.display","video.fps"]})");
  const std::string text = read_file(s.config);
  EXPECT_NE(text.find("# the host's own settings\n[video]\nfps = 30  # as the panel shows\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# network\n[transport]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("nack"), std::string::npos) << text;  // unset; its default is the same
  EXPECT_NE(text.find("[host]\ndisplay = 2"), std::string::npos) << text;
  EXPECT_EQ(read_file(s.config.string() + ".bak"), kFile);

  // The same edit again changes nothing and writes nothing.
  s.lines.clear();
  const auto stamp = fs::last_write_time(s.config);
  ASSERT_TRUE(s.run(R"({"set":{"video.fps":30}})"));
  EXPECT_EQ(s.lines[0], R"({"changed":[]})");
  EXPECT_EQ(fs::last_write_time(s.config), stamp);

  // An empty edit on a missing file: nothing changed.
  ServiceDir fresh;
  ASSERT_TRUE(fresh.run("{}\n"));
  EXPECT_EQ(fresh.lines[0], R"({"changed":[]})");
}

TEST(SetConfig, RefusalsLeaveTheFileUnchanged) {
  struct Case {
    std::string input;
    std::string text;
  };
  const std::string field = "поле конфигурации --set-config: ";
  const std::vector<Case> cases = {
      // Each refused key says why.
      {R"({"set":{"video.fps":0}})",
       R"(Invalid: патч отклонён ["video.fps": вне допустимых значений])"},
      {R"({"set":{"video.fps":30,"log.dir":"/tmp","Video.fps":1}})",
       R"(Invalid: патч отклонён ["Video.fps": неизвестный ключ, "log.dir": не задаётся])"},
      {R"({"unset":["video"]})", R"(Invalid: патч отклонён ["video": неизвестный ключ])"},
      {R"({"set":{"encoder.backend":"software"}})",
       R"(Invalid: патч отклонён ["encoder.backend": вне допустимых значений])"},
      {R"({"set":{"audio.enabled":"yes","video.fps":"30"}})",
       R"(Invalid: патч отклонён ["audio.enabled": не тот тип, "video.fps": не тот тип])"},
      {R"({"Set":{}})", "правка не разбирается (JSON set/unset)"},
      {R"({"set":[]})", "правка не разбирается (JSON set/unset)"},
      {R"({"unset":[1]})", "правка не разбирается (JSON set/unset)"},
      {R"({} {})", "правка не разбирается (JSON set/unset)"},
      {R"([])", "правка не разбирается (JSON set/unset)"},
      {"not json", "правка не разбирается (JSON set/unset)"},
      {std::string(65537, ' '), "правка длиннее 64 КиБ"},
  };
  for (const auto& c : cases) {
    ServiceDir s;
    write_file(s.config, kFile);
    auto r = s.run(c.input);
    ASSERT_FALSE(r) << c.input.substr(0, 60);
    EXPECT_EQ(r.error().message(), field + c.text) << c.input.substr(0, 60);
    EXPECT_EQ(read_file(s.config), kFile);
    EXPECT_FALSE(fs::exists(s.config.string() + ".bak"));
    EXPECT_TRUE(s.lines.empty());
  }

  // More than 32 keys.
  json set = json::object();
  for (int i = 0; i < 33; ++i) set[fmt::format("video.k{}", i)] = 1;
  ServiceDir s;
  auto r = s.run(json{{"set", set}}.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), field + "BadRequest: неверный запрос []");

  // 65536 bytes are read and parsed.
  ServiceDir big;
  std::string padded = "{}";
  padded.resize(65536, ' ');
  EXPECT_TRUE(big.run(padded));

  // A section written as a plain value.
  ServiceDir plain;
  write_file(plain.config, "video = 3\n");
  r = plain.run(R"({"set":{"video.fps":30}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            field + R"(Invalid: патч отклонён ["video.fps": раздел в файле — не таблица])");

  // Only the service's own file, and standard input is not read for another.
  ServiceDir other;
  r = other.run("{}", other.tmp.path() / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), field + "пишется только конфиг службы (/var/lib/zv)");
  EXPECT_FALSE(other.input_read);
}

TEST(SetConfig, TwoConcurrentRunsOfTheProgramBothLand) {
  ServiceDir s;
  write_file(s.config, kFile);
  const std::string bin = ZV_HOST_BIN;
  std::vector<std::string> env = {"ZV_DATA_DIR=" + s.dir.string()};
  std::vector<zv::testing::ChildProcess> children;
  // Each run sets its own key; without the lock one edit can be lost to the other.
  const std::vector<std::string> edits = {
      R"({"set":{"video.fps":30}})", R"({"set":{"host.display":3}})",
      R"({"set":{"video.fec":false}})", R"({"set":{"transport.nack":false}})"};
  for (const auto& e : edits) {
    zv::testing::ChildProcess::Options opt;
    opt.pipes = true;
    opt.env = env;
    auto c =
        zv::testing::ChildProcess::spawn({bin, "--set-config", "--config", s.config.string()}, opt);
    ASSERT_TRUE(c);
    c->write_line(e);
    c->close_input();
    children.push_back(std::move(*c));
  }
  for (auto& c : children) {
    const auto line = c.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(R"({"changed":[)", 0), 0u) << *line;
    EXPECT_EQ(c.wait(std::chrono::seconds(30)), 0);
  }
  const std::string text = read_file(s.config);
  EXPECT_NE(text.find("fps = 30"), std::string::npos) << text;
  EXPECT_NE(text.find("display = 3"), std::string::npos) << text;
  EXPECT_NE(text.find("fec = false"), std::string::npos) << text;
  EXPECT_NE(text.find("nack = false"), std::string::npos) << text;
  EXPECT_NE(text.find("# the host's own settings"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::host
