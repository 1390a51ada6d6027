#include "corvane/core/ui_state.hpp"

#include <gtest/gtest.h>

#include "zv/app/config.hpp"

namespace corvane {
namespace {

const i18n::CatalogSet& catalogs() {
  static const i18n::CatalogSet set =
      i18n::CatalogSet::parse(R"({"panel.quit":"Выйти","k":"ру"})", R"({"k":"en"})",
                              R"({"k":"de","panel.quit":"Beenden"})");
  return set;
}

constexpr std::string_view kPrefix = "window.__CORVANE_INIT__ = Object.freeze(";

TEST(UiStateTest, InitScriptGoldens) {
  // Auto on a German system: language auto, lang de, the bundle's lang de too.
  UiState fresh = fresh_ui_state(i18n::Lang::de);
  EXPECT_EQ(fresh.rendezvous_default, zv::app::builtin_rendezvous_server());
  fresh.build = "0123abcd";
  fresh.rendezvous_default = "rdv.example:7301";
  const auto bundle = i18n::build_i18n_bundle(catalogs(), "auto", i18n::Lang::de, false);
  EXPECT_EQ(init_script(fresh, bundle),
            std::string(kPrefix) +
                R"({"build":"0123abcd","i18n":{"fallback":{},"lang":"de","language":"auto",)"
                R"("strings":{"k":"de","panel.quit":"Beenden"}},"lang":"de","language":"auto",)"
                R"("platform":"windows","recent":[],"rendezvous_default":"rdv.example:7301",)"
                R"J("role":null,"show_advanced":false,"theme":"a"});)J");

  // An address-only recent host without fingerprint and local cursor; another with all.
  UiState s = fresh;
  s.theme = Theme::c;
  s.language = LanguageChoice::en;
  s.lang = i18n::Lang::en;
  s.role = UiRole::host;
  s.show_advanced = true;
  s.recent = {{ConnectMode::address, "10.0.0.5:47989", "", "", "", false},
              {ConnectMode::id, "", "rdv.example", "123456789", "ZV1-AB", true}};
  const auto panel = i18n::build_i18n_bundle(catalogs(), "en", i18n::Lang::en, true);
  EXPECT_EQ(
      init_script(s, panel),
      std::string(kPrefix) +
          R"({"build":"0123abcd","i18n":{"fallback":{"panel.quit":"Выйти"},"lang":"en",)"
          R"("language":"en","strings":{}},"lang":"en","language":"en","platform":"windows",)"
          R"("recent":[{"address":"10.0.0.5:47989","mode":"address"},{"fingerprint":"ZV1-AB",)"
          R"("id":"123456789","local_cursor":true,"mode":"id","server":"rdv.example"}],)"
          R"("rendezvous_default":"rdv.example:7301",)"
          R"J("role":"host","show_advanced":true,"theme":"c"});)J");
  // get_state's form keeps the table's order instead.
  EXPECT_EQ(
      serialize_ui_state(s),
      R"({"theme":"c","language":"en","lang":"en","role":"host","show_advanced":true,)"
      R"("recent":[{"mode":"address","address":"10.0.0.5:47989"},{"mode":"id",)"
      R"("server":"rdv.example","id":"123456789","fingerprint":"ZV1-AB","local_cursor":true}],)"
      R"("platform":"windows","build":"0123abcd","rendezvous_default":"rdv.example:7301"})");
}

TEST(UiStateTest, StateThatCannotBeWrittenLeavesTheBundleAlone) {
  UiState s = fresh_ui_state(i18n::Lang::ru);
  s.recent = {{ConnectMode::address, "bad\xff", "", "", "", false}};
  const auto bundle = i18n::build_i18n_bundle(catalogs(), "auto", i18n::Lang::ru, true);
  EXPECT_EQ(
      init_script(s, bundle),
      std::string(kPrefix) +
          R"J({"i18n":{"fallback":{},"lang":"ru","language":"auto","strings":{"panel.quit":"Выйти"}}});)J");
}

TEST(UiStateTest, BuildIdIsEightHexDigits) {
  const auto id = build_id();
  ASSERT_EQ(id.size(), 8u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_EQ(fresh_ui_state(i18n::Lang::en).build, id);
}

}  // namespace
}  // namespace corvane
