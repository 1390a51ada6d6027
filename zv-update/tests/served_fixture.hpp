#pragma once
// The updater against zv-https-test-server over TLS with its test CA: a signer, the server,
// the configuration the application would build (with short time-outs) and the log lines of
// the test's thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manifest_fixture.hpp"
#include "zv/app/log.hpp"
#include "zv/testing/https_server.hpp"
#include "zv/update/curl_transport.hpp"
#include "zv/update/manifest.hpp"
#include "zv/update/updater.hpp"

namespace zv::update::testing {

// The records of this thread while it lives.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<app::log::Dispatcher> d = app::log::make_dispatcher(
      *app::log::Filter::parse("zv_update=debug"), [this](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      });
  app::log::ScopedDispatch scope{d};

  std::vector<std::string> with(std::string_view text) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

inline constexpr std::string_view kUserAgent = "Corvane/0.4.33 (linux-x86_64)";

class ServedUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_MINISIGN();
    ZV_REQUIRE_HTTPS_TEST_SERVER();
    // Loopback requests never go through a proxy the environment may name.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    server_ = std::make_unique<zv::testing::HttpsTestServer>();
    ASSERT_TRUE(server_->ok()) << "zv-https-test-server did not start";
    signer_ = std::make_unique<ReleaseSigner>(dir_ / "signer");
  }

  CurlTransportOptions transport_options() const {
    CurlTransportOptions o;
    o.user_agent = user_agent("0.4.33");
    o.connect_timeout = std::chrono::seconds(5);
    o.stall_timeout = std::chrono::seconds(2);
    o.ca_file = server_->ca_file();
    return o;
  }

  UpdaterConfig config(CurlTransportOptions options) const {
    UpdaterConfig c;
    c.release_key = signer_->key();
    c.allow_http = options.allow_http;
    c.transport = std::make_shared<CurlTransport>(std::move(options));
    return c;
  }
  UpdaterConfig config() const { return config(transport_options()); }

  std::string https(std::string_view path) const {
    return server_->https_base() + std::string(path);
  }

  // Serves `bytes` as `name` and gives the manifest that announces it at "/<name>".
  Manifest publish(const std::string& name, const std::string& bytes,
                   const std::string& version = "0.5.0") {
    zv::testing::write_file(server_->files() / name, bytes);
    const std::string field = signer_->field(name, version, bytes);
    auto text = check_manifest_signature(field, signer_->key(), name, version);
    EXPECT_TRUE(text) << text.error().display();
    Manifest m = manifest_for(bytes, name, *parse_version(version), text.value_or(""));
    m.url = https("/" + name);
    return m;
  }

  std::vector<nlohmann::json> requests_to(std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : server_->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  zv::testing::TempDir dir_;
  std::unique_ptr<zv::testing::HttpsTestServer> server_;
  std::unique_ptr<ReleaseSigner> signer_;
};

}  // namespace zv::update::testing
