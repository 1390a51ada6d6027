#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/session/viewer_args.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::session {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

ConnectRequest address(std::string a, std::string pin = "123456") {
  ConnectRequest r;
  r.address = std::move(a);
  r.pin = zv::control::SecretText(pin);
  return r;
}

// The connect form's rules, which the page holds too (ui/tests/model.test.js reads the same
// cases): the first field refused, or none.
TEST(ViewerArgs, TheConnectFormsRulesAreThePages) {
  std::ifstream in(fs::path(ZV_SOURCE_DIR) / "ui" / "tests" / "fixtures" / "connect-form.json");
  ASSERT_TRUE(in) << "ui/tests/fixtures/connect-form.json";
  const auto fixture = nlohmann::json::parse(in);
  const std::map<int, std::string> field_of{{0, "address"}, {1, "server"},      {2, "id"},
                                            {3, "pin"},     {4, "fingerprint"}, {5, "pin"}};
  const auto text = [](const nlohmann::json& c, const char* name) {
    return c.contains(name) ? c.at(name).get<std::string>() : std::string();
  };
  ASSERT_FALSE(fixture.at("cases").empty());
  for (const auto& c : fixture.at("cases")) {
    const std::string name = c.at("name").get<std::string>();
    ConnectRequest r;
    r.mode = text(c, "mode") == "id" ? ConnectMode::id : ConnectMode::address;
    r.address = text(c, "address");
    r.server = text(c, "server");
    r.id = text(c, "id");
    r.fingerprint = text(c, "fingerprint");
    std::string pin = text(c, "pin");
    // An empty field with a saved PIN that applies: the connect road has filled that PIN in.
    if (c.value("saved_pin", false) && zv::text::trim_unicode_space(pin).empty()) pin = "654321";
    r.pin = zv::control::SecretText(pin);
    const auto plan = viewer_args(r, {});
    if (c.at("refused").is_null()) {
      EXPECT_TRUE(plan) << name << ": refused field " << (plan ? 0 : plan.error());
    } else {
      ASSERT_FALSE(plan) << name;
      EXPECT_EQ(field_of.at(plan.error()), c.at("refused").get<std::string>()) << name;
    }
  }
}

TEST(ViewerArgs, TheAddressCheck) {
  struct Case {
    const char* address;
    std::optional<std::string> used;
  } const cases[] = {
      {"  host.example:47989\t", "host.example:47989"},
      // One host, one spelling: the port in plain digits only.
      {"10.0.0.1:+80", {}},
      {"10.0.0.1:080", {}},
      {"[::1]:47989", "[::1]:47989"},
      {"h:65535", "h:65535"},
      {"host", {}},
      {":80", {}},
      {"host:", {}},
      {"host:0", {}},
      {"host:65536", {}},
      {"host:-1", {}},
      {"host:+", {}},
      {"ho st:80", {}},
      {"host:8 0", {}},
      {"host:0x50", {}},
      // A host part that begins with "-" would reach the viewer as an option.
      {"-oProxy=x:80", {}},
      {" --help:1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_endpoint(c.address), c.used) << c.address;
    const auto plan = viewer_args(address(c.address), {});
    if (c.used) {
      ASSERT_TRUE(plan) << c.address;
      EXPECT_EQ(plan->args, (Args{"--connect", *c.used, "--non-interactive"})) << c.address;
      EXPECT_EQ(plan->pin->view(), "123456") << "the PIN goes beside the arguments";
    } else {
      EXPECT_EQ(plan.error(), 0) << c.address;
    }
  }
}

TEST(ViewerArgs, FieldsAreCheckedInOrderWithTheirNumbers) {
  const auto id_request = [](std::string server, std::string id) {
    ConnectRequest r;
    r.mode = ConnectMode::id;
    r.server = std::move(server);
    r.id = std::move(id);
    r.address = "not looked at";
    r.pin = zv::control::SecretText("123456");
    return r;
  };
  EXPECT_EQ(viewer_args(id_request("rv:7301", "123 456 789"), {})->args,
            (Args{"--server", "rv:7301", "--id", "123456789", "--non-interactive"}));
  EXPECT_EQ(viewer_args(id_request("bad", "12"), {}).error(), 1) << "the server first";
  EXPECT_EQ(viewer_args(id_request("-rv:7301", "123456789"), {}).error(), 1);
  EXPECT_EQ(viewer_args(id_request("rv:1", "12345678"), {}).error(), 2);
  EXPECT_EQ(viewer_args(id_request("rv:1", "1234567890"), {}).error(), 2);
  EXPECT_EQ(viewer_args(id_request("rv:1", "12345678x"), {}).error(), 2);

  struct Pin {
    const char* pin;
    std::optional<int> failure;
    std::optional<std::string> used;
  } const pins[] = {{"", 5, {}},       {"   ", 5, {}},     {" 123456 ", {}, "123456"},
                    {"12345", 3, {}},  {"1234567", 3, {}}, {"12345a", 3, {}},
                    {"123 456", 3, {}}};
  for (const auto& p : pins) {
    ConnectRequest r = address("h:1");
    r.pin = zv::control::SecretText(p.pin);
    const auto plan = viewer_args(r, {});
    if (p.failure) {
      EXPECT_EQ(plan.error(), *p.failure) << p.pin;
      continue;
    }
    ASSERT_TRUE(plan) << p.pin;
    ASSERT_TRUE(plan->pin) << p.pin;
    EXPECT_EQ(plan->pin->view(), *p.used);
    for (const auto& a : plan->args)
      EXPECT_EQ(a.find("123456"), std::string::npos) << "no PIN on the command line";
  }

  struct Key {
    const char* key;
    std::optional<Args> args;
  } const keys[] = {
      {" ZV1-ABCD ", Args{"--connect", "h:1", "--fingerprint", "ZV1-ABCD", "--non-interactive"}},
      {"ZV1-", Args{"--connect", "h:1", "--fingerprint", "ZV1-", "--non-interactive"}},
      {"  ", Args{"--connect", "h:1", "--non-interactive"}},
      {"zv1-ABCD", {}},
      {"ZV1-AB CD", {}},
      {"XV1-ABCD", {}},
  };
  for (const auto& k : keys) {
    ConnectRequest r = address("h:1");
    r.fingerprint = k.key;
    const auto plan = viewer_args(r, {});
    if (k.args) {
      ASSERT_TRUE(plan) << k.key;
      EXPECT_EQ(plan->args, *k.args) << k.key;
    } else {
      EXPECT_EQ(plan.error(), 4) << k.key;
    }
  }
  // A trusted key replaces the request's own, which is then neither checked nor used.
  ConnectRequest r = address("h:1");
  r.fingerprint = "not a key";
  r.local_cursor = true;
  EXPECT_EQ(viewer_args(r, std::string_view(" ZV1-TRUSTED "))->args,
            (Args{"--connect", "h:1", "--fingerprint", "ZV1-TRUSTED", "--non-interactive",
                  "--local-cursor"}));
  EXPECT_EQ(viewer_arg_failure_key(3), "session.form.bad_pin");
  EXPECT_EQ(viewer_arg_failure_key(5), "session.form.no_pin");
}

TEST(ViewerArgs, AKeyProbeHandsOverNeitherPinNorKey) {
  // Started only to learn a host's key: whatever the request holds besides its address.
  ConnectRequest r = address(" h:1 ", "");
  r.fingerprint = "ZV1-ABCD";
  r.local_cursor = true;
  const auto probe = viewer_args(r, {}, LaunchPurpose::key_probe);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->args, (Args{"--connect", "h:1", "--non-interactive"}));
  EXPECT_FALSE(probe->pin);
  r.pin = zv::control::SecretText("123456");
  EXPECT_FALSE(viewer_args(r, {}, LaunchPurpose::key_probe)->pin) << "a PIN stays behind too";
  EXPECT_EQ(viewer_args(address("h:0", ""), {}, LaunchPurpose::key_probe).error(), 0)
      << "the address is checked all the same";
}

TEST(ViewerArgs, TheViewerIsAFileInBinariesBesideTheProgram) {
  zv::testing::TempDir dir;
  const fs::path program = dir / "Corvane";
  fs::create_directories(dir / "binaries");
  EXPECT_FALSE(locate_viewer(program)) << "nothing there";
  fs::create_directory(dir / "binaries" / "zv-client");
  const auto folder = locate_viewer(program);
  ASSERT_FALSE(folder) << "a folder of that name";
  EXPECT_EQ(folder.error(), i18n::UiMessage::key("sess.err.no_client"));
  fs::remove(dir / "binaries" / "zv-client");
  fs::create_symlink(dir / "gone", dir / "binaries" / "zv-client");
  EXPECT_FALSE(locate_viewer(program)) << "a link that leads nowhere";
  zv::testing::write_file(dir / "gone", "#!/bin/sh\n");
  const auto found = locate_viewer(program);
  ASSERT_TRUE(found) << "a link to a file";
  EXPECT_EQ(found->program, dir / "binaries" / "zv-client");
  EXPECT_FALSE(locate_viewer(fs::path("Corvane"))) << "a path without a folder";
}

}  // namespace
}  // namespace corvane::session
