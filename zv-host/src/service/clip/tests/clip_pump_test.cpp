// The hub thread on a real link: the peer's messages reach the viewer through the pump, a
// restarted helper's old messages are dropped (its request errors still answered) and the new
// helper hears of the session again, and the thread stops promptly.
#include <gtest/gtest.h>

#include "service/clip/clip_hub.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service::clip {
namespace {

using namespace std::chrono_literals;

struct PumpRig : ::testing::Test {
  std::shared_ptr<ClipLinkState> link = new_in_process_link();
  std::shared_ptr<session::ControlQueue> viewer =
      std::make_shared<session::ControlQueue>(session::kControlOutgoingFrames);
  std::shared_ptr<ClipSession> s = std::make_shared<ClipSession>(link, 3);

  void start(bool supervised) {
    link->supervised = supervised;
    s->shared->control_tx.emplace(viewer);
    std::lock_guard lock(s->mu);
    start_clip_session(*s, true, 3, 1048576, false);
  }
  std::optional<proto::ControlMessage> to_viewer(std::chrono::milliseconds limit = 5000ms) {
    auto b = viewer->recv(limit);
    if (!b) return std::nullopt;
    auto v = proto::read_control_envelope(b->span());
    if (!v) return std::nullopt;
    auto m = proto::decode_control_envelope(v->msg_type, v->payload);
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  static ipc::ClipMessage offer(std::uint32_t tid) {
    ipc::ClipMessage m;
    m.head.kind = hub::kFormatList;
    proto::ClipboardFormatList l;
    l.transaction_id = tid;
    m.envelope = l;
    return m;
  }
};

TEST_F(PumpRig, ThePeersOfferReachesTheViewerAndTheHubStopsPromptly) {
  start(false);
  auto hub = spawn_clipboard_hub(s);
  ASSERT_TRUE(hub);
  ASSERT_TRUE(link->messages->try_send(offer(65536)));
  auto m = to_viewer();
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<proto::ClipboardFormatList>(*m));
  EXPECT_EQ(std::get<proto::ClipboardFormatList>(*m).transaction_id, 65536u);
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->after_tid, 65536u);
  }
  const auto before = std::chrono::steady_clock::now();
  hub.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // one pump turn, generously
}

TEST_F(PumpRig, AReconnectedHelperDropsTheOldMessagesAndStartsAgain) {
  start(true);
  {
    std::lock_guard lock(s->mu);
    s->after_tid = 41;
    proto::ClipboardDataRequest req;
    req.transaction_id = 7;
    req.format = 1;
    ASSERT_EQ(handle_client_clip_message(*s, true, req), true);
  }
  while (link->requests->try_recv()) {
  }
  // The old helper's offer and request error wait in the queue; a new helper connects.
  ASSERT_TRUE(link->messages->try_send(offer(50)));
  ipc::ClipMessage err;
  err.head.kind = hub::kRequestError;
  err.head.w2 = kRefused;
  ASSERT_TRUE(link->messages->try_send(err));
  {
    std::lock_guard lock(link->status_mu);
    link->status.version = 1;
    link->status.connected = true;
  }
  link->version.store(1);
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(check_clip_peer(*s));
  }
  // The request error answered the viewer's request; the offer never reached it.
  auto m = to_viewer(1000ms);
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<proto::Error>(*m));
  EXPECT_EQ(std::get<proto::Error>(*m).code, kRefused);
  EXPECT_FALSE(viewer->try_recv());
  auto start_item = link->requests->try_recv();
  ASSERT_TRUE(start_item);
  EXPECT_EQ(start_item->head.kind, helper::kSessionStart);
  EXPECT_EQ(start_item->head.w1, 41u);
  // The helper goes away: the viewer's requests are refused by the hub itself.
  {
    std::lock_guard lock(link->status_mu);
    link->status.version = 2;
    link->status.connected = false;
  }
  link->version.store(2);
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(check_clip_peer(*s));
  EXPECT_TRUE(s->no_peer);
  proto::ClipboardDataRequest req;
  req.transaction_id = 8;
  req.format = 1;
  ASSERT_EQ(handle_client_clip_message(*s, true, req), true);
  auto refusal = to_viewer(1000ms);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(std::get<proto::Error>(*refusal).code, kRefused);
}

}  // namespace
}  // namespace zv::host::service::clip
