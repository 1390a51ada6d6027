#include "corvane/context/app_context.hpp"

#include <array>
#include <cctype>
#include <utility>

#include "corvane/context/embedded_files.hpp"

#include "zv/text/ascii.hpp"

namespace corvane::context {

std::string page_content_security_policy(std::string_view path) {
  std::string policy(kConfiguredPolicy);
  policy += "; script-src 'self'";
  for (std::string_view hash : script_hashes(path)) {
    policy += " '";
    policy += hash;
    policy += '\'';
  }
  return policy;
}

const std::string& AppContext::policy_for(std::string_view path) const {
  return path == kPanelPage ? panel_page_policy : main_page_policy;
}

AppContext generate_app_context() {
  return AppContext{page_content_security_policy(kMainPage),
                    page_content_security_policy(kPanelPage)};
}

ServedPath served_path(std::string_view path) {
  for (const auto& file : embedded_files()) {
    if (file.path == path) return {file.path, false};
  }
  return {kMainPage, true};
}

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return zv::text::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view sniff(std::string_view bytes) {
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr std::array<Magic, 7> kMagic = {{
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
  }};
  for (const auto& m : kMagic) {
    if (bytes.starts_with(m.prefix)) return m.type;
  }
  std::string_view text = bytes;
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r'))
    text.remove_prefix(1);
  if (starts_with_nocase(text, "<!doctype html") || starts_with_nocase(text, "<html"))
    return "text/html";
  return {};
}

std::string_view by_extension(std::string_view path) {
  struct Ext {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Ext, 11> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& t : kTypes) {
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace

std::string_view content_type_for(std::string_view path, std::string_view bytes) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (auto sniffed = sniff(bytes); !sniffed.empty()) return sniffed;
  return by_extension(path);
}

}  // namespace corvane::context
