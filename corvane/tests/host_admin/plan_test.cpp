/*
 * Follows a settings plan both ways: parse_plan turns text into a set map and an unset list,
 * validate_plan checks a plan built in memory, and write_host_plan_to writes one that
 * read_plan_text and parse_plan then read back. Failures are compared as PlanError values rather
 * than as mere failure, so the tests also fix which check fires first. The last test renders those
 * errors as text in three languages.
 */
#include "corvane/host_admin/plan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"
#include "zv/control/config_keys.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::host_admin {

// Failures show the plan or the error, not the bytes of the result.
void PrintTo(const std::expected<CheckedPlan, PlanError>& r, std::ostream* os) {
  // gtest finds this overload by argument-dependent lookup through the result's template
  // arguments. It has to stay in their namespace: inside the unnamed one below it would not be
  // found, and failures would print raw bytes.
  if (r)
    *os << "set " << nlohmann::json(r->set).dump() << " unset " << nlohmann::json(r->unset).dump();
  else
    *os << "PlanError " << static_cast<int>(r.error().kind) << " key \"" << r.error().key
        << "\" number " << r.error().number;
}

namespace {

using K = PlanError::Kind;
using nlohmann::json;

// PlanError holds its number before its key. The parameters are the other way round so that cases
// naming only a key can leave the number out.
PlanError err(K kind, std::string key = {}, std::uint64_t n = 0) {
  return {kind, n, key};
}

// The settable keys, in the control channel's order.
std::vector<std::string> settable_keys() {
  std::vector<std::string> keys;
  // Taken from the key table itself, so the limit test below follows when settable keys are added
  // or removed.
  for (auto k : zv::control::control_config_keys())
    if (zv::control::is_settable_config_key(k)) keys.emplace_back(k);
  return keys;
}

TEST(PlanTest, ParsesTheObjectAndTheArrayFormAndRefusesEverythingElseAsEmpty) {
  // The plans the accepted texts must give. Object and array forms share them, which shows that
  // both lead to the same result and that a missing unset is an empty list.
  const CheckedPlan fps{{{"video.fps", 60}}, {}};
  const CheckedPlan both{{{"video.fps", 30}}, {"clipboard.direction"}};
  // A version has to be an integer that fits 32 bits. "1", 1.0, -1 and 4294967296, which is 2 to
  // the power 32, make the text no plan at all and give Empty, while 2 and 0 are readable versions
  // and come back as BadVersion with their number. A version of 0 without any set still gives
  // BadVersion, so the version is judged before emptiness. Repeated keys are refused in the plan
  // and in its set, but not inside an unknown member, which is skipped.
  struct Case {
    std::string text;
    std::expected<CheckedPlan, PlanError> want;
  } const cases[] = {
      {R"({"version":1,"set":{"video.fps":60},"unset":[]})", fps},
      {" \t\r\n{\"unset\":[],\"set\":{\"video.fps\":60}}\n ", fps},  // any order, defaults
      {R"({"set":{"video.fps":60},"later":{"x":[1,{"y":2,"y":3}]}})",
       fps},  // skipped whatever it holds
      {R"([1,{"video.fps":30},["clipboard.direction"]])", both},
      {R"([1,{"video.fps":60}])", fps},
      {R"({"version":1,"set":{"video.fps":30},"unset":["clipboard.direction"]})", both},
      // Not a plan at all.
      {"", std::unexpected(err(K::Empty))},
      {" \n\t", std::unexpected(err(K::Empty))},
      {"video.fps=60", std::unexpected(err(K::Empty))},
      {"{}", std::unexpected(err(K::Empty))},
      {"[]", std::unexpected(err(K::Empty))},
      {R"({"version":1,"set":{},"unset":[]})", std::unexpected(err(K::Empty))},
      {R"({"version":"1","set":{"video.fps":60}})", std::unexpected(err(K::Empty))},
      {R"({"version":1.0,"set":{"video.fps":60}})", std::unexpected(err(K::Empty))},
      {R"({"version":-1,"set":{"video.fps":60}})", std::unexpected(err(K::Empty))},
      {R"({"version":4294967296,"set":{"video.fps":60}})", std::unexpected(err(K::Empty))},
      {R"({"version":1,"version":1,"set":{"video.fps":60}})", std::unexpected(err(K::Empty))},
      {R"({"set":{"video.fps":60,"video.fps":30}})", std::unexpected(err(K::Empty))},
      {R"([1,{"video.fps":60,"video.fps":30}])", std::unexpected(err(K::Empty))},
      {R"([1,{"video.fps":60},[],null])", std::unexpected(err(K::Empty))},
      {R"({"set":["video.fps"]})", std::unexpected(err(K::Empty))},
      {R"({"set":{"video.fps":60},"unset":[7]})", std::unexpected(err(K::Empty))},
      {R"({"set":{"video.fps":60}} x)", std::unexpected(err(K::Empty))},
      {R"({"set":{"video.fps":60}}{})", std::unexpected(err(K::Empty))},
      {R"("set")", std::unexpected(err(K::Empty))},
      // A plan, but a refused one.
      {R"({"version":2,"set":{"video.fps":60}})", std::unexpected(err(K::BadVersion, {}, 2))},
      {R"({"version":0})", std::unexpected(err(K::BadVersion, {}, 0))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plan(c.text), c.want) << c.text;
}

// g++ 12 at -O3 takes the maps of this test's table of plans for maybe uninitialized where it
// builds and destroys them in place; they are plain braced maps.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(PlanTest, ChecksInOrderAndTheFirstFailureWins) {
  const auto keys = settable_keys();
  // Guards the loop below: with no keys its modulus would divide by zero, and with none besides
  // the two in set it would never end.
  ASSERT_GE(keys.size(), 20u);
  // 32 keys in all pass (repeats in unset count and are allowed); 33 are too many.
  ConfigPlan full;
  full.set["video.fps"] = 30;
  full.set["audio.bitrate_kbps"] = 96;
  // Two keys in set and thirty in unset make 32. The index wraps round because there may be fewer
  // than thirty settable keys, and keys already in set are passed over since they would raise
  // KeyConflict instead.
  for (std::size_t i = 0; full.unset.size() < 30; ++i) {
    const std::string& k = keys[i % keys.size()];
    if (!full.set.contains(k)) full.unset.push_back(k);
  }
  EXPECT_TRUE(validate_plan(full));
  ConfigPlan over = full;
  // Entries are counted, not distinct keys, so this one counts even if it is already in the list:
  // 2 + 31 = 33.
  over.unset.push_back("files.direction");
  EXPECT_EQ(validate_plan(over), std::unexpected(err(K::TooMany, {}, 33)));

  // The order the cases fix is version, then emptiness, then key by key. For a key of set it is
  // access, settable, conflict, value. So log.dir in both lists gives NotWritable, while video.fps
  // in both lists with the value "fast" gives KeyConflict. The keys of unset go in the order
  // given: video.pin is reported before log.dir although it sorts after it.
  struct Case {
    const char* name;
    ConfigPlan plan;
    PlanError want;
  } const cases[] = {
      {"the version before anything", {7, {}, {}}, err(K::BadVersion, {}, 7)},
      {"nothing to do", {1, {}, {}}, err(K::Empty)},
      {"access before the list", {1, {{"auth.mode", 1}}, {}}, err(K::AccessOpening, "auth.mode")},
      {"not settable", {1, {{"log.dir", "/tmp"}}, {}}, err(K::NotWritable, "log.dir")},
      {"unknown", {1, {{"video.nope", 1}}, {}}, err(K::NotWritable, "video.nope")},
      {"in both lists", {1, {{"video.fps", 30}}, {"video.fps"}}, err(K::KeyConflict, "video.fps")},
      {"conflict before the value",
       {1, {{"video.fps", "fast"}}, {"video.fps"}},
       err(K::KeyConflict, "video.fps")},
      {"an earlier check on the key wins over the conflict",
       {1, {{"log.dir", "x"}}, {"log.dir"}},
       err(K::NotWritable, "log.dir")},
      {"value", {1, {{"video.fps", 0}}, {}}, err(K::InvalidValue, "video.fps")},
      {"value type", {1, {{"video.fps", "30"}}, {}}, err(K::InvalidValue, "video.fps")},
      {"a negative number", {1, {{"video.fps", -1}}, {}}, err(K::InvalidValue, "video.fps")},
      // Keys of set in byte order, all before those of unset.
      {"set in byte order",
       {1, {{"video.fps", 0}, {"audio.bitrate_kbps", 1}}, {"log.dir"}},
       err(K::InvalidValue, "audio.bitrate_kbps")},
      {"unset after set",
       {1, {{"video.fps", 30}}, {"video.pin", "log.dir"}},
       err(K::AccessOpening, "video.pin")},
      {"unset not settable", {1, {}, {"video.fps", "log.dir"}}, err(K::NotWritable, "log.dir")},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_plan(c.plan), std::unexpected(c.want)) << c.name;
  EXPECT_TRUE(validate_plan({1, {}, {"video.fps", "video.fps"}}));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(PlanTest, WritesTheCompactTextAndReadsItBack) {
  zv::testing::TempDir dir;
  const auto path = dir / "corvane-host-plan.json";
  zv::testing::write_file(path, std::string(300, 'x'));  // truncated, not appended to
  ConfigPlan plan;
  plan.set["video.fps"] = 60;
  // The plan's version was never assigned, so the 1 in the expected text is ConfigPlan's default.
  ASSERT_TRUE(write_host_plan_to(plan, path));
  EXPECT_EQ(zv::testing::read_file(path), R"({"version":1,"set":{"video.fps":60},"unset":[]})");

  plan.set["audio.bitrate_kbps"] = 96;
  plan.set["log.filter"] = "info";
  // The order given is kept for unset, with files before clipboard in the text below, whereas set
  // comes out sorted: video.fps was added first and is written last.
  plan.unset = {"files.direction", "clipboard.direction"};
  const auto written = write_host_plan_to(plan, path);
  ASSERT_TRUE(written) << written.error();
  const auto text = read_plan_text(path);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"version":1,"set":{"audio.bitrate_kbps":96,"log.filter":"info","video.fps":60},)"
            R"("unset":["files.direction","clipboard.direction"]})");
  // A CheckedPlan carries no version. Once the version has been accepted only set and unset are
  // left to compare.
  EXPECT_EQ(parse_plan(*text), (CheckedPlan{plan.set, plan.unset}));

  // Keys and texts take the standard JSON escapes; UTF-8 stays as it is.
  EXPECT_EQ(serialize_plan({1, {{"a\"b", "x\n\u00e9"}}, {"c\\d"}}),
            "{\"version\":1,\"set\":{\"a\\\"b\":\"x\\n\u00e9\"},\"unset\":[\"c\\\\d\"]}");

  // A refused plan is the error's text in the dialog language, and the file stays as it was.
  ConfigPlan bad;
  bad.set["auth.mode"] = "none";
  // The check has to come before the file is opened for writing. Opening truncates, so a later
  // refusal would already have destroyed the plan that was there.
  EXPECT_EQ(write_host_plan_to(bad, path),
            std::unexpected(admin_error_text(err(K::AccessOpening, "auth.mode"))));
  EXPECT_EQ(zv::testing::read_file(path), *text);

  // A write that cannot happen names the path and the system's text.
  const auto missing = dir / "no-such" / "plan.json";
  // This plan was written without trouble above, so only the missing folder can make the call
  // fail. Error 2 is ENOENT.
  const auto failed = write_host_plan_to(plan, missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(missing.string() + ": ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("(os error 2)")) << failed.error();
}

TEST(PlanTest, RendersEachErrorInTheLanguageAskedFor) {
  using i18n::Lang;
  // The number is the count that was found, 33, while the 32 in the text is the limit.
  EXPECT_EQ(admin_plan_error_key(err(K::TooMany, {}, 33), Lang::en), "more than 32 keys: 33");
  EXPECT_EQ(admin_plan_error_key(err(K::BadVersion, {}, 2), Lang::en),
            "plan version 2 is not supported");
  EXPECT_EQ(admin_plan_error_key(err(K::KeyConflict, "video.fps"), Lang::en),
            "key video.fps is both in set and in unset");
  for (Lang lang : {Lang::ru, Lang::en, Lang::de})
    for (K kind : {K::BadVersion, K::Empty, K::TooMany, K::AccessOpening, K::NotWritable,
                   K::InvalidValue, K::KeyConflict}) {
      const std::string text = admin_plan_error_key(err(kind, "k.x", 3), lang);
      // A text that still begins with "admin." would be the bare look-up key, as for a missing
      // translation, and a brace left over would be a placeholder nobody filled. Every kind gets
      // both a key and a number here, whether its text uses them or not.
      EXPECT_FALSE(text.starts_with("admin.")) << text;
      EXPECT_EQ(text.find('{'), std::string::npos) << text;
    }
  // The process language is shared by the whole test program and another test may have set it.
  // Russian is expected only while it is unset.
  if (!i18n::process_language_set()) {
    EXPECT_EQ(admin_error_text(err(K::Empty)), admin_plan_error_key(err(K::Empty), Lang::ru));
  }
}

}  // namespace
}  // namespace corvane::host_admin
