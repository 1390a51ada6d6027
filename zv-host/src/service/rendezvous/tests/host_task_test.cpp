// A server's host task on the run time: its stop at the shutdown wake-up, during a back-off
// wait and before any session.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "service/hub/control_hub.hpp"
#include "service/rendezvous/host.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::host::service::rendezvous {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopped = "rendezvous: задача хоста остановлена";

class HostTask : public ::testing::Test {
 protected:
  runtime::Runtime rt =
      *runtime::Runtime::start({.name = "zv-rdv-host-test", .workers = 2, .blocking = 4});
  testing::WorkerLog log{rt, 2, "zv_host=debug,zv_rendezvous=debug"};
  ControlHub hub{HubInfo{.rendezvous_server = "127.0.0.1:9", .rendezvous_enabled = true}};
  std::shared_ptr<EventSubscription> events = hub.events().subscribe();
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Channel<bool>> wake = std::make_shared<runtime::Channel<bool>>(1);
  std::future<void> done;

  void run(std::string server) {
    identity::Seed seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(i + 7);
    ServerTaskInputs in;
    in.server = std::move(server);
    in.identity = std::make_shared<identity::DeviceIdentity>("host.key", seed);
    in.shutdown = shutdown;
    in.shutdown_wake = wake;
    in.registrations = std::make_shared<ServerRegistrations>(
        1, std::shared_ptr<RendezvousStatus>(std::shared_ptr<void>(), &hub.rendezvous()));
    in.relayed = std::make_shared<RelayedSender>(std::make_shared<RelayedChannel>(2));
    // On a strand, as the accept loop's scope runs it.
    done = boost::asio::co_spawn(runtime::make_strand(rt), run_rendezvous_host(std::move(in)),
                                 boost::asio::use_future);
  }
  void stop() {
    shutdown->store(true);
    wake->close();
  }
  void TearDown() override {
    if (done.valid()) {
      stop();
      (void)done.wait_for(10s);
    }
  }
};

TEST_F(HostTask, TheShutdownEndsABackOffWaitAtOnceAndTheStopIsLoggedOnce) {
  run("127.0.0.1:9");  // nothing answers there
  const auto warned = log.wait_for("rendezvous: соединение потеряно, переподключение", 20000ms);
  ASSERT_FALSE(warned.empty()) << log.dump();
  EXPECT_NE(warned.find("server=\"127.0.0.1:9\""), std::string::npos) << warned;
  // The failed session showed as an error in the record.
  EXPECT_EQ(hub.rendezvous().snapshot().state, RendezvousState::Error);
  stop();
  EXPECT_EQ(done.wait_for(250ms), std::future_status::ready) << log.dump();
  done.get();
  EXPECT_EQ(log.count(kStopped), 1u) << log.dump();
}

TEST_F(HostTask, AShutdownSetBeforeTheStartRunsNoSessionAndLeavesTheRecordAlone) {
  stop();
  run("127.0.0.1:9");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  EXPECT_EQ(log.count(kStopped), 1u) << log.dump();
  EXPECT_EQ(log.count("rendezvous: соединение"), 0u) << log.dump();
  EXPECT_EQ(events->try_recv().status, runtime::RecvStatus::empty);
  EXPECT_EQ(hub.rendezvous().snapshot().state, RendezvousState::Connecting);
}

}  // namespace
}  // namespace zv::host::service::rendezvous
