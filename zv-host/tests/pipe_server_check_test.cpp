// A helper's check of the process serving its pipe, on a real connected socket pair (the
// kernel names this test process as the server).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "agent_proc/launch.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/platform/unique_fd.hpp"

namespace zv::host::agent_proc {
namespace {

TEST(PipeServerCheck, OnlyTheParentInTheServicesSessionIsTrusted) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  platform::UniqueFd a(fds[0]), b(fds[1]);
  const auto me = static_cast<std::uint32_t>(::getpid());
  struct Case {
    std::string name;
    std::optional<std::uint32_t> parent;
    std::expected<platform::SessionId, std::error_code> session;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"parent in session 0", me, 0u, ""},
      {"parent in a user's session", me, 3u, "сервер пайпа в сеансе Some(3), служба — в сеансе 0"},
      // The session query failed: refused, not waved through.
      {"session unknown", me, std::unexpected(std::make_error_code(std::errc::no_such_process)),
       "сервер пайпа в сеансе None, служба — в сеансе 0"},
      {"not the parent", me + 1, 0u,
       "сервер пайпа — PID " + std::to_string(me) + ", а запустил помощника Some(" +
           std::to_string(me + 1) + ")"},
      {"parent unknown", std::nullopt, 0u,
       "сервер пайпа — PID " + std::to_string(me) + ", а запустил помощника None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SimulatedSessionTable sessions;
    sessions.set_process_session(me, c.session);
    auto r = check_pipe_server(a.get(), c.parent, sessions);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ipc::IpcError::Kind::PeerRejected);
      EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace zv::host::agent_proc
