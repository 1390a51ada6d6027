// The redirect loop, the body sinks and the readers of response headers.
#include "zv/update/http.hpp"

#include <boost/url/grammar/ci_string.hpp>

#include <charconv>
#include <utility>

#include "lib/address.hpp"
#include "zv/platform/handle_fs.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/text/utf8.hpp"

namespace zv::update {
namespace {

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

SteadyClock system_steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::expected<HttpResponse, UpdateError> get_following_redirects(Transport& transport,
                                                                 std::string_view address,
                                                                 std::uint64_t range_start,
                                                                 BodySink& sink, bool allow_http) {
  std::string current(address);
  for (int redirects = 0;; ++redirects) {
    // An address that does not parse at all is the transport's to report.
    auto parsed = detail::parse_address(current);
    if (parsed && !detail::scheme_allowed(*parsed, allow_http))
      return std::unexpected(UpdateError::insecure(current));
    auto response = transport.http_get(current, range_start, sink);
    if (!response) return std::unexpected(response.error());
    if (!is_redirect(response->status)) {
      response->address = std::move(current);
      return response;
    }
    if (!response->location || redirects == kMaxRedirects)
      return std::unexpected(UpdateError::redirects());
    auto next = resolve_reference(current, *response->location);
    if (!next) return std::unexpected(UpdateError::redirects());
    current = std::move(*next);
  }
}

ManifestSink::ManifestSink(std::chrono::steady_clock::time_point deadline, SteadyClock clock)
    : deadline_(deadline), clock_(std::move(clock)) {}

std::expected<void, UpdateError> ManifestSink::on_response(const HttpResponse&) {
  body_.clear();
  return {};
}

std::expected<void, UpdateError> ManifestSink::on_data(std::span<const std::uint8_t> chunk) {
  if (clock_() > deadline_)
    return std::unexpected(UpdateError::network("manifest request took too long"));
  if (body_.size() + chunk.size() > kMaxManifestBytes)
    return std::unexpected(UpdateError::too_large());
  body_.insert(body_.end(), chunk.begin(), chunk.end());
  return {};
}

DownloadSink::DownloadSink(Settings settings, Progress progress, const std::atomic<bool>& cancel,
                           SteadyClock clock)
    : settings_(settings),
      progress_(std::move(progress)),
      cancel_(cancel),
      clock_(std::move(clock)),
      written_(settings.start),
      window_start_(clock_()) {}

std::expected<void, UpdateError> DownloadSink::on_response(const HttpResponse& response) {
  if (response.status == 200) {
    // The range was ignored (or not asked for): the whole body follows.
    if (auto cut = platform::truncate_file(settings_.fd, 0); !cut)
      return std::unexpected(UpdateError::io(platform::os_error_text(cut.error())));
    if (auto seek = platform::seek_to(settings_.fd, 0); !seek)
      return std::unexpected(UpdateError::io(platform::os_error_text(seek.error())));
    written_ = 0;
  } else if (response.status == 206) {
    if (response.content_range_start != settings_.start)
      return std::unexpected(UpdateError::range());
  }
  return {};
}

std::expected<void, UpdateError> DownloadSink::on_data(std::span<const std::uint8_t> chunk) {
  if (cancel_.load()) return std::unexpected(UpdateError::cancelled());
  if (chunk.size() > settings_.size || written_ > settings_.size - chunk.size())
    return std::unexpected(UpdateError::too_large());
  const auto now = clock_();
  if (now - window_start_ >= settings_.speed_window) {
    if (window_bytes_ < settings_.window_min_bytes)
      return std::unexpected(UpdateError::network("download too slow"));
    window_start_ = now;
    window_bytes_ = 0;
  }
  window_bytes_ += chunk.size();
  if (auto w = platform::write_all(settings_.fd, chunk); !w)
    return std::unexpected(UpdateError::io(platform::os_error_text(w.error())));
  written_ += chunk.size();
  if (progress_) progress_(written_, settings_.size);
  return {};
}

std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos ||
      !boost::urls::grammar::ci_is_equal(line.substr(0, colon), name))
    return std::nullopt;
  const auto value = zv::text::trim_unicode_space(line.substr(colon + 1));
  if (value.empty() || value.size() > kMaxHeaderValue) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || !value.starts_with(kUnit)) return std::nullopt;
  std::string_view first = value.substr(kUnit.size());
  first = zv::text::trim_unicode_space(first.substr(0, first.find('-')));
  if (first.starts_with('+')) first.remove_prefix(1);
  if (first.empty()) return std::nullopt;
  std::uint64_t start = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), start);
  if (ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
  return start;
}

}  // namespace zv::update
