// The release manifest's checks and the staged rollout.
#include "zv/update/manifest.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "lib/address.hpp"
#include "sig/sodium.hpp"
#include "zv/text/utf8.hpp"
#include "zv/update/http.hpp"
#include "zv/update/signature.hpp"

namespace zv::update {
namespace {

constexpr std::size_t kMaxFileName = 128;

// The members read; others are ignored.
enum Member : std::size_t {
  kVersion,
  kPubDate,
  kNotes,
  kUrl,
  kSize,
  kSha256,
  kSignature,
  kRollout
};
constexpr std::array<std::string_view, 8> kMemberNames{
    "version", "pub_date", "notes", "url", "size", "sha256", "signature", "rollout"};
constexpr std::array<bool, 8> kRequired{true, false, false, true, true, true, true, false};
constexpr bool is_number_member(std::size_t m) {
  return m == kSize || m == kRollout;
}

struct RawManifest {
  std::array<std::string, 8> text;
  std::uint64_t size = 0;
  std::uint64_t rollout = 100;
};

// A character pointer that tells, as the reader advances it, how far the reader has got: the
// reader's own callbacks carry no position, and its messages end with one.
class TrackedChar {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedChar(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackedChar& operator++() {
    ++at_;
    if (at_ > *furthest_) *furthest_ = at_;
    return *this;
  }
  TrackedChar operator++(int) {
    TrackedChar old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackedChar& a, const TrackedChar& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// Reads the document into RawManifest, stopping at the first fault with its message.
class ManifestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  ManifestReader(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

  bool null() override { return value("null"); }
  bool boolean(bool b) override { return value(b ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(number_integer_t v) override {
    if (expects_number() && v >= 0) return number(static_cast<std::uint64_t>(v));
    if (expects_number()) return fail(fmt::format("invalid value: integer `{}`, expected u64", v));
    return value(fmt::format("integer `{}`", v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (expects_number()) return number(v);
    return value(fmt::format("integer `{}`", v));
  }
  bool number_float(number_float_t, const string_t& s) override {
    return value(fmt::format("floating point `{}`", s));
  }
  bool string(string_t& s) override {
    if (depth_ == 1 && member_ && !is_number_member(*member_)) {
      raw_.text[*member_] = std::move(s);
      member_.reset();
      return true;
    }
    return value(fmt::format("string \"{}\"", s));
  }
  bool binary(binary_t&) override { return value("bytes"); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && member_) return value("map");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    member_.reset();
    for (std::size_t m = 0; m < kMemberNames.size(); ++m) {
      if (k != kMemberNames[m]) continue;
      if (seen_[m]) return fail(fmt::format("duplicate field `{}`", k));
      seen_[m] = true;
      member_ = m;
    }
    return true;
  }
  bool end_object() override {
    if (--depth_ == 0) {
      for (std::size_t m = 0; m < kMemberNames.size(); ++m)
        if (kRequired[m] && !seen_[m])
          return fail(fmt::format("missing field `{}`", kMemberNames[m]));
    }
    if (depth_ == 1) member_.reset();
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && member_)) return value("sequence");
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 1) member_.reset();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>": the
    // position is given again at the end, in the form of the other messages.
    std::string_view what = ex.what();
    if (const auto at = what.find(": "); at != std::string_view::npos) what.remove_prefix(at + 2);
    // The position counts the offending character itself.
    message_ = fmt::format("{} {}", what, position_text(position > 0 ? position - 1 : 0));
    return false;
  }

  const RawManifest& raw() const { return raw_; }
  const std::string& message() const { return message_; }

 private:
  bool expects_number() const { return depth_ == 1 && member_ && is_number_member(*member_); }

  bool number(std::uint64_t v) {
    (*member_ == kSize ? raw_.size : raw_.rollout) = v;
    member_.reset();
    return true;
  }

  // A value where one of another type (or no bare value) was wanted; ignored inside unknown
  // members.
  bool value(std::string_view what) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected a manifest object", what));
    if (depth_ == 1 && member_) {
      const bool number = is_number_member(*member_);
      return fail(fmt::format("invalid type: {}, expected {}", what, number ? "u64" : "a string"));
    }
    return true;
  }

  bool fail(std::string text) {
    message_ = fmt::format("{} {}", text,
                           position_text(static_cast<std::size_t>(*furthest_ - text_.data())));
    return false;
  }

  // "at line L column C" of the byte offset (lines and columns counted from 1).
  std::string position_text(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("at line {} column {}", line, offset - line_start + 1);
  }

  std::string_view text_;
  const char** furthest_;
  int depth_ = 0;
  std::optional<std::size_t> member_;
  std::array<bool, 8> seen_{};
  RawManifest raw_;
  std::string message_;
};

std::expected<RawManifest, std::string> read_raw(std::string_view text) {
  const char* furthest = text.data();
  ManifestReader reader(text, &furthest);
  TrackedChar first(text.data(), &furthest);
  TrackedChar last(text.data() + text.size(), &furthest);
  if (!nlohmann::json::sax_parse(first, last, &reader)) return std::unexpected(reader.message());
  return reader.raw();
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (zv::text::is_unicode_space(zv::text::decode_utf8(s, i))) return true;
  }
  return false;
}

std::optional<std::array<std::uint8_t, 32>> lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      return std::nullopt;
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

}  // namespace

bool valid_installer_name(std::string_view name, std::string_view suffix) {
  if (name.empty() || name.size() > kMaxFileName || name.front() == '.') return false;
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The first `limit` Unicode scalar values of a valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < s.size(); ++n) (void)zv::text::decode_utf8(s, i);
  return std::string(s.substr(0, i));
}

}  // namespace

std::expected<Manifest, UpdateError> parse_manifest(std::span<const std::uint8_t> body,
                                                    std::string_view base, const ReleaseKey& key,
                                                    std::string_view installer_suffix,
                                                    bool allow_http) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto raw = read_raw(text);
  if (!raw) return std::unexpected(UpdateError::manifest(raw.error()));
  const auto& t = raw->text;

  Manifest m;
  auto version = parse_version(t[kVersion]);
  if (!version) return std::unexpected(UpdateError::manifest("version " + t[kVersion]));
  m.version = *version;
  if (raw->size == 0) return std::unexpected(UpdateError::manifest("size 0"));
  if (raw->size > kMaxInstallerSize) return std::unexpected(UpdateError::too_large());
  m.size = raw->size;
  if (raw->rollout > 100)
    return std::unexpected(UpdateError::manifest(fmt::format("rollout {}", raw->rollout)));
  m.rollout = static_cast<std::uint8_t>(raw->rollout);
  auto digest = lower_hex_digest(t[kSha256]);
  if (!digest) return std::unexpected(UpdateError::manifest("sha256"));
  m.sha256 = *digest;

  const std::string& url = t[kUrl];
  if (url.empty() || url.size() > kMaxUrlBytes || has_white_space(url))
    return std::unexpected(UpdateError::manifest("url"));
  auto resolved = resolve_reference(base, url);
  if (!resolved) return std::unexpected(UpdateError::manifest("url: " + resolved.error()));
  auto address = detail::parse_address(*resolved);
  if (!address) return std::unexpected(UpdateError::manifest("url: " + address.error()));
  if (!detail::scheme_allowed(*address, allow_http))
    return std::unexpected(UpdateError::insecure(*resolved));
  std::string file_name;
  if (address->path.starts_with('/'))
    file_name = address->path.substr(address->path.rfind('/') + 1);
  if (!valid_installer_name(file_name, installer_suffix))
    return std::unexpected(UpdateError::manifest("file name " + file_name));

  auto signature = check_manifest_signature(t[kSignature], key, file_name, t[kVersion]);
  if (!signature) return std::unexpected(signature.error());

  m.pub_date = t[kPubDate];
  m.notes = first_chars(t[kNotes], kMaxNotesChars);
  m.url = std::move(*resolved);
  m.file_name = std::move(file_name);
  m.signature = std::move(*signature);
  m.source = std::string(base);
  return m;
}

bool in_rollout(std::uint64_t salt, const Version& version, std::uint8_t rollout) {
  if (rollout > 99) return true;
  detail::ensure_sodium();
  std::string input(8, '\0');
  for (int i = 0; i < 8; ++i)
    input[static_cast<std::size_t>(i)] = static_cast<char>(salt >> (8 * i));
  input += version_text(version);
  std::array<std::uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::uint64_t bucket = 0;
  for (int i = 7; i >= 0; --i) bucket = bucket << 8 | d[static_cast<std::size_t>(i)];
  return bucket % 100 < rollout;
}

}  // namespace zv::update
