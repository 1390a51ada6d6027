// One GET over libcurl: no redirect followed, headers read by our own callback (the status
// line, Location and Content-Range), the sink told of each response before its body, a body
// read only for a 2xx status.
#include "zv/update/curl_transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "lib/address.hpp"
#include "zv/platform/module.hpp"

namespace zv::update {
namespace {

// libcurl is loaded by the first request, not with the program: the program asks rarely, and the
// library with the TLS, directory and protocol libraries behind it is a dozen libraries more for
// the dynamic loader to map and bind at every start.
constexpr const char* kCurlLibrary = "libcurl-gnutls.so.4";

struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
};

std::expected<CurlApi, std::string> load_curl() {
  auto module = platform::LoadedModule::open(kCurlLibrary);
  if (!module) return std::unexpected(module.error());
  CurlApi api;
  platform::SymbolBinder bind(*module);
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_strerror, "curl_easy_strerror");
  if (bind.missing() != nullptr)
    return std::unexpected(fmt::format("{}: no {}", kCurlLibrary, bind.missing()));
  if (const CURLcode init = api.global_init(CURL_GLOBAL_DEFAULT); init != CURLE_OK)
    return std::unexpected(fmt::format("curl_global_init: {}", api.easy_strerror(init)));
  module->keep();
  return api;
}

// The library, loaded and set up once for the process; a load that failed is not tried again.
const std::expected<CurlApi, std::string>& curl_api() {
  static const std::expected<CurlApi, std::string> api = load_curl();
  return api;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_api()->easy_cleanup(c); }
};

// What the callbacks of one request share.
struct Exchange {
  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  HttpResponse response;
  bool told = false;                 // the sink has seen the final response
  bool stopped = false;              // we ended the transfer ourselves (no body wanted)
  std::optional<UpdateError> error;  // the sink's error that ended it
};

std::uint16_t status_of(CURL* curl) {
  long code = 0;
  curl_api()->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code < 0 || code > 65535 ? 0 : static_cast<std::uint16_t>(code);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (informational ones come before the final one).
    x.response = HttpResponse{};
    return n;
  }
  if (line != "\r\n" && line != "\n") {
    if (auto v = header_value(line, "location")) x.response.location = std::string(*v);
    if (auto v = header_value(line, "content-range")) {
      x.response.content_range_start = content_range_start(*v);
    }
    return n;
  }
  // The end of a response's headers.
  const std::uint16_t status = status_of(x.curl);
  if (status >= 100 && status < 200) return n;
  x.response.status = status;
  if (status < 300 || status > 399) x.response.location.reset();
  if (status != 206) x.response.content_range_start.reset();
  x.told = true;
  if (auto r = x.sink->on_response(x.response); !r) {
    x.error = r.error();
    return 0;
  }
  if (status < 200 || status > 299) {
    x.stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(data), n);
  while (!rest.empty()) {
    const auto chunk = rest.first(std::min(rest.size(), kBodyChunk));
    if (auto r = x.sink->on_data(chunk); !r) {
      x.error = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
    rest = rest.subspan(chunk.size());
  }
  return n;
}

UpdateError curl_failure(std::string_view call, CURLcode code, const char* detail) {
  const char* text =
      detail != nullptr && *detail != '\0' ? detail : curl_api()->easy_strerror(code);
  return UpdateError::network(fmt::format("{}: {}", call, text));
}

}  // namespace

CurlTransport::CurlTransport(CurlTransportOptions options) : options_(std::move(options)) {}

std::expected<HttpResponse, UpdateError> CurlTransport::http_get(std::string_view address,
                                                                 std::uint64_t range_start,
                                                                 BodySink& sink) {
  auto parsed = detail::parse_address(address);
  if (!parsed)
    return std::unexpected(UpdateError::network(fmt::format("{}: {}", address, parsed.error())));
  if (parsed->scheme != "https" && parsed->scheme != "http")
    return std::unexpected(UpdateError::insecure(std::string(address)));
  if (!parsed->has_host)
    return std::unexpected(UpdateError::network(fmt::format("{}: no host", address)));

  const auto& api = curl_api();
  if (!api) return std::unexpected(UpdateError::network(api.error()));
  std::unique_ptr<CURL, EasyDeleter> curl(api->easy_init());
  if (!curl) return std::unexpected(UpdateError::network("curl_easy_init: out of memory"));
  Exchange x;
  x.curl = curl.get();
  x.sink = &sink;
  char detail[CURL_ERROR_SIZE] = {};
  const std::string range = fmt::format("{}-", range_start);
  CURL* c = curl.get();
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto value) {
    if (set == CURLE_OK) set = api->easy_setopt(c, o, value);
  };
  opt(CURLOPT_URL, parsed->text.c_str());
  opt(CURLOPT_ERRORBUFFER, detail);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy tunnel's own answer is not the response.
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  opt(CURLOPT_USERAGENT, options_.user_agent.c_str());
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // A stalled connection ends once it moved less than one byte per second for that long.
  opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
  opt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
  opt(CURLOPT_BUFFERSIZE, static_cast<long>(kBodyChunk));
  if (range_start > 0) opt(CURLOPT_RANGE, range.c_str());
  if (options_.ca_file) {
    // That CA alone: the system's folder of CAs is not read besides it.
    opt(CURLOPT_CAINFO, options_.ca_file->c_str());
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &x);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &x);
  if (set != CURLE_OK) return std::unexpected(curl_failure("curl_easy_setopt", set, nullptr));

  const CURLcode done = api->easy_perform(c);
  if (x.error) return std::unexpected(*x.error);
  if (done != CURLE_OK && !(x.stopped && done == CURLE_WRITE_ERROR))
    return std::unexpected(curl_failure("curl_easy_perform", done, detail));
  if (!x.told) return std::unexpected(UpdateError::network("curl_easy_perform: no response"));
  return x.response;
}

std::optional<std::filesystem::path> test_ca_file_from_environment() {
#ifdef ZV_UI_AUTOMATION
  if (const char* file = std::getenv("ZV_TEST_CA_FILE"); file != nullptr && *file != '\0')
    return std::filesystem::path(file);
#endif
  return std::nullopt;
}

}  // namespace zv::update
