// The connect road against a real host on Xvfb, with the stand-in as the viewer: its journal
// writes are the viewer's own, the saved PINs are protected with the test user's real key file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/bodies/session/connect_road.hpp"
#include "corvane/bodies/session/session_bodies.hpp"
#include "corvane/settings/favorites.hpp"
#include "host_rig.hpp"

namespace corvane::session::testing {
namespace {

class ConnectRoadTest : public HostSessionTest {
 protected:
  void SetUp() override {
    HostSessionTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone. Without this
    // check the lines below would run with no host started, and address() would read an empty
    // host_.
    if (IsSkipped() || HasFatalFailure()) return;
    auto rt = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 1});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
    state_ = settings::load_app_settings(config(), i18n::Lang::ru);
    // The road and the tests share one state object, so a test sees through state_ what a connect
    // has changed.
    road_.state = state_;
    // The application's sink: the settings' host-key marks and the connected host, then the
    // statuses kept here.
    road_.sink = [this, log = log_.sink()](const SessionSinkEvent& e) {
      if (const auto* s = std::get_if<StatusChanged>(&e)) {
        track_fingerprint_change(*state_, *s->status);
        if (s->connected_with) remember_connected_host(*state_, *s->connected_with);
      }
      // The log comes last, so a test woken by a status finds the marks and the recent hosts
      // already updated, as when it reads the recents right after waiting for connected.
      log(e);
    };
    road_.locate = [this]() -> std::expected<ViewerLocation, i18n::UiMessage> { return where(); };
    road_.launch = options_;
  }

  fs::path config() const { return dir_ / "config" / "zv"; }
  fs::path journal_path() const { return config() / "known_hosts.toml"; }
  void write_journal(const std::map<std::string, std::string>& hosts) {
    fs::create_directories(config());
    std::string text = "[hosts]\n";
    for (const auto& [k, v] : hosts) text += "\"" + k + "\" = \"" + v + "\"\n";
    zv::testing::write_file(journal_path(), text);
  }
  settings::KnownHosts journal() const { return settings::parse_known_hosts(journal_path()); }

  std::string address() const { return host_->child.listen(); }
  std::string H() const { return host_->child.fingerprint(); }

  // Success does not mean connected: it is also the result when a replacement question was raised
  // and no viewer started. Tests look at the returned status or wait on log_ to tell these apart.
  std::expected<SessionStatus, i18n::UiMessage> connect(
      ConnectRequest r, std::optional<ReplaceQuestion> accepted = std::nullopt) {
    return zv::runtime::block_on(*rt_,
                                 connect_task(session_, road_, std::move(r), std::move(accepted)));
  }
  // Answers the replacement question and repeats the connect as replace_fingerprint does.
  std::expected<SessionStatus, i18n::UiMessage> replace(const std::string& key) {
    // A key that does not match the held question comes back as an error, and the test can then
    // answer again.
    auto answered = answer_replace(*session_, key, true, road_.sink);
    if (!answered) return std::unexpected(answered.error());
    if (!answered->accepted) return answered->status;
    // The question travels with the held request because the journal still has what raised it. The
    // connect turns it into the viewer's arguments instead of asking once more.
    return connect(std::move(answered->accepted->target), answered->accepted->question);
  }
  // The log keeps the statuses of earlier sessions, so `before` has to be the count taken ahead of
  // the launch. Otherwise the closed status of the last session, still at the end of the list,
  // would satisfy the wait at once.
  bool wait_closed_after(std::size_t before) {
    return log_.wait(
        [&](const auto& all) {
          return all.size() > before && all.back().state == ViewerSessionState::closed;
        },
        60s);
  }
  // The arguments of the stand-in's last start.
  std::vector<std::string> last_argv() const {
    // The record gathers start after start, and a later argv line overwrites the earlier one here.
    // The result is empty if no viewer has started, so callers check the size before they take a
    // range from it.
    std::vector<std::string> argv;
    for (const auto& l : record())
      if (l.starts_with("argv ")) argv = nlohmann::json::parse(l.substr(5));
    return argv;
  }
  // Meant to be compared before and after a step: an equal count shows that the step started no
  // viewer.
  std::size_t starts() const {
    std::size_t n = 0;
    for (const auto& l : record()) n += l.starts_with("argv ");
    return n;
  }
  void end_session() {
    quit_viewer();
    // A failed assertion leaves only this helper. The calling test is marked as failed but carries
    // on.
    ASSERT_TRUE(log_.wait_state(ViewerSessionState::closed, 30s));
  }
  std::string shown(const i18n::UiMessage& m) const { return i18n::message_json_text(m); }

  std::optional<zv::runtime::Runtime> rt_;
  std::shared_ptr<settings::AppState> state_;
  ConnectRoad road_;
};

TEST_F(ConnectRoadTest, ANewHostIsTrustedAfterTheViewersFirstAttempt) {
  // The request names no key and the journal has none, so the viewer can only report the host's
  // key and leave with code 10.
  const auto first = connect(to(address(), kE2ePin));
  ASSERT_TRUE(first) << shown(first.error());
  ASSERT_TRUE(wait_closed_after(0)) << ::testing::PrintToString(record());
  const SessionStatus asked = log_.statuses().back();
  EXPECT_EQ(asked.exit_code, 10);
  EXPECT_EQ(asked.trust, H());
  EXPECT_TRUE(settings::settings_snapshot(*state_).recent.empty())
      << "a host becomes a recent one once it connected";

  // The answer is padded with blanks on purpose: it still matches, and the started request has the
  // key without them.
  auto answered = answer_trust(session_, where(), " " + H() + " ", true, road_.sink, options_);
  ASSERT_TRUE(answered) << shown(answered.error());
  ASSERT_TRUE(answered->started);
  EXPECT_EQ(answered->started->fingerprint, H());
  EXPECT_EQ(answered->started->pin.view(), kE2ePin) << "the held request kept its PIN";
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
  const auto argv = last_argv();
  ASSERT_GE(argv.size(), 4u);
  // Only the leading arguments are compared, since the later ones depend on the settings and the
  // log folder.
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"--connect", address(), "--fingerprint", H()}));
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--replace-fingerprint"), argv.end());
  EXPECT_EQ(settings::known_fingerprint(journal(), address()), H()) << "the viewer recorded it";
  // The list was empty after the first attempt, so this single entry comes from the connected
  // status that passed through the sink.
  const auto recent = settings::settings_snapshot(*state_).recent;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].address, address());
  EXPECT_EQ(recent[0].fingerprint, H());
  end_session();
}

TEST_F(ConnectRoadTest, ARemovedKeyIsLearnedAgainAndTheSavedPinFollowsTheTrustedOne) {
  // A favourite whose saved PIN is bound to the key on record; the host presents another.
  write_journal({{address(), other_key()}});
  // The favourite and the journal agree on the wrong key, so no question comes before the start.
  // The viewer itself meets the difference when the host presents H().
  settings::Favorite f;
  f.address = address();
  f.fingerprint = other_key();
  f.name = "стенд";
  f.pin_store = settings::protect_pin(address(), kE2ePin).value();
  ASSERT_TRUE(settings::settings_add_favorite(*state_, f));
  ASSERT_TRUE(connect(to(address())));
  ASSERT_TRUE(wait_closed_after(0));
  EXPECT_EQ(log_.statuses().back().exit, ExitKind::fingerprint_changed);
  EXPECT_TRUE(settings::fingerprint_change_of(*state_, address()));

  // The way out: only the recorded key goes (what forget_host_key does), the favourite stays.
  ASSERT_TRUE(settings::forget_known_host(journal_path(), address()));
  // The journal and the settings are separate stores, and both must let go of the key. This step
  // also clears the change mark and leaves the favourite with a PIN but no key to send it to.
  settings::settings_drop_host_key(*state_, address());
  EXPECT_FALSE(settings::fingerprint_change_of(*state_, address()));
  const auto waiting = settings::find_favorite(*state_, address());
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(settings::pin_waits_for_key(*waiting));

  // Connect with the field empty: the viewer starts only to learn the key, without the PIN.
  ::unlink(record_path().c_str());
  std::size_t before = log_.statuses().size();
  ASSERT_TRUE(connect(to(address())));
  ASSERT_TRUE(wait_closed_after(before));
  EXPECT_EQ(log_.statuses().back().trust, H());
  EXPECT_TRUE(recorded("pin absent")) << "no PIN before the key is trusted";
  const auto probe = last_argv();
  ASSERT_GE(probe.size(), 3u);
  // With --non-interactive right after the address there is no --fingerprint: the viewer is told
  // of no expected key.
  EXPECT_EQ(std::vector<std::string>(probe.begin(), probe.begin() + 3),
            (std::vector<std::string>{"--connect", address(), "--non-interactive"}));

  // Trusted: the saved PIN goes with that key, and is bound to it once connected.
  before = log_.statuses().size();
  // The held request has no PIN, as the form was empty. This callback lets answer_trust fill it
  // from the favourite once the key has been accepted.
  const TrustedPin pin = [this](ConnectRequest& r) {
    return settings::fill_waiting_pin(*state_, r);
  };
  auto answered = answer_trust(session_, where(), H(), true, road_.sink, options_, pin);
  ASSERT_TRUE(answered) << shown(answered.error());
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
  EXPECT_TRUE(recorded("pin present"));
  const auto bound = settings::find_favorite(*state_, address());
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->fingerprint, H());
  // The stored text can stay as it was, because protect_pin takes the address and the PIN but not
  // the host's key. The binding to a key is the favourite's fingerprint alone.
  EXPECT_EQ(bound->pin_store, f.pin_store) << "the saved PIN is kept";
  EXPECT_EQ(bound->name, "стенд");
  end_session();

  // From now on the saved PIN goes with that key at once.
  before = log_.statuses().size();
  // Nothing is typed again, and this time the favourite supplies both the key and the PIN, with no
  // probe in between.
  ASSERT_TRUE(connect(to(address())));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
  const auto argv = last_argv();
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"--connect", address(), "--fingerprint", H()}));
  end_session();
}

TEST_F(ConnectRoadTest, AKeyTheJournalDoesNotHoldIsAskedAboutBeforeAnyStart) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> journal;
    ReplaceQuestion question;
    std::vector<std::string> tail;  // what follows the checked list's "--non-interactive"
  };
  const std::vector<Case> cases = {
      {"another key on record",
       {{address(), other_key()}},
       {other_key(), H(), false, false, false},
       {"--replace-fingerprint", other_key()}},
      {"a new host in a journal of others",
       {{"10.9.9.9:47989", other_key()}},
       {"", H(), false, false, true},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewritten for each case, because the case before ends with H() on record for this address,
    // and a matching key would raise no question.
    write_journal(c.journal);
    const std::size_t before = starts();
    const auto asked = connect(to(address(), kE2ePin, H()));
    ASSERT_TRUE(asked) << shown(asked.error());
    ASSERT_TRUE(asked->replace);
    EXPECT_EQ(*asked->replace, c.question);
    EXPECT_FALSE(asked->trust);
    EXPECT_EQ(starts(), before) << "no viewer before the answer";
    // The first eight characters of the right key are refused: the answer has to be the whole key,
    // though blanks around it do no harm.
    EXPECT_FALSE(replace(" " + H().substr(0, 8) + " ")) << "another key is no answer";
    // The wrong answer did not use up the question, so the right one below can still be given.
    EXPECT_TRUE(session_->lock()->pending_replace);

    const auto started = replace(" " + H() + " ");
    ASSERT_TRUE(started) << shown(started.error());
    ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
    const auto argv = last_argv();
    std::vector<std::string> checked{"--connect", address(), "--fingerprint", H(),
                                     "--non-interactive"};
    // The first case expects eight arguments, ending in --replace-fingerprint, the old key and
    // --shell. The second expects six, with --shell straight after --non-interactive, which proves
    // that nothing is to be replaced for a new host.
    checked.insert(checked.end(), c.tail.begin(), c.tail.end());
    checked.push_back("--shell");
    ASSERT_GE(argv.size(), checked.size());
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + checked.size()), checked);
    EXPECT_EQ(settings::known_fingerprint(journal(), address()), H());
    end_session();
  }
}

TEST_F(ConnectRoadTest, AFavouritesSavedPinGoesOnlyToTheKeyItWasSavedFor) {
  // The journal and the favourite name the same key, so the first connect raises no question.
  write_journal({{address(), H()}});
  settings::Favorite f;
  f.address = address();
  f.fingerprint = H();
  f.name = "стенд";
  f.pin_store = settings::protect_pin(address(), kE2ePin).value();
  ASSERT_TRUE(settings::settings_add_favorite(*state_, f));

  // Neither PIN nor key in the form: the saved PIN and its key.
  ASSERT_TRUE(connect(to(address())));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();
  EXPECT_TRUE(recorded("pin present"));
  const auto argv = last_argv();
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"--connect", address(), "--fingerprint", H()}));
  end_session();

  // A typed PIN and another key: accepting it loses the saved PIN.
  const auto asked = connect(to(address(), kE2ePin, other_key()));
  ASSERT_TRUE(asked) << shown(asked.error());
  ASSERT_TRUE(asked->replace);
  EXPECT_EQ(*asked->replace, (ReplaceQuestion{H(), other_key(), false, true, false}));
  // Counted after the question and before the answer, so the wait below cannot end on the closed
  // status of the first session.
  const std::size_t before = log_.statuses().size();
  ASSERT_TRUE(replace(other_key()));
  ASSERT_TRUE(wait_closed_after(before));
  EXPECT_EQ(log_.statuses().back().exit_code, 14) << "the host presents its own key";
  // Read back from the file, not from state_, to show that the change was saved. The favourite
  // moved to the accepted key when the question was answered, even though the session then failed.
  auto moved = settings::read_app_settings_text(zv::testing::read_file(config() / "app.toml"));
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->favorites.size(), 1u);
  EXPECT_EQ(moved->favorites[0].fingerprint, other_key());
  EXPECT_EQ(moved->favorites[0].pin_store, "");
  EXPECT_EQ(moved->favorites[0].name, "стенд");
}

TEST_F(ConnectRoadTest, ASavedPinThatIsWrongOrUnreadable) {
  write_journal({{address(), H()}});
  settings::Favorite f;
  f.address = address();
  f.fingerprint = H();
  // This PIN can be read but is wrong, so it reaches the host and the refusal arrives as a status
  // of the viewer.
  f.pin_store = settings::protect_pin(address(), "000000").value();
  ASSERT_TRUE(settings::settings_add_favorite(*state_, f));
  ASSERT_TRUE(connect(to(address())));
  ASSERT_TRUE(wait_closed_after(0));
  EXPECT_EQ(log_.statuses().back().exit, ExitKind::bad_pin);

  // Saved by another user: their key file opens it, ours does not.
  settings::Favorite theirs = f;
  theirs.pin_store = settings::protect_pin(dir_ / "other-user.key", address(), kE2ePin).value();
  ASSERT_EQ(settings::settings_put_favorite(*state_, f, theirs),
            settings::PutFavoriteOutcome::Replaced);
  const std::size_t before = starts();
  const auto refused = connect(to(address()));
  // A PIN that cannot be read is an error of the connect itself: no viewer starts, and the stored
  // PIN is left in place.
  ASSERT_FALSE(refused);
  EXPECT_EQ(shown(refused.error()), R"({"key":"fav.err.pin_unreadable"})");
  EXPECT_EQ(starts(), before);
  EXPECT_EQ(settings::find_favorite(*state_, address())->pin_store, theirs.pin_store);
}

TEST_F(ConnectRoadTest, AChangedKeyIsRefusedUntilForgottenAndASecondConnectIsBusy) {
  write_journal({{address(), other_key()}});
  // The form names the key on record; the host presents its own: exit 14 marks the host.
  ASSERT_TRUE(connect(to(address(), kE2ePin, other_key())));
  ASSERT_TRUE(wait_closed_after(0));
  EXPECT_EQ(log_.statuses().back().exit, ExitKind::fingerprint_changed);
  // The request now has the host's real key while the journal still holds the other one. The mark
  // left by the failed session is checked first, so the answer is a refusal and not a replacement
  // question.
  const auto refused = connect(to(address(), kE2ePin, H()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(shown(refused.error()),
            R"({"key":"err.fingerprint_changed","args":{"observed":")" + H() + R"("}})");

  // Forgetting the host: the mark and the journal's entry go.
  ASSERT_TRUE(settings::settings_remove_host_entry(*state_, address()));
  ASSERT_TRUE(settings::forget_known_host(journal_path(), address()));
  // The journal had this one entry, so it is now empty, and the typed key starts the viewer at
  // once. A journal that still listed other hosts would raise the question about a new host.
  ASSERT_TRUE(connect(to(address(), kE2ePin, H())));
  ASSERT_TRUE(log_.wait_state(ViewerSessionState::connected, 60s)) << host_->child.output();

  const std::size_t heard = log_.statuses().size();
  const std::uint64_t generation = session_->lock()->generation;
  // The second request differs from the journal and would normally raise a question. The running
  // session is checked first, so both get the same busy error.
  for (const auto& second : {to(address(), kE2ePin, H()), to(address(), kE2ePin, other_key())}) {
    const auto busy = connect(second);
    ASSERT_FALSE(busy);
    EXPECT_EQ(shown(busy.error()), R"({"key":"sess.err.busy"})");
  }
  // The running session goes on as it was: no launch, no question (its own changes of state,
  // a stall and its end, may come meanwhile).
  EXPECT_EQ(session_->lock()->generation, generation);
  EXPECT_FALSE(session_->lock()->pending_replace);
  const auto after = log_.statuses();
  for (std::size_t i = heard; i < after.size(); ++i) {
    EXPECT_FALSE(after[i].replace);
    EXPECT_EQ(after[i].target, address());
  }
  end_session();
}

}  // namespace
}  // namespace corvane::session::testing
