#include "service/session/config_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct WatcherRig {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-watch-test", .workers = 1});
  zv::testing::WorkerLog log{rt, 1, "info"};
  zv::testing::TempDir dir;
  std::filesystem::path file = dir / "zv-host.toml";
  std::shared_ptr<AgentCommandChannel> commands = std::make_shared<AgentCommandChannel>(64);
  std::shared_ptr<LiveSettings> live = std::make_shared<LiveSettings>();
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::future<void> done;

  void start(std::string_view first_text) {
    zv::testing::write_file(file, first_text);
    app::LoadArgs args;
    args.config_path = file;
    ConfigWatch w{app::snapshot_config_source(std::move(args)), file, commands, live, shutdown, {}};
    done = boost::asio::co_spawn(runtime::make_strand(rt), watch_config(std::move(w)),
                                 boost::asio::use_future);
    ASSERT_FALSE(log.wait_for("наблюдаю за конфигом").empty());
  }
  // Rewrites the file; its modification time then differs from the one seen last.
  void edit(std::string_view text) { zv::testing::write_file(file, text); }

  std::optional<proto::AgentCommand> next_command(std::chrono::milliseconds limit) {
    auto r = commands->recv(limit);
    if (!r) return std::nullopt;
    return *r;
  }
  ~WatcherRig() {
    shutdown->store(true);
    commands->close();
    if (done.valid()) done.wait_for(3s);
  }
};

TEST(ConfigWatcher, AnEditedFrameRateReachesTheEncoderAndABrokenEditKeepsIt) {
  WatcherRig rig;
  rig.start("[video]\nfps = 30\n");

  const auto edited = Clock::now();
  rig.edit("[video]\nfps = 45\n");
  auto cmd = rig.next_command(3000ms);
  const auto took = Clock::now() - edited;
  ASSERT_TRUE(cmd) << rig.log.dump();
  EXPECT_EQ(*cmd, proto::AgentCommand(proto::agent_cmd::SetFps{45}));
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(rig.live->fps.load(), 45u);
  EXPECT_NE(rig.log.wait_for("конфиг изменился: video.fps").find("fps=45"), std::string::npos)
      << rig.log.dump();

  rig.edit("[video]\nfps = \"много\"\n");
  const auto warning = rig.log.wait_for("конфиг не перечитан, работаю на прежнем", 3000ms);
  EXPECT_NE(warning.find("error="), std::string::npos) << rig.log.dump();
  EXPECT_FALSE(rig.next_command(0ms));
  EXPECT_EQ(rig.live->fps.load(), 45u) << "the configuration in force stays";

  // A change of another key only re-reads: no frame-rate record, no command.
  rig.edit("[video]\nfps = 45\n[audio]\nbitrate_kbps = 96\n");
  EXPECT_FALSE(rig.next_command(2500ms));
  EXPECT_EQ(rig.log.count("конфиг изменился: video.fps"), 1u);

  // The next change of the file is tried again.
  rig.edit("[video]\nfps = 24\n");
  cmd = rig.next_command(3000ms);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, proto::AgentCommand(proto::agent_cmd::SetFps{24}));
}

TEST(ConfigWatcher, EndsOnShutdownAndOnAClosedCommandChannel) {
  {
    WatcherRig rig;
    rig.start("[video]\nfps = 30\n");
    rig.shutdown->store(true);
    EXPECT_EQ(rig.done.wait_for(2500ms), std::future_status::ready) << "seen before the next tick";
  }
  {
    WatcherRig rig;
    rig.start("[video]\nfps = 30\n");
    rig.commands->close();
    rig.edit("[video]\nfps = 50\n");
    EXPECT_EQ(rig.done.wait_for(3000ms), std::future_status::ready);
    EXPECT_EQ(rig.live->fps.load(), 50u) << "stored before the send";
  }
}

}  // namespace
}  // namespace zv::host::service
