/*
 * Parses JSON text by recursive descent and words the errors for values of the wrong type. The
 * Reader template checks the syntax and moves the cursor, while its Build parameter decides which
 * tree comes out. Plain parsing gives a Json or nothing, whereas parse_json_ordered also hands
 * back the first fault and its offset. The search for repeated names runs on the ordered tree,
 * because a Json has already merged them.
 */
#include "zv/control/json_reader.hpp"

#include "json_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace zv::control {
namespace {

// How the reader builds the parsed form: `Json` (members ordered by name, the last of a repeat
// kept) or `TextNode` (members in text order, repeats kept, end offsets).
struct JsonBuild {
  using Node = Json;
  static void set_null(Json& n) { n = nullptr; }
  static void set_bool(Json& n, bool b) { n = b; }
  static void set_unsigned(Json& n, std::uint64_t v) { n = v; }
  static void set_signed(Json& n, std::int64_t v) { n = v; }
  static void set_float(Json& n, double v) { n = v; }
  // Hands out a reference into the node, so the reader appends decoded characters in place and has
  // no temporary string to wipe.
  static WipedString& set_string(Json& n) {
    n = WipedString();
    return n.get_ref<WipedString&>();
  }
  static void set_array(Json& n) { n = Json::array(); }
  // The reference points into the array's own storage and is good until the next element is added;
  // the reader finishes one element before it asks for another.
  static Json& add_element(Json& n) {
    auto& elements = n.get_ref<Json::array_t&>();
    elements.emplace_back();
    return elements.back();
  }
  static void set_object(Json& n) { n = Json::object(); }
  static void add_member(Json& n, WipedString& name, Json& value) {
    auto& members = n.get_ref<Json::object_t&>();
    // A repeated name: the later value replaces the earlier one.
    if (auto it = members.find(name); it != members.end()) {
      // The replaced value is wiped before the move overwrites it, and the name, which the map
      // does not take in this branch, is wiped as well.
      wipe_json_value(it->second);
      it->second = std::move(value);
      wipe_string(name);
    } else {
      members.emplace(std::move(name), std::move(value));
    }
  }
  static void discard(Json& n) { wipe_json_value(n); }
  static void ended(Json&, std::size_t) {}
};

// Offers the same static calls as JsonBuild, so Reader can use either. A setter writes the type
// tag and the field that goes with it; set_string returns the text without clearing it, so it
// counts on a fresh node.
struct TextBuild {
  using Node = detail::TextNode;
  using Type = Node::Type;
  static void set_null(Node& n) { n.type = Type::Null; }
  static void set_bool(Node& n, bool b) {
    n.type = Type::Bool;
    n.boolean = b;
  }
  static void set_unsigned(Node& n, std::uint64_t v) {
    n.type = Type::Unsigned;
    n.unsigned_value = v;
  }
  static void set_signed(Node& n, std::int64_t v) {
    n.type = Type::Signed;
    n.signed_value = v;
  }
  static void set_float(Node& n, double v) {
    n.type = Type::Float;
    n.float_value = v;
  }
  static WipedString& set_string(Node& n) {
    n.type = Type::String;
    return n.text;
  }
  static void set_array(Node& n) { n.type = Type::Array; }
  static Node& add_element(Node& n) { return n.elements.emplace_back(); }
  static void set_object(Node& n) { n.type = Type::Object; }
  static void add_member(Node& n, WipedString& name, Node& value) {
    n.members.push_back({std::move(name), std::move(value)});
  }
  static void discard(Node& n) { n = Node(); }
  static void ended(Node& n, std::size_t offset) { n.end = offset; }
};

// A one-shot parser that holds pointers into the caller's bytes, which must outlive it. Each read_
// method starts on the first byte of its construct and leaves p_ just past it on success. Failure
// travels up as false, and whoever owns a partly built value discards it.
template <typename Build>
class Reader {
 public:
  using Node = typename Build::Node;

  Reader(const unsigned char* p, const unsigned char* end) : begin_(p), p_(p), end_(end) {}

  // Accepts one value with optional whitespace around it. Blank text fails in read_value, and in
  // "1 2" the 2 is refused as trailing.
  std::optional<Node> document() {
    Node value;
    skip_ws();
    if (!read_value(value, 0)) {
      Build::discard(value);
      return std::nullopt;
    }
    skip_ws();
    if (p_ != end_) {
      fail("trailing characters");
      Build::discard(value);
      return std::nullopt;
    }
    return value;
  }

  // Where and why the text was refused.
  std::size_t failed_at() const {
    // 0 can also be a real fault's offset, so a non-empty failure() is what tells that parsing
    // failed.
    return fail_at_ == nullptr ? 0 : static_cast<std::size_t>(fail_at_ - begin_);
  }
  std::string_view failure() const { return why_; }

 private:
  // Records the first fault (the deepest call sees it first) and refuses.
  bool fail(std::string_view why) {
    // Outer calls may report a broader reason while the recursion unwinds; this test keeps the
    // first one. It relies on no reason being empty, and why_ keeps a view, so reasons must be
    // string literals or live as long.
    if (why_.empty()) {
      why_ = why;
      fail_at_ = p_;
    }
    return false;
  }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  // Moves p_ only after the whole word has matched, so a fault points at the word's start. What
  // follows is left to the caller: "nullx" passes here and is refused at the x.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return fail("EOF while parsing a value");
    for (std::size_t i = 0; i < word.size(); ++i)
      if (p_[i] != static_cast<unsigned char>(word[i])) return fail("expected value");
    p_ += word.size();
    return true;
  }

  // The first byte picks the reader, and depth is the number of containers already open around the
  // value. Any byte not listed goes to read_number, which refuses it unless it is a digit or a
  // minus sign.
  bool read_value(Node& out, int depth) {
    if (p_ == end_) return fail("EOF while parsing a value");
    bool ok = false;
    switch (*p_) {
      case '{':
        ok = read_object(out, depth + 1);
        break;
      case '[':
        ok = read_array(out, depth + 1);
        break;
      case '"':
        ok = read_string(Build::set_string(out));
        break;
      case 't':
        Build::set_bool(out, true);
        ok = literal("true");
        break;
      case 'f':
        Build::set_bool(out, false);
        ok = literal("false");
        break;
      case 'n':
        Build::set_null(out);
        ok = literal("null");
        break;
      default:
        ok = read_number(out);
    }
    // The offset lies one past the value's last byte, before any whitespace: in "[1, 22]" the 22
    // ends at 6 and the array at 7.
    if (ok) Build::ended(out, static_cast<std::size_t>(p_ - begin_));
    return ok;
  }

  bool read_object(Node& out, int depth) {
    // Bounds the call stack, since each nested container adds two calls. The outermost one has
    // depth 1, so kMaxJsonDepth levels pass and one more is refused.
    if (depth > kMaxJsonDepth) return fail("recursion limit exceeded");
    ++p_;
    Build::set_object(out);
    skip_ws();
    if (take('}')) return true;
    while (true) {
      // After a comma the loop demands another name, so "{"a":1,}" fails here on the closing
      // brace.
      skip_ws();
      WipedString name;
      if (p_ == end_ || *p_ != '"') return fail("key must be a string");
      bool ok = read_string(name);
      skip_ws();
      Node value;
      // The short circuit stops at the first failure: no colon is looked for after a bad name, and
      // no value is read without a colon. The comma operator skips whitespace between the two.
      ok = ok && (take(':') || fail("expected `:`")) && (skip_ws(), read_value(value, depth));
      if (!ok) {
        wipe_string(name);
        Build::discard(value);
        return false;
      }
      // Name and value are handed over by reference to be moved from or wiped; both are made anew
      // on the next round.
      Build::add_member(out, name, value);
      skip_ws();
      if (take(',')) continue;
      return take('}') || fail("expected `,` or `}`");
    }
  }

  bool read_array(Node& out, int depth) {
    if (depth > kMaxJsonDepth) return fail("recursion limit exceeded");
    ++p_;
    Build::set_array(out);
    skip_ws();
    if (take(']')) return true;
    while (true) {
      skip_ws();
      // The element joins the array before it is read, so a failed one stays there half-filled
      // until an enclosing object or document() discards the tree. "[1,]" fails because the
      // bracket starts no value.
      if (!read_value(Build::add_element(out), depth)) return false;
      skip_ws();
      if (take(',')) continue;
      return take(']') || fail("expected `,` or `]`");
    }
  }

  // Relies on the caller to pass no surrogate and nothing above U+10FFFF. For U+20AC the third
  // branch gives E2 (E0 | 2), 82 (80 | 02) and AC (80 | 2C).
  static void append_utf8(WipedString& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits in either case, so "00e9" gives 14 * 16 + 9 = 233. p_ moves
  // digit by digit, which puts a fault on the offending character.
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return fail("EOF while parsing a string");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_;
      std::uint32_t d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fail("invalid escape");
      ++p_;
      out = out * 16 + d;
    }
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8_sequence(WipedString& s) {
    const unsigned char c = *p_;
    int extra;
    // These bounds hold for the second byte only; later ones take the full 80 to BF. E0 and F0
    // raise lo to shut out overlong forms, ED lowers hi to shut out surrogates, and F4 lowers it
    // to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fail("invalid unicode code point");
    }
    // The lead byte counts too: with extra = 2 three bytes must remain, so a difference of 2 is
    // refused before p_[2] is read.
    if (end_ - p_ <= extra) return fail("invalid unicode code point");
    for (int i = 1; i <= extra; ++i) {
      const unsigned char k = p_[i];
      if (i == 1 ? (k < lo || k > hi) : (k < 0x80 || k > 0xBF))
        return fail("invalid unicode code point");
    }
    s.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(extra + 1));
    p_ += extra + 1;
    return true;
  }

  // Appends the decoded text to s and ends past the closing quotation mark. On failure s keeps
  // what was read so far, and the callers wipe or discard it.
  bool read_string(WipedString& s) {
    ++p_;  // the opening quotation mark
    while (p_ != end_) {
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character while parsing a string");
      if (c >= 0x80) {
        if (!utf8_sequence(s)) return false;
        continue;
      }
      if (c != '\\') {
        s.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unterminated string.
      if (++p_ == end_) break;
      const unsigned char e = *p_++;
      switch (e) {
        case '"':
          s.push_back('"');
          break;
        case '\\':
          s.push_back('\\');
          break;
        case '/':
          s.push_back('/');
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which is read below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            // The second half must follow at once. Matching the backslash and the u as one word
            // leaves p_ on the first digit, where hex4 starts.
            if (!literal("\\u")) return fail("unexpected end of hex escape");
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          // An escaped U+0000 is accepted and appends a zero byte, so the string's length must
          // come from size(), not from a terminator.
          append_utf8(s, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
    return fail("EOF while parsing a string");
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar first and converts afterwards, because strtod alone would also take
  // forms such as hex or "inf". Plain integers become unsigned, negative ones signed, and the rest
  // double, so "1.0" is a float and "-0" a signed zero.
  bool read_number(Node& out) {
    const unsigned char* start = p_;
    const bool negative = take('-');
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '0') {
      // A leading zero stands alone: in "012" the number ends after the 0 and the caller refuses
      // the 1.
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return fail(negative ? "invalid number" : "expected value");
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number");
      while (p_ != end_ && digit(*p_)) ++p_;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number");
      while (p_ != end_ && digit(*p_)) ++p_;
      integral = false;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integral) {
      if (!negative) {
        std::uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        // 18446744073709551615 still fits. One more makes from_chars report a range error, and the
        // number falls through to the double below.
        if (r.ec == std::errc() && r.ptr == last) {
          Build::set_unsigned(out, v);
          return true;
        }
      } else {
        std::int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          Build::set_signed(out, v);
          return true;
        }
      }
    }
    // A fraction, an exponent, or an integer beyond 64 bits.
    WipedString text(first, last);
    // strtod needs a terminated string, which the input range is not, hence the copy that is wiped
    // as soon as it has been used.
    char* stop = nullptr;
    const double d = std::strtod(text.c_str(), &stop);
    // Worked out before the wipe, since it needs the text's address and size. It is false when
    // strtod stops early, as it does on "1.5" under a locale with a decimal comma.
    const bool whole = stop == text.c_str() + text.size();
    wipe_string(text);
    // "1e400" overflows to infinity and is refused here, so a parsed float is always finite.
    if (!whole || !std::isfinite(d)) return fail("number out of range");
    Build::set_float(out, d);
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  // Set together with why_ by the first fail(), and null until then.
  const unsigned char* fail_at_ = nullptr;
  std::string_view why_;
};

}  // namespace

std::optional<Json> parse_json_text(std::span<const std::uint8_t> text) {
  return Reader<JsonBuild>(text.data(), text.data() + text.size()).document();
}

// Copies the tree into the ordinary nlohmann type and keeps signed, unsigned and float apart. The
// copy's strings are plain std::string, whose memory is not zeroed on release, so a secret passed
// through here would outlive the wiping of v.
nlohmann::json to_plain_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, inner] : v.get_ref<const Json::object_t&>())
        out[std::string(view_of(key))] = to_plain_json(inner);
      return out;
    }
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(to_plain_json(e));
      return out;
    }
    case Json::value_t::string:
      return std::string(view_of(v.get_ref<const WipedString&>()));
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

std::optional<Json> parse_json_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return Reader<JsonBuild>(p, p + text.size()).document();
}

namespace {

// A member name as a JSON pointer's reference token: "~" as "~0", "/" as "~1".
void append_pointer_token(std::string& path, std::string_view name) {
  // The slash goes in first, so even an empty name leaves a token. The name "a/b~c" becomes
  // "/a~1b~0c".
  path.push_back('/');
  for (const char c : name) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path.push_back(c);
    }
  }
}

// Walks the tree depth first with one shared path: each step appends a token, recurses and cuts
// back to base, so the caller gets its path back unchanged. Scalars end the recursion.
void collect_repeats(const detail::TextNode& node, std::string& path,
                     std::vector<std::string>& out) {
  using Type = detail::TextNode::Type;
  const std::size_t base = path.size();
  if (node.type == Type::Array) {
    for (std::size_t i = 0; i < node.elements.size(); ++i) {
      path += '/';
      path += std::to_string(i);
      collect_repeats(node.elements[i], path, out);
      path.resize(base);
    }
    return;
  }
  if (node.type != Type::Object) return;
  const auto& members = node.members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view name = view_of(members[i].name);
    bool earlier = false, later = false;
    // Compares each name with the others, which takes quadratic time in the worst case but needs
    // no second container. Names are compared decoded, so an escaped spelling of the same name
    // counts as a repeat.
    for (std::size_t j = 0; j < members.size() && !earlier; ++j) {
      if (j == i || view_of(members[j].name) != name) continue;
      (j < i ? earlier : later) = true;
    }
    // With the names a, b, a, a, index 0 has only later twins and reports "/a"; indexes 2 and 3
    // find an earlier one and stay silent.
    if (later && !earlier) {  // the first of a repeated name
      append_pointer_token(path, name);
      out.push_back(path);
      path.resize(base);
    }
    append_pointer_token(path, name);
    // Each occurrence's value is searched, not just the last one's, so the same inner pointer can
    // be listed more than once.
    collect_repeats(members[i].value, path, out);
    path.resize(base);
  }
}

}  // namespace

// Returns JSON pointers in text order, an outer repeat ahead of those inside its value. Text that
// does not parse gives an empty list, just like text without repeats, so syntax must be checked
// separately.
std::vector<std::string> repeated_members(std::string_view text) {
  std::vector<std::string> out;
  detail::JsonSyntaxError error;
  const auto tree = detail::parse_json_ordered(text, error);
  if (!tree) return out;
  std::string path;
  collect_repeats(*tree, path, out);
  return out;
}

// Scalars are shown with their value while arrays and objects are only named, so the result must
// not be displayed for a secret; invalid_type_unquoted serves that case.
std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      // dump() supplies the quotation marks and escapes. The replace handler matters because the
      // default one throws on text that is not valid UTF-8.
      return "string " + nlohmann::json(std::string(view_of(v.get_ref<const WipedString&>())))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::vector<std::string> repeated_top_members(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& pointer : repeated_members(text)) {
    // A second slash means a nested member, since slashes within names are written "~1". From "/a"
    // and "/b/c" only "a" is kept, with any escapes left in place.
    if (pointer.size() > 1 && pointer.find('/', 1) == std::string::npos)
      out.push_back(pointer.substr(1));
  }
  return out;
}

// Names the type found but not its value, so a null gives "invalid type: null, expected a string".
std::string invalid_type_unquoted(const Json& got, std::string_view expected) {
  std::string_view kind = "value";
  switch (got.type()) {
    case Json::value_t::null:
      kind = "null";
      break;
    case Json::value_t::boolean:
      kind = "boolean";
      break;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      kind = "integer";
      break;
    case Json::value_t::number_float:
      kind = "floating point";
      break;
    case Json::value_t::string:
      kind = "string";
      break;
    case Json::value_t::array:
      kind = "sequence";
      break;
    case Json::value_t::object:
      kind = "map";
      break;
    default:
      break;
  }
  std::string out = "invalid type: ";
  out += kind;
  out += ", expected ";
  out += expected;
  return out;
}

// The view points into v, which must outlive it unchanged. Set secret for members whose content
// must stay out of error texts, as a number sent in place of a string would otherwise be quoted.
std::expected<std::string_view, std::string> string_member(const Json& v, bool secret) {
  if (!v.is_string())
    return std::unexpected(secret ? invalid_type_unquoted(v, "a string")
                                  : invalid_type(v, "a string"));
  return view_of(v.get_ref<const WipedString&>());
}

// Includes the value: the number 5 gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& got, std::string_view expected) {
  std::string out = "invalid type: " + describe_json_value(got) + ", expected ";
  out += expected;
  return out;
}

namespace detail {

// error is written on failure only; after a success it still holds whatever the caller put there.
std::optional<TextNode> parse_json_ordered(std::string_view text, JsonSyntaxError& error) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  Reader<TextBuild> reader(p, p + text.size());
  auto out = reader.document();
  if (!out) error = {reader.failed_at(), reader.failure()};
  return out;
}

// Columns count bytes, not characters, and an offset past the end stops at the end. In "ab", a
// line feed, "cd", offset 4 lies one line down at column 2.
TextPosition position_in(std::string_view text, std::size_t offset) {
  TextPosition at;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

}  // namespace detail

}  // namespace zv::control
