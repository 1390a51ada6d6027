// The clipboard thread between a link and an engine: a scripted engine stands in for the X
// clipboard (the end-to-end tests run the real one), so that starts, refusals and a full hub
// queue can be set up exactly.
#include <gtest/gtest.h>

#include "service/clip/clip_agent.hpp"
#include "service/clip/paste_worker.hpp"

namespace zv::host::service::clip {
namespace {

using namespace std::chrono_literals;
namespace cb = clipboard;

struct ScriptedEngine : ClipEngine {
  std::shared_ptr<runtime::Channel<cb::ClipInbound>> inputs =
      std::make_shared<runtime::Channel<cb::ClipInbound>>(64);
  runtime::Channel<cb::ClipOutput> outputs{64};
  bool deliver_clip_input(cb::ClipInbound input) override {
    return static_cast<bool>(inputs->try_send(std::move(input)));
  }
  runtime::Channel<cb::ClipOutput>& engine_outputs() override { return outputs; }
  void set_paste_source(std::shared_ptr<cb::VfileSource> s) override {
    std::lock_guard lock(mu);
    source = std::move(s);
  }
  std::mutex mu;
  std::shared_ptr<cb::VfileSource> source;
};

struct AgentRig : ::testing::Test {
  std::shared_ptr<ClipLinkState> link = new_in_process_link();
  std::atomic<int> starts{0};
  bool engine_starts = true;
  std::mutex mu;
  ScriptedEngine* engine = nullptr;  // the running one, under mu
  std::optional<ClipboardAgentHandle> agent;

  void start() {
    agent = spawn_clipboard_agent_thread(link, [this](cb::ClipboardSyncState) {
      std::unique_ptr<ClipEngine> e;
      if (engine_starts) {
        auto s = std::make_unique<ScriptedEngine>();
        std::lock_guard lock(mu);
        engine = s.get();
        e = std::move(s);
      }
      // Counted once the engine is in place: a test that saw the start reads it next.
      ++starts;
      return e;
    });
    ASSERT_TRUE(agent);
  }
  void send(ipc::ClipRequest r) { ASSERT_TRUE(link->requests->try_send(std::move(r))); }
  static ipc::ClipRequest item(std::uint8_t kind, std::uint8_t flag = 0) {
    ipc::ClipRequest r;
    r.head.kind = kind;
    r.head.b = flag;
    return r;
  }
  std::optional<ipc::ClipMessage> next(std::chrono::milliseconds limit = 5000ms) {
    auto m = link->messages->recv(limit);
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  bool wait_started(int n) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (starts.load() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return starts.load() >= n;
  }
  void TearDown() override {
    if (agent) agent->stop_and_join();
  }
};

TEST_F(AgentRig, ADataRequestWithoutAnEngineIsRefused) {
  start();
  ipc::ClipRequest r = item(helper::kDataRequest);
  r.envelope = proto::ClipboardDataRequest{.transaction_id = 3, .format = 1};
  send(r);
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->head.kind, hub::kRequestError);
  EXPECT_EQ(m->head.w2, 0x0110u);
  // A format list without an engine gives nothing.
  ipc::ClipRequest list = item(helper::kFormatList);
  list.envelope = proto::ClipboardFormatList{};
  send(list);
  EXPECT_FALSE(next(100ms));
}

TEST_F(AgentRig, AnEngineThatDoesNotStartIsReportedOnce) {
  engine_starts = false;
  start();
  send(item(helper::kSessionStart, 3));
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->head.kind, hub::kUnavailable);
  EXPECT_FALSE(next(100ms));
  // A start with no direction starts nothing.
  send(item(helper::kSessionStart, 0));
  send(item(helper::kSessionStart, 3));
  ASSERT_TRUE(wait_started(2));
  EXPECT_EQ(starts.load(), 2);
}

TEST_F(AgentRig, EngineOutputsBecomeHubItemsAndAFullQueueStopsAnAnswer) {
  start();
  send(item(helper::kSessionStart, 3));
  ASSERT_TRUE(wait_started(1));
  ScriptedEngine* e = nullptr;
  {
    std::lock_guard lock(mu);
    e = engine;
  }
  ASSERT_TRUE(e);
  // The viewer's offer reaches the engine.
  ipc::ClipRequest list = item(helper::kFormatList);
  list.envelope = proto::ClipboardFormatList{.transaction_id = 9};
  send(list);
  auto in = e->inputs->recv(5s);
  ASSERT_TRUE(in);
  ASSERT_TRUE(std::holds_alternative<cb::in::PeerOffer>(*in));
  EXPECT_EQ(std::get<cb::in::PeerOffer>(*in).offer.transaction_id, 9u);

  // An answer of 65537 bytes goes as two pieces.
  ASSERT_TRUE(e->outputs.try_send(cb::out::SendData{4, 1, cb::Bytes(65537, 1)}));
  for (std::uint64_t offset : {0ull, 65536ull}) {
    auto m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->head.kind, hub::kClipDataAnswer);
    EXPECT_EQ(std::get<proto::ClipboardData>(*m->envelope).offset, offset);
  }
  // With the hub queue full but one place, the second piece of an answer does not fit: the
  // transfer is withdrawn instead (and the notice itself is dropped while the queue is full).
  while (link->messages->size() + 1 < link->messages->capacity())
    ASSERT_TRUE(link->messages->try_send(ipc::ClipMessage{}));
  ASSERT_TRUE(e->outputs.try_send(cb::out::SendData{5, 1, cb::Bytes(65537, 2)}));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (link->messages->size() < link->messages->capacity() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  // The first piece is in; the thread routes an answer whole before it takes the next request,
  // so once a later offer reaches the engine the second piece and the notice have been tried.
  ipc::ClipRequest later = item(helper::kFormatList);
  later.envelope = proto::ClipboardFormatList{.transaction_id = 10};
  send(later);
  in = e->inputs->recv(5s);
  ASSERT_TRUE(in);
  ASSERT_TRUE(std::holds_alternative<cb::in::PeerOffer>(*in));
  std::vector<ipc::ClipMessage> got;
  while (auto m = link->messages->try_recv()) got.push_back(std::move(*m));
  ASSERT_EQ(got.size(), link->messages->capacity());
  EXPECT_EQ(got.back().head.kind, hub::kClipDataAnswer);
  EXPECT_EQ(std::get<proto::ClipboardData>(*got.back().envelope).offset, 0u);
  EXPECT_FALSE(std::get<proto::ClipboardData>(*got.back().envelope).last);
}

TEST_F(AgentRig, AStartWithFilesGivesTheEngineAPasteWorkerThatTheThreadFeeds) {
  start();
  auto begin = item(helper::kSessionStart, 3);
  begin.head.c = 2;  // the viewer's files may be pasted
  send(begin);
  ASSERT_TRUE(wait_started(1));
  ScriptedEngine* e = nullptr;
  {
    std::lock_guard lock(mu);
    e = engine;
  }
  std::shared_ptr<PasteWorker> worker;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!(worker = paste_worker_of(*link)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(worker);
  {
    std::lock_guard lock(e->mu);
    EXPECT_EQ(e->source.get(), worker.get());
  }
  // The engine puts the viewer's files of transaction 9 up; a paste asks for the group, which
  // the thread turns into the engine's fetch.
  ASSERT_TRUE(e->outputs.try_send(cb::out::FilesOnClipboard{true, 9, 10}));
  std::expected<std::optional<cb::VfileGroupRef>, std::uint32_t> polled;
  while ((polled = worker->poll_group(9), !polled) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(polled);
  auto in = e->inputs->recv(5s);
  ASSERT_TRUE(in);
  ASSERT_TRUE(std::holds_alternative<cb::in::FetchFiles>(*in));
  EXPECT_EQ(std::get<cb::in::FetchFiles>(*in).tid, 9u);
  // The group's stream begins (for the engine), its pages go to the worker.
  auto group_begin = item(helper::kFileGroupBegin);
  group_begin.head.w1 = 9;
  send(group_begin);
  in = e->inputs->recv(5s);
  ASSERT_TRUE(in && std::holds_alternative<cb::in::PeerFileGroup>(*in));
  auto page = item(helper::kFileGroupPage);
  page.head.w1 = 9;
  page.envelope = proto::ClipboardFileGroup{9, 1, {proto::FileEntry{"a", 10, false, 0, 0}}, true};
  send(page);
  while ((polled = worker->poll_group(9), polled && !*polled) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(polled && *polled);
  EXPECT_EQ((**polled)->size(), 1u);
  // The session's end closes the worker and empties the slot.
  send(item(helper::kSessionEnd));
  while (paste_worker_of(*link) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(paste_worker_of(*link));
  EXPECT_EQ(worker->poll_group(9).error(), 0x0110u);
}

}  // namespace
}  // namespace zv::host::service::clip
