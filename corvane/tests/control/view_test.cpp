// The host view: its JSON form, the rules by which replies and events change it, and how a
// change is published.
#include "corvane/control/view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::control {
namespace {

ctl::Client client(std::uint64_t session, std::string fingerprint = "ZV1-A") {
  ctl::Client c;
  c.session = session;
  c.client_fingerprint = std::move(fingerprint);
  c.peer_ip = "127.0.0.1";
  return c;
}

ctl::Status status_with(std::vector<std::uint64_t> sessions) {
  ctl::Status s;
  s.id = 3;
  s.report.pin_set = true;
  s.report.rendezvous = ctl::Rendezvous{};
  s.report.agent = ctl::Agent{};
  s.report.encoder = ctl::Encoder{"openh264", "h264", "cpu", "", ""};
  for (auto id : sessions) s.report.clients.push_back(client(id));
  return s;
}

ctl::FilesReceived files_from(std::uint64_t session, std::string name, std::uint32_t files = 1) {
  return ctl::FilesReceived{session, 7, std::move(name), files, files, 100 * files};
}

View connected_at(ctl::AccessLevel level) {
  View v;
  v.connected = true;
  v.level = level;
  v.generation = 1;
  return v;
}

std::vector<std::uint64_t> sessions_of(const View& v) {
  std::vector<std::uint64_t> out;
  for (const auto& c : v.status->clients) out.push_back(c.session);
  return out;
}
std::vector<std::string> note_names(const View& v) {
  std::vector<std::string> out;
  for (const auto& n : v.files) out.push_back(n.name);
  return out;
}

TEST(ViewJsonTest, TheInitialViewAndAFullOne) {
  EXPECT_EQ(view_json(View{}),
            R"({"connected":false,"level":null,"status":null,"files":[],"error":null})");

  View v = connected_at(ctl::AccessLevel::T1);
  v.generation = 41;  // never written
  ASSERT_TRUE(apply_event_to_view(v, status_with({5})));
  ASSERT_TRUE(apply_event_to_view(v, files_from(5, "отчёт \"1\".pdf")));
  std::string status = ctl::reply_text(ctl::Status{0, *v.status});
  const std::string prefix = R"({"type":"Status","id":0,)";
  ASSERT_EQ(status.rfind(prefix, 0), 0u);
  status = "{" + status.substr(prefix.size());
  EXPECT_EQ(view_json(v), R"({"connected":true,"level":"t1","status":)" + status +
                              R"(,"files":[{"session":5,"name":"отчёт \"1\".pdf","items":1,)"
                              R"("files":1,"bytes":100}],"error":null})");

  View down;
  down.error = UiMessage::text("ошибка ввода-вывода кадра");
  EXPECT_EQ(view_json(down), R"({"connected":false,"level":null,"status":null,"files":[],)"
                             R"("error":"ошибка ввода-вывода кадра"})");
  down.error = UiMessage::key("ctl.verify_failed", {{"detail", "x (os error 2)"}});
  EXPECT_EQ(view_json(down), R"({"connected":false,"level":null,"status":null,"files":[],)"
                             R"("error":)" +
                                 i18n::message_json_text(*down.error) + "}");
}

TEST(ApplyEventTest, NothingAppliesBeforeTheFirstStatus) {
  View v = connected_at(ctl::AccessLevel::T2);
  const View before = v;
  for (const ctl::Reply& r :
       std::vector<ctl::Reply>{ctl::ClientConnected{client(1)}, ctl::ClientDisconnected{1},
                               ctl::RendezvousChanged{}, ctl::AgentChanged{}, ctl::EncoderChanged{},
                               ctl::ConfigChanged{"r", {}, true}, files_from(1, "a")}) {
    SCOPED_TRACE(ctl::reply_text(r));
    EXPECT_FALSE(apply_event_to_view(v, r));
    EXPECT_EQ(v, before);
  }
  EXPECT_TRUE(apply_event_to_view(v, status_with({})));
}

TEST(ApplyEventTest, ClientsAndTheirNotes) {
  View v = connected_at(ctl::AccessLevel::T1);
  ASSERT_TRUE(apply_event_to_view(v, status_with({1, 2})));
  ASSERT_TRUE(apply_event_to_view(v, files_from(1, "a")));
  ASSERT_TRUE(apply_event_to_view(v, files_from(2, "b")));

  // A second note of a session replaces the first; the other session's stays.
  EXPECT_TRUE(apply_event_to_view(v, files_from(1, "a2", 3)));
  EXPECT_EQ(note_names(v), (std::vector<std::string>{"b", "a2"}));
  EXPECT_EQ(v.files.back().files, 3u);

  // A session that connects again replaces its client and loses its notes.
  EXPECT_TRUE(apply_event_to_view(v, ctl::ClientConnected{client(1, "ZV1-NEW")}));
  EXPECT_EQ(sessions_of(v), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(v.status->clients.back().client_fingerprint, "ZV1-NEW");
  EXPECT_EQ(note_names(v), (std::vector<std::string>{"b"}));

  // A status that no longer lists a session takes its notes away.
  ASSERT_TRUE(apply_event_to_view(v, files_from(1, "a3")));
  EXPECT_TRUE(apply_event_to_view(v, status_with({1})));
  EXPECT_EQ(note_names(v), (std::vector<std::string>{"a3"}));

  EXPECT_TRUE(apply_event_to_view(v, ctl::ClientDisconnected{1}));
  EXPECT_TRUE(v.status->clients.empty());
  EXPECT_TRUE(v.files.empty());
}

TEST(ApplyEventTest, AtT0ThereAreNeverClientsOrNotes) {
  View v = connected_at(ctl::AccessLevel::T0);
  EXPECT_TRUE(apply_event_to_view(v, status_with({1, 2})));
  EXPECT_TRUE(v.status->clients.empty());
  EXPECT_FALSE(apply_event_to_view(v, ctl::ClientConnected{client(3)}));
  EXPECT_FALSE(apply_event_to_view(v, files_from(3, "a")));
  EXPECT_TRUE(v.files.empty());
  EXPECT_TRUE(apply_event_to_view(v, ctl::ClientDisconnected{3}));
  EXPECT_TRUE(apply_event_to_view(v, ctl::ConfigChanged{"r", {}, false}));
  EXPECT_TRUE(v.status->clients.empty());
}

TEST(ApplyEventTest, TheOtherRecordsOfTheStatus) {
  View v = connected_at(ctl::AccessLevel::T2);
  ASSERT_TRUE(apply_event_to_view(v, status_with({1})));
  const ctl::StatusReport before = *v.status;

  EXPECT_TRUE(apply_event_to_view(v, ctl::EncoderChanged{std::nullopt}));
  EXPECT_FALSE(v.status->encoder);
  EXPECT_TRUE(
      apply_event_to_view(v, ctl::EncoderChanged{ctl::Encoder{"nvenc", "hevc", "gpu", "", ""}}));
  EXPECT_EQ(v.status->encoder->backend, "nvenc");

  // Only pin_set: the revision and the keys of the change are not kept.
  EXPECT_TRUE(apply_event_to_view(v, ctl::ConfigChanged{"r9", {"auth.pin_hash"}, false}));
  ctl::StatusReport expected = before;
  expected.pin_set = false;
  expected.encoder = v.status->encoder;
  EXPECT_EQ(*v.status, expected);

  ctl::Rendezvous r;
  r.enabled = true;
  r.state = ctl::RendezvousState::Registered;
  // A change counts whenever its rule ran, also when nothing differs.
  EXPECT_TRUE(apply_event_to_view(v, ctl::RendezvousChanged{r}));
  EXPECT_TRUE(apply_event_to_view(v, ctl::RendezvousChanged{r}));
  EXPECT_EQ(v.status->rendezvous, r);
  ctl::Agent a;
  a.session = 2;
  a.state = ctl::AgentState::Running;
  EXPECT_TRUE(apply_event_to_view(v, ctl::AgentChanged{a}));
  EXPECT_EQ(v.status->agent, a);

  const View now = v;
  for (const ctl::Reply& reply :
       std::vector<ctl::Reply>{ctl::HelloAck{}, ctl::Subscribed{2}, ctl::Config{},
                               ctl::Disconnected{4, 1}, ctl::PinSet{5}, ctl::ConfigApplied{},
                               ctl::control_error(6, ctl::ControlErrorCode::Io, ""), ctl::Lagged{3},
                               ctl::PinAttemptsFailed{5, true}}) {
    SCOPED_TRACE(ctl::reply_text(reply));
    EXPECT_FALSE(apply_event_to_view(v, reply));
    EXPECT_EQ(v, now);
  }
}

TEST(PublishTest, TheEventFirstThenTheChangedCopyWithNoLockHeld) {
  SharedView shared;
  publish_view(shared, {}, connected_at(ctl::AccessLevel::T1));
  std::vector<std::string> calls;
  ControlCallbacks cb;
  cb.on_event = [&](const ctl::Reply& r) {
    // The view is not changed yet when the event is seen.
    calls.push_back("event " + std::string(ctl::reply_name(r)) + " " +
                    std::to_string(snapshot_host_view(shared).status.has_value()));
  };
  cb.on_view = [&](View v) {
    // Reading the shared view here must not wait for a lock held by the publisher.
    calls.push_back("view " + std::to_string(snapshot_host_view(shared) == v));
  };
  handle_control_event(shared, cb, ctl::ClientConnected{client(1)});  // before any status
  handle_control_event(shared, cb, status_with({1}));
  handle_control_event(shared, cb, ctl::Lagged{1});
  EXPECT_EQ(calls, (std::vector<std::string>{"event ClientConnected 0", "event Status 0", "view 1",
                                             "event Lagged 1"}));
  EXPECT_EQ(sessions_of(snapshot_host_view(shared)), (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace corvane::control
