#pragma once
// The application context: what is fixed when the program is built (names, version, identifier,
// the pages and their Content-Security-Policy), made once at start-up and handed to the shell.
#include <string>
#include <string_view>

namespace corvane::context {

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kIdentifier = "dev.zv.corvane";
inline constexpr std::string_view kVersion = "0.4.33";
// The custom scheme the pages are served from, and the one origin they live in.
inline constexpr std::string_view kScheme = "corvane";
inline constexpr std::string_view kOrigin = "corvane://app";
inline constexpr std::string_view kMainPage = "/index.html";
inline constexpr std::string_view kPanelPage = "/panel.html";

// The configured directives: pages, scripts, styles, fonts and images come from the embedded
// files only; the script bridge is a message handler of the web view, so connect-src needs
// nothing beyond 'self'.
inline constexpr std::string_view kConfiguredPolicy = "default-src 'self'; connect-src 'self'";

// The Content-Security-Policy header of the HTML page at `path`: the configured directives and a
// script-src of 'self' and the page's script hashes, each quoted.
std::string page_content_security_policy(std::string_view path);

struct AppContext {
  std::string main_page_policy;
  std::string panel_page_policy;

  // The policy of an HTML page of the table (index.html's for any other page).
  const std::string& policy_for(std::string_view path) const;
};

// Builds the context from the embedded table. Does no I/O; running out of memory throws.
AppContext generate_app_context();

// What a request for `path` of the scheme serves: the path itself when it is embedded, else
// "/index.html" (`missed` tells the caller to log the miss).
struct ServedPath {
  std::string_view path;
  bool missed = false;
};
ServedPath served_path(std::string_view path);

// The content type of an embedded file: recognised from its first bytes where they tell it
// (HTML, WOFF2, WOFF, PNG, ICO, GIF, JPEG), else from the extension; SVG always by extension.
std::string_view content_type_for(std::string_view path, std::string_view bytes);

}  // namespace corvane::context
