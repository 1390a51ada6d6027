/*
 * Covers how configured server texts turn into lists of servers and doors. The tests go from
 * parsing one entry and making its comparison key, through building the list with its limit and
 * added secondary, to the doors of a single server and their built-in addresses. A test table of
 * built-in servers keeps the results independent of the values compiled into the program, and a
 * log capture counts warnings. The last test covers the process-wide memory of names already
 * warned about, which has to be cleared after use.
 */
#include <gtest/gtest.h>

#include "zv/app/log.hpp"
#include "zv/rendezvous/servers.hpp"
#include "zv/transport/quic.hpp"

namespace zv::rendezvous {
namespace {

// The prefix shows which way the text was taken, as both forms may look alike once the port is
// added.
std::string shown(const ServerEntry& e) {
  return e.is_literal() ? "addr " + transport::quic::address_text(e.literal()) : "name " + e.name();
}

TEST(ServerEntries, ParsedAsLiteralOrName) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"192.0.2.7", "addr 192.0.2.7:7301"},
      {"192.0.2.7:9000", "addr 192.0.2.7:9000"},
      {"[::1]", "addr [::1]:7301"},
      {"::1", "addr [::1]:7301"},
      {"[::1]:9000", "addr [::1]:9000"},
      {"host.example", "name host.example:7301"},
      {"host.example:+80", "name host.example:+80"},
      {"host.example:080", "name host.example:080"},
      {"host.example:65536", "name host.example:65536:7301"},
      {"a:b:c", "name a:b:c:7301"},
      {"host.example:", "name host.example::7301"},
  };
  // A valid port stays as it was written, so "+80" and "080" are kept. When the end is no usable
  // port, as with 65536 or nothing after the colon, the whole text is the name and the default
  // port is appended. A bare ::1 is read as an address and not as a host with port 1.
  for (const auto& c : cases) EXPECT_EQ(shown(parse_server_entry(c.text, 7301)), c.want) << c.text;
}

TEST(ServerEntries, KeysCompareNamesWithoutCaseAndAddressesByTheirText) {
  EXPECT_EQ(server_entry_key(" Host.EXAMPLE "), "host.example:7301");
  EXPECT_EQ(server_entry_key("host.example:7301"), server_entry_key("HOST.example"));
  EXPECT_EQ(server_entry_key("192.0.2.1"), "192.0.2.1:7301");
  EXPECT_EQ(server_entry_key("[2001:db8::1]"), "[2001:db8::1]:7301");
}

// Collects the log lines written while it lives. The dispatcher holds this object's address, so it
// must not be copied or moved. lines_ is declared first and scoped_ last: members go in reverse
// order, so the capture ends before the dispatcher and the lines it writes to are gone.
class LogLines {
 public:
  LogLines()
      : d_(app::log::make_dispatcher(*app::log::Filter::parse("debug"),
                                     [this](std::string_view l) { lines_.emplace_back(l); })),
        scoped_(d_) {}
  std::size_t count(std::string_view s) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        lines_, [&](const std::string& l) { return l.find(s) != std::string::npos; }));
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  std::shared_ptr<app::log::Dispatcher> d_;
  app::log::ScopedDispatch scoped_;
};

const BuiltinServers kTestDefaults{.primary_host = "one.test",
                                   .secondary_host = "two.test",
                                   .secondary_address = "192.0.2.20",
                                   .spare_host = "spare.test",
                                   .spare_address = "192.0.2.10"};

// At most four servers are kept, and a fifth is dropped with one warning. Duplicates go by key and
// the first spelling stays. The secondary goes in right before the primary, but only when it isn't
// listed already and there is room: "a, b, one.test" grows to four, while "a, b, c, one.test"
// already has four and stays as it is without a warning.
TEST(ServerList, DuplicatesLimitAndTheSecondaryDefault) {
  using V = std::vector<std::string>;
  const struct {
    const char* configured;
    V want;
    std::size_t warnings;
  } cases[] = {
      {"", {}, 0},
      {" , ,", {}, 0},
      {"A.example:7301, a.example", {"A.example:7301"}, 0},
      {"a,b,c,d,e", {"a", "b", "c", "d"}, 1},
      {"one.test", {"two.test:7301", "one.test"}, 0},
      {"ONE.test:7301", {"two.test:7301", "ONE.test:7301"}, 0},
      {"a, b, one.test", {"a", "b", "two.test:7301", "one.test"}, 0},
      {"a, b, c, one.test", {"a", "b", "c", "one.test"}, 0},
      {"one.test, two.test", {"one.test", "two.test"}, 0},
      {"a, b, c, one.test, e", {"a", "b", "c", "one.test"}, 1},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so that warnings don't add up across cases.
    LogLines log;
    EXPECT_EQ(default_rendezvous_servers(c.configured, kTestDefaults), c.want) << c.configured;
    EXPECT_EQ(log.count("серверов встречи больше предела"), c.warnings) << c.configured;
  }
}

TEST(ServerDoors, BuiltinServersCarryTheirAddresses) {
  // The primary gets the spare door on port 443 in front of its own. Only the spare has a built-in
  // address, as the table holds none for the primary.
  const auto primary = server_doors(" one.test ", kTestDefaults);
  ASSERT_EQ(primary.size(), 2u);
  EXPECT_EQ(primary[0].text, "spare.test:443");
  ASSERT_TRUE(primary[0].fixed_address);
  EXPECT_EQ(transport::quic::address_text(*primary[0].fixed_address), "192.0.2.10:443");
  EXPECT_EQ(primary[1].text, "one.test");
  EXPECT_FALSE(primary[1].fixed_address);

  // The match with the secondary ignores case, and here the default port is written out.
  const auto secondary = server_doors("TWO.test:7301", kTestDefaults);
  ASSERT_EQ(secondary.size(), 1u);
  ASSERT_TRUE(secondary[0].fixed_address);
  EXPECT_EQ(transport::quic::address_text(*secondary[0].fixed_address), "192.0.2.20:7301");

  // With another port the key differs from the primary's, so this is an ordinary server with
  // neither a spare door nor a built-in address.
  const auto other = server_doors("one.test:7302", kTestDefaults);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].fixed_address);
}

// A build that names no server (the default) has no built-in entry, door or address: every
// configured text is only itself, and an empty configuration registers nowhere.
TEST(ServerDoors, ABuildWithoutServersAddsNone) {
  const BuiltinServers none{};
  EXPECT_TRUE(default_rendezvous_servers("", none).empty());
  // ":7301" has an empty host, just like the unset names of the table, and must still not be taken
  // for the primary or the secondary.
  EXPECT_EQ(default_rendezvous_servers(":7301, a.test", none),
            (std::vector<std::string>{":7301", "a.test"}));
  const auto doors = server_doors(":7301", none);
  ASSERT_EQ(doors.size(), 1u);
  EXPECT_FALSE(doors[0].fixed_address);
  // The build's own values: none by default, and never a placeholder of the example domain.
  if (kBuiltinServers.primary_host.empty()) {
    EXPECT_TRUE(kBuiltinServers.secondary_host.empty());
    EXPECT_TRUE(default_rendezvous_servers("").empty());
  }
  for (const auto name :
       {kBuiltinServers.primary_host, kBuiltinServers.secondary_host, kBuiltinServers.spare_host})
    EXPECT_FALSE(name.ends_with(".example")) << name;
}

// Returns true only for the first note of a name until it is cleared, which is what limits the
// warning to one. The final clear leaves the shared state as it was found.
TEST(FallbackNames, WarnedOnceUntilCleared) {
  EXPECT_TRUE(note_fallback_name("x.test:7301"));
  EXPECT_FALSE(note_fallback_name("x.test:7301"));
  clear_fallback_name("x.test:7301");
  EXPECT_TRUE(note_fallback_name("x.test:7301"));
  clear_fallback_name("x.test:7301");
}

}  // namespace
}  // namespace zv::rendezvous
