#pragma once
// The updater's transport on this platform: libcurl over GnuTLS (libcurl-gnutls.so.4, loaded by
// the first request, so that a program that never asks does not map it), one connection per
// request. A library that cannot be loaded is Network "<the loader's text>" for every request.
// It never follows a redirect, trusts the system's CA store (or the one CA file it is given),
// takes proxies from the environment (https_proxy, no_proxy, …), and gives libcurl's failures
// as Network "<call>: <libcurl's text>".
//
//   CurlTransportOptions options;
//   options.user_agent = zv::update::user_agent("0.4.33");
//   options.ca_file = zv::update::test_ca_file_from_environment();
//   config.transport = std::make_shared<CurlTransport>(std::move(options));
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "zv/update/http.hpp"

namespace zv::update {

struct CurlTransportOptions {
  std::string user_agent;
  // Resolving and connecting together.
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer that moves less than one byte per second for this long ends (whole seconds).
  std::chrono::seconds stall_timeout{30};
  // Whether plain http is accepted besides https.
  bool allow_http = false;
  // The only CA trusted instead of the system's store.
  std::optional<std::filesystem::path> ca_file;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options);
  std::expected<HttpResponse, UpdateError> http_get(std::string_view address,
                                                    std::uint64_t range_start,
                                                    BodySink& sink) override;

 private:
  CurlTransportOptions options_;
};

// The CA file named by ZV_TEST_CA_FILE, honoured only by builds with the test settings
// compiled in (ZV_UI_AUTOMATION); a shipped build always gives none.
std::optional<std::filesystem::path> test_ca_file_from_environment();

}  // namespace zv::update
