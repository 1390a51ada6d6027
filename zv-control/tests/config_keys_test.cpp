#include <gtest/gtest.h>

#include <set>

#include "zv/app/config.hpp"
#include "zv/control/config_keys.hpp"
#include "zv/control/json_reader.hpp"

namespace zv::control {
namespace {

TEST(ControlConfigKeys, ListAndSettableKeys) {
  const auto& keys = control_config_keys();
  ASSERT_EQ(keys.size(), 26u);
  EXPECT_EQ(keys.front(), "rendezvous.enabled");
  EXPECT_EQ(keys[7], "video.fps");
  EXPECT_EQ(keys[15], "log.dir");
  EXPECT_EQ(keys.back(), "encoder.intel_avc444");
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), 26u);
  std::size_t settable = 0;
  for (const auto k : keys) settable += is_settable_config_key(k) ? 1 : 0;
  EXPECT_EQ(settable, 25u);
  for (const char* k : {"log.dir", "Video.fps", "video", "video.fps ", "auth.pin_hash", ""})
    EXPECT_FALSE(is_settable_config_key(k)) << k;
}

TEST(ControlConfigKeys, KnowsTheKeysThatOpenAccess) {
  for (const char* key :
       {"Auth.Mode", "AUTH.pin", "pin", "host.PIN_HASH", "x.allowlist_extra", "host.allowlist_v4",
        "totp.enabled", "x.totp_secret", "a.allow_no_pin", "x.Allow_List2", "a.pin.b"})
    EXPECT_TRUE(is_access_opening_key(key)) << key;
  for (const char* key :
       {"pinned", "video.pinned", "video.spin", "xauth.y", "auth", "video.fps", "a.pins", ""})
    EXPECT_FALSE(is_access_opening_key(key)) << key;
  // None of the keys the control channel changes opens access.
  for (const auto k : control_config_keys()) EXPECT_FALSE(is_access_opening_key(k)) << k;
}

TEST(ControlConfigKeys, ValueRules) {
  struct Case {
    std::string key;
    std::string value;  // JSON text, read as a request's member would be
    std::optional<std::string_view> want;
  };
  const std::optional<std::string_view> ok;
  const std::optional<std::string_view> bad = "invalid_value";
  const std::optional<std::string_view> no = "not_allowed";
  const std::vector<Case> cases = {
      {"video.fps", "1", ok},
      {"video.fps", "480", ok},
      {"video.fps", "0", bad},
      {"video.fps", "481", bad},
      {"video.fps", "30.0", bad},
      {"video.fps", "3e1", bad},
      {"video.fps", "-0", bad},
      {"video.fps", "-1", bad},
      {"video.fps", "\"30\"", bad},
      {"video.fps", "null", bad},
      {"transport.fixed_bitrate_bps", "99999", bad},
      {"transport.fixed_bitrate_bps", "100000", ok},
      {"transport.fixed_bitrate_bps", "1000000000", ok},
      {"transport.fixed_bitrate_bps", "1000000001", bad},
      {"audio.bitrate_kbps", "63", bad},
      {"audio.bitrate_kbps", "64", ok},
      {"audio.bitrate_kbps", "192", ok},
      {"audio.bitrate_kbps", "193", bad},
      {"host.display", "0", ok},
      {"host.display", "15", ok},
      {"host.display", "16", bad},
      {"encoder.backend", "\"software\"", bad},
      {"encoder.backend", "\"vpl\"", ok},
      {"video.codec", "\"HEVC\"", bad},
      {"video.codec", "\"hevc \"", bad},
      {"video.ltr", "\"default\"", bad},
      {"video.warm", "\"nvml\"", ok},
      {"log.dir", "\"/tmp\"", no},
      {"Video.fps", "30", no},
      {"video", "30", no},
      {"video.slices", "4", no},
      {"host.listen", "\"0.0.0.0:47989\"", ok},
      {"host.listen", "\"[::1]:47989\"", ok},
      {"host.listen", "\"[fe80::1%2]:47989\"", ok},
      {"host.listen", "\"localhost:47989\"", bad},
      {"host.listen", "\"0.0.0.0\"", bad},
      {"host.listen", "\"0.0.0.0:65536\"", bad},
      {"host.listen", "\"::1:47989\"", bad},
      {"log.filter", "\"info\"", ok},
      {"log.filter", "\"" + std::string(256, 'a') + "\"", ok},
      {"log.filter", "\"" + std::string(257, 'a') + "\"", bad},
      {"log.filter", "\"info,zv=nonsense\"", bad},
      {"transport.nack", "true", ok},
      {"transport.nack", "1", bad},
      {"clipboard.direction", "\"both\"", ok},
      {"files.direction", "\"To_host\"", bad},
      {"rendezvous.server", "\"a.example:7301\"", ok},
      {"rendezvous.server", "7301", bad},
  };
  for (const auto& c : cases) {
    const auto ours = parse_json_text(c.value);
    ASSERT_TRUE(ours) << c.value;
    EXPECT_EQ(validate_config_value(c.key, *ours), c.want) << c.key << " " << c.value;
    // `zv-host --set-config` reads its edit with nlohmann's parser: the same verdict.
    EXPECT_EQ(validate_config_value(c.key, nlohmann::json::parse(c.value)), c.want)
        << c.key << " " << c.value;
  }
}

TEST(ControlConfigKeys, RendezvousServerList) {
  for (const char* ok : {"a.example:7301", " a.example:7301 , b.example:1 ", "[::1]:7301",
                         "a:007301", "a:65535", "a:1,b:2,c:3,d:4"})
    EXPECT_TRUE(validate_rendezvous_server_list(ok)) << ok;
  for (const char* bad :
       {"", "a.example", ":7301", "a:", "a:0", "a:65536", "a:+1", "a b:1", "a:1 2", "::1:7301",
        "[::1]x:1", "a:1,", "a:1,b:2,c:3,d:4,e:5", "a_b:1", "\xc3\xa9:1"})
    EXPECT_FALSE(validate_rendezvous_server_list(bad)) << bad;
  EXPECT_TRUE(validate_rendezvous_server_list(std::string(255, 'a') + ":7301"));
  EXPECT_FALSE(validate_rendezvous_server_list(std::string(256, 'a') + ":7301"));
}

// In a build that names its servers, the primary one counts the secondary one with it.
TEST(ControlConfigKeys, RendezvousServerListWithBuiltinServers) {
  const rendezvous::BuiltinServers named{.primary_host = "one.test",
                                         .secondary_host = "two.test",
                                         .secondary_address = "192.0.2.20",
                                         .spare_host = "door.one.test",
                                         .spare_address = "192.0.2.10"};
  EXPECT_FALSE(validate_rendezvous_server_list("one.test:7301,a:1,b:2,c:3", named));
  EXPECT_FALSE(validate_rendezvous_server_list("ONE.test,a:1,b:2,c:3", named));
  EXPECT_TRUE(validate_rendezvous_server_list("one.test:7301,a:1,b:2", named));
  EXPECT_TRUE(validate_rendezvous_server_list("one.test:7301,a:1,b:2,two.test:7301", named));
  EXPECT_TRUE(validate_rendezvous_server_list("one.test:7301,a:1,b:2,TWO.test:7301", named));
  // A build with a primary server and no secondary one counts nothing more.
  const rendezvous::BuiltinServers primary_only{.primary_host = "one.test"};
  EXPECT_TRUE(validate_rendezvous_server_list("one.test:7301,a:1,b:2,c:3", primary_only));
  // A build without servers: four entries are four, whatever they are called; an entry is never
  // taken for a server the build does not have.
  const rendezvous::BuiltinServers none{};
  EXPECT_TRUE(validate_rendezvous_server_list("one.test:7301,a:1,b:2,c:3", none));
  EXPECT_FALSE(is_builtin_server_entry(":7301", ""));
  EXPECT_FALSE(is_builtin_server_entry("", ""));
  EXPECT_TRUE(is_builtin_server_entry("One.Test:7301", "one.test"));
}

}  // namespace
}  // namespace zv::control
