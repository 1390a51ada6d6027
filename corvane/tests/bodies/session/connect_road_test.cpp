#include "corvane/bodies/session/connect_road.hpp"

#include <gtest/gtest.h>

#include "../../core/test_calls.hpp"
#include "corvane/bodies/session/session_bodies.hpp"
#include "corvane/core/command_task.hpp"

#include "../../settings/settings_testing.hpp"
#include "corvane/session/viewer_process.hpp"
#include "corvane/settings/favorites.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using i18n::UiMessage;
using session::ViewerSessionState;
using settings::testing::key_of;
using settings::testing::shown;

const std::string OLD = key_of(0x01), NEW = key_of(0x02), OTHER = key_of(0x03);

ConnectRequest to(std::string address, std::string pin = {}, std::string fingerprint = {}) {
  ConnectRequest r;
  r.address = std::move(address);
  r.pin = zv::control::SecretText(pin);
  r.fingerprint = std::move(fingerprint);
  return r;
}

// A session with the statuses its sink was handed.
class RoadTest : public ::testing::Test {
 protected:
  session::SessionEventSink sink() {
    return [this](const session::SessionSinkEvent& e) {
      if (const auto* s = std::get_if<session::StatusChanged>(&e)) heard_.push_back(*s->status);
    };
  }
  void hold(ConnectRequest r, ReplaceQuestion q) {
    ASSERT_TRUE(hold_for_trust(*session_, std::move(r), std::move(q), sink()));
  }
  void open_trust(ConnectRequest r, std::string key) {
    session_->lock()->pending_trust = session::PendingTrust{std::move(r), std::move(key)};
  }
  // A viewer "runs": the record holds one (without a process).
  void viewer_runs() { session_->lock()->viewer = std::make_unique<session::ViewerProcess>(); }

  std::shared_ptr<session::Session> session_ = session::new_session();
  std::vector<SessionStatus> heard_;
};

TEST_F(RoadTest, HoldingAQuestionPublishesItAndDropsAnOpenTrust) {
  open_trust(to("h:1", "123456"), OLD);
  hold(to("h:1", "123456", NEW), {OLD, NEW, false, false, false});
  ASSERT_EQ(heard_.size(), 1u);
  const SessionStatus& s = heard_.back();
  EXPECT_EQ(s.replace, (ReplaceQuestion{OLD, NEW, false, false, false}));
  EXPECT_FALSE(s.trust);
  EXPECT_EQ(s.state, ViewerSessionState::idle);
  {
    auto rec = session_->lock();
    EXPECT_EQ(rec->pending_replace->target.pin.view(), "123456") << "the held request keeps it";
    EXPECT_FALSE(rec->pending_trust);
  }
  // A second question replaces the first; the same status again is published all the same.
  hold(to("h:1", "", NEW), {OLD, NEW, false, false, false});
  EXPECT_EQ(heard_.size(), 2u);
  EXPECT_EQ(session_->lock()->pending_replace->target.pin.view(), "");

  viewer_runs();
  const auto busy =
      hold_for_trust(*session_, to("h:2", "", OTHER), {"", OTHER, false, false, true}, sink());
  ASSERT_FALSE(busy);
  EXPECT_EQ(shown(busy.error()), R"({"key":"sess.err.busy"})");
  EXPECT_EQ(heard_.size(), 2u) << "nothing published";
  EXPECT_EQ(session_->lock()->pending_replace->target.address, "h:1");
}

TEST_F(RoadTest, AnswersToTheReplacementQuestion) {
  struct Case {
    const char* what;
    std::string answer;
    bool accept;
    bool matches;
  };
  const Case cases[] = {
      {"blanks around it", " \t" + NEW + " ", true, true},
      {"another letter case",
       [] {
         std::string s = NEW;
         for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return s;
       }(),
       true, false},
      {"another key", OTHER, true, false},
      {"declined", NEW, false, true},
      {"accepted", NEW, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hold(to("h:1", "123456", NEW), {OLD, NEW, false, false, false});
    heard_.clear();
    auto got = answer_replace(*session_, c.answer, c.accept, sink());
    if (!c.matches) {
      ASSERT_FALSE(got);
      EXPECT_EQ(shown(got.error()), R"({"key":"sess.err.no_pending_fp"})");
      EXPECT_TRUE(session_->lock()->pending_replace) << "the question stays open";
      EXPECT_TRUE(heard_.empty());
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->status.replace);
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_FALSE(heard_.back().replace);
    EXPECT_FALSE(session_->lock()->pending_replace);
    EXPECT_EQ(got->accepted.has_value(), c.accept);
    if (c.accept) {
      EXPECT_EQ(got->accepted->target.pin.view(), "123456");
      EXPECT_EQ(got->accepted->question.observed, NEW);
    }
    // The first answer decided: a second finds nothing open.
    const auto again = answer_replace(*session_, NEW, true, sink());
    ASSERT_FALSE(again);
    EXPECT_EQ(shown(again.error()), R"({"key":"sess.err.no_pending_fp"})");
  }
}

TEST_F(RoadTest, AnswersToTheTrustQuestion) {
  EXPECT_EQ(shown(answer_trust(session_, std::nullopt, OLD, false, sink()).error()),
            R"({"key":"sess.err.no_pending_fp"})");

  open_trust(to("h:1", "123456"), OLD);
  auto wrong = answer_trust(session_, std::nullopt, NEW, false, sink());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(shown(wrong.error()), R"({"key":"sess.err.no_pending_fp"})");
  EXPECT_TRUE(session_->lock()->pending_trust);

  // Declined: no viewer is looked for, the session says the host was not trusted.
  auto declined = answer_trust(session_, std::nullopt, " " + OLD, false, sink());
  ASSERT_TRUE(declined);
  EXPECT_FALSE(declined->started);
  EXPECT_FALSE(declined->status.trust);
  EXPECT_EQ(declined->status.message_key, "session.msg.host_not_trusted");
  EXPECT_FALSE(session_->lock()->pending_trust);

  // Accepted, but the viewer does not start: its failure, and the question is closed.
  open_trust(to("127.0.0.1:47989", "123456"), OLD);
  zv::testing::TempDir dir;
  const session::ViewerLocation nowhere{dir.path() / "binaries" / "zv-client", std::nullopt};
  auto failed = answer_trust(session_, nowhere, OLD, true, sink());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key_or_text(), "session.msg.spawn_failed");
  EXPECT_FALSE(session_->lock()->pending_trust);
}

// The road's task without a viewer program: its failures and their order.
class ConnectTaskTest : public RoadTest {
 protected:
  void SetUp() override {
    auto rt = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 1});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
    road_.state = settings::load_app_settings(dir_.path() / "zv", i18n::Lang::en);
    road_.sink = sink();
    road_.locate = [this]() -> std::expected<session::ViewerLocation, UiMessage> {
      if (!viewer_found_) return std::unexpected(UiMessage::key("sess.err.no_client"));
      return session::ViewerLocation{dir_.path() / "zv-client", std::nullopt};
    };
  }
  std::expected<SessionStatus, UiMessage> connect(ConnectRequest r,
                                                  std::optional<ReplaceQuestion> answer = {}) {
    return zv::runtime::block_on(*rt_,
                                 connect_task(session_, road_, std::move(r), std::move(answer)));
  }
  void journal(const std::string& text) {
    fs::create_directories(dir_.path() / "zv");
    zv::testing::write_file(dir_.path() / "zv" / "known_hosts.toml", text);
  }

  zv::testing::TempDir dir_;
  std::optional<zv::runtime::Runtime> rt_;
  ConnectRoad road_;
  bool viewer_found_ = true;
};

TEST_F(ConnectTaskTest, WhileAViewerRunsTheEarlierChecksFailFirst) {
  viewer_runs();
  const SessionStatus before = session::session_status_snapshot(*session_);
  struct Case {
    const char* what;
    ConnectRequest request;
    bool viewer_found;
    std::string want;
  };
  journal("[hosts]\n\"h.example:1\" = \"" + OLD + "\"\n");
  const Case cases[] = {
      {"a bad address", to("no-port"), true, R"({"key":"session.form.bad_address"})"},
      {"a bad PIN", to("h.example:2", "12"), true, R"({"key":"session.form.bad_pin"})"},
      {"no viewer program", to("h.example:2"), false, R"({"key":"sess.err.no_client"})"},
      {"a launch", to("h.example:2", "123456"), true, R"({"key":"sess.err.busy"})"},
      {"a question", to("h.example:1", "123456", NEW), true, R"({"key":"sess.err.busy"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    viewer_found_ = c.viewer_found;
    const auto got = connect(c.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(shown(got.error()), c.want);
  }
  EXPECT_TRUE(heard_.empty()) << "the running session's status is not touched";
  EXPECT_EQ(session::session_status_snapshot(*session_), before);
  EXPECT_TRUE(settings::settings_snapshot(*road_.state).recent.empty());
}

TEST_F(ConnectTaskTest, AQuestionHoldsTheRequestAsSent) {
  // The favourite's saved PIN is read only for a launch; the question keeps the typed form.
  journal("[hosts]\n\"h.example:1\" = \"" + OLD + "\"\n");
  const auto asked = connect(to(" h.example:1 ", "", NEW));
  ASSERT_TRUE(asked) << shown(asked.error());
  ASSERT_TRUE(asked->replace);
  EXPECT_EQ(*asked->replace, (ReplaceQuestion{OLD, NEW, false, false, false}));
  EXPECT_EQ(session_->lock()->pending_replace->target.address, " h.example:1 ");
  EXPECT_TRUE(settings::settings_snapshot(*road_.state).recent.empty()) << "nothing started";
}

TEST_F(ConnectTaskTest, APreparationThatEndsAbnormallyGivesThePinUp) {
  settings::Favorite f;
  f.address = "h.example:1";
  f.fingerprint = OLD;
  f.pin_store = settings::protect_pin(dir_.path() / "pin.key", "h.example:1", "123456").value();
  ASSERT_TRUE(settings::settings_add_favorite(*road_.state, f));
  road_.hooks.key_file = dir_.path() / "pin.key";
  road_.hooks.before_confirm = [](int) { throw std::runtime_error("worker ends"); };
  const auto got = connect(to("h.example:1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(shown(got.error()), R"({"key":"fav.err.pin_unreadable"})");
  EXPECT_TRUE(heard_.empty());
}

// The commands of the road through the dispatcher, as the pages call them; no viewer program
// lies beside this test program.
class RoadCommandsTest : public calls::CallTest {
 protected:
  void SetUp() override {
    app_.states.manage(settings::load_app_settings(dir_.path() / "zv", i18n::Lang::en));
    attach_session(app_, i18n::Lang::en);
    auto rt = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 1});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
    tasks_.emplace(*rt_);
    app_.dispatcher.set_tasks(&*tasks_);
    session_ = app_.states.find<session::Session>();
  }
  void TearDown() override {
    if (tasks_) tasks_->close();
  }
  calls::Answered page_call(CommandId id, std::string_view payload) {
    std::size_t before;
    {
      std::lock_guard lk(answers.mutex);
      before = answers.got.size();
    }
    app_.dispatcher.dispatch(call(id, payload));
    EXPECT_TRUE(answers.wait_for(before + 1)) << command_name(id);
    return last();
  }
  std::string status_member(const calls::Answered& a, std::string_view member) {
    const auto j = nlohmann::json::parse(a.json);
    return j.at(std::string(member)).dump();
  }

  zv::testing::TempDir dir_;
  Application app_;
  std::optional<zv::runtime::Runtime> rt_;
  std::optional<CommandTasks> tasks_;
  std::shared_ptr<session::Session> session_;
};

TEST_F(RoadCommandsTest, TrustWithoutTheViewerProgramKeepsTheQuestion) {
  session_->lock()->pending_trust = session::PendingTrust{to("h.example:1", "123456"), OLD};
  auto a =
      page_call(CommandId::trust_fingerprint, R"({"fingerprint":")" + OLD + R"(","accept":true})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"key":"sess.err.no_client"})");
  EXPECT_TRUE(session_->lock()->pending_trust);
  // Declining never looks for the program.
  a = page_call(CommandId::trust_fingerprint, R"({"fingerprint":")" + OLD + R"(","accept":false})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(status_member(a, "trust"), "null");
  EXPECT_EQ(status_member(a, "message_key"), R"("session.msg.host_not_trusted")");
}

TEST_F(RoadCommandsTest, TheReplacementAnswerAndTheConnectForm) {
  auto a = page_call(CommandId::replace_fingerprint, R"({"fingerprint":"x"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("command replace_fingerprint missing required key accept")");
  a = page_call(CommandId::replace_fingerprint, R"({"fingerprint":"x","accept":true})");
  EXPECT_EQ(a.json, R"({"key":"sess.err.no_pending_fp"})");

  ASSERT_TRUE(hold_for_trust(*session_, to("h.example:1", "123456", NEW),
                             {OLD, NEW, false, false, false}, {}));
  a = page_call(CommandId::replace_fingerprint,
                R"({"fingerprint":")" + NEW + R"(","accept":false})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(status_member(a, "replace"), "null");
  EXPECT_FALSE(session_->lock()->pending_replace);

  a = page_call(CommandId::connect, R"({"request":{}})");
  EXPECT_EQ(a.json, R"({"key":"sess.err.no_client"})") << "prepared, then no viewer found";
}

}  // namespace
}  // namespace corvane
