#include "ipc/frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "bytes.hpp"

namespace zv::host::ipc {
namespace {

using namespace test;

// Appends bytes as one read would bring them.
void feed(FrameReader& r, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto room = r.read_space();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    r.commit(n);
    bytes = bytes.subspan(n);
  }
}

std::vector<std::uint8_t> head(std::uint16_t code, std::uint32_t len) {
  std::vector<std::uint8_t> h{0xC0, static_cast<std::uint8_t>(code),
                              static_cast<std::uint8_t>(code >> 8)};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  return h;
}

std::string framing_text(const std::expected<std::optional<IpcMsg>, IpcError>& r) {
  if (r || r.error().kind != IpcError::Kind::Framing) return "(no framing error)";
  return r.error().message();
}

TEST(FrameReader, AFrameSplitAcrossReadsAndTheNextOneBehindIt) {
  const auto hello = frame(0xF081, hex("01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"));
  const auto pong = frame(0xF002, hex("05 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00"));
  FrameReader r;
  EXPECT_EQ(r.next().value(), std::nullopt);
  feed(r, std::span(hello).first(3));
  EXPECT_EQ(r.next().value(), std::nullopt);
  feed(r, std::span(hello).subspan(3));
  feed(r, std::span(pong).first(9));
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(**first == IpcMsg(ServiceHello{1, 2}));
  EXPECT_EQ(r.buffered(), 9u) << "the next frame's bytes stay for the next call";
  EXPECT_EQ(r.next().value(), std::nullopt);
  feed(r, std::span(pong).subspan(9));
  auto second = r.next();
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(**second == IpcMsg(AgentPong{5, 6}));
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(FrameReader, Limits) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* text;  // nullptr: waits for more bytes
  } const rows[] = {
      {"first byte 0x16 alone", hex("16"),
       "фрейминг канала агента: первый байт не тег control-конверта 0xC0: получено 0x16"},
      {"first byte 0x05", hex("05 01 02"),
       "фрейминг канала агента: первый байт не тег control-конверта 0xC0: получено 0x05"},
      {"length above 16 MiB", head(0xF081, 16777217),
       "фрейминг канала агента: len control-конверта 16777217 превышает лимит 16777216"},
      {"frame of 2,097,153 bytes to read", head(0xF083, 2097146),
       "фрейминг канала агента: сообщение канала 2097153 Б превышает предел 2097152 Б"},
      {"frame of 2,097,152 bytes to read", head(0xF083, 2097145), nullptr},
      {"a slice the ring would hold", head(0xF00A, 3'000'000 + 72), nullptr},
      {"the largest slice record", head(0xF00A, 8388608), nullptr},
      {"a slice larger than the ring", head(0xF00A, 8388609),
       "фрейминг канала агента: сообщение канала 8388616 Б превышает предел 8388615 Б"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FrameReader r;
    feed(r, row.bytes);
    auto got = r.next();
    if (row.text) {
      EXPECT_EQ(framing_text(got), row.text);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::nullopt);
      const std::size_t total =
          7 + (std::size_t{row.bytes[3]} | std::size_t{row.bytes[4]} << 8 |
               std::size_t{row.bytes[5]} << 16 | std::size_t{row.bytes[6]} << 24);
      EXPECT_GE(r.buffered() + r.read_space().size(), total)
          << "the buffer makes room for the whole frame";
    }
  }
}

TEST(FrameReader, AFrameAlreadyCompleteIsReadWhateverItsSize) {
  // 2 MiB + 1 of input bytes came with one read: nothing needs reading, so no limit applies.
  std::vector<std::uint8_t> payload(8 + 2097146, 0);
  const auto big = frame(0xF083, payload);
  auto split = split_frame(big);
  ASSERT_TRUE(split);
  ASSERT_TRUE(std::holds_alternative<FrameView>(*split));
  EXPECT_EQ(std::get<FrameView>(*split).consumed, big.size());
}

TEST(FrameReader, AMessageThatDoesNotDecodeKeepsItsBytes) {
  FrameReader r;
  const auto bad = frame(0xF009, std::vector<std::uint8_t>(295, 0));
  feed(r, bad);
  auto got = r.next();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IpcError::Kind::Msg);
  EXPECT_EQ(got.error().message(), "сообщение 0xF009: нагрузка 295 Б короче ожидаемых 296 Б");
  EXPECT_EQ(r.buffered(), bad.size());
}

// A 3 MB slice written by another process through a real socket arrives whole.
TEST(FrameReader, ALargeSliceCrossesAPipe) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EncodedSlice slice;
  slice.frame_id = 77;
  std::vector<std::uint8_t> data(3'000'000);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  slice.data = shared(data);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::vector<std::uint8_t> out;
    encode_ipc_msg(slice, out);
    std::size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  FrameReader r;
  std::optional<IpcMsg> msg;
  std::size_t reads = 0;
  while (!msg) {
    auto got = r.next();
    ASSERT_TRUE(got) << got.error().message();
    if (*got) {
      msg = std::move(*got);
      break;
    }
    auto room = r.read_space();
    const ssize_t n = ::read(fds[0], room.data(), room.size());
    ASSERT_GT(n, 0) << "the pipe ended before the frame";
    r.commit(static_cast<std::size_t>(n));
    ++reads;
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(*msg == IpcMsg(slice));
  EXPECT_GT(reads, 1u);
}

}  // namespace
}  // namespace zv::host::ipc
