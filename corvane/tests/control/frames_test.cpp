// Frames on a real Unix socket pair: the bad inputs of the reader, the body buffer's one
// allocation and its zeros (also when a read is cancelled in the middle of a body), the 5 s
// writer, and the decoder task's channel.
#include "corvane/control/frames.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "control_fixture.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace corvane::control::testing {
namespace {

using namespace zv::runtime::operators;
using zv::testing::control_socket_pair;

// Bytes the client end has received and not read.
std::size_t unread_at(const ControlSocket& s) {
  // FIONREAD reports how many bytes wait in the receive buffer without consuming them, so a test
  // can look between reads and still leave the stream as it was. The const_cast is there because
  // the non-const native_handle() is the way to the descriptor.
  int n = 0;
  ::ioctl(const_cast<ControlSocket&>(s).native_handle(), FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

// Low byte first, as the frame header wants it: 65537 is 0x00010001 and becomes 01 00 01 00. The
// braces build the string from four characters, so zero bytes count and the size is 4 for every n.
std::string le32(std::uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

constexpr std::string_view kLagged = R"({"type":"Lagged","dropped":3})";

// An object padded with spaces to exactly `n` bytes.
std::string padded_object(std::size_t n) {
  // kLagged is 29 bytes long, so `n` must be at least 29; a smaller value would make resize cut
  // the object instead of padding it.
  std::string body(kLagged);
  body.resize(n, ' ');
  return body;
}

class FramesTest : public RuntimeTest {
 protected:
  // Reads one frame from the client end after `bytes` arrived (the peer then closes its end).
  struct ReadOutcome {
    std::expected<ctl::Reply, UiMessage> got;
    std::size_t left_unread;
  };
  ReadOutcome read_after(const std::string& bytes) {
    // Everything is sent and the peer closed before the reader starts. Bytes already delivered
    // stay readable after the close, and a truncated frame then meets the end of the stream
    // instead of waiting for more.
    auto [client, peer] = control_socket_pair();
    EXPECT_TRUE(peer.send_raw(bytes));
    peer.close();
    // The descriptor is a parameter, not a capture: parameters are moved into the coroutine's
    // frame, while captures would die with the temporary lambda.
    auto f = start([](zv::platform::UniqueFd fd) -> zv::runtime::Task<ReadOutcome> {
      auto socket = adopt_pipe(co_await asio::this_coro::executor, std::move(fd));
      auto got = co_await read_control_frame(*socket);
      // The count has to be taken here, while the socket still exists; it is destroyed with this
      // frame.
      co_return ReadOutcome{std::move(got), unread_at(*socket)};
    }(std::move(client)));
    return got(f);
  }
};

TEST_F(FramesTest, BadInputsOfTheReader) {
  const std::string next = ControlPeer::frame_of(kLagged);  // a good frame behind the bad one
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<UiMessage> failure;  // none: a Lagged reply
    // The default 0 says that the reader consumed all it was sent, which also holds for truncated
    // input.
    std::size_t left_unread = 0;
  };
  // A bad length must cost the reader only the 4 header bytes: of the 65541 bytes in the 65537
  // case, 65537 stay unread. Bad JSON is found only after its whole body is read, so nothing is
  // left. Lengths 1 and 65536 sit on the limits and must get past the length check; the lone space
  // then fails as JSON. The two-byte header passes its size explicitly because it contains a zero
  // byte.
  const std::vector<Case> cases = {
      {"length 0, nothing more read", le32(0) + next, length_text(), next.size()},
      {"length 65537, no body read", le32(65537) + padded_object(65537), length_text(), 65537},
      {"length 4294967295", le32(0xFFFFFFFF) + next, length_text(), next.size()},
      {"length 1 passes the length check", le32(1) + " ", json_text()},
      {"length 65536 passes", ControlPeer::frame_of(padded_object(65536)), std::nullopt},
      {"end after 2 length bytes", std::string("\x05\x00", 2), io_text()},
      {"end in the middle of a body", le32(40) + std::string(kLagged).substr(0, 10), io_text()},
      {"nothing at all", "", io_text()},
      {"an array", ControlPeer::frame_of("[]"), json_text()},
      {"a number", ControlPeer::frame_of("1"), json_text()},
      {"an object and x", ControlPeer::frame_of(std::string(kLagged) + "x"), json_text()},
      {"two objects", ControlPeer::frame_of(std::string(kLagged) + std::string(kLagged)),
       json_text()},
      {"an object and a line feed", ControlPeer::frame_of(std::string(kLagged) + "\n"),
       std::nullopt},
      {"an object and white space", ControlPeer::frame_of(std::string(kLagged) + " \t\r\n"),
       std::nullopt},
      {"an unknown type", ControlPeer::frame_of(R"({"type":"Gossip","id":1})"),
       key("ctl.bad_reply")},
      {"no type", ControlPeer::frame_of(R"({"id":1})"), key("ctl.bad_reply")},
      {"a reply missing a member", ControlPeer::frame_of(R"({"type":"HelloAck","id":1})"),
       key("ctl.bad_reply")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = read_after(c.bytes);
    if (c.failure) {
      ASSERT_FALSE(out.got.has_value());
      EXPECT_EQ(out.got.error(), *c.failure);
    } else {
      ASSERT_TRUE(out.got.has_value()) << i18n::message_json_text(out.got.error());
      EXPECT_EQ(std::get<ctl::Lagged>(*out.got).dropped, 3u);
    }
    EXPECT_EQ(out.left_unread, c.left_unread);
  }
}

// One allocation of exactly the announced length per frame, zero when it is freed; a read
// abandoned in the middle of a body frees a buffer of zeros too.
TEST_F(FramesTest, TheBodyBufferIsOneExactAllocationWipedOnEveryPath) {
  constexpr std::size_t kBody = 40'000;  // no other allocation of the read has this size
  auto [client, peer] = control_socket_pair();
  const std::string frame = ControlPeer::frame_of(padded_object(kBody));
  // Padded to 40,000 bytes like the good bodies, so that the same watch also counts the buffer of
  // a frame whose JSON is refused.
  const std::string bad = ControlPeer::frame_of("[" + std::string(kBody - 2, ' ') + "]");
  ASSERT_TRUE(peer.send_raw(frame + frame + bad));

  zv::testing::watch_allocations_of(kBody);
  // The socket lives outside the task's frame because the second half of the test goes on reading
  // from the same connection.
  auto socket = std::make_shared<std::optional<ControlSocket>>();
  auto f = start([](zv::platform::UniqueFd fd, std::shared_ptr<std::optional<ControlSocket>> keep)
                     -> zv::runtime::Task<std::vector<std::expected<ctl::Reply, UiMessage>>> {
    keep->emplace(*adopt_pipe(co_await asio::this_coro::executor, std::move(fd)));
    std::vector<std::expected<ctl::Reply, UiMessage>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await read_control_frame(**keep));
    co_return out;
  }(std::move(client), socket));
  const auto out = got(f);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].has_value());
  EXPECT_TRUE(out[1].has_value());
  EXPECT_EQ(out[2].error(), json_text());
  auto w = zv::testing::watched_blocks();
  EXPECT_EQ(w.allocated, 3u);
  EXPECT_EQ(w.freed, 3u);
  EXPECT_EQ(w.freed_dirty, 0u);

  // Half a body, then the reader gives up on its own time limit.
  zv::testing::watch_allocations_of(kBody);
  // The header and 20,000 of the 40,000 body bytes: the reader has its buffer and waits for the
  // rest.
  ASSERT_TRUE(peer.send_raw(frame.substr(0, 4 + kBody / 2)));
  auto cancelled =
      start([](std::shared_ptr<std::optional<ControlSocket>> keep,
               std::shared_ptr<zv::testing::VirtualClock> clock) -> zv::runtime::Task<bool> {
        // Index 1 means that the sleep finished first and the read was abandoned.
        auto r = co_await (read_control_frame(**keep) || clock->sleep_until(clock->now() + 5s));
        co_return r.index() == 1;
      }(socket, clock_));
  // The clock may move only after the body buffer exists. Otherwise the time limit could end the
  // read before it allocates, and there would be no buffer to check.
  ASSERT_TRUE(eventually([] { return zv::testing::watched_blocks().allocated == 1; }));
  advance_when_waiting(5s);
  EXPECT_TRUE(got(cancelled));
  w = zv::testing::watched_blocks();
  zv::testing::watch_allocations_of(0);
  EXPECT_EQ(w.allocated, 1u);
  EXPECT_EQ(w.freed, 1u);
  EXPECT_EQ(w.freed_dirty, 0u);
  // Closes the socket inside a task and waits for it; the pointer the test still holds then refers
  // to an empty optional.
  start([](std::shared_ptr<std::optional<ControlSocket>> keep) -> zv::runtime::Task<void> {
    keep->reset();
    co_return;
  }(socket))
      .get();
}

class WriterTest : public RuntimeTest {
 protected:
  // `socket` is held by reference, so the caller must keep it alive until the future is ready. The
  // request is moved into the task's frame.
  std::future<std::expected<void, UiMessage>> write(ControlSocket& socket, ctl::Request request) {
    return start(
        [](ControlSocket& s, ctl::Request r, std::shared_ptr<zv::testing::VirtualClock> clock)
            -> zv::runtime::Task<std::expected<void, UiMessage>> {
          co_return co_await write_control_frame(s, r, *clock);
        }(socket, std::move(request), clock_));
  }
  ControlSocket adopt(zv::platform::UniqueFd fd) {
    return std::move(*adopt_pipe(executor(), std::move(fd)));
  }
};

TEST_F(WriterTest, WritesTheWholeFrameAndWipesIt) {
  auto [client, peer] = control_socket_pair();
  ControlSocket socket = adopt(std::move(client));
  const ctl::Request request = ctl::SetPin{2, ctl::SecretText("135790")};
  // A trial serialization gives the exact size to watch for. Its buffer is freed before the watch
  // begins, so it does not enter the counts.
  auto probe = ctl::serialize_request(request);
  ASSERT_TRUE(probe);
  const std::size_t size = probe->size();
  ctl::wipe_and_free_bytes(*probe);

  zv::testing::watch_allocations_of(size);
  // get() returns once the task's frame is gone, so a buffer owned by the write has been freed
  // before the counts are taken.
  EXPECT_TRUE(write(socket, request).get());
  const auto w = zv::testing::watched_blocks();
  zv::testing::watch_allocations_of(0);
  EXPECT_EQ(w.allocated, 1u);
  EXPECT_EQ(w.freed, 1u);
  EXPECT_EQ(w.freed_dirty, 0u);
  const auto got = peer.next_request(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ctl::SetPin>(*got).pin.view(), "135790");
}

TEST_F(WriterTest, APeerThatNeverReadsIsNoAnswerAfterFiveSeconds) {
  auto [client, peer] = control_socket_pair();
  // The client's send buffer full before the request.
  const std::string filler(65536, 'x');
  // MSG_DONTWAIT makes send fail instead of block once the buffer is full, which ends the loop.
  while (::send(client.get(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  ControlSocket socket = adopt(std::move(client));
  auto f = write(socket, ctl::GetStatus{3});
  // 4999 ms leaves the writer's deadline 1 ms ahead, so the next advance still finds a sleeper and
  // lands on exactly 5 s. The 50 ms between them are real time, in which a premature answer would
  // show.
  advance_when_waiting(4999ms);
  EXPECT_FALSE(ready(f, 50ms));
  advance_when_waiting(1ms);
  EXPECT_EQ(got(f).error(), key("ctl.no_answer"));
}

TEST_F(WriterTest, AClosedPeerIsClosedAndAnUnencodableRequestWritesNothing) {
  auto [client, peer] = control_socket_pair();
  ControlSocket socket = adopt(std::move(client));
  ctl::SetConfig huge{4, "r", {}, {}};
  // This value alone exceeds the 65536-byte limit, so the request is refused before a byte goes
  // out. The socket stays usable, and the second write can meet the closed peer.
  huge.set["video.fps"] = std::string(70'000, 'a');
  EXPECT_EQ(write(socket, huge).get().error(), length_text());
  EXPECT_EQ(peer.unread_bytes(), 0u);
  peer.close();
  EXPECT_EQ(write(socket, ctl::GetStatus{5}).get().error(), key("ctl.closed"));
}

class DecoderTest : public RuntimeTest {};

// With 64 items queued and none taken the decoder reads nothing more; a failure is the last
// item, and the channel then reports its end.
TEST_F(DecoderTest, AFullChannelStopsReadingAndTheFailureIsTheLastItem) {
  auto [client, peer] = control_socket_pair();
  const std::string frame = ControlPeer::frame_of(kLagged);
  std::string many;
  for (int i = 0; i < 70; ++i) many += frame;
  ASSERT_TRUE(peer.send_raw(many + ControlPeer::frame_of("[]") + frame));

  auto replies = std::make_shared<ReplyChannel>(kReplyChannelCapacity);
  auto stream = std::make_shared<ControlSocket>(*adopt_pipe(executor(), std::move(client)));
  auto decoder = start(decode_control_frames(stream, replies));
  ASSERT_TRUE(eventually([&] { return replies->size() == 64; }));
  // The 65th frame waits in the decoder; the rest stays in the socket.
  EXPECT_FALSE(ready(decoder, 100ms));
  // 64 replies are queued and one is held by the decoder, so 5 of the 70 frames remain. With 33
  // bytes each, the 6-byte bad frame and the last good one, that is 165 + 6 + 33 = 204 bytes.
  EXPECT_EQ(unread_at(*stream),
            5 * frame.size() + ControlPeer::frame_of("[]").size() + frame.size());
  const std::size_t before = unread_at(*stream);
  // Taking one item frees a slot: the decoder can hand over the 65th frame and read on, which
  // shows as fewer unread bytes.
  auto first = replies->try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_value());
  ASSERT_TRUE(eventually([&] { return unread_at(*stream) < before; }));

  // Starts at 1 for the reply already taken above; the loop adds the other 69.
  std::size_t lagged = 1;
  std::optional<UiMessage> failure;
  for (;;) {
    auto r = replies->recv(std::chrono::steady_clock::now() + 5s);
    if (r.status != zv::runtime::RecvStatus::value) {
      // Running out of the 5 s would give a status other than closed, so a stalled decoder fails
      // here instead of hanging the test.
      EXPECT_EQ(r.status, zv::runtime::RecvStatus::closed);
      break;
    }
    ASSERT_FALSE(failure) << "an item after the failure";
    if (r->has_value())
      ++lagged;
    else
      failure = r->error();
  }
  EXPECT_EQ(lagged, 70u);
  EXPECT_EQ(failure, json_text());
  got(decoder);
  // The frame behind the failure is never read.
  EXPECT_EQ(unread_at(*stream), frame.size());
}

TEST_F(DecoderTest, AClosedChannelEndsTheDecoder) {
  auto [client, peer] = control_socket_pair();
  auto replies = std::make_shared<ReplyChannel>(kReplyChannelCapacity);
  auto stream = std::make_shared<ControlSocket>(*adopt_pipe(executor(), std::move(client)));
  auto decoder = start(decode_control_frames(stream, replies));
  // Closed before any frame is sent, so a decoder already waiting on the socket gets its first
  // frame with nowhere to put it and must end.
  replies->close();
  ASSERT_TRUE(peer.send_raw(ControlPeer::frame_of(kLagged)));
  EXPECT_TRUE(ready(decoder, 5s));
}

}  // namespace
}  // namespace corvane::control::testing
