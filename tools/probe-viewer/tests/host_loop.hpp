#pragma once
// The host's real accept loop and session handler in process, for the probe viewer's tests:
// it listens on loopback with a fixed host key, the PIN given (hashed cheaply) and the
// host's announcement below, and is shut down when the test ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/session/accept_loop.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::probe::testing {

inline session::SessionSettings host_settings() {
  session::SessionSettings s;
  s.device_id = {'h', 'o', 's', 't'};
  s.name = "host";
  s.version = "1.0.0";
  s.os = "linux";
  proto::CodecProfile p;
  p.codec = static_cast<proto::CodecKind>(1);
  p.chroma = static_cast<proto::ChromaFormat>(1);
  s.encode = {p};
  s.nonce = {'n', 'o', 'n', 'c', 'e', '-', '1', '2', '3', '4', '5', '6'};
  s.features = session::kMandatoryFeatures;
  s.proto_version = 0x0101;
  return s;
}

class HostLoopTest : public ::testing::Test {
 protected:
  runtime::Runtime rt =
      *runtime::Runtime::start({.name = "zv-probe-test", .workers = 2, .blocking = 2});
  zv::testing::WorkerLog log{rt, 2, "zv_host=debug"};
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Channel<host::service::ListenInfo>> ready =
      std::make_shared<runtime::Channel<host::service::ListenInfo>>(1);
  std::future<std::expected<host::service::SessionSummary, host::service::SessionError>> done;
  sockaddr_storage host{};
  std::string fingerprint;  // the host key's, as the loop printed it

  // Starts the loop with what `in` holds (its hub, its input link) and the rest set here.
  void start_loop(host::service::AcceptLoopInputs in, std::optional<std::string_view> pin) {
    in.settings.host.listen = app::SocketAddress::ipv4(127, 0, 0, 1, 0);
    in.settings.nat.port_mapping = false;
    identity::Seed seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(i + 7);
    in.identity = std::make_shared<identity::DeviceIdentity>("host.key", seed);
    if (pin)
      in.auth =
          session::new_auth_state(*identity::hash_pin_record(*pin, identity::PinParams{256, 1, 1}));
    in.shutdown = shutdown;
    in.ready = ready;
    in.host = host_settings();
    in.print_line = [this](std::string_view l) {
      constexpr std::string_view kFp = "отпечаток ключа хоста: ";
      if (l.starts_with(kFp)) fingerprint = std::string(l.substr(kFp.size()));
    };
    done = boost::asio::co_spawn(zv::runtime::make_strand(rt),
                                 host::service::run_accept_loop(std::move(in)),
                                 boost::asio::use_future);
    auto info = ready->recv(std::chrono::seconds(5));
    ASSERT_TRUE(info) << log.dump();
    host = info->listen;
  }
  void TearDown() override {
    if (done.valid()) {
      shutdown->store(true);
      EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << log.dump();
    }
  }
};

}  // namespace zv::probe::testing
