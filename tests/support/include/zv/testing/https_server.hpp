#pragma once
// zv-https-test-server (tests/support/go/https-test-server) as a child process of a test: a
// TLS server on 127.0.0.1 with its own test CA and a plain-http port beside it, serving the
// files of a folder (byte ranges through Go's http.ServeContent) and scripted routes
// (statuses, redirects, ignored or shifted ranges, extra bytes, trickles, stalls, cuts).
//
// The test program defines ZV_HTTPS_TEST_SERVER as the program's path (empty without Go).
//
//   HttpsTestServer server;                               // ASSERT_TRUE(server.ok())
//   zv::testing::write_file(server.files() / "a.run", bytes);
//   server.set_routes(R"([{"path": "/old", "status": 301, "location": "/a.run"}])");
//   get(server.https_base() + "/old", server.ca_file());
//   server.requests();                                    // one JSON object per request
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::testing {

class HttpsTestServer {
 public:
  static bool available() {
    const std::string program = ZV_HTTPS_TEST_SERVER;
    return !program.empty() && ::access(program.c_str(), X_OK) == 0;
  }

  HttpsTestServer() {
    std::filesystem::create_directories(files());
    std::filesystem::create_directories(dir_ / "state");
    set_routes("[]");
    auto child = ChildProcess::spawn({ZV_HTTPS_TEST_SERVER, "-dir", files().string(), "-state",
                                      (dir_ / "state").string(), "-routes", routes_file().string()},
                                     ChildProcess::Options{.quiet = false});
    if (!child) return;
    child_ = std::move(*child);
    const auto ready = dir_ / "state" / "ready.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(ready)) {
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto addresses = nlohmann::json::parse(std::ifstream(ready));
    https_ = "https://" + addresses.at("https").get<std::string>();
    http_ = "http://" + addresses.at("http").get<std::string>();
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool ok() const { return !https_.empty(); }
  // "https://127.0.0.1:P" and "http://127.0.0.1:Q", without a final "/".
  const std::string& https_base() const { return https_; }
  const std::string& http_base() const { return http_; }
  // The test CA the TLS certificate is signed by (PEM).
  std::filesystem::path ca_file() const { return dir_ / "state" / "ca.pem"; }
  // The folder whose files are served at "/<name>".
  std::filesystem::path files() const { return dir_ / "files"; }

  // Replaces the scripted routes (a JSON list; the server's header comment lists the forms).
  // The server reads them again at its next request, with fresh use counts.
  void set_routes(const std::string& json) {
    const auto tmp = dir_ / "routes.json.tmp";
    std::ofstream(tmp) << json;
    std::filesystem::rename(tmp, routes_file());
  }

  // The requests so far, oldest first: {listener, method, path, query, range, user_agent}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "state" / "requests.log");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path routes_file() const { return dir_ / "routes.json"; }

  TempDir dir_root_;
  std::filesystem::path dir_ = dir_root_.path();
  ChildProcess child_;
  std::string https_;
  std::string http_;
};

}  // namespace zv::testing

#define ZV_REQUIRE_HTTPS_TEST_SERVER()              \
  if (!::zv::testing::HttpsTestServer::available()) \
  GTEST_SKIP() << "zv-https-test-server is not built (it needs Go: golang-go)"
