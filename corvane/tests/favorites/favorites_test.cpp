#include "corvane/settings/favorites.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../settings/settings_testing.hpp"
#include "corvane/settings/store.hpp"
#include "zv/platform/user_secret.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using testing::shown;

std::string fav_key(std::string_view k) {
  return R"({"key":")" + std::string(k) + R"("})";
}

TEST(FavoriteNameTest, Cleaning) {
  const std::string cyrillic45 = [] {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "ж";
    return s;
  }();
  const std::string letters39 = std::string(39, 'a');
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  Office\tPC  ", "OfficePC"},
      {"\u00a0Office\u00a0PC\u00a0", "Office\u00a0PC"},
      {cyrillic45, cyrillic45.substr(0, 80)},
      {letters39 + " and more", letters39},
      {"a   b", "a   b"},
      {" \t\r\n\x01\x7f\u0085 \u00a0", ""},
      {"line\nbreak", "linebreak"},
      {"a\u0085b", "ab"},
      {"\u2028in\u2028side\u2028", "in\u2028side"},
      {"\u200bzero width\ufeff", "\u200bzero width\ufeff"},
      {std::string(39, 'x') + "\U0001F600" + "yz", std::string(39, 'x') + "\U0001F600"},
      {std::string(39, 'x') + "e\u0301", std::string(39, 'x') + "e"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_favorite_name(c.in), c.want) << c.in;
  EXPECT_EQ(sanitize_favorite_name(cyrillic45).size(), 80u);
}

class PinTest : public ::testing::Test {
 protected:
  fs::path key() const { return dir_.path() / "corvane" / "pin.key"; }
  zv::testing::TempDir dir_;
};

TEST_F(PinTest, OpensForThisUserAndThisHostKeyAlone) {
  auto text = protect_pin(key(), "id:42", "012345");
  ASSERT_TRUE(text.has_value()) << shown(text.error());
  ASSERT_TRUE(text->starts_with("dpapi:"));
  EXPECT_EQ(text->size(), 6 + 2 * (1 + 24 + 6 + 16));
  EXPECT_EQ(text->find_first_not_of("0123456789abcdef", 6), std::string::npos);
  auto pin = unprotect_pin(key(), "id:42", *text);
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(zv::control::view_of(*pin), "012345");
  std::string upper = *text;
  for (std::size_t i = 6; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(unprotect_pin(key(), "id:42", upper).has_value());

  EXPECT_FALSE(unprotect_pin(key(), "id:43", *text).has_value());
  EXPECT_FALSE(unprotect_pin(key(), "host:1", *text).has_value());
  // Another user's key file (a key of its own in a folder of its own).
  const fs::path other = dir_.path() / "other" / "corvane" / "pin.key";
  ASSERT_TRUE(protect_pin(other, "id:42", "999999").has_value());
  EXPECT_FALSE(unprotect_pin(other, "id:42", *text).has_value());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(key().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(unprotect_pin(key(), "id:42", *text).has_value());
    ASSERT_EQ(::chown(key().c_str(), 0, 0), 0);
  }
  // A key file others may read is refused, both ways.
  ASSERT_EQ(::chmod(key().c_str(), 0644), 0);
  EXPECT_FALSE(unprotect_pin(key(), "id:42", *text).has_value());
  EXPECT_EQ(shown(protect_pin(key(), "id:42", "111111").error()), fav_key("fav.err.pin_save"));
}

TEST_F(PinTest, TextsThatAreNotProtectedPins) {
  const std::string good = *protect_pin(key(), "a:1", "123456");
  std::string capital = good;
  capital.replace(0, 6, "DPAPI:");
  for (std::string_view bad :
       {std::string_view(capital), std::string_view(good).substr(0, good.size() - 1),
        std::string_view("dpapi:"), std::string_view("dpapi:zz"), std::string_view(""),
        std::string_view("dpap"), std::string_view("dpapi:00")}) {
    EXPECT_FALSE(unprotect_pin(key(), "a:1", bad).has_value()) << bad;
  }
  // A blob that opens but does not hold six digits.
  for (std::string_view plain : {"12345a", "1234567", "\xff\xfe\xfd\xfc\xfb\xfa", ""}) {
    const std::string entropy = pin_entropy("a:1");
    auto blob = zv::platform::protect_user_secret(
        key(), {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()},
        {reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size()});
    ASSERT_TRUE(blob.has_value());
    std::string text = "dpapi:";
    for (auto b : *blob) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      text += h;
    }
    EXPECT_FALSE(unprotect_pin(key(), "a:1", text).has_value()) << plain;
  }
}

TEST_F(PinTest, WhatIsRefusedBeforeProtecting) {
  for (std::string_view pin : {"12345", "1234567", "12345a", " 123456", "１２３４５６", ""})
    EXPECT_EQ(shown(protect_pin(key(), "a:1", pin).error()), fav_key("fav.err.pin_digits")) << pin;
  for (std::string_view host : {"a b:1", "a/b:1", "höst:1", "", "a\n"})
    EXPECT_EQ(shown(protect_pin(key(), host, "123456").error()), fav_key("fav.err.pin_save"))
        << host;
  EXPECT_FALSE(fs::exists(key()));  // nothing was protected, so no key was made
  EXPECT_EQ(pin_entropy("id:42"), std::string("Corvane saved PIN key 1\0id:42", 29));
}

TEST(PinBindingTest, Binding) {
  Favorite by_id{ConnectMode::id, "", "", "42", "", "", ""};
  EXPECT_EQ(shown(bind_pin_target(by_id, std::nullopt, "rdv.default").error()),
            fav_key("fav.err.pin_unpinned"));
  EXPECT_EQ(by_id.server, "rdv.default");  // filled even when the binding fails
  by_id.server = "";
  EXPECT_EQ(shown(bind_pin_target(by_id, "ZV1-A", " ").error()), fav_key("fav.err.pin_unpinned"));
  ASSERT_TRUE(bind_pin_target(by_id, " ZV1-A ", " rdv.default ").has_value());
  EXPECT_EQ(by_id.server, "rdv.default");
  EXPECT_EQ(by_id.fingerprint, "ZV1-A");
  Favorite own_server{ConnectMode::id, "", " mine ", "42", "", "", ""};
  ASSERT_TRUE(bind_pin_target(own_server, "ZV1-B", "rdv.default").has_value());
  EXPECT_EQ(own_server.server, " mine ");

  Favorite by_address{ConnectMode::address, "h:1", "", "", "old", "", ""};
  EXPECT_EQ(shown(bind_pin_target(by_address, "  ", "x").error()), fav_key("fav.err.pin_unpinned"));
  ASSERT_TRUE(bind_pin_target(by_address, "ZV1-C", "").has_value());
  EXPECT_EQ(by_address.fingerprint, "ZV1-C");
  EXPECT_EQ(by_address.server, "");
}

TEST(PinBindingTest, Matching) {
  const Favorite id_fav{ConnectMode::id, "", " Rdv.Example ", "42", " ZV1-Ab ", "", "dpapi:00"};
  const Favorite addr_fav{ConnectMode::address, "h:1", "", "", "ZV1-AB", "", "dpapi:00"};
  const Favorite unbound{ConnectMode::address, "h:1", "", "", "", "", "dpapi:00"};
  struct Case {
    ConnectMode mode;
    std::string_view server, fingerprint;
    const Favorite& fav;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {ConnectMode::id, "rdv.EXAMPLE", "", id_fav, "ZV1-Ab"},
      {ConnectMode::id, "rdv.example", "zv1-ab", id_fav, "ZV1-Ab"},
      {ConnectMode::id, "", "", id_fav, std::nullopt},
      {ConnectMode::id, "rdv.other", "", id_fav, std::nullopt},
      {ConnectMode::id, "rdv.example", "ZV1-XX", id_fav, std::nullopt},
      {ConnectMode::address, "rdv.example", "", id_fav, std::nullopt},
      {ConnectMode::address, "", "", addr_fav, "ZV1-AB"},
      {ConnectMode::address, "ignored", " zv1-ab ", addr_fav, "ZV1-AB"},
      {ConnectMode::id, "", "", addr_fav, std::nullopt},
      {ConnectMode::address, "", "", unbound, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_pin_binding(c.mode, c.server, c.fingerprint, c.fav), c.want)
        << c.server << " " << c.fingerprint;
}

class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = load_app_settings(dir_.path() / "zv", i18n::Lang::en);
    ASSERT_TRUE(settings_add_favorite(
        *state_, Favorite{ConnectMode::address, "h:1", "", "", "ZV1-OLD", "Old", ""}));
    ASSERT_TRUE(
        settings_add_favorite(*state_, Favorite{ConnectMode::id, "", "", "0042", "", "", ""}));
  }
  fs::path key() const { return dir_.path() / "data" / "corvane" / "pin.key"; }
  std::expected<Favorite, i18n::UiMessage> edit(FavoriteEdit e,
                                                std::optional<std::string> journal = {},
                                                std::string server = {}) {
    return edit_favorite(
        *state_, FavoriteEditJob{std::move(e), std::move(journal), std::move(server)}, key());
  }
  Favorite on_disk(std::string_view k) {
    auto s = read_app_settings_text(zv::testing::read_file(dir_.path() / "zv" / "app.toml"));
    for (const auto& f : s->favorites)
      if (known_host_key(f) == k) return f;
    return {};
  }
  zv::testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
};

TEST_F(EditTest, RenameAndSaveAndClear) {
  auto r = edit({"h:1", "  New\tname ", zv::control::SecretText(""), false, std::nullopt});
  ASSERT_TRUE(r.has_value()) << shown(r.error());
  EXPECT_EQ(r->name, "Newname");
  EXPECT_EQ(on_disk("h:1").name, "Newname");

  r = edit({"h:1", "Newname", zv::control::SecretText(" 123456 "), true, " ZV1-NEW "}, "ZV1-NEW");
  ASSERT_TRUE(r.has_value()) << shown(r.error());
  EXPECT_EQ(r->fingerprint, "ZV1-NEW");
  EXPECT_TRUE(r->pin_store.starts_with("dpapi:"));
  EXPECT_EQ(on_disk("h:1"), *r);
  auto pin = unprotect_pin(key(), "h:1", r->pin_store);
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(zv::control::view_of(*pin), "123456");

  // A rename keeps the PIN and its binding; clear_pin with an empty PIN removes it.
  r = edit({"h:1", "Renamed", zv::control::SecretText(""), false, std::nullopt});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->pin_store.empty());
  r = edit({"h:1", "Renamed", zv::control::SecretText(""), true, std::nullopt});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pin_store, "");
  EXPECT_EQ(r->fingerprint, "ZV1-NEW");
  EXPECT_EQ(on_disk("h:1").pin_store, "");
  // With nothing saved, clear_pin renames only.
  r = edit({"h:1", "Again", zv::control::SecretText(""), true, std::nullopt});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(on_disk("h:1").name, "Again");
}

TEST_F(EditTest, Refusals) {
  struct Case {
    FavoriteEdit edit;
    std::optional<std::string> journal;
    std::string server;
    std::string_view want;
  };
  auto e = [](std::string key, std::string pin, std::optional<std::string> expected) {
    return FavoriteEdit{std::move(key), "n", zv::control::SecretText(pin), false,
                        std::move(expected)};
  };
  Case cases[] = {
      {e("gone:1", "", std::nullopt), {}, "", "fav.err.no_host"},
      {e("id:0042", "", std::nullopt), {}, "", "fav.err.no_host"},  // keys are exact: id:42
      {e("h:1", "12345", "ZV1-OLD"), "ZV1-OLD", "", "fav.err.pin_digits"},
      {e("h:1", "1234567", "ZV1-OLD"), "ZV1-OLD", "", "fav.err.pin_digits"},
      {e("h:1", "12345a", "ZV1-OLD"), "ZV1-OLD", "", "fav.err.pin_digits"},
      {e("h:1", "１２３４５６", "ZV1-OLD"), "ZV1-OLD", "", "fav.err.pin_digits"},
      {e("h:1", "123456", std::nullopt), "ZV1-OLD", "", "fav.err.pin_unpinned"},
      {e("id:42", "123456", std::nullopt), "ZV1-X", "rdv", "fav.err.pin_unpinned"},
      {e("id:42", "123456", "ZV1-X"), "ZV1-X", "", "fav.err.pin_unpinned"},
      {e("h:1", "123456", "ZV1-OLD"), std::nullopt, "", "fav.err.pin_unpinned"},  // never connected
      {e("h:1", "123456", "ZV1-OLD"), "ZV1-OTHER", "", "fav.err.binding_changed"},
      {e("h:1", "123456", "zv1-old"), "ZV1-OLD", "", "fav.err.binding_changed"},
  };
  const std::string before = zv::testing::read_file(dir_.path() / "zv" / "app.toml");
  for (auto& c : cases) {
    auto r = edit(std::move(c.edit), c.journal, c.server);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(shown(r.error()), fav_key(c.want)) << c.journal.value_or("no journal");
  }
  EXPECT_EQ(zv::testing::read_file(dir_.path() / "zv" / "app.toml"), before);
  EXPECT_FALSE(fs::exists(key()));
}

TEST_F(EditTest, IdModeTakesTheDefaultServer) {
  auto r = edit({"id:42", "n", zv::control::SecretText("654321"), false, "ZV1-ID"}, "ZV1-ID",
                " rdv.default ");
  ASSERT_TRUE(r.has_value()) << shown(r.error());
  EXPECT_EQ(r->server, "rdv.default");
  EXPECT_EQ(on_disk("id:42").server, "rdv.default");
  EXPECT_TRUE(unprotect_pin(key(), "id:42", r->pin_store).has_value());
}

TEST_F(EditTest, AFailedSavePutsTheFavouriteBack) {
  testing::FlockHolder other(dir_.path() / "zv" / "app.toml.lock");
  if (!other.held()) GTEST_SKIP() << "flock(1) is not installed";
  const Favorite before = *find_favorite(*state_, "h:1");
  for (auto pin : {"", "123456"}) {
    auto r = edit({"h:1", "Changed", zv::control::SecretText(pin), false, "ZV1-OLD"}, "ZV1-OLD");
    ASSERT_FALSE(r.has_value()) << pin;
    EXPECT_EQ(shown(r.error()), fav_key("fav.err.settings_write"));
    EXPECT_EQ(find_favorite(*state_, "h:1"), before);
    EXPECT_EQ(on_disk("h:1"), before);
  }
}

}  // namespace
}  // namespace corvane::settings
