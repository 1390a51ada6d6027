#include "corvane/settings/host_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace corvane::settings {
namespace {

TEST(HostKeyTest, IdKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"42", "id:42"},
      {"+042", "id:42"},
      {"4 2", "id:42"},
      {" 0042\t", "id:42"},
      {"123\u00a0456\u2003789", "id:123456789"},
      {"abc", "id:abc"},
      {"18446744073709551615", "id:18446744073709551615"},
      {"18446744073709551616", "id:18446744073709551616"},
      {"", "id:"},
      {"+", "id:+"},
      {"-", "id:-"},
      {"-5", "id:-5"},
      {"++5", "id:++5"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(id_host_key(id), want) << id;
}

// The key of a host as the pages form it too (ui/tests/fixtures/host-keys.json, which
// ui/tests/model.test.js reads as well): by ID or by address.
TEST(HostKeyTest, TheKeysAreThePages) {
  std::ifstream in(std::filesystem::path(ZV_SOURCE_DIR) / "ui" / "tests" / "fixtures" /
                   "host-keys.json");
  ASSERT_TRUE(in) << "ui/tests/fixtures/host-keys.json";
  const auto fixture = nlohmann::json::parse(in);
  ASSERT_FALSE(fixture.at("cases").empty());
  for (const auto& c : fixture.at("cases")) {
    Favorite f;
    if (c.at("mode") == "id") {
      f.mode = ConnectMode::id;
      f.id = c.at("id").get<std::string>();
    } else {
      f.address = c.at("address").get<std::string>();
    }
    EXPECT_EQ(known_host_key(f), c.at("key").get<std::string>()) << c.dump();
  }
}

TEST(HostKeyTest, FavouriteKeys) {
  Favorite f;
  f.address = "  host.example:5000 \t";
  f.server = "rdv.example";
  EXPECT_EQ(known_host_key(f), "host.example:5000");
  f.mode = ConnectMode::id;
  f.id = " 0042 ";
  EXPECT_EQ(known_host_key(f), "id:42");
  f.server = "other";
  EXPECT_EQ(known_host_key(f), "id:42");
}

TEST(HostKeyTest, CanonicalComparison) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"id:0042", "id:42", true},
      {"id:+42", "id:42", true},
      {" id:42 ", "id:42", true},
      {"id:", "id:", true},
      {"id:", "id:0", false},
      {"id:abc", "id:ABC", false},
      {"id:18446744073709551616", "id:18446744073709551616", true},
      {"ID:42", "id:42", true},  // a host named "id" at port 42
      {"Example.COM.:0080", "example.com:80", true},
      {"example.com.:80", "example.com:80", true},
      {".:80", ".:80", true},
      {"[::ffff:10.0.0.1]:5000", "10.0.0.1:5000", true},
      {"[::1]:80", "::1:80", true},
      {"[0:0::1]:80", "[::1]:80", true},
      {"[2001:DB8::1]:443", "[2001:db8:0:0::1]:443", true},
      {"example.com", "EXAMPLE.com", false},
      {"host:65535", "host:+65535", true},
      {"host:65536", "HOST:65536", false},
      {"host:", "HOST:", false},
      {":80", ":80", true},
      {":80", ":080", false},
      {"a:b:80", "A:B:80", true},
      {"[Name]:80", "[name]:80", true},
      {"+", "+", true},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_host_key(c.a, c.b), c.same) << c.a << " vs " << c.b;

  // Texts that are not numbers or ports stay as written (trimmed).
  for (std::string_view key : {"+", "-", "", "18446744073709551616", "id:18446744073709551616"})
    EXPECT_EQ(canonical_host_key(key), key);
  EXPECT_EQ(canonical_host_key(std::string_view("1.2.3.4\0x:80", 12)),
            std::string("1.2.3.4\0x:80", 12));
}

}  // namespace
}  // namespace corvane::settings
