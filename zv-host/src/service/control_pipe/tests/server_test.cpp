// The accept loop over a real socket: the name's lock and its reclaiming, the 16 permits,
// the per-user limit from acceptance on, the busy path of accept, and the stop.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "server_fixture.hpp"
#include "zv/platform/file_lock.hpp"
#include "zv/platform/whole_file.hpp"

namespace zv::host::service::testing {
namespace {

using Server = ServerFixture;

TEST_F(Server, ListensOnceOnASocketAnyUserMayOpenUnderARootOnlyLock) {
  start();
  ASSERT_TRUE(listening());
  struct stat st {};
  ASSERT_EQ(::lstat(pipe().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::lstat((pipe().string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(log.line("слушает").find(R"(sddl="unix:dir=0755 sock=0666 lock=0600 root")"),
            std::string::npos)
      << log.line("слушает");
  for (int i = 0; i < 3; ++i) {
    auto c = connect();
    EXPECT_TRUE(acked(c));
  }
  EXPECT_EQ(log.count("канал службы слушает"), 1u);
}

TEST_F(Server, ASecondServerRetriesEveryFiveSecondsAndTakesOverWhenTheFirstEnds) {
  const auto first = start();
  ASSERT_TRUE(listening());
  start();
  ASSERT_TRUE(log.wait_for("канал службы не поднялся (имя занято или нет доступа)", 2, 30s))
      << log.all();
  EXPECT_NE(log.line("не поднялся").find("NameTaken"), std::string::npos);
  EXPECT_EQ(log.count("канал службы слушает"), 1u);
  stops[first]->store(true);
  ASSERT_TRUE(eventually([&] { return ended[first]->load(); }, 10s));
  ASSERT_TRUE(listening(2)) << log.all();
  auto c = connect();
  EXPECT_TRUE(acked(c));
}

TEST_F(Server, WhatIsLeftAtTheNameIsReclaimedOnlyWhenItIsADeadSocket) {
  {
    // A socket nobody listens on any more.
    auto stale = platform::create_pipe_listener(pipe(), {}, 1);
    ASSERT_TRUE(stale.has_value());
  }
  start();
  ASSERT_TRUE(listening());
  auto c = connect();
  EXPECT_TRUE(acked(c));
}

TEST_F(Server, AFileOrALinkAtTheNameIsRefusedAndKept) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    log.clear();
    std::filesystem::remove(pipe());
    if (link)
      std::filesystem::create_symlink(dir.path / "elsewhere", pipe());
    else
      std::ofstream(pipe()) << "keep";
    const auto s = start();
    ASSERT_TRUE(log.wait_for("канал службы не поднялся")) << log.all();
    stops[s]->store(true);
    ASSERT_TRUE(eventually([&] { return ended[s]->load(); }, 5s));
    EXPECT_EQ(log.count("канал службы слушает"), 0u);
    if (link)
      EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(pipe())));
    else
      EXPECT_EQ(platform::read_whole_file(pipe()).value_or(""), "keep");
  }
}

TEST_F(Server, SixteenConnectionsHoldEveryPermitAndTheSeventeenthWaitsUntilOneEnds) {
  // Before their Hello the connections wait on a clock that does not move.
  clock = std::make_shared<VirtualClock>();
  start();
  ASSERT_TRUE(listening());
  std::vector<HoldingChild> holders;
  for (std::uint32_t uid = 1001; uid <= 1004; ++uid)
    for (int i = 0; i < 4; ++i) {
      holders.emplace_back(pipe(), uid);
      ASSERT_TRUE(holders.back().connected());
    }
  ASSERT_TRUE(eventually([&] {
    return std::static_pointer_cast<VirtualClock>(clock)->sleepers() == 16;
  })) << log.all();
  auto late = connect();
  ASSERT_TRUE(late.hello());
  EXPECT_FALSE(late.read(500ms));
  holders.front().end();
  auto ack = late.read();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("HelloAck"), std::string::npos);
  EXPECT_EQ(log.count("канал службы слушает"), 1u);
}

TEST_F(Server, AFifthConnectionOfOneUserIsClosedAtOnceEvenBeforeItsHello) {
  clock = std::make_shared<VirtualClock>();
  start();
  ASSERT_TRUE(listening());
  std::vector<RawClient> four;
  for (int i = 0; i < 4; ++i) four.push_back(connect());
  auto fifth = connect();
  ASSERT_TRUE(log.wait_for("канал службы: лимит соединений на SID — закрываю")) << log.all();
  const auto line = log.line("лимит соединений на SID");
  EXPECT_NE(line.find(R"(sid="S-1-22-1-0")"), std::string::npos) << line;
  EXPECT_NE(line.find("limit=4"), std::string::npos) << line;
  EXPECT_TRUE(fifth.closed());
  // Another user is not affected, and once one of the four goes there is room again.
  HoldingChild other(pipe(), 1001);
  ASSERT_TRUE(other.connected());
  four.pop_back();
  ASSERT_TRUE(eventually([&] {
    auto again = connect();
    if (!again.hello()) return false;
    auto r = again.read(300ms);
    return r && r->find("HelloAck") != std::string::npos;
  }));
  EXPECT_EQ(log.count(R"(лимит соединений на SID — закрываю sid="S-1-22-1-1001")"), 0u);
}

TEST_F(Server, AcceptFailingForWantOfDescriptorsIsRetriedThenBacksOff) {
  auto o = options();
  auto calls = std::make_shared<std::atomic<int>>(0);
  o.accept = [calls, real = system_accept()](
                 int listener) -> std::expected<platform::UniqueFd, std::error_code> {
    if (calls->fetch_add(1) < 101)
      return std::unexpected(std::error_code(EMFILE, std::system_category()));
    return real(listener);
  };
  start(std::move(o));
  ASSERT_TRUE(listening());
  auto c = connect();
  ASSERT_TRUE(c.hello());
  // A hundred quiet retries, then one ERROR line and the back-off, then the client is served.
  ASSERT_TRUE(log.wait_for("канал службы не поднялся (имя занято или нет доступа)", 1, 30s));
  EXPECT_NE(log.line("не поднялся").find("accept"), std::string::npos);
  EXPECT_GE(calls->load(), 101);
  auto ack = c.read(30s);
  ASSERT_TRUE(ack) << log.all();
  EXPECT_NE(ack->find("HelloAck"), std::string::npos);
  EXPECT_EQ(log.count("не поднялся"), 1u);
  EXPECT_EQ(log.count("канал службы слушает"), 2u);
}

TEST_F(Server, AStopEndsTheLoopWhileOpenConnectionsGoOn) {
  const auto s = start();
  ASSERT_TRUE(listening());
  auto c = connect();
  ASSERT_TRUE(acked(c));
  stops[s]->store(true);
  ASSERT_TRUE(eventually([&] { return ended[s]->load(); }, 5s));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pipe())));
  ASSERT_TRUE(c.send(R"({"type":"GetStatus","id":2})"));
  auto status = c.read();
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"Status\""), std::string::npos);
  // The name is free for the next server.
  EXPECT_TRUE(platform::FileLock::try_acquire(pipe().string() + ".lock").has_value());
}

TEST_F(Server, RandomByteStreamsLeaveTheServerUpWithNothingLeaked) {
  start();
  ASSERT_TRUE(listening());
  std::mt19937 random(12345);
  const auto end = std::chrono::steady_clock::now() + 30s;
  int streams = 0;
  while (std::chrono::steady_clock::now() < end) {
    // While every permit is held the backlog fills up and a connect is refused: try again.
    auto fd = platform::connect_pipe(pipe());
    if (!fd) {
      std::this_thread::yield();
      continue;
    }
    RawClient c{std::move(*fd)};
    std::string bytes(random() % 200, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    // Half of them start with a proper frame head, so the bodies reach the JSON reader.
    if (random() & 1) bytes = RawClient::frame(bytes);
    if (random() % 4 == 0) bytes = R"({"type":"Hello","id":1,"proto":1,"client":"x"})" + bytes;
    (void)c.write_bytes(bytes);
    ++streams;
  }
  // Every slot of the user came back: four new connections are all served.
  std::vector<RawClient> four;
  for (int i = 0; i < 4; ++i) {
    // The last streams may still be closing.
    EXPECT_TRUE(eventually([&] {
      auto fd = platform::connect_pipe(pipe());
      if (!fd) return false;  // the backlog is still full of them
      RawClient c{std::move(*fd)};
      if (!acked(c, 2s)) return false;
      four.push_back(std::move(c));
      return true;
    })) << i;
  }
  EXPECT_GT(streams, 0);
}

}  // namespace
}  // namespace zv::host::service::testing
