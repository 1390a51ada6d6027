#pragma once
// Addresses as the updater reads them (Boost.URL): absolute addresses and references
// resolved against them.
#include <expected>
#include <string>
#include <string_view>

namespace zv::update::detail {

struct Address {
  std::string text;    // the whole address, as parsed (or as resolved)
  std::string scheme;  // in lower case
  bool has_host = false;
  std::string path;  // percent-encoded, as written
};

// An absolute address (a scheme, then the rest of a URI); the error is the parser's message.
std::expected<Address, std::string> parse_address(std::string_view text);

// A path without its "." and ".." segments (RFC 3986, 5.2.4), percent-encodings untouched.
std::string remove_dot_segments(std::string_view path);

// Whether the scheme is https, or http when `allow_http`.
bool scheme_allowed(const Address& address, bool allow_http);

}  // namespace zv::update::detail
