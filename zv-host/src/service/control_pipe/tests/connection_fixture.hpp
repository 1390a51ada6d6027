#pragma once
// A connection served by run_control_connection over a real Unix socket of a temporary run
// folder, its client in this process (so the caller is root: level t2), on a virtual clock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "pipe_support.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::service::testing {

class ConnectionFixture : public ::testing::Test {
 protected:
  ConnectionFixture() {
    log.clear();
    rt.emplace(logged_runtime());
    scope = std::make_unique<runtime::TaskScope>(runtime::make_strand(*rt));
    hub = std::make_shared<ControlHub>(
        HubInfo{}, HubSources{[] { return std::optional<std::uint32_t>(2); }, {}, {}});
    auto fd = platform::create_pipe_listener(dir.path / "ZV-control", {.everyone = true}, 16);
    listener = std::move(*fd);
  }
  ~ConnectionFixture() override {
    scope.reset();  // cancels what still runs and waits for it
    rt.reset();
  }

  ConnectionDeps deps() { return ConnectionDeps{hub, dispatch, sessions, clock}; }

  // A client connected and handed to a connection task.
  RawClient open() {
    auto c = platform::connect_pipe(dir.path / "ZV-control");
    EXPECT_TRUE(c.has_value());
    pollfd p{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto slot = table->acquire(sid_of_uid(0));
    EXPECT_TRUE(slot.has_value());
    ControlSocket socket(scope->strand());
    socket.assign(boost::asio::local::stream_protocol(), fd);
    scope->spawn(run_control_connection(std::move(socket), std::move(*slot), deps()));
    return RawClient{std::move(*c)};
  }
  // A client past its HelloAck.
  RawClient greeted() {
    auto c = open();
    EXPECT_TRUE(c.hello());
    auto ack = c.read();
    EXPECT_TRUE(ack && ack->find("\"HelloAck\"") != std::string::npos) << ack.value_or("none");
    return c;
  }
  // Waits until the connection sleeps on a deadline at most `within` ahead, then moves the
  // clock by `by`.
  void advance_when_waiting(std::chrono::milliseconds within, std::chrono::milliseconds by) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers_within(within) > 0; }))
        << "no deadline within " << within.count() << " ms\n"
        << log.all();
    clock->advance(by);
  }
  // Waits until no reply is being written (no deadline within 5 s is pending), so that moving
  // the clock cannot overtake a write in flight.
  void settle() {
    ASSERT_TRUE(eventually([&] { return clock->sleepers_within(5s) == 0; })) << log.all();
  }
  bool closed_logged() { return log.wait_for("канал службы: соединение закрыто"); }

  GlobalLog& log = GlobalLog::get();
  TempRunDir dir;
  std::optional<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskScope> scope;
  std::shared_ptr<platform::SimulatedSessionTable> sessions =
      std::make_shared<platform::SimulatedSessionTable>();
  std::shared_ptr<ControlHub> hub;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<TestDispatch> dispatch = std::make_shared<TestDispatch>();
  std::shared_ptr<SidConnectionTable> table = std::make_shared<SidConnectionTable>();
  platform::UniqueFd listener;
};

}  // namespace zv::host::service::testing
