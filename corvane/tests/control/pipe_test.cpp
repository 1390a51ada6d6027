// Opening the pipe: the facts gathered from a real listener and a service manager that answers
// as told, the texts of its failures, and the two failures of the asynchronous step.
#include "corvane/control/pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "control_fixture.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::control::testing {
namespace {

namespace pf = zv::platform;

// A manager that answers every query as told.
class ToldManager final : public pf::ServiceManager {
 public:
  std::expected<pf::ServiceStatus, pf::ServiceMgrError> answer;
  std::string asked;

  std::string_view backend() const noexcept override { return "told"; }
  std::expected<void, pf::ServiceMgrError> create(const pf::ServiceEntry&) override { return {}; }
  std::expected<void, pf::ServiceMgrError> remove(std::string_view) override { return {}; }
  std::expected<void, pf::ServiceMgrError> start(std::string_view,
                                                 const std::vector<std::string>&) override {
    return {};
  }
  std::expected<std::uint32_t, pf::ServiceMgrError> stop(std::string_view) override { return 0; }
  std::expected<std::uint32_t, pf::ServiceMgrError> control(std::string_view,
                                                            const pf::ServiceControl&) override {
    return 0;
  }
  std::expected<pf::ServiceStatus, pf::ServiceMgrError> query(std::string_view name) override {
    asked = name;
    return answer;
  }
  std::expected<pf::ServiceConfig, pf::ServiceMgrError> config(std::string_view) override {
    return pf::ServiceConfig{};
  }
  std::expected<void, pf::ServiceMgrError> set_start_type(std::string_view,
                                                          pf::ServiceStartType) override {
    return {};
  }
};

pf::ServiceStatus running_as(std::uint32_t pid) {
  pf::ServiceStatus s;
  s.state = pf::service_state::kRunning;
  s.pid = pid;
  return s;
}

TEST(PipeVerifyTest, TheFactsOfAListenerAndTheManager) {
  zv::testing::TempDir dir;
  const auto path = dir.path() / "ZV-control";
  auto listener = pf::create_pipe_listener(path);
  ASSERT_TRUE(listener);
  ToldManager manager;
  manager.answer = running_as(77);
  auto v = verify_pipe_server(path, manager);
  ASSERT_TRUE(v) << i18n::message_json_text(v.error());
  EXPECT_EQ(manager.asked, "ZV-Host");
  EXPECT_EQ(v->server_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(v->service_pid, 77u);
  EXPECT_TRUE(v->service_running);
  EXPECT_TRUE(v->fd);

  pf::ServiceStatus stopped;
  stopped.state = pf::service_state::kStopped;
  manager.answer = stopped;
  v = verify_pipe_server(path, manager);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->service_running);
  EXPECT_EQ(v->service_pid, 0u);
}

TEST(PipeVerifyTest, EveryFailureIsVerifyFailedWithItsDetail) {
  zv::testing::TempDir dir;
  ToldManager manager;
  manager.answer = running_as(77);
  // No server at the name: the system's text and code 2.
  auto v = verify_pipe_server(dir.path() / "ZV-control", manager);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), verify_failed_message("No such file or directory (os error 2)"));
  EXPECT_TRUE(manager.asked.empty()) << "the manager is asked only once the pipe has answered";

  const auto path = dir.path() / "ZV-control";
  auto listener = pf::create_pipe_listener(path, {}, 16);  // nobody accepts: room for each
  ASSERT_TRUE(listener);
  struct Case {
    pf::ServiceMgrError error;
    std::string detail;
  };
  const auto of_kind = [](pf::ServiceMgrError::Kind kind) {
    pf::ServiceMgrError e;
    e.kind = kind;
    return e;
  };
  const std::vector<Case> cases = {
      {of_kind(pf::ServiceMgrError::Kind::DoesNotExist), "служба не установлена (os error 1060)"},
      {of_kind(pf::ServiceMgrError::Kind::AccessDenied), "отказано в доступе (os error 5)"},
      {pf::ServiceMgrError::os("connect", std::error_code(ECONNREFUSED, std::system_category())),
       "Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    manager.answer = std::unexpected(c.error);
    v = verify_pipe_server(path, manager);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), verify_failed_message(c.detail));
  }
}

class OpenPipeTest : public RuntimeTest {};

TEST_F(OpenPipeTest, AWorkerThatDeliversNothingIsScmCheckAndItsFailurePassesUnchanged) {
  auto thrown = start(open_verified_pipe([]() -> std::expected<VerifiedPipe, UiMessage> {
    throw std::runtime_error("the worker broke");
  }));
  EXPECT_EQ(got(thrown).error(), key("ctl.scm_check"));
  const UiMessage failed = verify_failed_message("x (os error 2)");
  auto refused = start(open_verified_pipe(
      [failed]() -> std::expected<VerifiedPipe, UiMessage> { return std::unexpected(failed); }));
  EXPECT_EQ(got(refused).error(), failed);
}

TEST_F(OpenPipeTest, ADescriptorTheRunTimeCannotTakeIsOpenFailed) {
  // A number no descriptor of this process has: the I/O driver refuses it.
  constexpr int kNotOpen = 1'000'000;
  ASSERT_EQ(::fcntl(kNotOpen, F_GETFD), -1);
  auto opened = start(open_verified_pipe([]() -> std::expected<VerifiedPipe, UiMessage> {
    return VerifiedPipe{pf::UniqueFd(kNotOpen), 1, 1, true};
  }));
  const auto out = got(opened);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), key("ctl.open_failed"));
}

TEST_F(OpenPipeTest, AVerifiedDescriptorBecomesThePipeWithItsFacts) {
  auto [client, peer] = zv::testing::control_socket_pair();
  const int raw = client.release();
  auto opened = start(open_verified_pipe([raw]() -> std::expected<VerifiedPipe, UiMessage> {
    return VerifiedPipe{pf::UniqueFd(raw), 10, 11, false};
  }));
  auto pipe = got(opened);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->server_pid, 10u);
  EXPECT_EQ(pipe->service_pid, 11u);
  EXPECT_FALSE(pipe->service_running);
  EXPECT_EQ(pipe->stream.native_handle(), raw);
}

}  // namespace
}  // namespace corvane::control::testing
