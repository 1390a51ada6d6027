// Update checks against zv-https-test-server over TLS: the endpoint loop, versions and the
// rollout, limits of the manifest request, and the CA the transport trusts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "served_fixture.hpp"

namespace zv::update {
namespace {

using nlohmann::json;
using testing::LogLines;
using testing::ServedUpdates;

// Appended to an endpoint to form the manifest's address. It begins with a slash, so the served
// paths are written without one at the end of the endpoint's part.
constexpr std::string_view kManifestPath = "/stable/linux-x86_64.json";
const Version kRunning{0, 4, 33};

// Adds builders for manifest bodies and server routes to the served fixture; each test sets its
// routes, lists its endpoints in the config and calls fetch_manifest.
class UpdateCheck : public ServedUpdates {
 protected:
  // The manifest body of `version` announcing "corvane-<version>.run" next to itself.
  std::string body(const std::string& version, std::optional<int> rollout = {}) {
    const std::string name = "corvane-" + version + ".run";
    // The address member is just the file name, so the final installer address depends on where
    // the manifest was found, which several tests below check.
    json m = testing::manifest_members(*signer_, version, name, "installer", name);
    // Without a value the member is left out altogether, which is a different case from a rollout
    // of 100 although both lead to an offer.
    if (rollout) m["rollout"] = *rollout;
    return m.dump();
  }

  static json serve(const std::string& path, const std::string& text, int status = 200) {
    return {{"path", path}, {"status", status}, {"body", text}};
  }
};

TEST_F(UpdateCheck, NoUsableEndpointMeansNoRequest) {
  // An empty list and a list with only unusable entries must end alike: an empty string, a text
  // without a scheme and a host with a space are passed over, not reported one by one.
  for (const auto& endpoints : {std::vector<std::string>{},
                                std::vector<std::string>{"", "not an address", "https://a b/"}}) {
    auto c = config();
    c.endpoints = endpoints;
    auto r = fetch_manifest(c, kRunning, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), UpdateError::network("no update address"));
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheck, TheFirstValidManifestDecidesAndEachFailureIsWarned) {
  // The third endpoint announces a newer version than the second, so the result shows that the
  // order of the endpoints decides and not the highest version.
  server_->set_routes(json::array({serve("/e1" + std::string(kManifestPath), "gone", 404),
                                   serve("/e2" + std::string(kManifestPath), body("0.5.0")),
                                   serve("/e3" + std::string(kManifestPath), body("0.6.0"))})
                          .dump());
  LogLines logs;
  auto c = config();
  // One endpoint has no slash at its end and the others do; both forms must give an address with
  // exactly one slash before "stable".
  c.endpoints = {https("/e1/"), https("/e2"), https("/e3/")};
  auto r = fetch_manifest(c, kRunning, 1);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->kind, CheckOutcome::Kind::Offered);
  EXPECT_EQ(r->version, (Version{0, 5, 0}));
  ASSERT_TRUE(r->manifest);
  EXPECT_EQ(r->manifest->source, https("/e2" + std::string(kManifestPath)));
  EXPECT_EQ(r->manifest->url, https("/e2/stable/corvane-0.5.0.run"));

  const auto warnings = logs.with("update manifest failed");
  // Only the 404 is warned about. The line must name the full address and the reason, since the
  // call itself succeeds and returns neither.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(https("/e1" + std::string(kManifestPath))), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("HTTP status 404"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("zv_update"), std::string::npos) << warnings[0];

  EXPECT_TRUE(requests_to("/e3" + std::string(kManifestPath)).empty())
      << "later endpoints are not asked";
  for (const auto& req : server_->requests()) {
    EXPECT_EQ(req["user_agent"], testing::kUserAgent);
    EXPECT_EQ(req["range"], "") << "a manifest is asked for whole";
    EXPECT_EQ(req["listener"], "https");
  }
}

TEST_F(UpdateCheck, TheVersionAndTheRolloutDecideTheOffer) {
  struct Case {
    std::string version;
    std::optional<int> rollout;
    CheckOutcome::Kind kind;
  };
  // Against the running 0.4.33, 0.4.9 is older and 0.4.100 newer; comparing them as text would
  // turn both around. The last row shows that the version is judged before the rollout: a version
  // that is not newer is up to date even at rollout 0.
  const std::vector<Case> cases = {
      {"0.4.33", {}, CheckOutcome::Kind::UpToDate},
      {"0.4.9", {}, CheckOutcome::Kind::UpToDate},
      {"0.4.100", {}, CheckOutcome::Kind::Offered},
      {"0.5.0", {}, CheckOutcome::Kind::Offered},
      {"0.5.0", 100, CheckOutcome::Kind::Offered},
      {"0.5.0", 0, CheckOutcome::Kind::OutsideRollout},
      {"0.4.33", 0, CheckOutcome::Kind::UpToDate},
  };
  auto c = config();
  c.endpoints = {https("/u/")};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.version + " rollout " + std::to_string(cs.rollout.value_or(-1)));
    server_->set_routes(
        json::array({serve("/u" + std::string(kManifestPath), body(cs.version, cs.rollout))})
            .dump());
    auto r = fetch_manifest(c, kRunning, 1);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->kind, cs.kind);
    // The announced version is reported for each outcome, while the manifest itself comes along
    // only with an offer.
    EXPECT_EQ(r->version, *parse_version(cs.version));
    EXPECT_EQ(r->manifest.has_value(), cs.kind == CheckOutcome::Kind::Offered);
  }
}

TEST_F(UpdateCheck, AnOversizedOrBrokenManifestFailsOverToTheNextEndpoint) {
  std::string duplicated = body("0.5.0");
  // The second member is inserted into the text right after the opening brace, because a JSON
  // object in memory cannot hold the same key twice. A lenient parser would silently keep one of
  // the two versions.
  duplicated.insert(1, "\"version\": \"0.4.0\", ");
  // The first body is exactly one byte over the limit, so it is refused for its size before its
  // content matters.
  server_->set_routes(json::array({serve("/big" + std::string(kManifestPath),
                                         std::string(kMaxManifestBytes + 1, ' ')),
                                   serve("/dup" + std::string(kManifestPath), duplicated),
                                   serve("/ok" + std::string(kManifestPath), body("0.5.0"))})
                          .dump());
  LogLines logs;
  auto c = config();
  c.endpoints = {https("/big/"), https("/dup/"), https("/ok/")};
  auto r = fetch_manifest(c, kRunning, 1);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->kind, CheckOutcome::Kind::Offered);
  const auto warnings = logs.with("update manifest failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("too large"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("manifest: duplicate field `version`"), std::string::npos)
      << warnings[1];

  // Alone, the last failure is the answer.
  c.endpoints = {https("/big/"), https("/dup/")};
  // The first endpoint fails as too large and the second as a bad manifest; the kind expected here
  // is the second one's.
  r = fetch_manifest(c, kRunning, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Manifest) << r.error().display();
}

TEST_F(UpdateCheck, ARelativeInstallerAddressResolvesAgainstTheFinalManifestAddress) {
  // The manifest moves from /old/stable/ to /new/channel/, so the installer's bare name must end
  // up in the new folder. Resolving it against the address first asked would give a path that is
  // not served.
  server_->set_routes(json::array({{{"path", "/old" + std::string(kManifestPath)},
                                    {"status", 301},
                                    {"location", "/new/channel/manifest.json"}},
                                   serve("/new/channel/manifest.json", body("0.5.0"))})
                          .dump());
  auto c = config();
  c.endpoints = {https("/old/")};
  auto r = fetch_manifest(c, kRunning, 1);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->manifest);
  EXPECT_EQ(r->manifest->source, https("/new/channel/manifest.json"));
  EXPECT_EQ(r->manifest->url, https("/new/channel/corvane-0.5.0.run"));
}

TEST_F(UpdateCheck, PlainHttpOnlyWhenAllowed) {
  server_->set_routes(
      json::array({serve("/u" + std::string(kManifestPath), body("0.5.0"))}).dump());
  const std::string endpoint = server_->http_base() + "/u/";
  auto c = config();
  c.endpoints = {endpoint};
  auto r = fetch_manifest(c, kRunning, 1);
  ASSERT_FALSE(r);
  // The error names the complete manifest address, not the configured endpoint.
  EXPECT_EQ(r.error(), UpdateError::insecure(endpoint + "stable/linux-x86_64.json"));
  EXPECT_TRUE(server_->requests().empty());

  auto options = transport_options();
  options.allow_http = true;
  // The option belongs to the transport, so a new config is built from the changed options instead
  // of altering the old one.
  c = config(options);
  c.endpoints = {endpoint};
  r = fetch_manifest(c, kRunning, 1);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->kind, CheckOutcome::Kind::Offered);
  EXPECT_EQ(r->manifest->url, server_->http_base() + "/u/stable/corvane-0.5.0.run");
  EXPECT_EQ(server_->requests().at(0)["listener"], "http");
}

TEST(CurlTransport, AddressesItCannotAskAreRefusedBeforeAnyRequest) {
  CurlTransport transport({.user_agent = "t"});
  // A sink that accepts everything, so each error below comes from the transport and not from the
  // receiver.
  struct NoSink final : BodySink {
    std::expected<void, UpdateError> on_response(const HttpResponse&) override { return {}; }
    std::expected<void, UpdateError> on_data(std::span<const std::uint8_t>) override { return {}; }
  } sink;
  EXPECT_EQ(transport.http_get("no address", 0, sink).error(),
            UpdateError::network("no address: mismatch"));
  EXPECT_EQ(transport.http_get("https:///x", 0, sink).error(),
            UpdateError::network("https:///x: no host"));
  // A scheme that is neither http nor https is refused by the transport itself, without starting a
  // transfer.
  EXPECT_EQ(transport.http_get("ftp://a.example/x", 0, sink).error(),
            UpdateError::insecure("ftp://a.example/x"));
  // By default http gets as far as libcurl and fails there as a network error. The insecure error
  // for plain http comes from the redirect loop, which this call does not go through.
  auto plain = transport.http_get("http://127.0.0.1:9/x", 0, sink);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, UpdateError::Kind::Network) << "http is not among its protocols";
  EXPECT_TRUE(plain.error().text.starts_with("curl_easy_perform: ")) << plain.error().text;
}

TEST_F(UpdateCheck, OnlyTheCaItIsGivenOrTheSystemsIsTrusted) {
  server_->set_routes(
      json::array({serve("/u" + std::string(kManifestPath), body("0.5.0"))}).dump());
  auto options = transport_options();
  // With no file given the system's certificates apply, and the test server's certificate is not
  // issued by any of them, so the handshake must fail.
  options.ca_file.reset();
  auto c = config(options);
  c.endpoints = {https("/u/")};
  auto r = fetch_manifest(c, kRunning, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Network);
  EXPECT_TRUE(r.error().text.starts_with("curl_easy_perform: ")) << r.error().text;

  // The test CA from the environment only in a build with the test settings compiled in.
  ::setenv("ZV_TEST_CA_FILE", server_->ca_file().c_str(), 1);
  // The value is taken while the variable is set, and the variable is removed before any check, so
  // it does not leak into later tests of the same process.
  const auto from_env = test_ca_file_from_environment();
  ::unsetenv("ZV_TEST_CA_FILE");
#ifdef ZV_UI_AUTOMATION
  EXPECT_EQ(from_env, server_->ca_file());
#else
  EXPECT_EQ(from_env, std::nullopt);
#endif
}

}  // namespace
}  // namespace zv::update
