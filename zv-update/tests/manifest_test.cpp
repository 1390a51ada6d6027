#include "zv/update/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "manifest_fixture.hpp"
#include "zv/testing/hex.hpp"
#include "zv/update/updater.hpp"

namespace zv::update {
namespace {

using nlohmann::json;
using testing::ReleaseSigner;

TEST(Version, OnlyThreePlainDecimalPartsAreAVersion) {
  struct Case {
    std::string text;
    std::optional<Version> version;
  };
  const std::vector<Case> cases = {
      {"0.4.33", Version{0, 4, 33}},
      {"0.0.0", Version{0, 0, 0}},
      {"4294967295.10.0", Version{4294967295u, 10, 0}},
      {"1.2", {}},
      {"1.2.3.4", {}},
      {"1..3", {}},
      {".1.2", {}},
      {"01.2.3", {}},
      {"1.02.3", {}},
      {"1.2.3-rc1", {}},
      {"1.2.3 ", {}},
      {" 1.2.3", {}},
      {"+1.2.3", {}},
      {"1.-2.3", {}},
      {"4294967296.0.0", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

TEST(Version, NewerOnlyWhenStrictlyGreaterPartByPart) {
  const Version running{0, 4, 33};
  EXPECT_FALSE((Version{0, 4, 33} > running));
  EXPECT_TRUE((Version{0, 4, 100} > running)) << "numbers, not texts";
  EXPECT_TRUE((Version{0, 5, 0} > running)) << "a greater minor part with a smaller patch";
  EXPECT_FALSE((Version{0, 4, 9} > running));
  EXPECT_EQ(version_text({0, 4, 100}), "0.4.100");
}

// The bucket as Debian's sha256sum computes it over the salt and version bytes.
std::uint64_t bucket_by_sha256sum(const zv::testing::TempDir& dir, std::uint64_t salt,
                                  const std::string& version) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(salt >> (8 * i));
  bytes += version;
  const auto file = dir / "salted";
  zv::testing::write_file(file, bytes);
  const auto r = testing::run_command("sha256sum " + testing::shell_quoted(file.string()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto digest = zv::testing::hex(r.output.substr(0, 16));
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | digest[static_cast<std::size_t>(i)];
  return v % 100;
}

TEST(Rollout, MatchesTheBucketOfSha256sum) {
  zv::testing::TempDir dir;
  const std::vector<std::uint64_t> salts = {1, 1ull << 63, ~0ull};
  const std::vector<std::uint8_t> rollouts = {0, 1, 50, 99, 100};
  for (const auto& version : {Version{0, 5, 0}, Version{1, 22, 333}}) {
    for (auto salt : salts) {
      const auto bucket = bucket_by_sha256sum(dir, salt, version_text(version));
      for (auto rollout : rollouts) {
        SCOPED_TRACE(fmt::format("salt {} version {} rollout {} bucket {}", salt,
                                 version_text(version), rollout, bucket));
        EXPECT_EQ(in_rollout(salt, version, rollout), rollout >= 100 || bucket < rollout);
      }
    }
  }
  EXPECT_FALSE(in_rollout(1, {0, 5, 0}, 0)) << "a rollout of 0 offers the release to nobody";
  EXPECT_TRUE(in_rollout(1, {0, 5, 0}, 100));
  EXPECT_TRUE(in_rollout(1, {0, 5, 0}, 255));
}

TEST(ManifestUrls, EachUsableEndpointGivesItsStableManifestAddress) {
  UpdaterConfig config;
  config.endpoints = {
      "https://a.example/updates/", "https://a.example/updates", "", "not an address",
      "https://exa mple/",          "https://b.example"};
  EXPECT_EQ(manifest_urls(config),
            (std::vector<std::string>{"https://a.example/updates/stable/linux-x86_64.json",
                                      "https://a.example/updates/stable/linux-x86_64.json",
                                      "https://b.example/stable/linux-x86_64.json"}));
  config.endpoints = {};
  EXPECT_TRUE(manifest_urls(config).empty());
}

class ManifestChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_MINISIGN();
    signer_ = std::make_unique<ReleaseSigner>(dir_.path());
  }

  static constexpr std::string_view kBase = "https://u.example/updates/stable/linux-x86_64.json";

  json valid() {
    return testing::manifest_members(*signer_, "0.5.0", "corvane-0.5.0.run", "installer",
                                     "corvane-0.5.0.run");
  }

  std::expected<Manifest, UpdateError> parse(const std::string& body, bool allow_http = false) {
    return parse_manifest(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), kBase,
        signer_->key(), ".run", allow_http);
  }

  zv::testing::TempDir dir_;
  std::unique_ptr<ReleaseSigner> signer_;
};

TEST_F(ManifestChecks, AValidManifestIsResolvedAndDecoded) {
  json m = valid();
  m["unknown"] = {{"nested", {1, 2, {{"version", "x"}}}}};
  m["also_unknown"] = nullptr;
  const std::string notes = std::string(999, 'n') + "äöü";
  m["notes"] = notes;
  auto r = parse(m.dump());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->version, (Version{0, 5, 0}));
  EXPECT_EQ(r->url, "https://u.example/updates/stable/corvane-0.5.0.run")
      << "a bare file name resolves against the manifest's own address";
  EXPECT_EQ(r->file_name, "corvane-0.5.0.run");
  EXPECT_EQ(r->source, kBase);
  EXPECT_EQ(r->size, 9u);
  EXPECT_EQ(r->sha256, testing::sha256_of("installer"));
  EXPECT_EQ(r->rollout, 100) << "no rollout member: offered to everyone";
  EXPECT_EQ(r->pub_date, "2026-03-01");
  EXPECT_EQ(r->notes, std::string(999, 'n') + "ä") << "cut at 1000 characters, not bytes";
  EXPECT_TRUE(r->signature.starts_with("untrusted comment:"));

  m = valid();
  m["rollout"] = 0;
  m["size"] = kMaxInstallerSize;
  m["url"] = "/other/corvane-0.5.0.run?from=mirror";
  m.erase("pub_date");
  m.erase("notes");
  r = parse(m.dump());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->rollout, 0);
  EXPECT_EQ(r->size, kMaxInstallerSize);
  EXPECT_EQ(r->url, "https://u.example/other/corvane-0.5.0.run?from=mirror");
  EXPECT_EQ(r->file_name, "corvane-0.5.0.run");
}

TEST_F(ManifestChecks, TheReaderRefusesWhatIsNoManifestObject) {
  const std::string sig = valid()["signature"];
  const std::string rest = R"("url": "corvane-0.5.0.run", "size": 9, "sha256": ")" +
                           std::string(64, 'a') + R"(", "signature": ")" + sig + "\"";
  struct Case {
    std::string body;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"{\"version\": \"0.5.0\",\n \"version\": \"0.5.1\", " + rest + "}",
       "duplicate field `version` at line 2 column "},
      {R"({"version": "0.5.0", )" + rest.substr(rest.find("\"size\"")) + "}",
       "missing field `url` at line 1 column "},
      {R"({"version": "0.5.0", "pub_date": null, )" + rest + "}",
       "invalid type: null, expected a string at line 1 column "},
      {R"({"version": 5, )" + rest + "}", "invalid type: integer `5`, expected a string at "},
      {R"({"version": "0.5.0", "rollout": -1, )" + rest + "}",
       "invalid value: integer `-1`, expected u64 at line 1 column "},
      {R"({"version": "0.5.0", "rollout": 1.5, )" + rest + "}",
       "invalid type: floating point `1.5`, expected u64 at "},
      {R"({"version": "0.5.0", "rollout": "5", )" + rest + "}",
       "invalid type: string \"5\", expected u64 at "},
      {R"({"version": "0.5.0", "notes": ["a"], )" + rest + "}",
       "invalid type: sequence, expected a string at "},
      {R"({"version": "0.5.0", "size": 99999999999999999999, )" + rest + "}",
       "invalid type: floating point"},
      {"[\"0.5.0\"]", "invalid type: sequence, expected a manifest object at line 1 column "},
      {"{\"version\": \"0.5.0\",\n\n  oops}", "syntax error while parsing object key"},
      {"", "syntax error while parsing value"},
      {R"({"version": "0.5.0", )" + rest + "} x", "syntax error while parsing value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Manifest) << r.error().display();
    EXPECT_TRUE(r.error().text.starts_with(c.message_start)) << r.error().text;
    EXPECT_TRUE(std::regex_search(r.error().text, std::regex(" at line \\d+ column \\d+$")))
        << "the reader's message ends with the fault's place: " << r.error().text;
  }
  auto r = parse("{\"version\": \"0.5.0\",\n\n  oops}");
  EXPECT_TRUE(r.error().text.ends_with("at line 3 column 3")) << r.error().text;
}

TEST_F(ManifestChecks, TheChecksRunInTheirOrderAndTheFirstFailureDecides) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    UpdateError error;
    bool allow_http = false;
  };
  const std::string long_url = std::string(kMaxUrlBytes - 4, 'a') + ".run";
  const std::vector<Case> cases = {
      {"version", [](json& m) { m["version"] = "0.5"; }, UpdateError::manifest("version 0.5")},
      {"version before size",
       [](json& m) {
         m["version"] = "x";
         m["size"] = 0;
       },
       UpdateError::manifest("version x")},
      {"size 0", [](json& m) { m["size"] = 0; }, UpdateError::manifest("size 0")},
      {"size above 300 MiB", [](json& m) { m["size"] = kMaxInstallerSize + 1; },
       UpdateError::too_large()},
      {"rollout 101", [](json& m) { m["rollout"] = 101; }, UpdateError::manifest("rollout 101")},
      {"upper-case sha256",
       [](json& m) {
         std::string s = m["sha256"];
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["sha256"] = s;
       },
       UpdateError::manifest("sha256")},
      {"short sha256", [](json& m) { m["sha256"] = std::string(63, 'a'); },
       UpdateError::manifest("sha256")},
      {"empty url", [](json& m) { m["url"] = ""; }, UpdateError::manifest("url")},
      {"url of 513 bytes", [=](json& m) { m["url"] = "b" + long_url; },
       UpdateError::manifest("url")},
      {"a blank in the url", [](json& m) { m["url"] = "corvane 0.5.0.run"; },
       UpdateError::manifest("url")},
      {"a no-break space in the url", [](json& m) { m["url"] = "corvane\u00a00.5.0.run"; },
       UpdateError::manifest("url")},
      {"an unresolvable url", [](json& m) { m["url"] = "https://[::1/x.run"; },
       UpdateError::manifest("url: ")},
      {"plain http", [](json& m) { m["url"] = "http://u.example/corvane-0.5.0.run"; },
       UpdateError::insecure("http://u.example/corvane-0.5.0.run")},
      {"another scheme", [](json& m) { m["url"] = "ftp://u.example/corvane-0.5.0.run"; },
       UpdateError::insecure("ftp://u.example/corvane-0.5.0.run")},
      {"the suffix in upper case", [](json& m) { m["url"] = "corvane-0.5.0.RUN"; },
       UpdateError::manifest("file name corvane-0.5.0.RUN")},
      {"a percent-encoded name", [](json& m) { m["url"] = "corvane%2D0.5.0.run"; },
       UpdateError::manifest("file name corvane%2D0.5.0.run")},
      {"a name beginning with a dot", [](json& m) { m["url"] = ".corvane.run"; },
       UpdateError::manifest("file name .corvane.run")},
      {"only the suffix", [](json& m) { m["url"] = ".run"; },
       UpdateError::manifest("file name .run")},
      {"no file name", [](json& m) { m["url"] = "/updates/"; },
       UpdateError::manifest("file name ")},
      {"a name of 129 bytes", [](json& m) { m["url"] = std::string(125, 'c') + ".run"; },
       UpdateError::manifest("file name " + std::string(125, 'c') + ".run")},
      {"another suffix", [](json& m) { m["url"] = "corvane-0.5.0.exe"; },
       UpdateError::manifest("file name corvane-0.5.0.exe")},
      {"a signature for another name", [](json& m) { m["url"] = "corvane-0.5.1.run"; },
       UpdateError::comment("file:corvane-0.5.0.run version:0.5.0")},
      {"a signature for another version", [](json& m) { m["version"] = "0.5.1"; },
       UpdateError::comment("file:corvane-0.5.0.run version:0.5.0")},
      {"a broken signature field", [](json& m) { m["signature"] = "!!"; },
       UpdateError::signature("field is not base64 text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = valid();
    c.change(m);
    auto r = parse(m.dump(), c.allow_http);
    ASSERT_FALSE(r);
    if (c.error.kind == UpdateError::Kind::Manifest && c.error.text == "url: ") {
      EXPECT_EQ(r.error().kind, UpdateError::Kind::Manifest);
      EXPECT_TRUE(r.error().text.starts_with("url: ")) << r.error().display();
      EXPECT_GT(r.error().text.size(), 5u) << "with the address parser's message";
    } else {
      EXPECT_EQ(r.error(), c.error) << r.error().display();
    }
  }

  json m = valid();
  m["url"] = "http://u.example/corvane-0.5.0.run";
  EXPECT_TRUE(parse(m.dump(), /*allow_http=*/true)) << "http only when allowed";
}

TEST(InstallerName, OnlyPlainNamesWithTheSuffix) {
  EXPECT_TRUE(valid_installer_name("corvane-0.5.0_x86.run", ".run"));
  EXPECT_TRUE(valid_installer_name("a.run", ".run"));
  EXPECT_TRUE(valid_installer_name(std::string(124, 'c') + ".run", ".run"));
  for (const std::string& bad :
       std::vector<std::string>{"", ".run", ".a.run", "a.RUN", "a/b.run", "../a.run", "a b.run",
                                "a%20.run", "a.run.part", std::string(125, 'c') + ".run"})
    EXPECT_FALSE(valid_installer_name(bad, ".run")) << bad;
}

}  // namespace
}  // namespace zv::update
