#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_proc/agent_ipc.hpp"
#include "agent_proc/pipe_io.hpp"
#include "agent_proc/supervisor.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::agent_proc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A frame read in pieces: the head split over two writes, the next frame arriving with the
// first one's end; then the peer hangs up.
TEST(PipeIo, MessagesAreWholeWhateverTheReadsBringAndAHangUpIsClosed) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 1});
  ASSERT_TRUE(rt);
  const auto a = encode_frame(ipc::IpcMsg{ipc::AgentPong{7, 70}});
  const auto b = encode_frame(ipc::IpcMsg{ipc::AgentPong{8, 80}});
  auto strand = runtime::make_strand(*rt);
  // The reader's lambda outlives its coroutine: the frame refers to its captures.
  auto read_three = [fd = fds[0]]() -> runtime::Task<std::vector<PipeRead>> {
    PipeSocket s = adopt_pipe(co_await asio::this_coro::executor, platform::UniqueFd(fd));
    ipc::FrameReader reader;
    std::vector<PipeRead> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await read_message(s, reader));
    co_return out;
  };
  auto got = asio::co_spawn(strand, read_three(), asio::use_future);
  ASSERT_EQ(::write(fds[1], a.data(), 3), 3);
  std::this_thread::sleep_for(20ms);
  std::vector<std::uint8_t> rest(a.begin() + 3, a.end());
  rest.insert(rest.end(), b.begin(), b.end());
  ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fds[1]);
  auto r = got.get();
  ASSERT_TRUE(r[0]) << r[0].error().message();
  EXPECT_EQ(std::get<ipc::AgentPong>(*r[0]), (ipc::AgentPong{7, 70}));
  ASSERT_TRUE(r[1]);
  EXPECT_EQ(std::get<ipc::AgentPong>(*r[1]), (ipc::AgentPong{8, 80}));
  ASSERT_FALSE(r[2]);
  EXPECT_EQ(r[2].error().kind, ipc::IpcError::Kind::Closed);
}

TEST(AgentCommandThread, CommandsBecomeCommandFramesUntilTheQueueCloses) {
  auto commands = std::make_shared<AgentCommandChannel>(4);
  auto frames = std::make_shared<ipc::FrameQueue>(1);
  auto thread = start_agent_command_thread(commands, frames);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(commands->send(proto::AgentCommand{proto::agent_cmd::RequestIdr{}}, 1s));
  ASSERT_TRUE(commands->send(proto::AgentCommand{proto::agent_cmd::SetBitrate{3'000'000}}, 1s));
  for (const proto::AgentCommand want :
       {proto::AgentCommand{proto::agent_cmd::RequestIdr{}},
        proto::AgentCommand{proto::agent_cmd::SetBitrate{3'000'000}}}) {
    auto f = frames->recv(2s);
    ASSERT_TRUE(f);
    ipc::FrameReader reader;
    auto space = reader.read_space();
    std::copy(f->begin(), f->end(), space.begin());
    reader.commit(f->size());
    auto m = reader.next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(ipc::ipc_message_code(**m), ipc::code::kCommand);
    EXPECT_EQ(std::get<ipc::Command>(**m).command, want);
  }
  // With the frame queue closed the thread ends at its next command.
  frames->close();
  ASSERT_TRUE(commands->send(proto::AgentCommand{proto::agent_cmd::RequestIdr{}}, 1s));
  thread->join();
}

// The agent's sound thread: each frame becomes one 0xF00C frame of the pipe queue; with the
// queue full frames are dropped, never waited for; a closed queue ends it.
TEST(AgentAudioForwarder, FramesBecomePipeFramesAndAFullPipeDropsThem) {
  auto sound = audio::new_audio_frame_queue();
  auto pipe = std::make_shared<ipc::FrameQueue>(1);
  auto thread = start_agent_audio_forwarder(sound, pipe);
  ASSERT_TRUE(thread);
  const std::vector<std::uint8_t> opus = {0xF8, 0xFF, 0xFE};
  const ipc::AudioFrame first{123456789, 0x21, SharedBytes(opus)};
  audio::push_audio_frame(*sound, first);
  auto f = pipe->recv(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, encode_frame(ipc::IpcMsg{first}));
  // Nobody reads the pipe queue: one frame fills it, the rest are dropped.
  for (std::uint64_t i = 1; i <= 3; ++i)
    audio::push_audio_frame(*sound, ipc::AudioFrame{i, 0, SharedBytes(opus)});
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (sound->channel->size() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sound->channel->size(), 0u);
  EXPECT_EQ(pipe->size(), 1u);
  // A closed pipe queue ends the thread at the next frame.
  pipe->close();
  audio::push_audio_frame(*sound, ipc::AudioFrame{9, 0, SharedBytes(opus)});
  thread->join();
  auto held = pipe->try_recv();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, encode_frame(ipc::IpcMsg{ipc::AudioFrame{1, 0, SharedBytes(opus)}}));
}

}  // namespace
}  // namespace zv::host::agent_proc
