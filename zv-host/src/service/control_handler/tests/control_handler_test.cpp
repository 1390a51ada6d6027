// The control request handler on a real configuration file in a temporary folder, through the
// real editor and writer, with requests decoded from their JSON text as a connection hands
// them over, each with the caller's level and Windows session.
#include "service/control_handler/control_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "zv/control/config_revision.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::host::service {
namespace {

namespace fs = std::filesystem;
namespace ctl = zv::control;
using namespace std::chrono_literals;
using ctl::AccessLevel;
using ctl::ControlErrorCode;
using zv::testing::read_file;
using zv::testing::write_file;

constexpr std::string_view kFile =
    "# the host's own settings\n"
    "[video]\n"
    "fps = 30  # as the panel shows\n"
    "\n"
    "\n"
    "# network\n"
    "[transport]\n"
    "nack = true\n";

constexpr std::uint32_t kScreen = 3;  // the session the host serves in these tests
constexpr identity::PinParams kCheap{256, 1, 1};

ControlInput decoded(std::string_view text) {
  auto value = ctl::Json::parse(text);
  // No level here: the handler's own check is what these tests look at.
  auto r = ctl::decode_request_value(value, std::nullopt);
  ctl::wipe_json_value(value);
  if (r) return std::move(*r);
  return r.error();
}

std::string set_config_text(std::string_view base, std::string_view set,
                            std::string_view unset = "[]", int id = 7) {
  return fmt::format(R"({{"type":"SetConfig","id":{},"base_revision":"{}","set":{},"unset":{}}})",
                     id, base, set, unset);
}

const ctl::ErrorRecord* error_of(const RequestOutcome& o) {
  return o.reply ? std::get_if<ctl::ErrorRecord>(&*o.reply) : nullptr;
}
std::string reply_text(const RequestOutcome& o) {
  return o.reply ? ctl::reply_text(*o.reply) : std::string("(none)");
}

// File operations whose write step throws, as a failing blocking task would.
class ThrowingOps : public ConfigFileOps {
 public:
  std::expected<platform::PrivateFile, std::error_code> create_new(
      const fs::path& path) const override {
    return production_config_file_ops().create_new(path);
  }
  std::expected<void, std::error_code> write_all(platform::PrivateFile&,
                                                 std::span<const std::uint8_t>) const override {
    throw std::runtime_error("disk gone");
  }
  std::expected<void, ReplaceFailure> replace(const fs::path& target, const fs::path& replacement,
                                              const fs::path& backup) const override {
    return production_config_file_ops().replace(target, replacement, backup);
  }
  std::expected<void, std::error_code> move_new(const fs::path& from,
                                                const fs::path& to) const override {
    return production_config_file_ops().move_new(from, to);
  }
  std::expected<void, std::error_code> secure(const fs::path& path) const override {
    return production_config_file_ops().secure(path);
  }
};

// The real file operations, except that another program creates the configuration file (or
// removes it) just as the writer makes its temporary file.
class AnotherWriter : public ConfigFileOps {
 public:
  explicit AnotherWriter(fs::path target) : target_(std::move(target)) {}
  std::expected<platform::PrivateFile, std::error_code> create_new(
      const fs::path& path) const override {
    if (fs::exists(target_))
      fs::remove(target_);
    else
      write_file(target_, "# someone else's\n");
    return production_config_file_ops().create_new(path);
  }
  std::expected<void, std::error_code> write_all(
      platform::PrivateFile& file, std::span<const std::uint8_t> bytes) const override {
    return production_config_file_ops().write_all(file, bytes);
  }
  std::expected<void, ReplaceFailure> replace(const fs::path& target, const fs::path& replacement,
                                              const fs::path& backup) const override {
    return production_config_file_ops().replace(target, replacement, backup);
  }
  std::expected<void, std::error_code> move_new(const fs::path& from,
                                                const fs::path& to) const override {
    return production_config_file_ops().move_new(from, to);
  }
  std::expected<void, std::error_code> secure(const fs::path& path) const override {
    return production_config_file_ops().secure(path);
  }

 private:
  fs::path target_;
};

class Handler : public ::testing::Test {
 protected:
  runtime::Runtime rt =
      *runtime::Runtime::start({.name = "zv-handler-test", .workers = 2, .blocking = 2});
  zv::testing::WorkerLog log{rt, 2, "zv_host=debug"};
  zv::testing::TempDir tmp;
  std::shared_ptr<std::atomic<std::uint32_t>> served =
      std::make_shared<std::atomic<std::uint32_t>>(kScreen);
  std::shared_ptr<ControlHub> hub = std::make_shared<ControlHub>(
      HubInfo{},
      HubSources{{}, [s = served]() -> std::optional<std::uint32_t> { return s->load(); }, {}});
  ControlHandler handler{hub};
  std::shared_ptr<std::atomic<std::uint64_t>> now_ns =
      std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  std::shared_ptr<ControlStore> store;
  fs::path path = tmp.path() / "config.toml";

  ControlCaller t0{AccessLevel::T0, "S-1-5-21-0", kScreen, std::nullopt};
  ControlCaller t1{AccessLevel::T1, "S-1-5-21-1", kScreen, std::nullopt};
  ControlCaller t2{AccessLevel::T2, "S-1-5-32-544", 0, std::nullopt};

  // Attaches a store over `path` holding `text` (none: no file).
  void attach(std::optional<std::string_view> text = kFile, bool live_reload = true,
              app::EnvSnapshot env = {}) {
    if (text) write_file(path, *text);
    ConfigStore config;
    config.path = path;
    config.env = std::move(env);
    config.live_reload = live_reload;
    store = std::make_shared<ControlStore>(std::move(config), [n = now_ns] { return n->load(); });
    store->pin_params = kCheap;
    ASSERT_TRUE(handler.attach_store(store));
  }
  std::string revision() const { return ctl::config_revision(read_file(path)); }

  RequestOutcome run(ControlInput input, const ControlCaller& caller,
                     ControlConnectionState& conn) {
    auto done = boost::asio::co_spawn(
        zv::runtime::make_strand(rt),
        handler.handle_control_request(std::move(input), caller, conn), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    return done.get();
  }
  RequestOutcome run(std::string_view text, const ControlCaller& caller) {
    ControlConnectionState conn;
    return run(decoded(text), caller, conn);
  }
  RequestOutcome set_pin(std::string_view pin, const ControlCaller& caller) {
    ControlConnectionState conn;
    return run(ControlInput(ctl::Request(ctl::SetPin{5, ctl::SecretText(pin)})), caller, conn);
  }
};

TEST_F(Handler, AT1FpsChangeKeepsTheLayoutWritesItsOwnBackupAndRepeatsAsNoWrite) {
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live);
    fs::remove(path);
    fs::remove(config_t1_backup_path(path));
    ControlHandler fresh{hub};
    auto s = std::make_shared<ControlStore>(
        ConfigStore{path, {}, {}, false, &production_config_file_ops(), live});
    write_file(path, kFile);
    ASSERT_TRUE(fresh.attach_store(s));
    auto events = hub->subscribe_events();
    const std::string before = revision();

    auto go = [&](ControlHandler& h, std::string text) {
      ControlConnectionState conn;
      auto done = boost::asio::co_spawn(zv::runtime::make_strand(rt),
                                        h.handle_control_request(decoded(text), t1, conn),
                                        boost::asio::use_future);
      return done.get();
    };
    auto out = go(fresh, set_config_text(before, R"({"video.fps":60})"));
    ASSERT_TRUE(out.reply && std::holds_alternative<ctl::ConfigApplied>(*out.reply))
        << reply_text(out) << log.dump();
    const auto& applied = std::get<ctl::ConfigApplied>(*out.reply);
    EXPECT_EQ(applied.revision, revision());
    EXPECT_NE(applied.revision, before);
    EXPECT_EQ(applied.applied_live,
              live ? std::vector<std::string>{"video.fps"} : std::vector<std::string>{});
    EXPECT_EQ(applied.restart_required,
              live ? std::vector<std::string>{} : std::vector<std::string>{"video.fps"});
    EXPECT_EQ(read_file(path),
              "# the host's own settings\n[video]\nfps = 60  # as the panel shows\n\n\n"
              "# network\n[transport]\nnack = true\n");
    EXPECT_EQ(read_file(config_t1_backup_path(path)), kFile);
    EXPECT_FALSE(fs::exists(config_backup_path(path)));
    auto changed = events->try_recv();
    ASSERT_TRUE(changed);
    EXPECT_EQ(ctl::reply_text(*changed), R"({"type":"ConfigChanged","revision":")" +
                                             applied.revision +
                                             R"(","keys":["video.fps"],"pin_set":false})");

    // The same change again writes nothing and tells nobody.
    const auto stamp = fs::last_write_time(path);
    auto again = go(fresh, set_config_text(applied.revision, R"({"video.fps":60})"));
    ASSERT_TRUE(again.reply && std::holds_alternative<ctl::ConfigApplied>(*again.reply))
        << reply_text(again);
    EXPECT_EQ(std::get<ctl::ConfigApplied>(*again.reply).revision, applied.revision);
    EXPECT_TRUE(std::get<ctl::ConfigApplied>(*again.reply).applied_live.empty());
    EXPECT_TRUE(std::get<ctl::ConfigApplied>(*again.reply).restart_required.empty());
    EXPECT_EQ(fs::last_write_time(path), stamp);
    EXPECT_EQ(events->try_recv().status, runtime::RecvStatus::empty);
  }
  EXPECT_NE(log.wait_for("канал службы: действие SetConfig — конфиг записан")
                .find(R"(set="{\"video.fps\":60}")"),
            std::string::npos)
      << log.dump();
}

TEST_F(Handler, LevelsAndTheScreenDecideWhoMayAct) {
  attach();
  const std::string rev = revision();
  struct Case {
    std::string text;
    const ControlCaller* caller;
    std::optional<ControlErrorCode> refused;  // none: answered
  };
  const std::vector<Case> cases = {
      {R"({"type":"GetStatus","id":1})", &t0, std::nullopt},
      {R"({"type":"GetConfig","id":1})", &t0, std::nullopt},
      {R"({"type":"DisconnectClient","id":1,"session":9})", &t0, ControlErrorCode::Denied},
      {R"({"type":"DisconnectClient","id":1,"session":9})", &t1, ControlErrorCode::NotFound},
      {R"({"type":"SetPin","id":1,"pin":"123456"})", &t1, ControlErrorCode::Denied},
      {set_config_text(rev, R"({"video.fps":60})"), &t0, ControlErrorCode::Denied},
      {set_config_text(rev, "{}"), &t1, ControlErrorCode::Denied},
      {set_config_text(rev, R"({"video.fps":60,"video.codec":"h264"})"), &t1,
       ControlErrorCode::Denied},
      {set_config_text(rev, R"({"video.codec":"h264"})"), &t1, ControlErrorCode::Denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::string(ctl::name_of(c.caller->level)));
    const auto out = run(c.text, *c.caller);
    EXPECT_FALSE(out.close);
    const auto* e = error_of(out);
    if (c.refused) {
      ASSERT_NE(e, nullptr) << reply_text(out);
      EXPECT_EQ(e->code, *c.refused) << reply_text(out);
      EXPECT_EQ(e->id, 1u + 6u * c.text.starts_with(R"({"type":"SetConfig")"));
    } else {
      EXPECT_EQ(e, nullptr) << reply_text(out);
    }
  }
  EXPECT_EQ(read_file(path), kFile);
  EXPECT_EQ(log.count(R"(канал службы: denied request="SetPin" level="T1" sid="S-1-5-21-1")"), 1u)
      << log.dump();
  EXPECT_EQ(log.count(R"(канал службы: denied request="SetConfig" level="T1")"), 3u);

  // The t1 caller left the screen after it connected: its level stays, its actions do not.
  served->store(kScreen + 1);
  for (const auto& text : {std::string(R"({"type":"DisconnectClient","id":1,"session":9})"),
                           set_config_text(rev, R"({"video.fps":60})")}) {
    const auto out = run(text, t1);
    ASSERT_NE(error_of(out), nullptr) << reply_text(out);
    EXPECT_EQ(error_of(out)->code, ControlErrorCode::Denied);
    EXPECT_EQ(error_of(out)->message, "недостаточно прав");
  }
  EXPECT_EQ(log.count("канал службы: denied — сессия больше не у экрана"), 2u) << log.dump();
  EXPECT_EQ(read_file(path), kFile);
  // An administrator is not tied to the screen.
  const auto admin = run(set_config_text(rev, R"({"video.fps":60})"), t2);
  EXPECT_EQ(error_of(admin), nullptr) << reply_text(admin);
}

TEST_F(Handler, DecodingRefusalsRepeatedHelloAndSubscriptions) {
  attach();
  ControlConnectionState conn;
  // A refusal of decoding is answered as it is, and logged.
  auto value = ctl::Json::parse(R"({"type":"SetPin","id":4,"pin":"123456"})");
  auto refused = ctl::decode_request_value(value, AccessLevel::T1);
  ASSERT_FALSE(refused);
  auto out = run(refused.error(), t1, conn);
  ASSERT_NE(error_of(out), nullptr);
  EXPECT_EQ(error_of(out)->code, ControlErrorCode::Denied);
  EXPECT_FALSE(out.close);
  EXPECT_NE(log.wait_for("канал службы: denied").find("request=\"SetPin\""), std::string::npos)
      << log.dump();
  out = run(decoded(R"({"type":"Nope","id":4})"), t1, conn);
  ASSERT_NE(error_of(out), nullptr);
  EXPECT_EQ(error_of(out)->code, ControlErrorCode::UnknownType);
  EXPECT_NE(log.wait_for("канал службы: запрос отвергнут").find("code=\"unknown_type\""),
            std::string::npos);

  // Two Subscribes keep one subscription.
  out = run(decoded(R"({"type":"Subscribe","id":5})"), t0, conn);
  EXPECT_EQ(reply_text(out), R"({"type":"Subscribed","id":5})");
  const auto first = conn.subscription;
  ASSERT_TRUE(first);
  out = run(decoded(R"({"type":"Subscribe","id":6})"), t0, conn);
  EXPECT_EQ(reply_text(out), R"({"type":"Subscribed","id":6})");
  EXPECT_EQ(conn.subscription, first);

  // A second Hello ends the connection without a word.
  out = run(decoded(R"({"type":"Hello","id":1,"proto":1,"client":"panel"})"), t0, conn);
  EXPECT_TRUE(out.close);
  EXPECT_FALSE(out.reply);
  EXPECT_EQ(conn.hello, ctl::kHelloClosed);
  EXPECT_FALSE(log.wait_for("канал службы: повторный Hello — закрываю").empty());
}

TEST_F(Handler, WithoutAStoreOnlyTheConfigurationRequestsAreRefused) {
  for (const std::string& text : {std::string(R"({"type":"GetConfig","id":2})"),
                                  std::string(R"({"type":"SetPin","id":2,"pin":"123456"})"),
                                  set_config_text("absent", R"({"video.fps":60})", "[]", 2)}) {
    const auto out = run(text, t2);
    ASSERT_NE(error_of(out), nullptr) << reply_text(out);
    EXPECT_EQ(error_of(out)->code, ControlErrorCode::Internal);
    EXPECT_EQ(error_of(out)->message, "конфиг службы недоступен");
    EXPECT_EQ(error_of(out)->id, 2u);
  }
  EXPECT_EQ(log.count("канал службы: хранилище конфига не подключено"), 3u) << log.dump();
  const auto status = run(R"({"type":"GetStatus","id":3})", t0);
  ASSERT_TRUE(status.reply && std::holds_alternative<ctl::Status>(*status.reply));
  const auto gone = run(R"({"type":"DisconnectClient","id":3,"session":1})", t2);
  ASSERT_NE(error_of(gone), nullptr);
  EXPECT_EQ(error_of(gone)->code, ControlErrorCode::NotFound);
  EXPECT_EQ(error_of(gone)->message, "сессия не найдена");
  EXPECT_NE(log.wait_for("канал службы: действие T1").find("outcome=\"not_found\""),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Handler, GetConfigReportsLiveKeysOnlyWhenTheFileIsFollowed) {
  for (const bool live : {true, false}) {
    ControlHandler h{hub};
    write_file(path, kFile);
    ASSERT_TRUE(h.attach_store(std::make_shared<ControlStore>(ConfigStore{
        path, {}, {{"ZV_VIDEO_FPS", "90"}}, false, &production_config_file_ops(), live})));
    ControlConnectionState conn;
    auto done = boost::asio::co_spawn(
        zv::runtime::make_strand(rt),
        h.handle_control_request(decoded(R"({"type":"GetConfig","id":8})"), t0, conn),
        boost::asio::use_future);
    const auto out = done.get();
    ASSERT_TRUE(out.reply && std::holds_alternative<ctl::Config>(*out.reply)) << reply_text(out);
    const auto& c = std::get<ctl::Config>(*out.reply);
    EXPECT_EQ(c.revision, revision());
    EXPECT_EQ(c.values.at("video.fps"), 90);
    EXPECT_EQ(c.values.size(), 26u);
    EXPECT_EQ(c.overridden, std::vector<std::string>{"video.fps"});
    EXPECT_EQ(c.live_keys,
              live ? std::vector<std::string>{"video.fps"} : std::vector<std::string>{});
    EXPECT_FALSE(c.pin_set);
  }
}

TEST_F(Handler, AnOverriddenKeyIsNamedAndAChangeToRestartReachesTheHook) {
  attach(kFile, true, {{"ZV_VIDEO_FPS", "90"}});
  std::vector<std::string> restarted;
  ASSERT_TRUE(
      hub->restart_hook.set([&](const std::vector<std::string>& keys) { restarted = keys; }));
  const auto out = run(set_config_text(revision(), R"({"video.codec":"h264","video.fps":60})"), t2);
  ASSERT_TRUE(out.reply && std::holds_alternative<ctl::ConfigApplied>(*out.reply))
      << reply_text(out);
  const auto& applied = std::get<ctl::ConfigApplied>(*out.reply);
  EXPECT_EQ(applied.overridden, std::vector<std::string>{"video.fps"});
  // The environment holds fps at 90, so only the codec changes, and it waits for a restart.
  EXPECT_TRUE(applied.applied_live.empty());
  EXPECT_EQ(applied.restart_required, std::vector<std::string>{"video.codec"});
  EXPECT_EQ(restarted, std::vector<std::string>{"video.codec"});
  EXPECT_TRUE(fs::exists(config_backup_path(path)));
  EXPECT_FALSE(fs::exists(config_t1_backup_path(path)));
}

TEST_F(Handler, RefusedPatchesAndFileFaultsLeaveTheFileAndTheConnection) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string set;
    std::string base;  // "" → the file's revision
    ControlErrorCode code;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  const std::vector<Case> cases = {
      {"upper-case revision",
       std::string(kFile),
       R"({"video.fps":60})",
       "UPPER",
       ControlErrorCode::Conflict,
       "конфиг изменён после GetConfig",
       {}},
      {"section as a scalar",
       std::string("video = 5\n"),
       R"({"video.fps":60})",
       "",
       ControlErrorCode::Invalid,
       "патч отклонён",
       {{"video.fps", "section_not_table"}}},
      {"another invalid key",
       std::string("[audio]\nbitrate_kbps = 1000\n"),
       R"({"video.fps":60})",
       "",
       ControlErrorCode::Invalid,
       "патч отклонён",
       {{"audio.bitrate_kbps", "invalid_value"}}},
      {"not UTF-8",
       std::string("[video]\nfps = 30 # \xff\n"),
       R"({"video.fps":60})",
       "",
       ControlErrorCode::Io,
       "конфиг не UTF-8",
       {}},
      {"not TOML",
       std::string("[video\n"),
       R"({"video.fps":60})",
       "",
       ControlErrorCode::Io,
       "конфиг не разбирается",
       {}},
  };
  attach(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, *c.file);
    const auto out = run(set_config_text(c.base.empty() ? revision() : c.base, c.set), t2);
    ASSERT_NE(error_of(out), nullptr) << reply_text(out);
    EXPECT_FALSE(out.close);
    EXPECT_EQ(error_of(out)->code, c.code);
    EXPECT_EQ(error_of(out)->message, c.message);
    EXPECT_EQ(error_of(out)->fields.value_or(std::map<std::string, std::string>{}), c.fields);
    EXPECT_EQ(read_file(path), *c.file);
  }
  // A file that cannot be read at all.
  fs::remove(path);
  fs::create_directory(path);
  auto out = run(R"({"type":"GetConfig","id":1})", t0);
  ASSERT_NE(error_of(out), nullptr) << reply_text(out);
  EXPECT_EQ(error_of(out)->message, "конфиг не читается");
  fs::remove(path);
  // The file appeared after the caller saw it absent.
  write_file(path, kFile);
  out = run(set_config_text("absent", R"({"video.fps":60})"), t2);
  ASSERT_NE(error_of(out), nullptr) << reply_text(out);
  EXPECT_EQ(error_of(out)->code, ControlErrorCode::Conflict);
  EXPECT_NE(log.count("канал службы: действие SetConfig отклонено"), 0u);
}

TEST_F(Handler, AFileCreatedOrRemovedDuringTheWriteIsAConflict) {
  const AnotherWriter other(path);
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    fs::remove(path);
    if (existed) write_file(path, kFile);
    ControlHandler h{hub};
    ASSERT_TRUE(h.attach_store(
        std::make_shared<ControlStore>(ConfigStore{path, {}, {}, false, &other, true})));
    ControlConnectionState conn;
    auto done = boost::asio::co_spawn(
        zv::runtime::make_strand(rt),
        h.handle_control_request(
            decoded(set_config_text(existed ? revision() : "absent", R"({"video.fps":60})")), t2,
            conn),
        boost::asio::use_future);
    const auto out = done.get();
    ASSERT_NE(error_of(out), nullptr) << reply_text(out);
    EXPECT_EQ(error_of(out)->code, ControlErrorCode::Conflict);
    EXPECT_EQ(error_of(out)->message, "конфиг изменён другим");
  }
}

TEST_F(Handler, AThrowingTaskIsAnInternalErrorAndTheNextRequestIsServed) {
  write_file(path, kFile);
  static const ThrowingOps throwing;
  store = std::make_shared<ControlStore>(ConfigStore{path, {}, {}, false, &throwing, true});
  ASSERT_TRUE(handler.attach_store(store));
  auto out = run(set_config_text(revision(), R"({"video.fps":60})"), t2);
  ASSERT_NE(error_of(out), nullptr) << reply_text(out);
  EXPECT_EQ(error_of(out)->code, ControlErrorCode::Internal);
  EXPECT_EQ(error_of(out)->message, "внутренняя ошибка");
  EXPECT_FALSE(out.close);
  // The write lock was given back.
  out = run(R"({"type":"GetConfig","id":2})", t0);
  EXPECT_TRUE(out.reply && std::holds_alternative<ctl::Config>(*out.reply)) << reply_text(out);
  out = run(set_config_text(revision(), R"({"video.fps":50})"), t2);
  EXPECT_EQ(error_of(out)->code, ControlErrorCode::Internal) << "and not stuck on the lock";
}

TEST_F(Handler, PinAndT1ChangesAreRateLimited) {
  attach();
  // A malformed PIN takes no slot of the limiter.
  for (const auto pin : {"12a456", "12345", "1234567"}) {
    const auto out = set_pin(pin, t2);
    ASSERT_NE(error_of(out), nullptr);
    EXPECT_EQ(error_of(out)->code, ControlErrorCode::Invalid);
    EXPECT_EQ(error_of(out)->message, "неверные параметры");
  }
  for (int i = 0; i < 5; ++i) {
    const auto out = set_pin("24680" + std::to_string(i), t2);
    EXPECT_TRUE(out.reply && std::holds_alternative<ctl::PinSet>(*out.reply)) << reply_text(out);
  }
  auto out = set_pin("246809", t2);
  ASSERT_NE(error_of(out), nullptr);
  EXPECT_EQ(error_of(out)->code, ControlErrorCode::RateLimited);
  EXPECT_EQ(error_of(out)->message, "слишком много смен PIN");
  EXPECT_NE(log.wait_for("канал службы: SetPin — лимит 5 за 60 с").find("limit=5"),
            std::string::npos);
  *now_ns += 60'000'000'000;
  out = set_pin("246809", t2);
  EXPECT_TRUE(out.reply && std::holds_alternative<ctl::PinSet>(*out.reply)) << reply_text(out);

  // Two t1 changes a second; the third waits for the window; an administrator does not.
  for (const int fps : {40, 41}) {
    out = run(set_config_text(revision(), fmt::format(R"({{"video.fps":{}}})", fps)), t1);
    EXPECT_TRUE(out.reply && std::holds_alternative<ctl::ConfigApplied>(*out.reply))
        << reply_text(out);
  }
  out = run(set_config_text(revision(), R"({"video.fps":42})"), t1);
  ASSERT_NE(error_of(out), nullptr);
  EXPECT_EQ(error_of(out)->code, ControlErrorCode::RateLimited);
  EXPECT_EQ(error_of(out)->message, "слишком частая смена настроек");
  EXPECT_FALSE(log.wait_for("канал службы: SetConfig — лимит T1 2 за 1 с").empty());
  out = run(set_config_text(revision(), R"({"video.fps":42})"), t2);
  EXPECT_TRUE(out.reply && std::holds_alternative<ctl::ConfigApplied>(*out.reply))
      << reply_text(out);
  *now_ns += 1'000'000'000;
  out = run(set_config_text(revision(), R"({"video.fps":43})"), t1);
  EXPECT_TRUE(out.reply && std::holds_alternative<ctl::ConfigApplied>(*out.reply))
      << reply_text(out);
}

TEST_F(Handler, ANewPinIsWrittenInPlaceOfThePlainOneAndTakesEffect) {
  attach("# who may connect\n[auth]\npin = \"111111\"  # plain, for now\nallow_no_pin = false\n");
  const std::string old_text = read_file(path);
  auto events = hub->subscribe_events();
  const auto out = set_pin("975310", t2);
  ASSERT_TRUE(out.reply && std::holds_alternative<ctl::PinSet>(*out.reply)) << reply_text(out);
  EXPECT_EQ(std::get<ctl::PinSet>(*out.reply).id, 5u);
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with("# who may connect\n[auth]\n")) << text;
  EXPECT_NE(text.find("allow_no_pin = false"), std::string::npos) << text;
  EXPECT_EQ(text.find("pin = \"111111\""), std::string::npos) << text;
  EXPECT_EQ(read_file(config_backup_path(path)), old_text);
  // The record in the file opens for the new PIN, and so does the hub's state.
  const auto at = text.find("pin_hash = \"");
  ASSERT_NE(at, std::string::npos) << text;
  const auto record_text = text.substr(at + 12, text.find('"', at + 12) - at - 12);
  auto record = identity::parse_pin_record(record_text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->params(), kCheap);
  EXPECT_TRUE(hub->pin_set());
  ASSERT_TRUE(hub->auth_state());
  auto changed = events->try_recv();
  ASSERT_TRUE(changed);
  EXPECT_EQ(ctl::reply_text(*changed), R"({"type":"ConfigChanged","revision":")" + revision() +
                                           R"(","keys":["auth.pin_hash"],"pin_set":true})");
  EXPECT_NE(log.wait_for("PIN изменён через управляющий канал").find(revision()),
            std::string::npos);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("975310"), std::string::npos) << line;
    EXPECT_EQ(line.find(record_text), std::string::npos) << line;
  }
}

TEST_F(Handler, APinRecordThatDoesNotReadBackIsTakenBackAndAnsweredInternal) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    ControlHandler h{hub};
    fs::remove(path);
    if (existed) write_file(path, kFile);
    auto s = std::make_shared<ControlStore>(
        ConfigStore{path, {}, {}, false, &production_config_file_ops(), true});
    s->pin_params = kCheap;
    s->read_back_pin_record =
        [](std::string_view) -> std::expected<identity::PinRecord, identity::AuthError> {
      return std::unexpected(identity::AuthError{identity::AuthErrorKind::BadPinHash, "test"});
    };
    ASSERT_TRUE(h.attach_store(s));
    auto events = hub->subscribe_events();
    ControlConnectionState conn;
    auto done = boost::asio::co_spawn(
        zv::runtime::make_strand(rt),
        h.handle_control_request(ctl::Request(ctl::SetPin{5, ctl::SecretText("975310")}), t2, conn),
        boost::asio::use_future);
    const auto out = done.get();
    ASSERT_NE(error_of(out), nullptr) << reply_text(out);
    EXPECT_EQ(error_of(out)->code, ControlErrorCode::Internal);
    if (existed)
      EXPECT_EQ(read_file(path), kFile);
    else
      EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(hub->pin_set());
    EXPECT_FALSE(hub->auth_state());
    EXPECT_EQ(events->try_recv().status, runtime::RecvStatus::empty);
  }
  EXPECT_EQ(log.count("канал службы: SetPin — действующая запись PIN не разбирается"), 2u);
}

TEST_F(Handler, ASessionThatDoesNotEndIsForcedClosedAfterTheWait) {
  attach();
  std::atomic<int> forced{0};
  auto& reg = hub->registry();
  auto waiting = reg.register_session(std::nullopt, false, std::nullopt, [] {});
  const auto out0 =
      run(fmt::format(R"({{"type":"DisconnectClient","id":1,"session":{}}})", waiting.id), t1);
  ASSERT_NE(error_of(out0), nullptr) << "not active yet: " << reply_text(out0);
  EXPECT_EQ(error_of(out0)->code, ControlErrorCode::NotFound);

  // An active session that ignores the request; its close hook is what ends it.
  auto deaf = reg.register_session(std::nullopt, false, std::nullopt, [&] { ++forced; });
  reg.mark_session_active(deaf.id);
  const auto began = std::chrono::steady_clock::now();
  const auto out =
      run(fmt::format(R"({{"type":"DisconnectClient","id":1,"session":{}}})", deaf.id), t1);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
  EXPECT_EQ(reply_text(out),
            fmt::format(R"({{"type":"Disconnected","id":1,"session":{}}})", deaf.id));
  EXPECT_EQ(forced.load(), 1);
  EXPECT_NE(log.wait_for("канал службы: действие T1 — клиент отключён").find("outcome=\"forced\""),
            std::string::npos)
      << log.dump();
  reg.unregister_session(deaf.id, 0);
  reg.unregister_session(waiting.id, 0);
}

TEST_F(Handler, ConcurrentChangesOfTwoCallersAndTheCommandAllLand) {
  attach();
  // Each caller reads the revision and retries on a conflict, as a control program does.
  auto caller = [&](std::string key, int value) -> runtime::Task<bool> {
    for (int attempt = 0; attempt < 50; ++attempt) {
      ControlConnectionState conn;
      auto got = co_await handler.handle_control_request(decoded(R"({"type":"GetConfig","id":1})"),
                                                         t2, conn);
      const auto rev = std::get<ctl::Config>(*got.reply).revision;
      auto out = co_await handler.handle_control_request(
          decoded(set_config_text(rev, fmt::format(R"({{"{}":{}}})", key, value))), t2, conn);
      if (std::holds_alternative<ctl::ConfigApplied>(*out.reply)) co_return true;
      if (std::get<ctl::ErrorRecord>(*out.reply).code != ControlErrorCode::Conflict)
        co_return false;
    }
    co_return false;
  };
  auto a = boost::asio::co_spawn(zv::runtime::make_strand(rt), caller("video.fps", 75),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(zv::runtime::make_strand(rt), caller("audio.bitrate_kbps", 96),
                                 boost::asio::use_future);
  std::thread command([&] {
    EXPECT_TRUE(run_set_config_command(store->config, {{"host.display", 2u}}, {}));
  });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  command.join();
  const auto out = run(R"({"type":"GetConfig","id":1})", t0);
  const auto& c = std::get<ctl::Config>(*out.reply);
  EXPECT_EQ(c.values.at("video.fps"), 75);
  EXPECT_EQ(c.values.at("audio.bitrate_kbps"), 96);
  EXPECT_EQ(c.values.at("host.display"), 2);
  EXPECT_TRUE(read_file(path).starts_with("# the host's own settings\n[video]\nfps = 75  # as"))
      << read_file(path);
}

}  // namespace
}  // namespace zv::host::service
