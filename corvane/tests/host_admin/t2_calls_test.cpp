// The helper's t2 calls against a scripted far end of real socket pairs, on a clock the test
// moves.
#include "corvane/host_admin/t2_calls.hpp"

#include <string>
#include <vector>

#include "../control/control_fixture.hpp"
#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"
#include "corvane/i18n/message.hpp"

namespace corvane::host_admin {
namespace {

namespace ctl = zv::control;
using control::testing::ControlPeer;
using control::testing::RuntimeTest;
using control::testing::ScriptedOpener;
using namespace std::chrono_literals;

std::string dialog_words(std::string_view key, std::initializer_list<i18n::I18nArg> args = {}) {
  return i18n::i18n_text(i18n::process_language(), key, args);
}

ctl::HelloAck granted(ctl::AccessLevel level) {
  ctl::HelloAck a;
  a.id = 1;
  a.proto = 1;
  a.level = level;
  return a;
}

class T2CallTest : public RuntimeTest {
 protected:
  template <typename T>
  std::future<std::expected<T, std::string>> run(
      std::function<zv::runtime::Task<std::expected<T, std::string>>(control::ControlOpener&,
                                                                     zv::runtime::TaskClock&)>
          call) {
    return start([](std::shared_ptr<ScriptedOpener> opener,
                    std::shared_ptr<zv::testing::VirtualClock> clock,
                    auto call) -> zv::runtime::Task<std::expected<T, std::string>> {
      co_return co_await call(*opener, *clock);
    }(opener_, clock_, std::move(call)));
  }
  std::future<std::expected<ServiceConfigValues, std::string>> get_config() {
    return run<ServiceConfigValues>(
        [](control::ControlOpener& o, zv::runtime::TaskClock& c) { return t2_get_config(o, c); });
  }
  std::future<std::expected<std::vector<std::string>, std::string>> set_fps(int fps) {
    return run<std::vector<std::string>>(
        [fps](control::ControlOpener& o, zv::runtime::TaskClock& c) {
          return t2_set_config(o, c, "rev-1", {{"video.fps", fps}}, {"audio.enabled"});
        });
  }
  std::future<std::expected<void, std::string>> set_pin() {
    return run<void>([](control::ControlOpener& o, zv::runtime::TaskClock& c) {
      return t2_set_pin(o, c, ctl::SetPin{2, ctl::SecretText("123456")});
    });
  }
  // The far end, its Hello answered at `level`.
  ControlPeer greeted(ctl::AccessLevel level) {
    auto peer = opener_->accept();
    EXPECT_TRUE(peer);
    const auto hello = peer->next_request(5s);
    EXPECT_TRUE(hello && std::holds_alternative<ctl::Hello>(*hello));
    if (hello) {
      EXPECT_EQ(ctl::request_id(*hello), 1u);
    }
    EXPECT_TRUE(peer->send(granted(level)));
    return std::move(*peer);
  }
  std::shared_ptr<ScriptedOpener> opener_ = std::make_shared<ScriptedOpener>();
};

TEST_F(T2CallTest, BelowT2NothingFollowsTheHello) {
  for (const auto level : {ctl::AccessLevel::T0, ctl::AccessLevel::T1}) {
    auto f = get_config();
    auto peer = greeted(level);
    EXPECT_EQ(got(f).error(),
              dialog_words("admin.win.t2_level", {{"level", fmt_access_level(level)}}));
    EXPECT_TRUE(peer.closed_by_client(5s));
    EXPECT_EQ(peer.frames(), 1u);
  }
  EXPECT_EQ(fmt_access_level(ctl::AccessLevel::T1), "T1");
}

TEST_F(T2CallTest, EachCallHasItsConnectionAndItsIds) {
  auto read = get_config();
  auto first = greeted(ctl::AccessLevel::T2);
  auto asked = first.next_request(5s);
  ASSERT_TRUE(asked && std::holds_alternative<ctl::GetConfig>(*asked));
  EXPECT_EQ(ctl::request_id(*asked), 2u);
  ctl::Config config;
  config.id = 2;
  config.revision = "rev-1";
  config.values = {{"video.fps", 60}};
  config.pin_set = true;
  ASSERT_TRUE(first.send(config));
  auto values = got(read);
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(values->revision, "rev-1");
  EXPECT_EQ(values->values, (std::map<std::string, nlohmann::json>{{"video.fps", 60}}));
  EXPECT_TRUE(first.closed_by_client(5s));

  auto apply = set_fps(30);
  auto second = greeted(ctl::AccessLevel::T2);
  auto change = second.next_request(5s);
  ASSERT_TRUE(change && std::holds_alternative<ctl::SetConfig>(*change));
  const auto& set = std::get<ctl::SetConfig>(*change);
  EXPECT_EQ(set.id, 3u);
  EXPECT_EQ(set.base_revision, "rev-1");
  EXPECT_EQ(set.set, (std::map<std::string, nlohmann::json>{{"video.fps", 30}}));
  EXPECT_EQ(set.unset, std::vector<std::string>{"audio.enabled"});
  ctl::ConfigApplied applied;
  applied.id = 3;
  ASSERT_TRUE(second.send(applied));
  auto restart = got(apply);
  ASSERT_TRUE(restart) << restart.error();
  EXPECT_TRUE(restart->empty()) << "an empty restart list is no failure";
  EXPECT_TRUE(second.closed_by_client(5s));
  EXPECT_EQ(opener_->opens(), 2);
}

TEST_F(T2CallTest, AnswersOtherThanTheExpectedOneHaveTheirTexts) {
  ctl::ErrorRecord denied = ctl::control_error(3, ctl::ControlErrorCode::Denied, "нет");
  denied.fields = std::map<std::string, std::string>{{"b", "x"}, {"a", "y"}};
  const std::string rejected =
      dialog_words("admin.win.service_rejected", {{"code", "Denied"}, {"keys", "[\"a\",\"b\"]"}});
  EXPECT_NE(rejected.find("Denied [\"a\",\"b\"]"), std::string::npos) << rejected;
  struct Case {
    const char* name;
    ctl::Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"conflict", ctl::control_error(3, ctl::ControlErrorCode::Conflict, "конфликт"), "conflict"},
      {"denied with fields", denied, rejected},
      {"invalid without fields", ctl::control_error(3, ctl::ControlErrorCode::Invalid, "x"),
       dialog_words("admin.win.service_rejected", {{"code", "Invalid"}, {"keys", "[]"}})},
      {"a PinSet to a SetConfig", ctl::PinSet{3}, dialog_words("admin.win.service_unexpected")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = set_fps(30);
    auto peer = greeted(ctl::AccessLevel::T2);
    ASSERT_TRUE(peer.next_request(5s));
    ASSERT_TRUE(peer.send(c.reply));
    EXPECT_EQ(got(f).error(), c.text);
    EXPECT_TRUE(peer.closed_by_client(5s));
  }
  auto pin = set_pin();
  auto peer = greeted(ctl::AccessLevel::T2);
  auto sent = peer.next_request(5s);
  ASSERT_TRUE(sent && std::holds_alternative<ctl::SetPin>(*sent));
  EXPECT_EQ(std::get<ctl::SetPin>(*sent).pin.view(), "123456");
  ASSERT_TRUE(peer.send(ctl::Status{2, {}}));
  EXPECT_EQ(got(pin).error(), dialog_words("admin.win.service_unexpected"));
}

TEST_F(T2CallTest, SilenceEndsTheCallFiveSecondsAfterTheWrite) {
  auto f = set_pin();
  auto peer = greeted(ctl::AccessLevel::T2);
  ASSERT_TRUE(peer.next_request(5s));
  // The Hello's write and wait, then the call's write and its wait for the reply.
  advance_when_waiting(4999ms, 4);
  EXPECT_FALSE(ready(f, 50ms));
  clock_->advance(1ms);
  EXPECT_EQ(got(f).error(), i18n::message_to_string(i18n::UiMessage::key("ctl.no_answer")));
  EXPECT_TRUE(peer.closed_by_client(5s));
}

}  // namespace
}  // namespace corvane::host_admin
