// Sessions against a real host on Xvfb, with the stand-in as the viewer.
#include <gtest/gtest.h>

#include "e2e_rig.hpp"
#include "session_rig.hpp"
#include "zv/testing/service_table.hpp"

namespace corvane::session::testing {
namespace {

class HostSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    ASSERT_EQ(desk_.start(320, 240, {"--scene", "clock"}), "");
    host_.emplace(desk_.display());
    ASSERT_TRUE(host_->start()) << host_->child.output();
  }
  ConnectRequest to_host(std::string pin = kE2ePin) const {
    return to(host_->child.listen(), std::move(pin), host_->child.fingerprint());
  }

  zv::e2e::Desktop desk_;
  std::optional<zv::e2e::Host> host_;
};

TEST_F(HostSessionTest, WithItsPinTheHostLetsTheViewerIn) {
  const auto first = launch(to_host());
  ASSERT_TRUE(first) << i18n::message_to_string(first.error());
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
  const auto states = log_.states();
  EXPECT_EQ(states.front(), "connecting");
  EXPECT_NE(std::find(states.begin(), states.end(), "direct"), states.end());
  EXPECT_TRUE(log_.statuses().back().connected_ms);
  EXPECT_TRUE(recorded("pin present"));
  const std::string logged = zv::testing::read_file(*first->log);
  EXPECT_NE(logged.find(" CONTRACT=2\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" STATUS=connected\n"), std::string::npos) << logged;
  quit_viewer();
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed));
}

TEST_F(HostSessionTest, AViewerThatStopsReadingFailsAWriteInTime) {
  env_.set("ZV_TEST_CLIENT_STOP_READING", "1");
  ASSERT_TRUE(launch(to_host()));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
  auto rec = session_->lock();
  ASSERT_TRUE(rec->viewer);
  const auto start = std::chrono::steady_clock::now();
  bool written = true;
  for (int i = 0; i < 20 && written; ++i)
    written = write_viewer_line(*rec->viewer, std::string(16384, 'x'));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(written);
  EXPECT_LT(took, 2500ms) << "the session lock is held at most one line's time";
  EXPECT_TRUE(rec->viewer->input_broken);
}

}  // namespace
}  // namespace corvane::session::testing
