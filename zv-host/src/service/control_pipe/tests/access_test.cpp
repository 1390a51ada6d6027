// Who may do what: the level rule on explicit identities, and the whole path over real
// kernel credentials, with zv-control-probe children under other users, without privileges
// or in user namespaces of their own, placed in the sessions of a simulated table.
#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace zv::host::service::testing {
namespace {

using zv::control::AccessLevel;

// The outcomes show the order of precedence. Low integrity or an anonymous token gives no level
// even to an administrator, so "sandboxed root" in the served session is still refused. An
// administrator at High gets T2 whatever the session: session 3 against a served 2. The session
// comparison matters only for an interactive Medium caller, who gets T1 when it matches and T0
// when it differs or no session is served.
TEST(AccessLevelRule, AdministratorsAtHighOrAboveAnyInteractiveCallerByItsSession) {
  struct Case {
    const char* name;
    PipeClientIdentity id;
    std::optional<std::uint32_t> served;
    std::optional<AccessLevel> level;
  };
  // Builds an identity that can be identified unless the last argument says otherwise. Only the
  // "anonymous" case passes 0 there, with everything else set as for a T2 caller, so its refusal
  // can come from nothing but the impersonation level.
  auto id = [](std::uint32_t il, bool admin, bool interactive, std::uint32_t session,
               std::uint32_t imp = kImpersonationIdentify) {
    PipeClientIdentity i;
    i.integrity_rid = il;
    i.is_admin = admin;
    i.is_interactive = interactive;
    i.session_id = session;
    i.impersonation_level = imp;
    return i;
  };
  const std::vector<Case> cases{
      {"system service", id(kIntegritySystem, true, false, 0), 2, AccessLevel::T2},
      {"root in another session", id(kIntegrityHigh, true, true, 3), 2, AccessLevel::T2},
      {"high, not admin, not interactive", id(kIntegrityHigh, false, false, 0), 2, std::nullopt},
      {"user at the served session", id(kIntegrityMedium, false, true, 2), 2, AccessLevel::T1},
      {"user in another session", id(kIntegrityMedium, false, true, 3), 2, AccessLevel::T0},
      {"no served session", id(kIntegrityMedium, false, true, 2), std::nullopt, AccessLevel::T0},
      {"user in no session", id(kIntegrityMedium, false, false, 0), 2, std::nullopt},
      {"sandboxed", id(kIntegrityLow, false, true, 2), 2, std::nullopt},
      {"sandboxed root", id(kIntegrityLow, true, true, 2), 2, std::nullopt},
      {"anonymous", id(kIntegrityHigh, true, true, 2, 0), 2, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(assign_access_level(k.id, k.served), k.level);
  }
}

// A slot is an owning handle: destroying it gives its place back to the table. The cap is counted
// per SID, so one user at the limit does not hinder another.
TEST(SidTable, FourSlotsPerUserAndNoEntryLeftWhenTheyAreGone) {
  auto table = std::make_shared<SidConnectionTable>();
  std::vector<SidSlot> slots;
  for (int i = 0; i < 4; ++i) {
    auto s = table->acquire("S-1-22-1-1001");
    ASSERT_TRUE(s);
    slots.push_back(std::move(*s));
  }
  // The fifth request is refused while four slots are held, and the count below must still be 4: a
  // refused acquire may not leave a trace.
  EXPECT_FALSE(table->acquire("S-1-22-1-1001"));
  // The returned slot is a temporary that dies at the end of the statement, so the second user
  // holds nothing by the time the entries are checked.
  EXPECT_TRUE(table->acquire("S-1-22-1-1002"));
  EXPECT_EQ(table->count("S-1-22-1-1001"), 4u);
  // Dropping one slot brings the user from 4 to 3, which lets the next acquire succeed. That slot
  // is a temporary too, so three remain for clear() to release.
  slots.pop_back();
  EXPECT_TRUE(table->acquire("S-1-22-1-1001"));
  slots.clear();
  // With the last slot gone the user's record itself must vanish, not stay behind with a count of
  // zero.
  EXPECT_EQ(table->entries(), 0u);
}

class Access : public ServerFixture {
 protected:
  // A viewer session that the status lists.
  std::uint64_t viewer() {
    auto r = hub->registry().register_session(std::string("ZV1-VIEWER"), false, std::nullopt, {});
    hub->registry().mark_session_active(r.id);
    return r.id;
  }
  // The command line for CredChild. It starts the program with execv, which does not search PATH,
  // so the first element has to be a usable path. The extra options follow the "probe" command.
  std::vector<std::string> probe(std::vector<std::string> extra) {
    std::vector<std::string> argv{ZV_CONTROL_PROBE_BIN, "--socket", pipe().string(), "--client",
                                  "probe"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

// One server handles all the cases in turn, with a fresh child for each. The test process must
// itself be root: a child has to be able to switch to uid 1001, and the cases without a uid expect
// t2. The fixture's hub reports session 2 as the served one.
TEST_F(Access, MatrixOverRealCredentials) {
  struct Case {
    const char* name;
    ChildCreds creds;
    std::optional<std::uint32_t> session;  // none: in no session
    std::vector<std::string> expect;       // in the probe's output
    const char* refusal;                   // in the log when refused
  };
  // A case either lists fragments to find in the probe's output or names a refusal to find in the
  // log, with nullptr meaning the caller is let in. "user in session 3" expects an empty clients
  // list although a viewer exists.
  const std::vector<Case> cases{
      {"root outside a session",
       {},
       std::nullopt,
       {R"("level":"t2")", R"("caller_session":0)"},
       nullptr},
      {"root in session 3",
       {},
       3,
       {R"("level":"t2")", R"("caller_session":3)", "ZV1-VIEWER"},
       nullptr},
      {"user in the served session",
       {.uid = 1001},
       2,
       {R"("level":"t1")", R"("caller_session":2)", R"("console_session":2)", "ZV1-VIEWER"},
       nullptr},
      {"user in session 3", {.uid = 1001}, 3, {R"("level":"t0")", R"("clients":[])"}, nullptr},
      {"user in no session", {.uid = 1001}, std::nullopt, {}, "не интерактивный — закрываю"},
      {"user without new privileges", {.uid = 1001, .no_new_privs = true}, 2, {}, "il=4096"},
      {"user in a user namespace of its own",
       {.uid = 1001, .own_user_namespace = true},
       2,
       {},
       "il=4096"},
      {"root in a user namespace of its own", {.own_user_namespace = true}, 2, {}, "il=4096"},
  };
  // The viewer is registered before any probe runs, so an empty clients list at t0 means it was
  // hidden and not that there was nobody to list.
  viewer();
  start();
  ASSERT_TRUE(listening());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Forgets the previous case's lines; otherwise an earlier refusal could satisfy the wait
    // below.
    log.clear();
    CredChild child(k.creds, probe({"--request", R"({"type":"GetStatus","id":2})"}));
    // This has to happen between fork and go(). The child is still blocked on its gate, so it
    // cannot connect before the table knows its session, and exec keeps the pid, so the entry
    // holds for the probe as well.
    if (k.session) sessions->set_process_session(child.pid(), *k.session);
    child.go();
    auto [code, out] = child.finish();
    // A refused caller learns nothing: the probe exits with 1 and prints nothing, and the reason
    // appears only in the host's log.
    if (k.refusal) {
      EXPECT_EQ(code, 1) << out;
      EXPECT_EQ(out, "");
      ASSERT_TRUE(log.wait_for("анонимный, ниже Medium или не интерактивный")) << log.all();
      EXPECT_NE(log.line("анонимный, ниже Medium").find(k.refusal), std::string::npos)
          << log.line("анонимный");
      continue;
    }
    EXPECT_EQ(code, 0) << out << log.all();
    for (const auto& e : k.expect) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
  }
}

TEST_F(Access, APeerThatIsGoneBeforeItIsIdentifiedIsClosedWithoutReply) {
  // The child connects, sends its Hello and is gone (exited and reaped) before the
  // connection looks at it.
  auto listener = platform::create_pipe_listener(dir.path / "held", {.everyone = true}, 4);
  ASSERT_TRUE(listener);
  // The frame is already written when connected() turns true, so the connection has a valid Hello
  // to read and only the missing process can make it fail.
  HoldingChild gone(dir.path / "held", 1001,
                    RawClient::frame(R"({"type":"Hello","id":1,"proto":1,"client":"x"})"));
  ASSERT_TRUE(gone.connected());
  // end() waits for the child, so its pid no longer exists from here on. The connection itself
  // stays queued on the listener and can still be accepted. The test accepts by hand, without the
  // server, to fix this order.
  gone.end();
  pollfd p{listener->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  const int fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto table = std::make_shared<SidConnectionTable>();
  auto slot = table->acquire(sid_of_uid(1001));
  ControlSocket socket(scope->strand());
  socket.assign(boost::asio::local::stream_protocol(), fd);
  // The slot moves into the connection. The table becoming empty at the end shows that this early
  // exit releases it too.
  scope->spawn(run_control_connection(std::move(socket), std::move(*slot),
                                      ConnectionDeps{hub, dispatch, sessions, clock}));
  ASSERT_TRUE(log.wait_for("канал службы: токен клиента не прочитан — закрываю")) << log.all();
  EXPECT_EQ(log.count("клиент подключился"), 0u);
  EXPECT_TRUE(eventually([&] { return table->entries() == 0; }));
}

TEST_F(Access, ProbeSeesTheViewerAndItsDisconnectionWhileTheLowestLevelSeesNeither) {
  viewer();
  start();
  ASSERT_TRUE(listening());
  CredChild admin(
      {}, probe({"--request", R"({"type":"GetStatus","id":2})", "--subscribe", "--seconds", "4"}));
  CredChild low({.uid = 1001}, probe({"--subscribe", "--seconds", "4"}));
  // Session 3 differs from the served session 2, which puts this child at t0. The other child is
  // root and gets t2 without being in a session.
  sessions->set_process_session(low.pid(), 3);
  admin.go();
  low.go();
  // Only Subscribe raises this counter, not GetStatus, so 2 means one subscription from each
  // child. Events sent before that could miss a subscriber.
  ASSERT_TRUE(eventually([&] { return dispatch->subscribed.load() == 2; })) << log.all();
  // A viewer comes and goes while both are subscribed; the marker shows the events flowed.
  const auto id = viewer();
  // ConfigChanged is an event that t0 may see too, so both outputs must contain it.
  zv::control::ConfigChanged marker;
  marker.revision = "marker";
  hub->broadcast_event(marker);
  hub->registry().unregister_session(id, 0);
  auto [admin_code, admin_out] = admin.finish();
  auto [low_code, low_out] = low.finish();
  EXPECT_EQ(admin_code, 0);
  EXPECT_NE(admin_out.find("ZV1-VIEWER"), std::string::npos) << admin_out;
  EXPECT_NE(admin_out.find(R"("type":"ClientConnected")"), std::string::npos) << admin_out;
  EXPECT_NE(admin_out.find(R"("type":"ClientDisconnected")"), std::string::npos) << admin_out;
  EXPECT_NE(admin_out.find("marker"), std::string::npos) << admin_out;
  EXPECT_EQ(low_code, 0);
  EXPECT_NE(low_out.find(R"("level":"t0")"), std::string::npos) << low_out;
  EXPECT_NE(low_out.find("marker"), std::string::npos) << low_out;
  EXPECT_EQ(low_out.find("ClientDisconnected"), std::string::npos) << low_out;
  EXPECT_EQ(low_out.find("ClientConnected"), std::string::npos) << low_out;
}

}  // namespace
}  // namespace zv::host::service::testing
