// The long-lived client against scripted far ends of real socket pairs, on a clock that moves
// only when the test moves it: the connection's phases, the retry waits, the job queue and
// every way a job is answered, and the request queue's own failures.
#include "corvane/control/client.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "control_fixture.hpp"

namespace corvane::control::testing {
namespace {

using L = ctl::AccessLevel;
using Tp = zv::runtime::TaskClock::time_point;

constexpr std::string_view kDown = "Управляющий канал службы недоступен";

ctl::HelloAck ack(L level) {
  ctl::HelloAck a;
  a.id = 1;
  a.proto = 1;
  a.level = level;
  return a;
}

ctl::StatusReport report_with(std::vector<std::uint64_t> sessions) {
  ctl::StatusReport r;
  r.pin_set = true;
  for (auto s : sessions) {
    ctl::Client c;
    c.session = s;
    r.clients.push_back(c);
  }
  return r;
}

std::vector<std::uint64_t> sessions_in(const View& v) {
  std::vector<std::uint64_t> out;
  if (v.status)
    for (const auto& c : v.status->clients) out.push_back(c.session);
  return out;
}

class ClientTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    log_.join(executor(), kWorkers);
    opener_ = std::make_shared<ScriptedOpener>(clock_);
  }
  void TearDown() override {
    if (client_) client_->stop();
    client_.reset();
    RuntimeTest::TearDown();
  }

  void spawn(std::uint32_t first_status_id = 3, std::function<bool()> installed = {}) {
    ControlCallbacks cb;
    cb.on_view = [this](View v) {
      std::lock_guard lock(mutex_);
      views_.push_back(std::move(v));
    };
    cb.on_event = [this](const ctl::Reply& r) {
      std::lock_guard lock(mutex_);
      events_.push_back(ctl::reply_text(r));
    };
    client_ = spawn_control_client(executor(), opener_, std::move(cb),
                                   {.first_retry_delay = 250ms,
                                    .clock = clock_,
                                    .first_status_id = first_status_id,
                                    .service_installed = std::move(installed)});
  }

  std::size_t view_count() const {
    std::lock_guard lock(mutex_);
    return views_.size();
  }
  // The `n`th published view (from 1), once it is there.
  View view_number(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return view_count() >= n; })) << "view " << n << " never came";
    std::lock_guard lock(mutex_);
    return n <= views_.size() ? views_[n - 1] : View{};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The next connection, greeted at `level`, subscribed and given its first status (with
  // `report`); the request ids after it continue from the GetStatus's.
  ControlPeer connect(L level, ctl::StatusReport report = report_with({})) {
    auto peer = opener_->accept();
    EXPECT_TRUE(peer);
    EXPECT_TRUE(std::holds_alternative<ctl::Hello>(peer->next_request(5s).value()));
    EXPECT_TRUE(peer->send(ack(level)));
    const auto subscribe = peer->next_request(5s);
    EXPECT_EQ(subscribe, ctl::Request(ctl::Subscribe{2}));
    EXPECT_TRUE(peer->send(ctl::Subscribed{2}));
    const auto status = peer->next_request(5s);
    EXPECT_TRUE(status && std::holds_alternative<ctl::GetStatus>(*status));
    if (status) {
      EXPECT_TRUE(peer->send(ctl::Status{ctl::request_id(*status), std::move(report)}));
    }
    EXPECT_TRUE(eventually([&] { return client_->view().peek().has_status; }));
    return std::move(*peer);
  }

  std::future<JobAnswer> request(ServiceJob job) {
    return start(request_service(*client_, std::move(job)));
  }

  WorkerLog log_;
  std::shared_ptr<ScriptedOpener> opener_;
  std::shared_ptr<ControlClient> client_;
  mutable std::mutex mutex_;
  std::vector<View> views_;
  std::vector<std::string> events_;
};

std::vector<long long> gaps_ms(const std::vector<Tp>& at) {
  std::vector<long long> out;
  for (std::size_t i = 1; i < at.size(); ++i)
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count());
  return out;
}

TEST_F(ClientTest, WithoutAServiceTheWaitsDoubleToFiveSecondsAndAreNeverReset) {
  const UiMessage missing = verify_failed_message("No such file or directory (os error 2)");
  opener_->fail_all(missing);
  spawn();
  const std::vector<long long> waits = {250, 500, 1000, 2000, 4000, 5000, 5000};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return opener_->opens() == static_cast<int>(i + 1); }));
    // The view of the failed attempt comes before its wait.
    const View v = view_number(i + 1);
    EXPECT_FALSE(v.connected);
    EXPECT_EQ(v.error, missing);
    EXPECT_EQ(v.generation, 0u);
    advance_when_waiting(std::chrono::milliseconds(waits[i] - 1));
    EXPECT_FALSE(eventually([&] { return opener_->opens() > static_cast<int>(i + 1); }, 20ms));
    clock_->advance(1ms);
  }
  ASSERT_TRUE(eventually([&] { return opener_->opens() == 8; }));
  EXPECT_EQ(gaps_ms(opener_->opened_at()), waits);
  // Eight failures of one reason: one warning.
  EXPECT_EQ(log_.count(kDown), 1u) << log_.all();
  EXPECT_NE(log_.all().find("Не удалось подтвердить канал ZV-Host"), std::string::npos)
      << log_.all();

  // A connection that succeeds and then breaks is followed by a wait of 5 s as well.
  opener_->fail_all(std::nullopt);
  advance_when_waiting(5000ms);
  auto peer = connect(L::T1);
  peer.close();
  // The break after a connection is news again.
  ASSERT_TRUE(eventually([&] { return log_.count(kDown) == 2; })) << log_.all();
  advance_when_waiting(4999ms);
  EXPECT_FALSE(eventually([&] { return opener_->opens() > 9; }, 20ms));
  advance_when_waiting(1ms);
  ASSERT_TRUE(eventually([&] { return opener_->opens() == 10; }));
  EXPECT_EQ(gaps_ms(opener_->opened_at()).back(), 5000);
}

TEST(OutageNotes, EachReasonIsWarnedOfOnceAndNoneWithoutTheService) {
  OutageNotes notes;
  const struct {
    const char* reason;
    bool installed;
    bool warned;
  } steps[] = {
      {"нет канала", false, false}, {"нет канала", false, false},  // no service: silence
      {"нет канала", true, true},   {"нет канала", true, false},   // installed: news once
      {"отказ", true, true},        {"нет канала", true, true},    // each change of reason
      {"нет канала", false, false}, {"нет канала", true, true},    // removed and installed
  };
  for (const auto& s : steps)
    EXPECT_EQ(notes.warn(s.reason, s.installed), s.warned) << s.reason << " " << s.installed;
  notes.connected();
  EXPECT_TRUE(notes.warn("нет канала", true));
}

TEST_F(ClientTest, WithoutAnInstalledServiceTheMissingPipeIsNoWarning) {
  const UiMessage missing = verify_failed_message("No such file or directory (os error 2)");
  opener_->fail_all(missing);
  std::atomic<bool> installed{false};
  spawn(3, [&installed] { return installed.load(); });
  const std::vector<long long> waits = {250, 500, 1000};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return opener_->opens() == static_cast<int>(i + 1); }));
    EXPECT_EQ(view_number(i + 1).error, missing);
    advance_when_waiting(std::chrono::milliseconds(waits[i]));
  }
  ASSERT_TRUE(eventually([&] { return opener_->opens() == 4; }));
  (void)view_number(4);
  EXPECT_EQ(log_.count(kDown), 0u) << log_.all();
  // Installed now, still without its pipe: one warning.
  installed = true;
  advance_when_waiting(2000ms);
  ASSERT_TRUE(eventually([&] { return log_.count(kDown) == 1; })) << log_.all();
}

TEST_F(ClientTest, AConnectionIsPublishedAtItsHelloAtItsStatusAndAtItsEnd) {
  spawn();
  ASSERT_EQ(snapshot_host_view(client_->view()), View{});
  auto peer = connect(L::T1, report_with({4}));
  const View hello = view_number(1);
  EXPECT_TRUE(hello.connected);
  EXPECT_EQ(hello.level, L::T1);
  EXPECT_FALSE(hello.status);
  EXPECT_EQ(hello.generation, 1u);
  const View first = view_number(2);
  EXPECT_EQ(sessions_in(first), std::vector<std::uint64_t>{4});
  EXPECT_EQ(first.generation, 1u);

  ctl::ClientConnected viewer;
  viewer.client.session = 9;
  ASSERT_TRUE(peer.send(viewer));
  EXPECT_EQ(sessions_in(view_number(3)), (std::vector<std::uint64_t>{4, 9}));
  // The event was seen before its view.
  EXPECT_EQ(events().front().find(R"({"type":"Status")"), 0u);
  EXPECT_EQ(events().back().find(R"({"type":"ClientConnected")"), 0u);

  // A Lagged while idle: a fresh GetStatus with the next id, at once.
  ASSERT_TRUE(peer.send(ctl::Lagged{5}));
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::GetStatus{4}));
  ASSERT_TRUE(peer.send(ctl::Status{4, report_with({9})}));
  EXPECT_EQ(sessions_in(view_number(4)), std::vector<std::uint64_t>{9});

  peer.close();
  const View down = view_number(5);
  EXPECT_EQ(down, (View{false, std::nullopt, std::nullopt, {}, io_text(), 0}));
  EXPECT_EQ(log_.count(kDown), 1u);

  // The next connection is the second.
  advance_when_waiting(250ms);
  auto again = connect(L::T2);
  EXPECT_EQ(view_number(6).generation, 2u);
  EXPECT_EQ(view_number(7).generation, 2u);
  EXPECT_EQ(snapshot_host_view(client_->view()).level, L::T2);
}

TEST_F(ClientTest, OnlySubscribedWithItsIdMayFollowTheSubscribe) {
  spawn();
  const auto subscribe_and_answer = [&](std::optional<ctl::Reply> answer) {
    auto peer = opener_->accept();
    EXPECT_TRUE(peer);
    EXPECT_TRUE(peer->next_request(5s));
    EXPECT_TRUE(peer->send(ack(L::T1)));
    EXPECT_EQ(peer->next_request(5s), ctl::Request(ctl::Subscribe{2}));
    if (answer) {
      EXPECT_TRUE(peer->send(*answer));
    }
    return std::move(*peer);
  };
  // Each attempt asks for four sleeps (the two writes and the two waits for an answer), each
  // wait to retry for one.
  ctl::ClientConnected early;
  early.client.session = 1;
  auto p1 = subscribe_and_answer(early);  // an event before Subscribed
  EXPECT_EQ(view_number(2).error, key("ctl.expect_subscribed"));
  EXPECT_TRUE(p1.closed_by_client(5s));
  advance_when_waiting(250ms, 5);
  auto p2 = subscribe_and_answer(ctl::Subscribed{3});
  EXPECT_EQ(view_number(4).error, key("ctl.expect_subscribed"));
  advance_when_waiting(500ms, 10);
  auto p3 = subscribe_and_answer(std::nullopt);  // silence
  advance_when_waiting(5000ms, 14);
  EXPECT_EQ(view_number(6).error, key("ctl.no_answer"));
  EXPECT_TRUE(events().empty()) << "nothing before Subscribed is an event";
}

TEST_F(ClientTest, BeforeTheFirstStatusNothingIsQueued) {
  spawn();
  auto peer = opener_->accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_request(5s));
  ASSERT_TRUE(peer->send(ack(L::T1)));
  ASSERT_EQ(peer->next_request(5s), ctl::Request(ctl::Subscribe{2}));
  ASSERT_TRUE(peer->send(ctl::Subscribed{2}));
  ASSERT_TRUE(peer->next_request(5s));  // the first GetStatus, not yet answered
  auto f = request(ServiceJob::get_status());
  EXPECT_EQ(got(f).error(), key("ctl.no_answer"));
  EXPECT_EQ(client_->jobs().size(), 0u);
  EXPECT_EQ(peer->unread_bytes(50ms), 0u);
}

TEST_F(ClientTest, AtT0ChangesAreRefusedUnsentAndReadsAreServed) {
  spawn();
  auto peer = connect(L::T0, report_with({1, 2}));
  EXPECT_TRUE(sessions_in(view_number(2)).empty());
  auto refused = request(ServiceJob::disconnect_client(1));
  EXPECT_EQ(got(refused).error(), key("ctl.need_t1"));
  ServiceJob::SetConfig edit;
  edit.base_revision = "r";
  auto edited = request(ServiceJob::set_config(edit));
  EXPECT_EQ(got(edited).error(), key("ctl.need_t1"));
  EXPECT_EQ(peer.unread_bytes(50ms), 0u);

  auto status = request(ServiceJob::get_status());
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::GetStatus{4}));
  ASSERT_TRUE(peer.send(ctl::Status{4, report_with({3})}));
  const auto out = got(status);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out) << "a GetStatus is done without a reply";
  EXPECT_TRUE(snapshot_host_view(client_->view()).status->clients.empty());
}

TEST_F(ClientTest, EachKindOfJobAndItsAnswer) {
  spawn();
  auto peer = connect(L::T2, report_with({5}));

  // A Config of an older id goes to the events; the awaited one is the answer.
  auto config = start(query_service(*client_));
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::GetConfig{4}));
  ctl::Config stale;
  stale.id = 3;
  stale.revision = "old";
  ctl::Config awaited;
  awaited.id = 4;
  awaited.revision = "new";
  ASSERT_TRUE(peer.send(stale));
  ASSERT_TRUE(peer.send(awaited));
  const auto c = got(config);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<ctl::Config>(*c).revision, "new");
  EXPECT_EQ(events().back().find(R"({"type":"Config","id":3)"), 0u);

  // An Error to a SetConfig is its answer; to any other job a service error with its code.
  ServiceJob::SetConfig edit;
  edit.base_revision = "new";
  edit.set["video.fps"] = 30;
  auto set = request(ServiceJob::set_config(edit));
  const auto sent = peer.next_request(5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<ctl::SetConfig>(*sent), (ctl::SetConfig{5, "new", edit.set, {}}));
  ASSERT_TRUE(peer.send(ctl::control_error(5, ctl::ControlErrorCode::Conflict, "конфликт")));
  const auto s = got(set);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(std::get<ctl::ErrorRecord>(**s).code, ctl::ControlErrorCode::Conflict);

  auto denied = request(ServiceJob::disconnect_client(5));
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::DisconnectClient{6, 5}));
  ASSERT_TRUE(peer.send(ctl::control_error(6, ctl::ControlErrorCode::Denied, "нет")));
  EXPECT_EQ(got(denied).error(), UiMessage::key("ctl.service_error", {{"code", "Denied"}}));

  // Disconnected of the right session is done; a Lagged meanwhile is acted on right after.
  auto dropped = request(ServiceJob::disconnect_client(5));
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::DisconnectClient{7, 5}));
  ASSERT_TRUE(peer.send(ctl::Lagged{1}));
  ASSERT_TRUE(peer.send(ctl::ClientDisconnected{5}));
  ASSERT_TRUE(peer.send(ctl::Disconnected{7, 5}));
  const auto d = got(dropped);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::GetStatus{8}));
  EXPECT_TRUE(snapshot_host_view(client_->view()).connected);
  EXPECT_TRUE(sessions_in(snapshot_host_view(client_->view())).empty());
}

TEST_F(ClientTest, ADisconnectedOfAnotherSessionAnswersNothingAndTheConnectionEnds) {
  spawn();
  auto peer = connect(L::T1, report_with({5}));
  auto f = request(ServiceJob::disconnect_client(5));
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::DisconnectClient{4, 5}));
  ASSERT_TRUE(peer.send(ctl::Disconnected{4, 6}));
  ASSERT_TRUE(peer.send(ctl::Subscribed{4}));
  // Sleeps so far: Hello 2, Subscribe 2, GetStatus 2, the request's 1, the job's write and wait.
  advance_when_waiting(5000ms, 9);
  EXPECT_EQ(got(f).error(), key("ctl.no_answer"));
  EXPECT_EQ(view_number(3).error, key("ctl.no_answer"));
  EXPECT_TRUE(peer.closed_by_client(5s));
  advance_when_waiting(250ms);
  EXPECT_TRUE(opener_->accept());
}

TEST_F(ClientTest, TheQueueHoldsEightAndAFullOneIsBusy) {
  spawn();
  auto peer = connect(L::T1);
  auto served = request(ServiceJob::disconnect_client(1));  // served, answered by nobody
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::DisconnectClient{4, 1}));
  std::vector<std::future<JobAnswer>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(request(ServiceJob::get_status()));
  ASSERT_TRUE(eventually([&] { return client_->jobs().size() == 8; }));
  auto ninth = request(ServiceJob::get_status());
  EXPECT_EQ(got(ninth).error(), key("ctl.queue_busy"));
  EXPECT_FALSE(ready(served));
  // The connection breaks: the served job gets the failure, the waiting ones the wait's answer.
  peer.close();
  EXPECT_EQ(got(served).error(), io_text());
  for (auto& w : waiting) EXPECT_EQ(got(w).error(), key("ctl.no_answer"));
}

TEST_F(ClientTest, AJobOfAnEarlierConnectionIsChangedAndNotSent) {
  spawn();
  auto first = connect(L::T1);
  first.close();
  advance_when_waiting(250ms);
  auto second = connect(L::T1);
  ASSERT_EQ(client_->view().peek().generation, 2u);
  // As a caller that looked at the view before the reconnect and queued after it.
  auto answer = std::make_shared<AnswerChannel>(1);
  ASSERT_TRUE(client_->jobs().try_send(
      ControlJob{ServiceJob::disconnect_client(1), 1, JobAnswerSender(answer)}));
  auto r = answer->recv(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), key("ctl.changed"));
  EXPECT_EQ(second.unread_bytes(50ms), 0u);
}

// A caller that gave up after its 6 s is not served later: its change never reaches the host.
TEST_F(ClientTest, AJobWhoseCallerGaveUpIsNeverWritten) {
  spawn();
  auto peer = connect(L::T1, report_with({101, 102, 103}));
  // Sleeps so far: 6 for the connection's three exchanges.
  // Queued one after the other (each caller runs on a strand of its own).
  auto a = request(ServiceJob::disconnect_client(101));
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::DisconnectClient{4, 101}));
  auto b = request(ServiceJob::disconnect_client(102));
  ASSERT_TRUE(eventually([&] { return client_->jobs().size() == 1; }));
  auto c = request(ServiceJob::disconnect_client(103));
  ASSERT_TRUE(eventually([&] { return client_->jobs().size() == 2; }));
  advance_when_waiting(4900ms, 11);  // the three requests' sleeps, a's write and its wait
  ASSERT_TRUE(peer.send(ctl::Disconnected{4, 101}));
  EXPECT_TRUE(got(a));
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::DisconnectClient{5, 102}));
  advance_when_waiting(1100ms, 13);  // 6 s after the requests: b and c give up
  EXPECT_EQ(got(b).error(), key("ctl.no_answer"));
  EXPECT_EQ(got(c).error(), key("ctl.no_answer"));
  advance_when_waiting(3800ms);  // b's answer is still in time for the task
  ASSERT_TRUE(peer.send(ctl::Disconnected{5, 102}));

  auto d = request(ServiceJob::get_status());
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::GetStatus{6})) << "c was written";
  ASSERT_TRUE(peer.send(ctl::Status{6, report_with({103})}));
  EXPECT_TRUE(got(d));
}

TEST_F(ClientTest, WhenTheIdsRunOutTheJobIsDroppedAndTheConnectionEnds) {
  spawn(std::numeric_limits<std::uint32_t>::max() - 1);
  auto peer = connect(L::T1);
  auto last = request(ServiceJob::get_status());
  EXPECT_EQ(peer.next_request(5s), ctl::Request(ctl::GetStatus{4294967295u}));
  ASSERT_TRUE(peer.send(ctl::Status{4294967295u, report_with({})}));
  EXPECT_TRUE(got(last));
  auto none = request(ServiceJob::get_status());
  EXPECT_EQ(got(none).error(), key("ctl.closed"));
  EXPECT_EQ(view_number(4).error, key("ctl.id_exhausted"));
  EXPECT_TRUE(peer.closed_by_client(5s));
}

TEST_F(ClientTest, WhileWaitingToRetryJobsAreNoAnswerAndTheLastSenderEndsTheTask) {
  spawn();
  auto peer = connect(L::T1);
  // Queued while connected, taken by the wait after the connection broke.
  auto answer = std::make_shared<AnswerChannel>(1);
  peer.close();
  ASSERT_TRUE(eventually([&] { return !client_->view().peek().connected; }));
  ASSERT_TRUE(
      client_->jobs().try_send(ControlJob{ServiceJob::get_status(), 1, JobAnswerSender(answer)}));
  auto r = answer->recv(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), key("ctl.no_answer"));
  EXPECT_EQ(opener_->opens(), 1);

  // No sender left: the task ends in its wait, without another attempt.
  client_->jobs().close();
  ASSERT_TRUE(eventually([&] { return !client_->running(); }));
  EXPECT_EQ(opener_->opens(), 1);
  auto late = request(ServiceJob::get_status());
  EXPECT_EQ(got(late).error(), key("ctl.no_answer"));
}

TEST_F(ClientTest, AClosedQueueEndsAServingConnection) {
  spawn();
  auto peer = connect(L::T1);
  client_->jobs().close();
  EXPECT_EQ(view_number(3).error, key("ctl.closed"));
  EXPECT_TRUE(peer.closed_by_client(5s));
  ASSERT_TRUE(eventually([&] { return !client_->running(); }));
  EXPECT_EQ(log_.count(kDown), 1u);
}

}  // namespace
}  // namespace corvane::control::testing
