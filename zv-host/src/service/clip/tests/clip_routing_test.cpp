// The hub's routers on a session with a real link: what reaches the peer's request queue,
// what the viewer's control queue receives, and the violation texts.
#include <gtest/gtest.h>

#include "service/clip/clip_agent.hpp"
#include "service/clip/clip_hub.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service::clip {
namespace {

struct Fixture {
  std::shared_ptr<ClipLinkState> link = new_in_process_link();
  std::shared_ptr<session::ControlQueue> viewer =
      std::make_shared<session::ControlQueue>(session::kControlOutgoingFrames);
  ClipSession s{link, 3};

  explicit Fixture(std::uint8_t direction, bool paused = false) {
    s.shared->control_tx.emplace(viewer);
    std::lock_guard lock(s.mu);
    start_clip_session(s, true, direction, 1048576, paused);
  }
  std::vector<ipc::ClipRequest> to_peer() {
    std::vector<ipc::ClipRequest> out;
    while (auto r = link->requests->try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<proto::ControlMessage> to_viewer() {
    std::vector<proto::ControlMessage> out;
    while (auto b = viewer->try_recv()) {
      auto v = proto::read_control_envelope(b->span());
      EXPECT_TRUE(v);
      if (!v) continue;
      auto m = proto::decode_control_envelope(v->msg_type, v->payload);
      EXPECT_TRUE(m);
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }
  std::expected<bool, std::string> client(bool active, proto::ControlMessage m) {
    std::lock_guard lock(s.mu);
    return handle_client_clip_message(s, active, m);
  }
  void peer(ipc::ClipMessage m) {
    std::lock_guard lock(s.mu);
    handle_peer_message(s, m);
  }
};

proto::ClipboardFormatList offer(std::uint32_t tid) {
  proto::ClipboardFormatList l;
  l.transaction_id = tid;
  l.entries.push_back(proto::Entry{1, {}, 5, false});
  return l;
}
proto::ClipboardDataRequest request(std::uint32_t tid, std::int32_t format = 1) {
  proto::ClipboardDataRequest r;
  r.transaction_id = tid;
  r.format = format;
  return r;
}

TEST(ClipRouting, ViewerMessagesAgainstTheDirectionOrTooEarlyAreViolations) {
  struct Case {
    std::uint8_t direction;
    bool active;
    bool offer;
    std::string text;
  } cases[] = {
      {kToClient, true, true, "ClipboardFormatList против направления: eff=to_client"},
      {0, true, true, "ClipboardFormatList против направления: eff=off"},
      {kToHost, true, false, "ClipboardDataRequest против направления: eff=to_host"},
      {0, true, false, "ClipboardDataRequest против направления: eff=off"},
      {3, false, true, "ClipboardFormatList до HostActive"},
      {3, false, false, "ClipboardDataRequest до HostActive"},
  };
  for (const auto& c : cases) {
    Fixture f(c.direction);
    (void)f.to_peer();
    auto r = c.offer ? f.client(c.active, offer(7)) : f.client(c.active, request(7));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_TRUE(f.to_peer().empty()) << c.text;
  }
}

TEST(ClipRouting, SessionStartTellsThePeerItsDirectionPauseAndLimits) {
  Fixture f(3, true);
  auto items = f.to_peer();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].head.kind, helper::kSessionStart);
  EXPECT_EQ(items[0].head.b, 3);
  EXPECT_EQ(items[0].head.c & 1, 1);
  EXPECT_EQ(items[0].head.w2, 1048576u);
  // With the direction off the peer never hears of the session.
  Fixture off(0);
  EXPECT_TRUE(off.to_peer().empty());
}

TEST(ClipRouting, OffersAndRequestsReachThePeerAndAnswersGoBackOnce) {
  Fixture f(3);
  (void)f.to_peer();
  EXPECT_EQ(f.client(true, offer(5)), true);
  EXPECT_EQ(f.client(true, request(9)), true);
  auto items = f.to_peer();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].head.kind, helper::kFormatList);
  EXPECT_EQ(items[1].head.kind, helper::kDataRequest);
  EXPECT_EQ(f.s.pending_requests.size(), 1u);
  // The peer refuses: the viewer's request is answered with its code, and only once.
  ipc::ClipMessage e;
  e.head.kind = hub::kRequestError;
  e.head.w2 = kRefused;
  f.peer(e);
  f.peer(e);
  auto out = f.to_viewer();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<proto::Error>(out[0]).code, kRefused);
  // Other control messages are not the clipboard's.
  EXPECT_EQ(f.client(true, proto::Error{.code = 5}), false);
}

TEST(ClipRouting, TheOldestOfThirtyThreeRequestsIsForgotten) {
  Fixture f(3);
  for (std::uint32_t tid = 1; tid <= 33; ++tid) ASSERT_EQ(f.client(true, request(tid)), true);
  ASSERT_EQ(f.s.pending_requests.size(), kPendingRequests);
  EXPECT_EQ(f.s.pending_requests.front().first, 2u);
}

TEST(ClipRouting, PauseHoldsThePeersContentBackAndAnswersPendingRequests) {
  Fixture f(3);
  ASSERT_EQ(f.client(true, request(4)), true);
  ASSERT_EQ(f.client(true, proto::ClipboardSync{.enabled = false}), true);
  auto items = f.to_peer();
  ASSERT_EQ(items.back().head.kind, helper::kSyncSwitch);
  EXPECT_EQ(items.back().head.b, 1);
  // The same switch again changes nothing.
  ASSERT_EQ(f.client(true, proto::ClipboardSync{.enabled = false}), true);
  EXPECT_TRUE(f.to_peer().empty());
  // The peer's offer stays on the host; its answer becomes Error 0x0110.
  ipc::ClipMessage list;
  list.head.kind = hub::kFormatList;
  list.envelope = offer(100);
  f.peer(list);
  for (auto& m : answer_pieces(4, 1, {'h', 'i'})) f.peer(m);
  auto out = f.to_viewer();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<proto::Error>(out[0]).code, kRefused);
}

TEST(ClipRouting, PeerDataWithoutAStreamContextIsCountedUndelivered) {
  Fixture f(3);
  ASSERT_EQ(f.client(true, request(65536)), true);
  std::vector<std::uint8_t> big(70000, 7);
  for (auto& m : answer_pieces(65536, 1, big)) f.peer(m);
  ASSERT_EQ(f.s.undelivered_transfers.size(), 1u);
  EXPECT_EQ(f.s.undelivered_transfers[0].first, 65536u);
  EXPECT_TRUE(f.s.pending_requests.empty());
}

TEST(ClipRouting, TheBudgetDropsPeerMessagesWithOneWarningPerEpisode) {
  Fixture f(3);
  f.s.shared->control_budget->store(kViewerBudget - 10);
  ipc::ClipMessage list;
  list.head.kind = hub::kFormatList;
  list.envelope = offer(100);
  f.peer(list);
  EXPECT_TRUE(f.s.budget_warned);
  EXPECT_TRUE(f.to_viewer().empty());
  f.s.shared->control_budget->store(0);
  f.peer(list);
  EXPECT_FALSE(f.s.budget_warned);
  EXPECT_EQ(f.to_viewer().size(), 1u);
  // The written bytes gave their length back.
  EXPECT_EQ(f.s.shared->control_budget->load(), 0u);
}

TEST(ClipRouting, ThePeersContentRequestsBecomeJobsOrRefusals) {
  Fixture f(3);
  {
    std::lock_guard lock(f.s.mu);
    set_clip_files_allowed(f.s, true);
  }
  proto::ClipboardFormatList files;
  files.transaction_id = 5;
  files.entries.push_back(proto::Entry{6, {}, 10, false});
  ASSERT_EQ(f.client(true, files), true);
  proto::ClipboardFileGroup page;
  page.transaction_id = 5;
  page.group_id = 1;
  page.entries.push_back(proto::FileEntry{"a", 10, false, 0, 0});
  page.last = true;
  ASSERT_TRUE(accept_client_file_group_page(*f.s.shared->client_files, 5, page));
  (void)f.to_peer();
  auto contents = [](std::uint32_t job, std::uint32_t tid) {
    ipc::ClipMessage m;
    m.head.kind = hub::kFileContentsRequest;
    m.head.w1 = job;
    m.head.w2 = tid;
    m.head.w3 = 0;
    m.extra_u64 = 4;
    return m;
  };
  // A job: the viewer is asked for the file from the offset to the group's end.
  f.peer(contents(2, 5));
  auto out = f.to_viewer();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<proto::ClipboardFileContentsRequest>(out[0]),
            (proto::ClipboardFileContentsRequest{5, 1, 0, 4, 0, 2}));
  // Refusals go back to the peer as the job's end, with the code.
  for (auto [job, tid, code] :
       {std::tuple{3u, 5u, 0x010Au}, {4u, 6u, 0x0110u}, {2u, 5u, 0x010Au}}) {
    f.peer(contents(job, tid));
    auto peer = f.to_peer();
    ASSERT_EQ(peer.size(), 1u) << job;
    EXPECT_EQ(peer[0].head.kind, helper::kFilesJobEnd);
    EXPECT_EQ(peer[0].head.w1, job);
    EXPECT_EQ(peer[0].head.w2, code);
  }
  EXPECT_TRUE(f.to_viewer().empty());
  // The paste gave up: the viewer learns it, the peer (who said so) does not.
  ipc::ClipMessage dropped;
  dropped.head.kind = hub::kPasteDropped;
  dropped.head.w1 = 2;
  f.peer(dropped);
  out = f.to_viewer();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<proto::FileJobDone>(out[0]).code, 0x0105u);
  EXPECT_TRUE(f.to_peer().empty());
  // The viewer's switch goes off: a running job fails with 0x0110, new requests are refused.
  f.peer(contents(6, 5));
  (void)f.to_viewer();
  ASSERT_EQ(f.client(true, proto::ClipboardSync{.enabled = false}), true);
  out = f.to_viewer();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<proto::FileJobDone>(out[0]), (proto::FileJobDone{6, false, 0x0110, 0, {}}));
  (void)f.to_peer();
  f.peer(contents(8, 5));
  auto peer = f.to_peer();
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0].head.w2, 0x0110u);
}

TEST(ClipAgentPieces, AnswersAreCutInto64KiBPieces) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> offsets;
  } cases[] = {{1, {0}}, {65536, {0}}, {65537, {0, 65536}}, {0, {}}};
  for (const auto& c : cases) {
    auto pieces = answer_pieces(3, 4, std::vector<std::uint8_t>(c.size, 1));
    ASSERT_EQ(pieces.size(), c.offsets.size()) << c.size;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& d = std::get<proto::ClipboardData>(*pieces[i].envelope);
      EXPECT_EQ(d.offset, c.offsets[i]);
      EXPECT_EQ(d.last, i + 1 == pieces.size());
    }
  }
}

TEST(ClipAgentState, TheLocalFormatLimitIsCappedAtOneMebibyte) {
  for (auto [b, want] : {std::pair{4000000u, 1048576u}, std::pair{1000u, 1000u}}) {
    ipc::ClipRequest start;
    start.head.kind = helper::kSessionStart;
    start.head.b = 3;
    start.head.w2 = b;
    EXPECT_EQ(engine_state_for(start).max_format_bytes, want);
  }
}

}  // namespace
}  // namespace zv::host::service::clip
