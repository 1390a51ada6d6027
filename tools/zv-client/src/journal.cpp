/*
 * Keeps a TOML file of known host keys: it reads the file, judges a presented key fingerprint
 * against it and writes a new record back. Reading keeps both the raw text and the parsed table;
 * judging uses the table, and recording edits the text. Host names are compared in canonical form,
 * so different spellings of one host meet at the same record. A journal that could not be read or
 * parsed is marked as not writable, and recording then refuses to touch the file.
 */
#include "zv/standin/journal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zv/text/utf8.hpp"
#include "zv/toml/toml.hpp"

namespace zv::standin {

namespace {

// An optional "+" and decimal digits whose value fits 64 bits.
std::optional<std::uint64_t> plain_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // all_of is true for an empty range, so the separate empty test is what rejects "" and a lone
  // "+".
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits too large for 64 bits also give nothing, and the callers then keep the original text
  // instead of a wrapped number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string strip_spaces(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const long c = text::decode_utf8(s, i);
    // A negative result from the decoder does not count as a space, so those bytes are copied
    // through unchanged.
    if (c >= 0 && text::is_unicode_space(c)) continue;
    out.append(s.substr(at, i - at));
  }
  return out;
}

// Text that does not parse as a fingerprint matches nothing, so a damaged record can never lead to
// an accept.
bool same_fingerprint(std::string_view text, const transport::SpkiFingerprint& fp) {
  auto parsed = transport::parse_spki_fingerprint(text::trim_unicode_space(text));
  return parsed && *parsed == fp;
}

}  // namespace

// Spaces inside the id are dropped as well, and a number loses its plus sign and leading zeros:
// "+0012 345" becomes "id:12345". An id that is not a number keeps its remaining text.
std::string id_host_key(std::string_view id) {
  const std::string rest = strip_spaces(id);
  if (const auto n = plain_number(rest)) return "id:" + std::to_string(*n);
  return "id:" + rest;
}

std::string address_host_key(std::string_view address) {
  return std::string(text::trim_unicode_space(address));
}

std::string canonical_host_key(std::string_view key) {
  const std::string_view t = text::trim_unicode_space(key);
  if (t.starts_with("id:") && t.size() > 3)
    if (const auto n = plain_number(t.substr(3))) return "id:" + std::to_string(*n);
  // The last colon is the separator, because an IPv6 host has colons of its own.
  const auto colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(t);
  const auto port = plain_number(t.substr(colon + 1));
  if (!port || *port > 65535) return std::string(t);
  std::string host(t.substr(0, colon));
  std::string bare = host;
  // inet_pton does not accept brackets, so the address is tried without them. If it is no address
  // after all, host still holds the bracketed text.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  in6_addr a6{};
  in_addr a4{};
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      // An IPv4-mapped address carries the IPv4 address in its last four bytes, so both spellings
      // end up as the dotted form.
      std::memcpy(&a4, a6.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
      host = buf;
    } else {
      ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
      // The brackets go back on, also for an address written without them, to keep the port apart
      // from the address.
      host = fmt::format("[{}]", buf);
    }
  } else if (::inet_pton(AF_INET, bare.c_str(), &a4) == 1) {
    ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
    host = buf;
  } else {
    // Only ASCII letters are lowered, independent of the locale; other bytes stay as they are.
    std::transform(host.begin(), host.end(), host.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // One trailing dot, the mark of a fully qualified name, is dropped. The size test keeps a lone
    // "." from becoming empty.
    if (host.size() > 1 && host.back() == '.') host.pop_back();
  }
  return fmt::format("{}:{}", host, *port);
}

Journal read_journal(const std::filesystem::path& path) {
  Journal j;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return j;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    j.writable = false;
    return j;
  }
  j.text = text.str();
  auto doc = toml::parse(j.text);
  if (!doc) {
    j.writable = false;
    return j;
  }
  const toml::Value* hosts = doc->root.find("hosts");
  if (hosts == nullptr) return j;
  if (!hosts->is_table()) {
    // Something else under the name: the journal cannot be edited without losing it.
    j.writable = false;
    return j;
  }
  // Entries that are not strings are skipped without making the journal unwritable; they take no
  // part in judging.
  for (const auto& e : hosts->as_table().entries())
    if (e.value.is_string()) j.hosts[e.key] = e.value.as_string();
  return j;
}

KeyVerdict judge_host_key(const Journal& journal, std::string_view host_key,
                          const transport::SpkiFingerprint& presented,
                          const std::optional<transport::SpkiFingerprint>& given,
                          const std::optional<transport::SpkiFingerprint>& replace) {
  using Kind = KeyVerdict::Kind;
  // A fingerprint given by the caller is checked before the journal, so a matching record cannot
  // override a mismatch with it.
  if (given && *given != presented)
    return {Kind::Mismatch, std::nullopt, transport::format_spki_fingerprint(*given)};
  const std::string canonical = canonical_host_key(host_key);
  const std::pair<const std::string, std::string>* record = nullptr;
  for (const auto& entry : journal.hosts) {
    if (canonical_host_key(entry.first) != canonical) continue;
    // A record of the presented key wins over other spellings of the same host.
    if (same_fingerprint(entry.second, presented)) return {Kind::Accept, std::nullopt, {}};
    // Only the first record of the host is remembered, but the loop goes on, since a later
    // spelling may still hold the presented key.
    if (record == nullptr) record = &entry;
  }
  if (record != nullptr) {
    // A changed key is accepted only if the record holds exactly the old key named in replace. The
    // verdict returns the record's own spelling rather than the canonical one, so a caller can
    // overwrite that entry instead of adding a second.
    if (replace && same_fingerprint(record->second, *replace))
      return {Kind::Accept, record->first, {}};
    return {Kind::Mismatch, std::nullopt, std::string(text::trim_unicode_space(record->second))};
  }
  // With no record, a given fingerprint is already known to equal the presented one, so the host
  // is accepted and its key is returned.
  if (given) return {Kind::Accept, std::string(host_key), {}};
  return {Kind::Unknown, std::nullopt, {}};
}

// Returns nothing on success and an error text otherwise. The new content goes to a temporary file
// that replaces the journal only once it is completely written, so a failed write leaves the old
// file in place.
std::optional<std::string> record_host_key(const std::filesystem::path& path,
                                           const Journal& journal, std::string_view key,
                                           std::string_view fingerprint) {
  if (!journal.writable) return "known_hosts.toml не разбирается: запись не сделана";
  auto doc = toml::parse(journal.text);
  if (!doc) return "known_hosts.toml не разбирается: запись не сделана";
  if (auto edited =
          toml::set_table_key(*doc, "hosts", key, toml::basic_string_literal(fingerprint));
      !edited)
    return "known_hosts.toml: ключ не записан";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fmt::format("{}: {}", path.parent_path().string(), ec.message());
  // The temporary name is the full path plus a suffix. Staying in the same directory lets rename
  // replace the journal in one step.
  std::filesystem::path tmp = path;
  tmp += ".zv-client-tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("{}: {}", tmp.string(), std::strerror(errno));
  const std::string& text = doc->text;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      // Saved first, because close and remove may change errno before the message is built.
      const int err = errno;
      ::close(fd);
      std::filesystem::remove(tmp, ec);
      return fmt::format("{}: {}", tmp.string(), std::strerror(err));
    }
    // write may take fewer bytes than asked, so the loop continues from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the journal's name does not come to point at content
  // that is not yet on disk.
  const bool synced = ::fsync(fd) == 0;
  // close stands first in the condition so that it runs even when the flush failed.
  if (::close(fd) != 0 || !synced) {
    std::filesystem::remove(tmp, ec);
    return fmt::format("{}: запись не завершена", tmp.string());
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    // A second error code keeps the cleanup from overwriting the rename's error, which is reported
    // next.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return fmt::format("{}: {}", path.string(), ec.message());
  }
  return std::nullopt;
}

}  // namespace zv::standin
