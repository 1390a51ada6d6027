// Cutting the Control stream into messages and reading them in order: incomplete frames wait,
// frames that can never be read close with 20, a pending PIN verdict holds reading back, and a
// closed machine takes nothing more.

#include <gtest/gtest.h>

#include "control_fakes.hpp"
#include "service/control/framing.hpp"
#include "service/control/reader.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;

Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(Framing, FramesThatCanNeverBeReadPutTheStreamOutOfStep) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;  // empty: the frame waits for more bytes
  };
  Bytes huge = raw_envelope(15, {});
  proto::store_u32le(huge.data() + 3, proto::max_control_body + 1);
  const Case cases[] = {
      {"first byte 0x00", {0x00, 1, 2}, "зарезервированное значение первого байта стрима: 0x00"},
      {"first byte 0x80", {0x80}, "зарезервированное значение первого байта стрима: 0x80"},
      {"first byte 0xff", {0xff, 0}, "зарезервированное значение первого байта стрима: 0xff"},
      {"unassigned fixed tag",
       {0x06, 0, 0, 0},
       "неизвестный тег замороженного диапазона 0x01..0x3F: 0x06"},
      {"unassigned fixed tag 0x3f",
       {0x3f},
       "неизвестный тег замороженного диапазона 0x01..0x3F: 0x3f"},
      {"feedback value shorter than its header", length_prefixed(0x41, Bytes(15, 0)),
       "значение сообщения 0x41 короче своего заголовка: нужно 16 байт"},
      {"envelope longer than 16 MiB", huge, "control-конверт длиннее 16777216 байт: 16777217"},
      {"half an envelope header", {0xC0, 15, 0}, ""},
      {"envelope without all of its body", prefix(raw_envelope(15, Bytes(4, 0)), 9), ""},
      {"one byte of a ping", {0x20}, ""},
      {"length prefix without its value", {0x41, 20, 0, 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameCut cut = cut_control_frame(c.bytes);
    if (c.text.empty()) {
      EXPECT_TRUE(std::holds_alternative<frame::NeedMore>(cut));
    } else {
      ASSERT_TRUE(std::holds_alternative<frame::Malformed>(cut));
      EXPECT_EQ(std::get<frame::Malformed>(cut).text, c.text);
    }
  }
}

// A reader over a real dispatcher and an active machine with recorded services.
struct ReaderFixture {
  ReaderFixture()
      : fsm(active_host_fsm()),
        dispatcher(session, services, port, fsm, delayed),
        reader(buffer, fsm, dispatcher, session, delayed) {
    session.session_active = true;
  }
  void feed(const Bytes& b) { buffer.insert(buffer.end(), b.begin(), b.end()); }

  ControlSession session;
  RecordingServices services;
  RecordingPort port;
  session::SessionFsm fsm;
  std::optional<DelayedEvent> delayed;
  std::vector<std::uint8_t> buffer;
  ControlDispatcher dispatcher;
  ControlReader reader;
};

TEST(Reader, CompleteMessagesAreDispatchedInOrderAndAHalfStaysAtTheFront) {
  ReaderFixture f;
  const Bytes third = envelope(proto::AudioPlayback{true});
  f.feed(envelope(proto::AudioStats{}));
  f.feed(envelope(proto::AudioPlayback{false}));
  f.feed(prefix(third, 5));
  EXPECT_EQ(f.reader.read(20 * kSec), ReadStep(read::Continue{}));
  EXPECT_EQ(f.services.take(), (std::vector<std::string>{"audio_window", "mute_host:off"}));
  EXPECT_EQ(f.buffer, prefix(third, 5));

  f.feed(Bytes(third.begin() + 5, third.end()));
  EXPECT_EQ(f.reader.read(20 * kSec), ReadStep(read::Continue{}));
  EXPECT_EQ(f.services.take(), std::vector<std::string>{"mute_host:on"});
  EXPECT_TRUE(f.buffer.empty());
}

TEST(Reader, AMalformedFrameClosesWith20AndWhatFollowsIsNotRead) {
  ReaderFixture f;
  LogCapture logs("zv_host::service::control=error");
  f.feed(envelope(proto::AudioStats{}));
  f.feed(Bytes{0x00});
  f.feed(envelope(proto::AudioStats{}));
  EXPECT_EQ(f.reader.read(20 * kSec),
            ReadStep(ControlOutcome(
                outcome::Closed{20, "зарезервированное значение первого байта стрима: 0x00"})));
  EXPECT_EQ(f.services.take(), std::vector<std::string>{"audio_window"});
  EXPECT_EQ(logs.matching({"ERROR", "control-стрим рассинхронизирован",
                           "зарезервированное значение первого байта стрима: 0x00"})
                .size(),
            1u);
}

TEST(Reader, MessagesWaitWhileAWrongPinAnswerIsHeldBack) {
  ReaderFixture f;
  LogCapture logs("zv_host::service::control=debug");
  f.delayed = DelayedEvent{25 * kSec, session::event::Tick{}};
  const Bytes m = envelope(proto::AudioStats{});
  f.feed(m);
  EXPECT_EQ(f.reader.read(20 * kSec), ReadStep(read::Continue{}));
  EXPECT_TRUE(f.services.take().empty());
  EXPECT_EQ(f.buffer, m);
  EXPECT_EQ(
      logs.matching({"разбор за AuthResponse ждёт вердикта", "bytes=" + std::to_string(m.size())})
          .size(),
      1u);
  f.delayed.reset();
  EXPECT_EQ(f.reader.read(20 * kSec), ReadStep(read::Continue{}));
  EXPECT_EQ(f.services.take(), std::vector<std::string>{"audio_window"});
}

TEST(Reader, AClosedMachineDiscardsFurtherBytes) {
  ReaderFixture f;
  (void)f.fsm.step(session::event::RequestClose{1});
  ASSERT_EQ(f.fsm.state(), session::SessionState::Closed);
  f.feed(envelope(proto::AudioStats{}));
  f.feed(Bytes{0x00, 0x00});  // not even looked at
  EXPECT_EQ(f.reader.read(20 * kSec), ReadStep(read::Continue{}));
  EXPECT_TRUE(f.services.take().empty());
  EXPECT_TRUE(f.buffer.empty());
}

TEST(Reader, ByeStopsReadingAndRefusalsEndTheSession) {
  ReaderFixture f;
  f.feed(envelope(proto::Bye{}));
  f.feed(envelope(proto::AudioStats{}));
  EXPECT_EQ(f.reader.read(20 * kSec), ReadStep(read::Stop{}));
  EXPECT_TRUE(f.services.take().empty());

  ReaderFixture g;
  g.feed(envelope(proto::CursorShapeRequest{{1, 2, 3, 4, 5, 6, 7, 8, 9}}));
  EXPECT_EQ(g.reader.read(20 * kSec),
            ReadStep(ControlOutcome(outcome::Closed{22, "CursorShapeRequest: 9 id (предел 8)"})));
}

}  // namespace
}  // namespace zv::host::service::control
