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

  // A name that is not UTF-8 still gives the pages a text they can read.
  View odd = connected_at(ctl::AccessLevel::T1);
  odd.files.push_back(FilesNote{6, "bad\xFF.pdf", 1, 1, 9});
  EXPECT_EQ(view_json(odd), R"({"connected":true,"level":"t1","status":null,"files":)"
                            "[{\"session\":6,\"name\":\"bad\uFFFD.pdf\",\"items\":1,\"files\":1,"
                            R"("bytes":9}],"error":null})");

  View down;
  down.error = UiMessage::text("ошибка ввода-вывода кадра");
  EXPECT_EQ(view_json(down), R"({"connected":false,"level":null,"status":null,"files":[],)"
                             R"("error":"ошибка ввода-вывода кадра"})");
  down.error = UiMessage::key("ctl.verify_failed", {{"detail", "x (os error 2)"}});
  EXPECT_EQ(view_json(down), R"({"connected":false,"level":null,"status":null,"files":[],)"
                             R"("error":)" +
                                 i18n::message_json_text(*down.error) + "}");
}

// The status as the pages get it, literal: what is left out, what is null, the words.
TEST(ViewJsonTest, StatusMembersLeftOutOrNull) {
  const std::string head = R"({"connected":true,"level":"t2","status":)";
  const std::string tail = R"(,"files":[],"error":null})";
  ctl::StatusReport bare;  // no mode, permissions or encoder: none of those keys
  ctl::StatusReport full;
  full.service = ctl::Service{"0.4.33", 4242, 1700000000, 5, std::nullopt};
  full.identity = ctl::Identity{"123456789", "ZV1-H"};
  full.listen = "0.0.0.0:47990";
  full.direct = true;
  full.rendezvous = ctl::Rendezvous{true,         "rv.example:7301", ctl::RendezvousState::Error,
                                    std::nullopt, 1700000100,        ctl::RendezvousFailure::Tls};
  full.agent = ctl::Agent{std::nullopt, ctl::AgentState::Restarting};
  full.pin_set = true;
  full.clients = {ctl::Client{3, "ZV1-V", ctl::ClientPath::Relay, std::nullopt, 10, 20}};
  full.mode = ctl::HostMode::App;
  full.permissions = ctl::Permissions{ctl::PermissionState::NotDetermined,
                                      ctl::PermissionState::Granted, std::nullopt};
  full.encoder = ctl::Encoder{"nvenc", "hevc", "GPU 0", "", ""};
  ctl::StatusReport extras = full;
  extras.service->build = "abc123";
  extras.rendezvous = ctl::Rendezvous{};
  extras.agent->session = 2;
  extras.clients[0].path = ctl::ClientPath::Direct;
  extras.clients[0].peer_ip = "10.0.0.9";
  extras.permissions->downloads = ctl::PermissionState::Denied;
  extras.encoder->chroma = "444";
  const struct {
    const ctl::StatusReport& status;
    std::string_view want;
  } cases[] = {
      {bare, R"({"service":null,"identity":null,"listen":null,"direct":false,"rendezvous":null,)"
             R"("agent":null,"pin_set":false,"clients":[]})"},
      {full,
       R"({"service":{"version":"0.4.33","pid":4242,"started_unix":1700000000,"uptime_s":5},)"
       R"("identity":{"device_id":"123456789","fingerprint":"ZV1-H"},"listen":"0.0.0.0:47990",)"
       R"("direct":true,"rendezvous":{"enabled":true,"server":"rv.example:7301","state":"error",)"
       R"("registered_since_unix":null,"last_heartbeat_unix":1700000100,"error":"tls"},)"
       R"("agent":{"session":null,"state":"restarting"},"pin_set":true,)"
       R"("clients":[{"session":3,"client_fingerprint":"ZV1-V","path":"relay","peer_ip":null,)"
       R"("since_unix":10,"duration_s":20}],"mode":"app",)"
       R"("permissions":{"screen_recording":"not_determined","accessibility":"granted"},)"
       R"("encoder":{"backend":"nvenc","codec":"hevc","adapter":"GPU 0","note":""}})"},
      {extras,
       R"({"service":{"version":"0.4.33","pid":4242,"started_unix":1700000000,"uptime_s":5,)"
       R"("build":"abc123"},"identity":{"device_id":"123456789","fingerprint":"ZV1-H"},)"
       R"("listen":"0.0.0.0:47990","direct":true,"rendezvous":{"enabled":false,"server":null,)"
       R"("state":"off","registered_since_unix":null,"last_heartbeat_unix":null,"error":null},)"
       R"("agent":{"session":2,"state":"restarting"},"pin_set":true,)"
       R"("clients":[{"session":3,"client_fingerprint":"ZV1-V","path":"direct",)"
       R"("peer_ip":"10.0.0.9","since_unix":10,"duration_s":20}],"mode":"app",)"
       R"("permissions":{"screen_recording":"not_determined","accessibility":"granted",)"
       R"("downloads":"denied"},"encoder":{"backend":"nvenc","codec":"hevc","adapter":"GPU 0",)"
       R"("note":"","chroma":"444"}})"},
  };
  for (const auto& c : cases) {
    View v = connected_at(ctl::AccessLevel::T2);
    v.status = c.status;
    EXPECT_EQ(view_json(v), head + std::string(c.want) + tail);
  }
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
  // The listener that came up after the first status: its address and the reachable ones.
  EXPECT_TRUE(apply_event_to_view(v, ctl::ListenChanged{"0.0.0.0:47989", {"192.0.2.7:47989"}}));
  EXPECT_EQ(v.status->listen, std::optional<std::string>("0.0.0.0:47989"));
  EXPECT_EQ(v.status->reachable, std::vector<std::string>{"192.0.2.7:47989"});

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
