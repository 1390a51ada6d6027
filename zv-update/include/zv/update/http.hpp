#pragma once
// The updater's HTTP layer: a transport that makes one GET and never follows a redirect by
// itself, the redirect loop that insists on HTTPS at every hop, and the body sinks that bound
// what a response may deliver.
//
//   ManifestSink sink(clock() + config.manifest_time_limit, config.clock);
//   auto r = get_following_redirects(*config.transport, url, 0, sink, config.allow_http);
//   // r->status, r->address (the final address), sink.body()
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv/update/error.hpp"

namespace zv::update {

// The largest body chunk handed to a sink, and the manifest body limit.
inline constexpr std::size_t kBodyChunk = 65536;
inline constexpr std::size_t kMaxManifestBytes = 65536;
// Header values longer than this count as absent.
inline constexpr std::size_t kMaxHeaderValue = 16384;
// Redirects followed at most (six requests).
inline constexpr int kMaxRedirects = 5;

// The monotonic clock the sinks read; tests give their own.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
SteadyClock system_steady_clock();

// What one GET returned.
struct HttpResponse {
  std::uint16_t status = 0;                          // 0 for a status above 65535
  std::optional<std::string> location;               // read for statuses 300 to 399
  std::optional<std::uint64_t> content_range_start;  // read for status 206
  std::string address;  // the address that produced it (set by the redirect loop)
};

// The receiver of one GET's responses.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once per response, before any body byte; an error ends the request with it.
  virtual std::expected<void, UpdateError> on_response(const HttpResponse& response) = 0;
  // Each body chunk of a 2xx response (at most kBodyChunk bytes), in order; an error ends
  // the request with it.
  virtual std::expected<void, UpdateError> on_data(std::span<const std::uint8_t> chunk) = 0;
};

// One GET, no redirect followed. "Range: bytes=<start>-" is sent only when `range_start` is
// above 0. A body is read (into the sink) only for a 2xx status.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<HttpResponse, UpdateError> http_get(std::string_view address,
                                                            std::uint64_t range_start,
                                                            BodySink& sink) = 0;
};

// Follows 301, 302, 303, 307 and 308 with the same range start and sink: every hop must be
// https (or http with `allow_http`; else Insecure), a missing or unresolvable Location is
// Redirects, and so is a sixth redirect. The result is the first other response, with the
// address that gave it.
std::expected<HttpResponse, UpdateError> get_following_redirects(Transport& transport,
                                                                 std::string_view address,
                                                                 std::uint64_t range_start,
                                                                 BodySink& sink, bool allow_http);

// Collects a manifest body in memory (anew for every response): a chunk after the deadline
// fails with Network "manifest request took too long", more than kMaxManifestBytes with
// TooLarge.
class ManifestSink final : public BodySink {
 public:
  ManifestSink(std::chrono::steady_clock::time_point deadline, SteadyClock clock);
  std::expected<void, UpdateError> on_response(const HttpResponse& response) override;
  std::expected<void, UpdateError> on_data(std::span<const std::uint8_t> chunk) override;
  std::span<const std::uint8_t> body() const { return body_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  SteadyClock clock_;
  std::vector<std::uint8_t> body_;
};

// Progress of a download: (bytes done, bytes total).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes an installer body into the open partial file (positioned at `start`).
// on_response: 200 cuts the file to 0 and starts over; 206 must start at `start` (else Range).
// on_data, in order: the cancel flag (Cancelled); more than `size` in all (TooLarge); the
// speed floor (fewer than `window_min_bytes` within a window of `speed_window` is Network
// "download too slow", tested when data arrives); the whole chunk written (Io); progress.
class DownloadSink final : public BodySink {
 public:
  struct Settings {
    int fd = -1;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t window_min_bytes = 65536;
    std::chrono::nanoseconds speed_window = std::chrono::seconds(60);
  };
  DownloadSink(Settings settings, Progress progress, const std::atomic<bool>& cancel,
               SteadyClock clock);
  std::expected<void, UpdateError> on_response(const HttpResponse& response) override;
  std::expected<void, UpdateError> on_data(std::span<const std::uint8_t> chunk) override;
  // Bytes in the file that count as received.
  std::uint64_t written() const { return written_; }

 private:
  Settings settings_;
  Progress progress_;
  const std::atomic<bool>& cancel_;
  SteadyClock clock_;
  std::uint64_t written_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
};

// The readers of response headers (outside text):

// The value of the header line `line` ("Name: value", with or without its CR LF) when its
// name is `name` (letter case ignored), trimmed of blanks; none for another header, and for
// a value that is empty or longer than kMaxHeaderValue.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name);
// The first byte of a Content-Range value: at least 6 bytes, "bytes " in front, then up to
// the first "-" (or the end), trimmed, a decimal number with an optional "+"; else none.
std::optional<std::uint64_t> content_range_start(std::string_view value);
// `reference` (absolute or relative) resolved against the absolute address `base`; the error
// is the address parser's message.
std::expected<std::string, std::string> resolve_reference(std::string_view base,
                                                          std::string_view reference);

}  // namespace zv::update
