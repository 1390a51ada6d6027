#pragma once
// What Corvane's tests against the machine's own service share: the machine's service table
// (the run folder /run/zv and its supervisor), a run time for the application's coroutines,
// and the long-lived control client a test may start, stopped before the run time goes.
//
//   class MyTest : public zv::e2e::CorvaneServiceFixture {};
//   TEST_F(MyTest, X) { ... client_ = cc::spawn_control_client(rt_->context().get_executor(), ...);
//                       auto r = run(cc::query_service(*client_)); }
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "corvane/control/client.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/machine_service.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::e2e {

// A message as the pages get it, for comparisons and failure texts.
inline std::string message_json(const corvane::i18n::UiMessage& m) {
  return corvane::i18n::message_json_text(m);
}

class CorvaneServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!machine_.ready()) GTEST_SKIP() << machine_.skip_reason();
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    auto rt = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 2});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
  }
  void TearDown() override {
    if (client_) client_->stop();
    client_.reset();
    rt_.reset();
  }
  template <typename T>
  T run(zv::runtime::Task<T> task) {
    return zv::runtime::block_on(*rt_, std::move(task));
  }

  zv::testing::MachineServiceTable machine_;
  std::optional<zv::runtime::Runtime> rt_;
  std::shared_ptr<corvane::control::ControlClient> client_;
};

}  // namespace zv::e2e
