/*
 * Keeps a small JSON record of a clock floor on disk, so that a later run can learn which device
 * to reset. A marker is built with the process id and wall-clock time, formatted as text and
 * written to a temporary sibling that then replaces the real file. Reading goes the other way
 * through a few lookups by key rather than a full JSON parser, which suffices for the flat object
 * written here. Parsing never fails: a field that is absent or malformed becomes zero or empty.
 * Only the store's methods touch the file system, and they keep no state besides the path.
 */
#include "service/gpu_floor/marker.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "zv/platform/os_error.hpp"
#include "zv/platform/owner_only_path.hpp"
#include "zv/platform/private_file.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/text/utf8.hpp"

namespace zv::host::service {

namespace fs = std::filesystem;

namespace {

// Matches the control characters below 0x20 and from 0x7F to 0x9F.
bool left_out(long cp) {
  return (cp >= 0 && cp < 0x20) || (cp >= 0x7F && cp <= 0x9F);
}

void append_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const long cp = text::decode_utf8(s, i);
    if (left_out(cp)) continue;
    if (cp == '"' || cp == '\\') out += '\\';
    out.append(s.substr(start, i - start));
  }
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The text after `"key"`, white space and a colon, for the key's first occurrence.
std::optional<std::string_view> find_json_value(std::string_view text, std::string_view key) {
  const std::string quoted = fmt::format("\"{}\"", key);
  const auto at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + quoted.size();
  while (i < text.size() && is_json_space(text[i])) ++i;
  // Without a colon the key counts as absent; later occurrences are not tried.
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  while (i < text.size() && is_json_space(text[i])) ++i;
  return text.substr(i);
}

// Reads the leading digits only: 12.5 gives 12 and -5 gives 0. A number too large for 64 bits also
// gives 0, so callers cannot tell a bad value from a stored zero.
std::uint64_t read_json_u64(std::string_view text, std::string_view key) {
  const auto value = find_json_value(text, key);
  if (!value) return 0;
  std::size_t n = 0;
  while (n < value->size() && (*value)[n] >= '0' && (*value)[n] <= '9') ++n;
  if (n == 0) return 0;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(value->data(), value->data() + n, v);
  if (ec != std::errc{}) return 0;
  return v;
}

std::uint32_t read_json_u32(std::string_view text, std::string_view key) {
  const std::uint64_t v = read_json_u64(text, key);
  // Out of range becomes 0 instead of being cut to 32 bits, which would turn 4294967297 into a
  // plausible 1.
  return v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
}

// A backslash makes the next character literal. Text that ends before the closing quote yields an
// empty string, so a file cut short cannot pass off part of a bus id as a whole one.
std::string read_json_string(std::string_view text, std::string_view key) {
  const auto value = find_json_value(text, key);
  if (!value || value->empty() || value->front() != '"') return {};
  std::string out;
  for (std::size_t i = 1; i < value->size(); ++i) {
    const char c = (*value)[i];
    if (c == '"') return out;
    if (c == '\\') {
      if (++i >= value->size()) break;
      out += (*value)[i];
      continue;
    }
    out += c;
  }
  return {};  // no closing quotation mark
}

}  // namespace

FloorMarker make_floor_marker(std::string_view bus_id, std::uint32_t min_mhz,
                              std::uint32_t max_mhz) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A system clock set before 1970 gives negative seconds, which would become a huge unsigned
  // number; it is stored as 0.
  return FloorMarker{std::string(bus_id), min_mhz, max_mhz, static_cast<std::uint32_t>(::getpid()),
                     secs > 0 ? static_cast<std::uint64_t>(secs) : 0};
}

// The key names must match those in parse_gpu_floor_marker. Only bus_id is free text and needs
// escaping.
std::string format_gpu_floor_marker(const FloorMarker& m) {
  std::string out = "{\n  \"bus_id\": \"";
  append_escaped(out, m.bus_id);
  out += fmt::format(
      "\",\n  \"min_mhz\": {},\n  \"max_mhz\": {},\n  \"pid\": {},\n  \"unix_s\": {}\n}}\n",
      m.min_mhz, m.max_mhz, m.pid, m.unix_s);
  return out;
}

FloorMarker parse_gpu_floor_marker(std::string_view text) {
  FloorMarker m;
  m.bus_id = read_json_string(text, "bus_id");
  m.min_mhz = read_json_u32(text, "min_mhz");
  m.max_mhz = read_json_u32(text, "max_mhz");
  m.pid = read_json_u32(text, "pid");
  m.unix_s = read_json_u64(text, "unix_s");
  return m;
}

std::string MarkerError::message() const {
  return fmt::format("{}: {}: {}", path.string(), step, platform::os_error_text(error));
}

fs::path FloorMarkerStore::temp_path() const {
  fs::path p = path_;
  // Appends to the file name without a separator, so the temporary file lies in the same directory
  // as the marker it will replace.
  p += ".tmp";
  return p;
}

// Tells two cases apart: nullopt means there is no file, while a default marker means a file
// exists but could not be read or is not UTF-8. Merging them would hide a marker that is present.
std::optional<FloorMarker> FloorMarkerStore::read() const {
  auto bytes = platform::read_whole_file(path_);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return FloorMarker{};
  }
  if (!text::is_valid_utf8(*bytes)) return FloorMarker{};
  return parse_gpu_floor_marker(*bytes);
}

std::expected<void, MarkerError> FloorMarkerStore::write(const FloorMarker& marker) const {
  const fs::path dir = path_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    const bool exists = fs::is_directory(dir, ec);
    if (!exists) {
      // Missing parents are ordinary folders; the data folder itself is owner-only.
      if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
      if (ec) return std::unexpected(MarkerError{"создание каталога", dir.parent_path(), ec});
      // A failure without a system error code is reported as not_a_directory, so the caller still
      // gets an error code.
      if (auto r = platform::secure_owner_only_dir(dir); !r)
        return std::unexpected(MarkerError{"создание каталога", dir,
                                           r.error().kind == platform::SecurePathError::Kind::Os
                                               ? r.error().source
                                               : std::make_error_code(std::errc::not_a_directory)});
    }
  }

  const fs::path temp = temp_path();
  {
    // A temporary file left by an interrupted write is stale; a link there is removed, not
    // followed.
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  auto file = platform::PrivateFile::create_new(temp);
  if (!file) return std::unexpected(MarkerError{"создание", temp, file.error()});
  // Until the final replace nothing has touched the marker's own path, so an earlier marker
  // survives a failure in the steps before it. The clean-up uses its own error code to keep the
  // original cause.
  auto discard = [&](std::string_view step, const fs::path& named, std::error_code ec) {
    (void)file->close();
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(MarkerError{step, named, ec});
  };
  // Access is narrowed while the file is still empty, before any content goes in.
  if (auto r = file->restrict_to_owner(); !r) return discard("права доступа", temp, r.error());
  const std::string text = format_gpu_floor_marker(marker);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto r = file->write_all({bytes, text.size()}); !r) return discard("запись", temp, r.error());
  // Checked like the write, because the system may report a failed write only on close; the file
  // must not replace the marker then.
  if (auto r = file->close(); !r) return discard("запись", temp, r.error());
  if (auto r = platform::replace_file(temp, path_); !r)
    return discard("переименование", path_, r.error());
  return {};
}

std::expected<void, MarkerError> FloorMarkerStore::remove() const {
  std::error_code ec;
  fs::remove(path_, ec);
  // A file that is already gone counts as removed, so repeated calls succeed.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(MarkerError{"удаление", path_, ec});
  return {};
}

}  // namespace zv::host::service
