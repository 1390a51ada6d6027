// The PIN check on the blocking pool of a real run time: the verdict and its hold-back, the
// control pipe's alerts, the two-permit gate, and a check that does not complete.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "control_fakes.hpp"
#include "service/control/pin_check_task.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/session/pin_responder.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;
using namespace std::chrono_literals;

session::SharedAuthState state_for(std::string_view pin) {
  auto record = identity::hash_pin_record(pin, identity::PinParams{256, 1, 1});
  EXPECT_TRUE(record.has_value());
  return session::new_auth_state(std::move(*record));
}

session::PinProofBinding binding() {
  return {bytes("client-nonce"), bytes("host-nonce"), bytes("client-device"), bytes("host-device"),
          bytes("session-id")};
}

struct Clock {
  session::Instant now = session::Instant{} + 1000s;
  session::PinAuth::ClockFn fn() {
    return [this] { return now; };
  }
};

// A job as the dispatcher builds it, answered with `typed` against the PIN of `state`.
PinCheckJob job_for(const session::PinAuth& auth, std::string_view typed) {
  PinCheckJob job{auth, {}, binding(), {}, 0, auth.now(), false};
  job.challenge = session::PinAuth(auth).challenge(job.binding);
  job.response = session::PinResponder(typed).respond(job.challenge, job.binding);
  return job;
}

class PinCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start({.name = "zv-pin-test", .workers = 1, .blocking = 3});
    ASSERT_TRUE(started.has_value());
    rt_.emplace(std::move(*started));
  }

  // Runs the check on the run time and returns its delay, with the log lines it wrote.
  session::Duration run(PinCheckJob& job, std::vector<std::string>* logs = nullptr,
                        PinCheckBody body = &check_pin_job) {
    return runtime::block_on(*rt_, [&]() -> runtime::Task<session::Duration> {
      LogCapture capture("zv_host::service::control=debug");  // the one worker's records
      auto d = co_await verify_pin_blocking(job, services, body);
      if (logs) *logs = capture.lines();
      co_return d;
    }());
  }

  RecordingServices services;
  std::optional<runtime::Runtime> rt_;
};

TEST_F(PinCheck, RightPinIsAnsweredAtOnceWithoutAlert) {
  services.pin_alerts = true;
  Clock clock;
  session::PinAuth auth(state_for("135790"), {bytes("fp"), *session::IpAddress::parse("192.0.2.7")},
                        clock.fn());
  PinCheckJob job = job_for(auth, "135790");
  std::vector<std::string> logs;
  EXPECT_EQ(run(job, &logs), session::Duration{0});
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(services.take().empty());
  // The verdict waits for the state machine's authenticator.
  EXPECT_TRUE(std::holds_alternative<session::AuthGrant>(
      session::PinAuth(auth).verify(job.challenge, job.response, job.binding)));
}

TEST_F(PinCheck, WrongPinsAreHeldBackLongerEachTimeAndAlerted) {
  services.pin_alerts = true;
  Clock clock;
  session::PinAuth auth(state_for("135790"), {bytes("fp"), *session::IpAddress::parse("192.0.2.7")},
                        clock.fn());
  PinCheckJob first = job_for(auth, "000000");
  std::vector<std::string> logs;
  // The limiter's delays: 0.5 s for the first failure, doubling with each one in 5 minutes.
  EXPECT_EQ(run(first, &logs), 500ms);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("WARN"), std::string::npos);
  EXPECT_NE(logs[0].find("неверный PIN: ответ задержан"), std::string::npos);
  EXPECT_NE(logs[0].find("delay_ms=500"), std::string::npos);
  EXPECT_EQ(services.take(), std::vector<std::string>{"pin_alert:failed:192.0.2.7"});
  // The state machine takes the refusal; the second attempt is held at least twice as long.
  (void)session::PinAuth(auth).verify(first.challenge, first.response, first.binding);
  clock.now += 10s;
  PinCheckJob second = job_for(auth, "111111");
  EXPECT_EQ(run(second, &logs), 1000ms);
  EXPECT_NE(logs.at(0).find("delay_ms=1000"), std::string::npos);
}

TEST_F(PinCheck, LockoutRaisesAnAlertOnlyWhenThisCheckStartedIt) {
  services.pin_alerts = true;
  Clock clock;
  auto state = state_for("135790");
  session::PinAuth auth(state, {bytes("fp"), *session::IpAddress::parse("192.0.2.7")}, clock.fn());
  for (int i = 0; i < 5; ++i) {
    PinCheckJob j = job_for(auth, "000000");
    (void)run(j);
    (void)session::PinAuth(auth).verify(j.challenge, j.response, j.binding);
    clock.now += 1s;
  }
  services.take();
  // The sixth attempt starts the lockout: refused with 34 and alerted as locked.
  PinCheckJob sixth = job_for(auth, "135790");
  EXPECT_EQ(run(sixth), session::Duration{0});
  ASSERT_TRUE(auth.recorded_refusal().has_value());
  EXPECT_EQ(auth.recorded_refusal()->code, session::kAuthRateLimited);
  EXPECT_EQ(services.take(), std::vector<std::string>{"pin_alert:locked:192.0.2.7"});
  (void)session::PinAuth(auth).verify(sixth.challenge, sixth.response, sixth.binding);
  // While locked out, further refusals with 34 raise no alert.
  PinCheckJob seventh = job_for(auth, "135790");
  (void)run(seventh);
  EXPECT_EQ(auth.recorded_refusal()->code, session::kAuthRateLimited);
  EXPECT_TRUE(services.take().empty());
}

TEST_F(PinCheck, WithoutTheControlPipeNoAlertIsRaised) {
  services.pin_alerts = false;
  Clock clock;
  session::PinAuth auth(state_for("135790"), {{}, *session::IpAddress::parse("192.0.2.7")},
                        clock.fn());
  PinCheckJob job = job_for(auth, "000000");
  EXPECT_EQ(run(job), 500ms);
  EXPECT_TRUE(services.take().empty());
}

TEST_F(PinCheck, ACheckThatFailsIsLoggedAndLeavesNoVerdict) {
  Clock clock;
  session::PinAuth auth(state_for("135790"), {{}, *session::IpAddress::parse("192.0.2.7")},
                        clock.fn());
  PinCheckJob job = job_for(auth, "135790");
  std::vector<std::string> logs;
  const auto delay = run(job, &logs, [](PinCheckJob&) -> session::Duration {
    throw std::runtime_error("argon2: нехватка памяти");
  });
  EXPECT_EQ(delay, session::Duration{0});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("ERROR"), std::string::npos);
  EXPECT_NE(logs[0].find("проверка PIN не выполнилась (blocking-пул)"), std::string::npos);
  EXPECT_NE(logs[0].find("argon2: нехватка памяти"), std::string::npos);
  // The machine's authenticator then refuses with 80, as for a response never checked.
  const auto verdict = session::PinAuth(auth).verify(job.challenge, job.response, job.binding);
  ASSERT_TRUE(std::holds_alternative<session::AuthFailure>(verdict));
  EXPECT_EQ(std::get<session::AuthFailure>(verdict).code, session::kInternal);
  // The permit came back.
  EXPECT_EQ(auth.auth_state()->check_gate->size(), session::kPinCheckPermits);
}

TEST_F(PinCheck, AtMostTwoChecksRunAtOnce) {
  auto state = state_for("135790");
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, done = 0;
  bool release = false;
  PinCheckBody body = [&](PinCheckJob&) -> session::Duration {
    std::unique_lock lock(m);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return release; });
    --running;
    ++done;
    return session::Duration{0};
  };
  std::vector<PinCheckJob> jobs;
  for (int i = 0; i < 3; ++i) {
    session::PinAuth auth(state, {{}, *session::IpAddress::parse("192.0.2.7")});
    jobs.push_back(job_for(auth, "135790"));
  }
  std::vector<std::future<session::Duration>> results;
  for (auto& j : jobs) {
    results.push_back(boost::asio::co_spawn(zv::runtime::make_strand(*rt_),
                                            verify_pin_blocking(j, services, body),
                                            boost::asio::use_future));
  }
  {
    // Two run; the third waits for a permit until one of them ends.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running == 2; }));
    EXPECT_EQ(done, 0);
    release = true;
    cv.notify_all();
  }
  for (auto& r : results) EXPECT_EQ(r.get(), session::Duration{0});
  const int all = done;
  EXPECT_EQ(all, 3);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(state->check_gate->size(), session::kPinCheckPermits);
}

TEST(PinCheckJobs, NoJobWithoutAPinContextOrAChallenge) {
  auto fsm = session::new_host_fsm(host_settings(), std::make_unique<session::NoAuth>());
  EXPECT_FALSE(build_pin_check_job(std::nullopt, fsm, {}, 0).has_value());
  session::PinAuth auth(state_for("135790"), {});
  EXPECT_FALSE(build_pin_check_job(auth, fsm, {}, 0).has_value());  // no challenge sent yet
}

}  // namespace
}  // namespace zv::host::service::control
