/*
 * Checks slash-separated relative paths and turns single names into ones the viewer's file systems
 * accept. The check functions only accept or refuse, and the path check reports the first rule it
 * finds broken. The name functions build new strings instead: a cleaned name, a key under which
 * names differing only in case meet, and a numbered variant. Lengths are counted in bytes, so
 * cutting a name has to respect UTF-8 character borders.
 */
#include "zv/files/wire_path.hpp"

#include <array>
#include <string>

#include "zv/text/unicode.hpp"

namespace zv::files {
namespace {

bool is_dot_name(std::string_view s) noexcept {
  return s == "." || s == "..";
}

bool is_ascii_letter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Characters the viewer's file systems refuse in a name.
bool is_replaced(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20) return true;
  switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

// The comparison is exact, so the caller must pass an upper-cased stem without its extension. COM1
// is reserved, while COM10 is not, because its tail has two characters.
bool is_reserved_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (auto r : kPlain)
    if (stem == r) return true;
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  const std::string_view tail = stem.substr(3);
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  // The superscript digits one to three: U+00B9, U+00B2, U+00B3. Upper-casing keeps them.
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

// The start of the UTF-8 character holding byte `at` of `s` (or `at` when it starts one).
std::size_t char_start_at_or_below(std::string_view s, std::size_t at) noexcept {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string_view path_error_text(PathError e) noexcept {
  switch (e) {
    case PathError::Empty:
      return "empty path or component";
    case PathError::DotComponent:
      return "`.` or `..` component";
    case PathError::Absolute:
      return "absolute path";
    case PathError::Nul:
      return "NUL in path";
    case PathError::InvalidUtf8:
      return "invalid UTF-8";
    case PathError::ComponentTooLong:
      return "component longer than 255 bytes";
    case PathError::PathTooLong:
      return "path longer than 4096 bytes";
    case PathError::TooDeep:
      return "path deeper than 64 components";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // can warn when an enumerator is added without a text.
  return "invalid path";
}

std::optional<PathError> check_wire_path(std::string_view path) noexcept {
  if (path.empty()) return PathError::Empty;
  if (path.find('\0') != std::string_view::npos) return PathError::Nul;
  if (path[0] == '/') return PathError::Absolute;
  // The two forms tested here need two bytes, and a single byte cannot exceed the length limit.
  if (path.size() >= 2) {
    // A drive prefix counts as absolute even without a separator after it, so C:x is refused as
    // well.
    if ((path[0] == '\\' && path[1] == '\\') || (is_ascii_letter(path[0]) && path[1] == ':'))
      return PathError::Absolute;
    if (path.size() > kMaxWirePathBytes) return PathError::PathTooLong;
  }
  std::size_t depth = 0;
  std::size_t start = 0;
  // Walks the components between slashes. Both a//b and a/ produce an empty component and are
  // refused as Empty.
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view comp = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    ++depth;
    if (is_dot_name(comp)) return PathError::DotComponent;
    if (comp.empty()) return PathError::Empty;
    // Splits the component again at backslashes, since the viewer may take them as separators:
    // ..\x holds the piece .. and is refused. Empty pieces are let through.
    for (std::size_t p = 0;;) {
      const std::size_t bs = comp.find('\\', p);
      if (is_dot_name(
              comp.substr(p, bs == std::string_view::npos ? std::string_view::npos : bs - p)))
        return PathError::DotComponent;
      if (bs == std::string_view::npos) break;
      p = bs + 1;
    }
    if (comp.size() > kMaxComponentBytes) return PathError::ComponentTooLong;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Tested after the walk, so a path that is too deep and also has a bad component reports the
  // component.
  if (depth > kMaxPathDepth) return PathError::TooDeep;
  return std::nullopt;
}

// Slashes are kept, so the input should be a single component. For example, "con .txt" has the
// stem "con " which trims to "con", a reserved name, and the result is "con _.txt".
std::string sanitize_file_name(std::string_view name) {
  std::string s = text::to_nfc(name);
  for (char& c : s)
    if (is_replaced(c)) c = '_';
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  // Names made only of dots and spaces have nothing left at this point.
  if (s.empty()) return "_";
  // The first dot ends the stem, not the last: nul.tar.gz is reserved through nul and becomes
  // nul_.tar.gz. Without a dot the whole name is the stem.
  const std::size_t dot = s.find('.');
  std::string_view stem = std::string_view(s).substr(0, dot);
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (is_reserved_stem(text::to_upper_full(stem)))
    s.insert(dot == std::string::npos ? s.size() : dot, 1, '_');
  return s;
}

std::string fold_name_key(std::string_view name) {
  std::u32string key;
  for (char32_t c : text::to_utf32(text::to_nfc(name))) {
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
      key.push_back(c);
      continue;
    }
    // Lowering before raising joins letters that share a lower-case form. Mappings to several
    // characters are ignored: U+1E9E lowers to U+00DF, whose upper case is two letters, so both
    // end up as U+00DF.
    if (const auto lower = text::full_lower(c); lower.size() == 1) c = lower[0];
    if (const auto upper = text::full_upper(c); upper.size() == 1) c = upper[0];
    key.push_back(c);
  }
  return text::to_utf8(key);
}

std::string numbered_name(std::string_view name, std::uint32_t n, bool is_folder) {
  std::string_view ext;
  if (!is_folder) {
    // Only the last dot counts, so a.tar.gz becomes "a.tar (2).gz". A leading dot starts no
    // extension, and .profile becomes ".profile (2)".
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) ext = name.substr(dot);
  }
  const std::string suffix = " (" + std::to_string(n) + ")";
  // An extension this long is treated as part of the stem and may be cut. Otherwise at least four
  // bytes remain for the stem, enough for the longest UTF-8 character.
  if (ext.size() + suffix.size() >= kMaxNumberedNameBytes - 3) ext = {};
  std::string_view stem = name.substr(0, name.size() - ext.size());
  const std::size_t room = kMaxNumberedNameBytes - suffix.size() - ext.size();
  if (stem.size() > room) stem = stem.substr(0, char_start_at_or_below(stem, room));
  std::string out;
  out.reserve(stem.size() + suffix.size() + ext.size());
  out.append(stem).append(suffix).append(ext);
  return out;
}

bool check_stored_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxComponentBytes) return false;
  // The explicit length 3 is needed because the literal begins with NUL; without it the set would
  // be empty and nothing would be refused.
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return false;
  if (!text::is_nfc(name)) return false;
  // With separators already excluded, this still refuses the dot names and a drive prefix such as
  // C:x.
  return !check_wire_path(name).has_value();
}

}  // namespace zv::files
