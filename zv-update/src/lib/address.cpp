#include "lib/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>
#include <exception>
#include <optional>

#include "zv/update/http.hpp"

namespace zv::update {
namespace detail {
namespace {

Address address_of(const boost::urls::url_view_base& u) {
  Address a;
  a.text = std::string(u.buffer());
  a.scheme = std::string(u.scheme());
  for (char& c : a.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  a.has_host = u.has_authority() && !u.encoded_host().empty();
  a.path = std::string(u.encoded_path());
  return a;
}

}  // namespace

std::string remove_dot_segments(std::string_view in) {
  // RFC 3986, 5.2.4: the input is consumed from the front, whole segments moving to the output.
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', in.starts_with('/') ? 1 : 0);
      const auto segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

std::expected<Address, std::string> parse_address(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::unexpected(u.error().message());
  return address_of(*u);
}

bool scheme_allowed(const Address& address, bool allow_http) {
  return address.scheme == "https" || (allow_http && address.scheme == "http");
}

}  // namespace detail

std::expected<std::string, std::string> resolve_reference(std::string_view base,
                                                          std::string_view reference) {
  // Boost.URL parses both; the resolution itself (RFC 3986, 5.2) is done here on the encoded
  // texts, since Boost's own also rewrites percent-encodings (a "%2D" in a file name would
  // stop being what the manifest wrote, and "%2F" would become a "/").
  auto b = boost::urls::parse_uri(base);
  if (!b) return std::unexpected(b.error().message());
  auto r = boost::urls::parse_uri_reference(reference);
  if (!r) return std::unexpected(r.error().message());
  std::string scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query;
  if (r->has_scheme()) {
    scheme = r->scheme();
    if (r->has_authority()) authority = r->encoded_authority();
    path = detail::remove_dot_segments(r->encoded_path());
    if (r->has_query()) query = r->encoded_query();
  } else {
    scheme = b->scheme();
    if (r->has_authority()) {
      authority = r->encoded_authority();
      path = detail::remove_dot_segments(r->encoded_path());
      if (r->has_query()) query = r->encoded_query();
    } else {
      if (b->has_authority()) authority = b->encoded_authority();
      const std::string_view ref_path = r->encoded_path();
      if (ref_path.empty()) {
        path = b->encoded_path();
        if (r->has_query())
          query = r->encoded_query();
        else if (b->has_query())
          query = b->encoded_query();
      } else {
        if (ref_path.starts_with('/')) {
          path = detail::remove_dot_segments(ref_path);
        } else {
          const std::string_view base_path = b->encoded_path();
          std::string merged;
          if (b->has_authority() && base_path.empty())
            merged = "/";
          else if (const auto slash = base_path.rfind('/'); slash != std::string_view::npos)
            merged = base_path.substr(0, slash + 1);
          merged += ref_path;
          path = detail::remove_dot_segments(merged);
        }
        if (r->has_query()) query = r->encoded_query();
      }
    }
  }
  // The scheme in its normal form (it is case-insensitive): what callers compare with
  // "https:" sees the scheme the checks saw.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out = scheme + ":";
  if (authority) out.append("//").append(*authority);
  out += path;
  if (query) out.append("?").append(*query);
  if (r->has_fragment()) out.append("#").append(r->encoded_fragment());
  // What was put together must itself be an address.
  if (auto check = boost::urls::parse_uri(out); !check)
    return std::unexpected(check.error().message());
  return out;
}

}  // namespace zv::update
