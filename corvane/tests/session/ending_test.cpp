#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/session/ending.hpp"
#include "corvane/session/viewer_process.hpp"
#include "with_viewer.hpp"

namespace corvane::session {
namespace {

namespace cs = zv::client_shell;

struct QuitEvents {
  std::vector<SessionStatus> statuses;
  SessionEventSink sink() {
    return [this](const SessionSinkEvent& e) {
      if (const auto* s = std::get_if<StatusChanged>(&e)) statuses.push_back(*s->status);
    };
  }
};

TEST(SendQuit, DisconnectTwiceWritesOneQuitAndKeepsTheFirstTime) {
  WithViewer w({"CONTRACT=2", "STATUS=connected"});
  QuitEvents seen;
  EXPECT_TRUE(send_quit(*w.session, seen.sink()));
  const auto first = w.session->lock()->quit_sent_at;
  ASSERT_TRUE(first);
  EXPECT_TRUE(send_quit(*w.session, seen.sink())) << "a viewer is still there";
  EXPECT_EQ(w.written(), "quit\n");
  auto rec = w.session->lock();
  EXPECT_EQ(rec->quit_sent_at, first);
  EXPECT_EQ(rec->model.phase, cs::SessionPhase::Closing);
  ASSERT_EQ(seen.statuses.size(), 1u) << "closing is published once";
  EXPECT_EQ(seen.statuses[0].state, ViewerSessionState::closing);
  EXPECT_EQ(seen.statuses[0].message_key, "session.live.closing");
}

TEST(SendQuit, WithoutAViewerTheOpenQuestionEnds) {
  QuitEvents seen;
  auto session = new_session();
  EXPECT_FALSE(send_quit(*session, seen.sink()));
  EXPECT_TRUE(seen.statuses.empty()) << "nothing to end";

  // A viewer ended asking to trust the host's key.
  {
    auto rec = session->lock();
    rec->pending_trust = PendingTrust{ConnectRequest{}, "ZV1-HOST"};
    rec->exit = ExitRecord{10, ExitKind::fingerprint, false};
    rec->last_status = build_session_status(*rec, std::chrono::steady_clock::now());
  }
  EXPECT_FALSE(send_quit(*session, seen.sink()));
  ASSERT_EQ(seen.statuses.size(), 1u);
  EXPECT_FALSE(seen.statuses[0].trust);
  EXPECT_EQ(seen.statuses[0].message_key, "session.msg.host_not_trusted");
  EXPECT_EQ(seen.statuses[0].text, "Хост не подтверждён");
  EXPECT_FALSE(session->lock()->pending_trust);

  // The replacement question goes with a publication even when nothing else changed.
  {
    auto rec = session->lock();
    rec->pending_replace = PendingReplace{ConnectRequest{}, {"ZV1-OLD", "ZV1-NEW"}};
    rec->last_status = build_session_status(*rec, std::chrono::steady_clock::now());
  }
  EXPECT_FALSE(send_quit(*session, seen.sink()));
  ASSERT_EQ(seen.statuses.size(), 2u);
  EXPECT_FALSE(seen.statuses[1].replace);
  EXPECT_FALSE(session->lock()->pending_replace);
}

TEST(EndViewerAtExit, TakesTheViewerOutAndFinishesIt) {
  WithViewer w({"CONTRACT=2", "STATUS=connected"});
  end_viewer_at_exit(*w.session);
  EXPECT_FALSE(w.session->lock()->viewer);
  end_viewer_at_exit(*w.session);  // nothing left: nothing happens
}

}  // namespace
}  // namespace corvane::session
