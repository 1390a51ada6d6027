// Channel-8 streams over real QUIC on loopback: the host's transfer in a stream of its own
// (written from the P6 slot, here by the test in the pacing thread's place), and the viewer's
// streams admitted, bound by their tag and passed on to the peer.
#include <gtest/gtest.h>

#include "service/clip/clip_agent.hpp"
#include "service/clip/clip_streams.hpp"
#include "service/session/tests/loopback.hpp"
#include "zv/clipboard/clip_frame.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::service::clip {
namespace {

using namespace service::testing;
using transport::Channel;

struct StreamRig : ::testing::Test {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-clip-streams", .workers = 2});
  Loopback net;
  runtime::TaskScope scope{runtime::make_strand(rt)};
  std::shared_ptr<ClipLinkState> link = new_in_process_link();
  std::shared_ptr<ClipSession> s = std::make_shared<ClipSession>(link, 3);
  std::shared_ptr<ClipboardSlot> slot = std::make_shared<ClipboardSlot>();

  void start(std::uint8_t direction) {
    auto host = *net.host;
    s->shared->streams = ClipStreamContext{
        net.host->transport(), &scope, slot,
        [host](std::uint32_t code, std::string_view reason) mutable { host.close(code, reason); }};
    std::lock_guard lock(s->mu);
    start_clip_session(*s, true, direction, 1048576, false);
    while (link->requests->try_recv()) {
    }
  }
  void TearDown() override { runtime::block_on(rt, scope.close()); }

  // The next stream the viewer opened, admitted as the stream acceptor would.
  void admit() {
    auto accepted = runtime::block_on(rt, net.host->accept_stream());
    ASSERT_TRUE(accepted);
    std::lock_guard lock(s->mu);
    run_clip_stream(*s, std::move(*accepted));
  }
  std::optional<ipc::ClipRequest> to_peer(std::chrono::milliseconds limit = 5000ms) {
    auto r = link->requests->recv(limit);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

proto::ClipboardData data(std::uint32_t tid, std::string_view text, bool last = true) {
  proto::ClipboardData d;
  d.transaction_id = tid;
  d.format = 1;
  d.data.assign(text.begin(), text.end());
  d.last = last;
  return d;
}

TEST(ClipStreamFigures, ChunkAndTag) {
  EXPECT_EQ(clip_chunk_size(1200), 1132u);
  EXPECT_EQ(clip_chunk_size(1000), 976u);
  EXPECT_EQ(clip_chunk_size(20), 1u);
  EXPECT_EQ(clip_chunk_size(std::nullopt), 1132u);
  EXPECT_EQ(clip_stream_tag(0x12345), std::optional<std::uint16_t>(0x2345));
  EXPECT_EQ(clip_stream_tag(65536), std::nullopt);
}

TEST_F(StreamRig, TheHostsTransferOfTid65536ReachesTheViewer) {
  start(3);
  std::vector<std::uint8_t> bytes(70000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  {
    std::lock_guard lock(s->mu);
    proto::ClipboardDataRequest req;
    req.transaction_id = 65536;
    req.format = 1;
    ASSERT_EQ(handle_client_clip_message(*s, true, req), true);
    for (auto& m : answer_pieces(65536, 1, bytes)) handle_peer_message(*s, m);
  }
  // The pacing thread's part: the item's bytes to its stream, whole.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(slot->mu);
    return slot->item.has_value();
  }));
  {
    std::lock_guard lock(slot->mu);
    EXPECT_EQ(slot->item->buffer.chunk_size, kMaxClipChunk);
    ASSERT_TRUE(slot->item->writer->write(slot->item->buffer.bytes));
    settle_clipboard_item(*slot, true);
  }
  auto ch = transport::accept_stream_channel(*net.viewer, Clock::now() + 5s);
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_EQ(ch->channel(), Channel::Clipboard);
  EXPECT_EQ(ch->tag(), std::nullopt);  // a zero tag travels as none
  std::vector<std::uint8_t> pending, got;
  bool last = false;
  while (!last) {
    auto r = transport::recv_on_stream_channel(*ch, Clock::now() + 5s);
    ASSERT_TRUE(r && *r);
    auto frames = clipboard::decode_clip_frames(pending, **r);
    ASSERT_TRUE(frames);
    for (auto& f : *frames) {
      EXPECT_EQ(f.transaction_id, 65536u);
      EXPECT_EQ(f.offset, got.size());
      got.insert(got.end(), f.data.begin(), f.data.end());
      last = f.last;
    }
  }
  EXPECT_EQ(got, bytes);
}

TEST_F(StreamRig, ViewerStreamsAreBoundByTheirTag) {
  start(3);
  struct Case {
    std::optional<std::uint16_t> tag;
    std::uint32_t tid;
    bool forwarded;
  } cases[] = {
      {0x2345, 0x12345, true},
      {std::nullopt, 65536, true},  // no tag stands for tag 0
      {5, 6, false},
      {std::nullopt, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tid);
    auto v = net.open(Channel::Clipboard, c.tag);
    Loopback::send(v, clipboard::encode_clip_frame(data(c.tid, "abc")));
    admit();
    auto item = to_peer(c.forwarded ? 5000ms : 300ms);
    if (c.forwarded) {
      ASSERT_TRUE(item);
      EXPECT_EQ(item->head.kind, helper::kClipData);
      EXPECT_EQ(item->head.w1, c.tid);
    } else {
      EXPECT_FALSE(item);
    }
    ASSERT_TRUE(eventually([&] {
      return s->shared->inbound.active.load() == (c.forwarded ? 1u : 0u) ||
             s->shared->inbound.active.load() == 0u;
    }));
  }
}

TEST_F(StreamRig, AViewerStreamThatEndsEarlyAbortsTheExpectedTransferOnce) {
  start(3);
  proto::ClipboardDataRequest req;
  req.transaction_id = 0x12345;
  req.format = 1;
  {
    ipc::ClipMessage m;
    m.head.kind = hub::kDataRequest;
    m.envelope = req;
    std::lock_guard lock(s->mu);
    handle_peer_message(*s, m);
  }
  for (int i = 0; i < 2; ++i) {
    auto v = net.open(Channel::Clipboard, 0x2345);
    Loopback::send(v, {});
    { auto gone = std::move(v); }
    admit();
    auto item = to_peer(i == 0 ? 5000ms : 300ms);
    if (i == 0) {
      ASSERT_TRUE(item);
      EXPECT_EQ(item->head.kind, helper::kTransferAborted);
      EXPECT_EQ(item->head.w1, 0x12345u);
      EXPECT_EQ(item->head.w2, 1u);
    } else {
      EXPECT_FALSE(item);
    }
  }
}

TEST_F(StreamRig, AFifthStreamIsRefused) {
  start(3);
  // Four readers are busy (the connection's stream credit would not let the test open them
  // all at once).
  s->shared->inbound.active.store(kMaxInboundStreams);
  auto v = net.open(Channel::Clipboard, 1);
  Loopback::send(v, clipboard::encode_clip_frame(data(1, "x")));
  admit();
  EXPECT_FALSE(to_peer(300ms));
  EXPECT_EQ(s->shared->inbound.active.load(), kMaxInboundStreams);
}

TEST_F(StreamRig, AStreamWithoutTheToHostDirectionClosesTheConnection) {
  start(kToClient);
  auto v = net.open(Channel::Clipboard, 1);
  Loopback::send(v, clipboard::encode_clip_frame(data(1, "x")));
  admit();
  auto info = net.closed_by_host();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 22u);
  EXPECT_EQ(info->reason, "стрим канала 8 при eff без TO_HOST");
  EXPECT_EQ(s->close_reason, std::optional<std::string>("стрим канала 8 при eff без TO_HOST"));
}

std::vector<std::uint8_t> group_frame(std::uint32_t tid, std::vector<proto::FileEntry> entries,
                                      bool last) {
  proto::ClipboardFileGroup g;
  g.transaction_id = tid;
  g.group_id = 1;
  g.entries = std::move(entries);
  g.last = last;
  auto bytes = proto::encode_control_envelope(g);
  return {bytes->begin(), bytes->end()};
}

TEST_F(StreamRig, AViewersFileGroupReachesThePeerOnlyWhereGroupsAreTaken) {
  start(3);
  proto::ClipboardFormatList files;
  files.transaction_id = 7;
  files.entries.push_back(proto::Entry{6, {}, 3, false});
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    {
      std::lock_guard lock(s->mu);
      set_clip_files_allowed(*s, allowed);
      ASSERT_EQ(handle_client_clip_message(*s, true, files), true);
    }
    while (link->requests->try_recv()) {
    }
    auto v = net.open(Channel::Clipboard, 7);
    auto frames = group_frame(7, {proto::FileEntry{"a", 1, false, 0, 0}}, false);
    auto more = group_frame(7, {proto::FileEntry{"b", 2, false, 0, 0}}, true);
    frames.insert(frames.end(), more.begin(), more.end());
    Loopback::send(v, frames);
    admit();
    if (!allowed) {
      // The decoder refuses a file group: nothing reaches the peer.
      EXPECT_FALSE(to_peer(300ms));
      continue;
    }
    std::vector<std::uint8_t> kinds;
    while (auto r = to_peer(kinds.size() < 3 ? 5000ms : 300ms)) kinds.push_back(r->head.kind);
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{helper::kFileGroupBegin, helper::kFileGroupPage,
                                                helper::kFileGroupPage}));
    std::lock_guard lock(s->shared->client_files->mu);
    ASSERT_TRUE(s->shared->client_files->current);
    EXPECT_EQ(s->shared->client_files->current->second->size(), 2u);
  }
}

}  // namespace
}  // namespace zv::host::service::clip
