#pragma once
// Sessions against a real host on Xvfb (a clock drawn on its desktop), with the stand-in as the
// viewer.
#include "e2e_rig.hpp"
#include "session_rig.hpp"

namespace corvane::session::testing {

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

}  // namespace corvane::session::testing
