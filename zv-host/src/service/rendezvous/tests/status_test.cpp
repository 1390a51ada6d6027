// The rendezvous status record and the per-server flags it is derived from: one event per
// change, none for a change that changes nothing.

#include <gtest/gtest.h>

#include "service/hub/control_hub.hpp"
#include "service/rendezvous/host.hpp"
#include "service/rendezvous/registrations.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::service::rendezvous {
namespace {

// Checks how server events become one published rendezvous status. ServerRegistrations turns
// per-server registrations, losses and heartbeats into changes of the hub's record, and the hub's
// event queue shows which of them were published. Draining empties that queue without waiting and
// keeps only rendezvous changes, so each check sees just what happened since the previous drain.
// The start-up tests then follow start_rendezvous_host from its server list to the spawned tasks
// and the state of the channel it returns.
std::vector<Rendezvous> drain(EventSubscription& q) {
  std::vector<Rendezvous> out;
  while (auto e = q.try_recv()) {
    if (auto* r = std::get_if<RendezvousChanged>(&*e)) out.push_back(r->rendezvous);
  }
  return out;
}

// Member order matters: `events` and `record` are initialised from `hub`, and being declared after
// it they are destroyed before it.
struct Fixture {
  ControlHub hub{HubInfo{.rendezvous_server = "a:1, b:2", .rendezvous_enabled = true}};
  std::shared_ptr<EventSubscription> events = hub.events().subscribe();
  // The aliasing constructor with an empty owner gives a pointer that owns nothing. The record is
  // part of the hub, so whatever receives this pointer must not outlive the fixture.
  std::shared_ptr<RendezvousStatus> record{std::shared_ptr<void>(), &hub.rendezvous()};
};

TEST(RendezvousStatusRecord, CreatedConnectingWhenEnabledAndOffOtherwise) {
  Fixture f;
  const auto r = f.hub.rendezvous().snapshot();
  EXPECT_EQ(r.state, RendezvousState::Connecting);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.server, "a:1, b:2");
  EXPECT_FALSE(r.registered_since_unix || r.last_heartbeat_unix || r.error);
  // A hub built without settings has rendezvous disabled and no server name to show.
  ControlHub off;
  EXPECT_EQ(off.rendezvous().snapshot().state, RendezvousState::Off);
  EXPECT_FALSE(off.rendezvous().snapshot().server);
}

TEST(RendezvousStatusRecord, TwoServersRegisteringAndFailingPublishOnlyRealChanges) {
  Fixture f;
  // Two servers, addressed below by index 0 and 1. The steps share one history, so each
  // expectation depends on all calls before it.
  ServerRegistrations regs(2, f.record);

  regs.note_server_registered(0, 1000);
  auto got = drain(*f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, RendezvousState::Registered);
  EXPECT_EQ(got[0].registered_since_unix, 1000u);
  EXPECT_EQ(got[0].last_heartbeat_unix, 1000u);

  regs.note_server_registered(1, 1005);  // a second server: nothing new
  EXPECT_TRUE(drain(*f.events).empty());
  regs.mark_connecting_if_none();  // a reconnect while one is registered: untouched
  EXPECT_TRUE(drain(*f.events).empty());

  // The snapshot is the place to read a fresh heartbeat time, as subscribers are not told of it.
  regs.note_heartbeat(1020);  // advances the time, publishes nothing
  EXPECT_TRUE(drain(*f.events).empty());
  EXPECT_EQ(f.hub.rendezvous().snapshot().last_heartbeat_unix, 1020u);

  regs.note_server_lost(0, zv::rendezvous::RendezvousError::connection("x"));
  EXPECT_TRUE(drain(*f.events).empty());  // server 1 still holds it
  EXPECT_EQ(f.hub.rendezvous().snapshot().state, RendezvousState::Registered);

  // The last registered server is lost, so now the record changes. A timeout is reported under the
  // same reason as a failed connection.
  regs.note_server_lost(1, zv::rendezvous::RendezvousError::timeout(std::chrono::seconds(5)));
  got = drain(*f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, RendezvousState::Error);
  EXPECT_EQ(got[0].error, RendezvousFailure::ConnectFailed);
  EXPECT_FALSE(got[0].registered_since_unix);
  // The registration time is cleared, but the last heartbeat stays at 1020 to show when contact
  // last existed.
  EXPECT_EQ(got[0].last_heartbeat_unix, 1020u);

  // Another failed session changes nothing; a new attempt shows "connecting" with the old
  // reason; a refusal then shows "rejected".
  regs.note_server_lost(0, zv::rendezvous::RendezvousError::connection("y"));
  EXPECT_TRUE(drain(*f.events).empty());
  regs.mark_connecting_if_none();
  got = drain(*f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, RendezvousState::Connecting);
  EXPECT_EQ(got[0].error, RendezvousFailure::ConnectFailed);
  // The state is already Connecting, so repeating the call publishes nothing.
  regs.mark_connecting_if_none();
  EXPECT_TRUE(drain(*f.events).empty());
  regs.note_server_lost(
      1, zv::rendezvous::RendezvousError::rejected(zv::rendezvous::RejectReason::Offline));
  got = drain(*f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, RendezvousFailure::Rejected);

  // Registered again: the error is cleared and both times move together.
  regs.note_server_registered(1, 2000);
  got = drain(*f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, RendezvousState::Registered);
  EXPECT_FALSE(got[0].error);
  EXPECT_EQ(got[0].registered_since_unix, 2000u);
  EXPECT_EQ(got[0].last_heartbeat_unix, 2000u);
}

TEST(RendezvousStartUp, NoServerLogsTheErrorMarksTheRecordAndClosesTheChannelAtOnce) {
  Fixture f;
  RendezvousHostInputs in;
  // Only a separator and blanks: after splitting and trimming no server is left.
  in.server_text = " , ";
  in.status = f.record;
  int spawned = 0;
  auto relayed = start_rendezvous_host(
      [&](runtime::Task<void>) {
        ++spawned;
        return true;
      },
      std::move(in));
  // With no task to hold a sender, the receiver must see `closed`, not `empty`, or its reader
  // would wait for connections that cannot come.
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(relayed->try_recv().status, runtime::RecvStatus::closed);
  const auto got = drain(*f.events);
  // The enabled fixture starts as Connecting, so the move to Error is a real change and gives
  // exactly one event.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, RendezvousState::Error);
  EXPECT_EQ(got[0].error, RendezvousFailure::ConnectFailed);
}

}  // namespace
}  // namespace zv::host::service::rendezvous

namespace zv::host::service::rendezvous {
namespace {

TEST(RendezvousStartUp, OneTaskPerServerAndTheChannelOpenWhileTheyHoldIt) {
  RendezvousHostInputs in;
  in.server_text = "127.0.0.1:7301, 127.0.0.1:7302, 127.0.0.1:7301";  // the repeat is dropped
  // The tasks are stored and never run, so no connection is attempted; merely existing, they keep
  // the channel's senders alive.
  std::vector<runtime::Task<void>> tasks;
  auto relayed = start_rendezvous_host(
      [&](runtime::Task<void> t) {
        tasks.push_back(std::move(t));
        return true;
      },
      std::move(in));
  EXPECT_EQ(tasks.size(), 2u);
  // `empty` means open with nothing waiting, in contrast to `closed` once the tasks are destroyed.
  EXPECT_EQ(relayed->try_recv().status, runtime::RecvStatus::empty);
  tasks.clear();  // the last sender goes with the tasks
  EXPECT_EQ(relayed->try_recv().status, runtime::RecvStatus::closed);
}

}  // namespace
}  // namespace zv::host::service::rendezvous
