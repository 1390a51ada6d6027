#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "zv/platform/whole_file.hpp"
#include "zv/rendezvous/addr_cache.hpp"
#include "zv/rendezvous/servers.hpp"
#include "zv/testing/shared.hpp"
#include "zv/transport/quic.hpp"

namespace zv::rendezvous {
namespace {

namespace fs = std::filesystem;
using transport::quic::make_address;

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(AddrCache, ReadsWhatFitsAndSkipsTheRest) {
  const auto c = parse_addr_cache(R"(
[addrs]
"a.test:7301" = "192.0.2.1:7301"
"b.test:7301" = 42
"c.test:7301" = "not an address"
[legs."s1"]
host = "relay.test"
quic_port = 443
server_name = "relay.test"
[legs."s2"]
host = "relay.test"
server_name = "x"
[legs."s3"]
host = "relay.test"
quic_port = 70000
server_name = "x"
)");
  EXPECT_EQ(c.addrs, (std::map<std::string, std::string>{{"a.test:7301", "192.0.2.1:7301"},
                                                         {"c.test:7301", "not an address"}}));
  ASSERT_EQ(c.legs.size(), 1u);
  EXPECT_EQ(c.legs.at("s1"), (LegEndpoint{"relay.test", 443, "relay.test"}));
  for (const char* bad : {"not = = toml", "addrs = 3\nlegs = \"x\"", "\xff\xfe[addrs]"})
    EXPECT_EQ(parse_addr_cache(bad), AddrCache{}) << bad;
}

TEST(AddrCache, WrittenFormReadsBack) {
  AddrCache c;
  c.addrs["a.test:7301"] = "[2001:db8::1]:7301";
  c.legs["srv \"q\""] = LegEndpoint{"r.test", 4433, "name"};
  EXPECT_EQ(parse_addr_cache(render_addr_cache(c)), c);
  EXPECT_EQ(render_addr_cache(AddrCache{}), "[addrs]\n");
}

TEST(AddrCache, RemembersWorkingAddressesWithinTheLimit) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "sub" / "rendezvous-addr.toml";
  EXPECT_FALSE(last_working_address(path, "a.test:7301"));
  remember_working_address(path, "n0.test:7301", make_address("127.0.0.1", 7301));
  remember_working_address(path, "n0.test:7301", make_address("::1", 7301));
  remember_working_address(path, "n0.test:7301", make_address("0.0.0.0", 7301));
  EXPECT_FALSE(fs::exists(path)) << "loopback and unspecified addresses are never recorded";

  remember_working_address(path, "n5.test:7301", make_address("192.0.2.5", 7301));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(*platform::read_whole_file(path), "[addrs]\n\"n5.test:7301\" = \"192.0.2.5:7301\"\n");
  const auto first_write = fs::last_write_time(path);
  fs::last_write_time(path, first_write - std::chrono::hours(1));
  remember_working_address(path, "n5.test:7301", make_address("192.0.2.5", 7301));
  EXPECT_EQ(fs::last_write_time(path), first_write - std::chrono::hours(1))
      << "the same value is not written again";

  for (int i = 1; i <= 8; ++i)
    if (i != 5)
      remember_working_address(path, "n" + std::to_string(i) + ".test:7301",
                               make_address("192.0.2." + std::to_string(i), 7301));
  EXPECT_EQ(load_addr_cache(path).addrs.size(), 8u);
  remember_working_address(path, "n8.test:7301", make_address("192.0.2.88", 7301));
  EXPECT_TRUE(load_addr_cache(path).addrs.contains("n1.test:7301")) << "an update evicts nothing";
  remember_working_address(path, "n9.test:7301", make_address("192.0.2.9", 7301));
  const auto after = load_addr_cache(path);
  EXPECT_EQ(after.addrs.size(), 8u);
  EXPECT_FALSE(after.addrs.contains("n1.test:7301")) << "the smallest key goes";
  EXPECT_EQ(transport::quic::address_text(*last_working_address(path, "n9.test:7301")),
            "192.0.2.9:7301");
}

TEST(AddrCache, BrokenFileIsReplacedAndBadEntriesDropped) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "rendezvous-addr.toml";
  write_text(path, "[addrs\nbroken");
  EXPECT_FALSE(last_working_address(path, "a.test:7301"));
  remember_working_address(path, "a.test:7301", make_address("192.0.2.1", 7301));
  EXPECT_EQ(load_addr_cache(path).addrs.size(), 1u);
  write_text(path, "[addrs]\n\"a.test:7301\" = 1\n\"b.test:7301\" = \"192.0.2.2:7301\"\n");
  remember_working_address(path, "c.test:7301", make_address("192.0.2.3", 7301));
  EXPECT_EQ(load_addr_cache(path).addrs,
            (std::map<std::string, std::string>{{"b.test:7301", "192.0.2.2:7301"},
                                                {"c.test:7301", "192.0.2.3:7301"}}));
}

TEST(AddrCache, LegsKeptAndForgotten) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "rendezvous-addr.toml";
  forget_relay_leg(path, "srv");
  EXPECT_FALSE(fs::exists(path)) << "removing nothing writes nothing";
  remember_relay_leg(path, "srv", LegEndpoint{"r.test", 443, "r.test"});
  EXPECT_EQ(load_addr_cache(path).legs.size(), 1u);
  forget_relay_leg(path, "srv");
  EXPECT_TRUE(load_addr_cache(path).legs.empty());
  EXPECT_TRUE(fs::exists(path));
}

TEST(AddrCache, LocationBesideTheFileOrNone) {
  EXPECT_EQ(addr_cache_path("/var/lib/zv/config.toml"),
            fs::path("/var/lib/zv/rendezvous-addr.toml"));
  EXPECT_FALSE(addr_cache_path("config.toml"));
  EXPECT_FALSE(addr_cache_path(""));
}

// Overlapping updates from several threads of one process: none of them is lost, and no
// temporary file is left behind.
TEST(AddrCache, ConcurrentUpdatesAllSurvive) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "rendezvous-addr.toml";
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i)
      writers.emplace_back([&, i] {
        for (int round = 0; round < 20; ++round)
          remember_working_address(
              path, "w" + std::to_string(i) + ".test:7301",
              make_address("192.0.2." + std::to_string(10 * i + round % 3 + 1), 7301));
      });
  }
  const auto c = load_addr_cache(path);
  EXPECT_EQ(c.addrs.size(), 8u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace zv::rendezvous
