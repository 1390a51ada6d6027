// The pointer shapes of channel 6: whole shapes, references, the viewer's requests with
// their repeat filter and the fallback arrow, and the shape parked until the channel opens.
#include <gtest/gtest.h>

#include <variant>

#include "service/cursor.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service {
namespace {

// Request times are passed in nanoseconds, so 1'200 * kCursorMs stands for 1.2 s.
constexpr std::uint64_t kCursorMs = 1'000'000;

// A 4x4 image at 4 bytes a pixel: pitch 16, 64 bytes in all. Each byte is `shade`, so two calls
// with one shade give the same image and `hot_x` can vary on its own.
cursor::PointerShape shape(std::uint8_t shade, std::int32_t hot_x = 1) {
  cursor::PointerShape s;
  s.width = 4;
  s.height = 4;
  s.pitch = 16;
  s.hot_x = hot_x;
  s.bytes = SharedBytes(std::vector<std::uint8_t>(64, shade));
  return s;
}

// Decodes what is queued at the moment and leaves the queue empty, so a later call sees only newer
// messages. std::get throws on any other message type, which fails the test.
std::vector<proto::CursorShape> drain(CursorStreamQueue& q) {
  std::vector<proto::CursorShape> out;
  while (auto b = q.try_recv()) {
    auto view = proto::read_control_envelope(b->span());
    EXPECT_TRUE(view);
    auto m = proto::decode_control_envelope(view->msg_type, view->payload);
    EXPECT_TRUE(m);
    out.push_back(std::get<proto::CursorShape>(*m));
  }
  return out;
}

struct Rig {
  CursorShapeSender sender;
  std::shared_ptr<CursorStreamQueue> queue = std::make_shared<CursorStreamQueue>(32);
  // This lock ends with the constructor, so each test takes its own before it calls the sender.
  // Declared after the rig, that lock is also released before the sender is destroyed.
  Rig() {
    auto l = sender.lock();
    sender.open_channel(queue);
  }
};

TEST(CursorShapes, NewShapesGoWholeThenByReferenceWithTheNewHotspot) {
  Rig rig;
  auto l = rig.sender.lock();
  rig.sender.send_cursor_shape(shape(0x80, 1));
  rig.sender.send_cursor_shape(shape(0x80, 3));  // the same image, another hotspot
  const auto sent = drain(*rig.queue);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data.size(), 64u);
  EXPECT_EQ(sent[0].stride, 16u);
  // The id stays the same although the hotspot moved from 1 to 3, so the second message can leave
  // the pixels out and carry just the new hotspot.
  EXPECT_EQ(sent[1].shape_id, sent[0].shape_id);
  EXPECT_TRUE(sent[1].data.empty());
  EXPECT_EQ(sent[1].hotspot_x, 3);
  EXPECT_EQ(rig.sender.counters().references_sent.load(), 1u);
  EXPECT_TRUE(rig.sender.delivered());
}

TEST(CursorShapes, OnlyTheLatestShapeWaitsForTheChannel) {
  CursorShapeSender sender;
  auto l = sender.lock();
  // With no channel open each shape replaces the parked one; open_channel then sends 0x30 alone.
  for (std::uint8_t s : {0x10, 0x20, 0x30}) sender.send_cursor_shape(shape(s));
  EXPECT_FALSE(sender.delivered());
  auto queue = std::make_shared<CursorStreamQueue>(32);
  sender.open_channel(queue);
  const auto sent = drain(*queue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, cursor::convert_pointer_shape(shape(0x30))->pixels);
  EXPECT_TRUE(sender.delivered());
}

TEST(CursorShapes, RequestsAreAnsweredAtMostEvery200msAndUnknownIdsGetTheArrow) {
  Rig rig;
  auto l = rig.sender.lock();
  rig.sender.send_cursor_shape(shape(0x80));
  // Draining here also takes the first whole shape out, so the next drain counts only answers to
  // requests.
  const std::uint64_t id = drain(*rig.queue).at(0).shape_id;
  const std::uint64_t ids[] = {id};
  rig.sender.handle_cursor_shape_request(ids, 1'000 * kCursorMs);
  // 199 ms after the answered request: skipped. The next one, at exactly 200 ms, is answered, so
  // the limit is inclusive and a skipped request does not restart the wait.
  rig.sender.handle_cursor_shape_request(ids, 1'199 * kCursorMs);
  rig.sender.handle_cursor_shape_request(ids, 1'200 * kCursorMs);
  auto sent = drain(*rig.queue);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data.size(), 64u);
  EXPECT_EQ(rig.sender.counters().repeats_skipped.load(), 1u);

  const std::uint64_t unknown[] = {0xDEAD};
  rig.sender.handle_cursor_shape_request(unknown, 2'000 * kCursorMs);
  sent = drain(*rig.queue);
  ASSERT_EQ(sent.size(), 1u);
  // The arrow goes out under the id that was asked for. Its 216 bytes are 9 rows of 24, or 6
  // pixels of 4 bytes.
  EXPECT_EQ(sent[0].shape_id, 0xDEADu);
  EXPECT_EQ(sent[0].data, fallback_arrow_pixels());
  EXPECT_EQ(sent[0].data.size(), 216u);
  EXPECT_EQ(sent[0].stride, 24u);
  // Row 3 is "#.#   ": black, white, black, then transparent.
  const auto& a = fallback_arrow_pixels();
  // The index is (row * 6 + column) * 4 + channel, with rows from 0, so row 3 is written as 2.
  // Channel 3 is alpha, channel 0 a colour byte.
  EXPECT_EQ(a[(2 * 6 + 0) * 4 + 3], 255);
  EXPECT_EQ(a[(2 * 6 + 1) * 4 + 0], 255);
  EXPECT_EQ(a[(2 * 6 + 2) * 4 + 0], 0);
  EXPECT_EQ(a[(2 * 6 + 3) * 4 + 3], 0);
}

TEST(CursorShapes, ALongRequestIsCutAndTheQueueStaysBounded) {
  CursorShapeSender sender;
  auto queue = std::make_shared<CursorStreamQueue>(4);
  auto l = sender.lock();
  sender.open_channel(queue);
  std::vector<std::uint64_t> ids(1'000);
  // Distinct ids, so the repeat filter drops none of them.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  sender.handle_cursor_shape_request(ids, 1'000 * kCursorMs);
  EXPECT_EQ(sender.counters().requests.load(), CursorShapeSender::kMaxIdsPerRequest);
  EXPECT_EQ(sender.counters().ids_over_limit.load(), 1'000 - CursorShapeSender::kMaxIdsPerRequest);
  EXPECT_EQ(queue->size(), 4u);
  // Nobody drains the queue: the first 4 answers fill it and each further accepted id counts as
  // queue_full.
  EXPECT_EQ(sender.counters().queue_full.load(), CursorShapeSender::kMaxIdsPerRequest - 4);
}

TEST(CursorShapes, TheRequestTimesStayWithin256) {
  // 32 requests of 8 ids: the first 8 at `first_ms`, the others at `rest_ms`.
  const auto fill = [](CursorShapeSender& sender, CursorStreamQueue& queue, std::uint64_t first_ms,
                       std::uint64_t rest_ms) {
    // Gives 8 * 8 = 64 ids at `first_ms` and 24 * 8 = 192 at `rest_ms`, 256 distinct ones that
    // fill the map exactly.
    for (std::uint64_t n = 0; n < 32; ++n) {
      std::vector<std::uint64_t> batch(8);
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = 10'000 + n * 8 + i;
      sender.handle_cursor_shape_request(batch, (n < 8 ? first_ms : rest_ms) * kCursorMs);
      // Emptied after each batch, so the 64-place queue never fills up.
      drain(queue);
    }
  };
  const std::uint64_t one[] = {99'999};
  {  // all younger than 200 ms: the next request empties the map first
    CursorShapeSender sender;
    auto queue = std::make_shared<CursorStreamQueue>(64);
    auto l = sender.lock();
    sender.open_channel(queue);
    fill(sender, *queue, 1'000, 1'000);
    EXPECT_EQ(sender.request_times(), 256u);
    // At 1'150 ms all 256 entries are 150 ms old and none has expired, so the whole map is cleared
    // and just this id remains.
    sender.handle_cursor_shape_request(one, 1'150 * kCursorMs);
    EXPECT_EQ(sender.request_times(), 1u);
  }
  {  // the entries 200 ms old or more go, the rest stay
    CursorShapeSender sender;
    auto queue = std::make_shared<CursorStreamQueue>(64);
    auto l = sender.lock();
    sender.open_channel(queue);
    fill(sender, *queue, 1'000, 1'300);
    sender.handle_cursor_shape_request(one, 1'300 * kCursorMs);
    // The 64 entries from 1'000 ms are 300 ms old and go; the 192 from 1'300 ms stay, and the new
    // id makes 193.
    EXPECT_EQ(sender.request_times(), 193u);
  }
}

}  // namespace
}  // namespace zv::host::service
