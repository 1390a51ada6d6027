#include "zv/control/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace zv::control {
namespace {

class Reader {
 public:
  Reader(const unsigned char* p, const unsigned char* end) : p_(p), end_(end) {}

  std::optional<Json> document() {
    Json value;
    skip_ws();
    if (!read_value(value, 0)) {
      wipe_json_value(value);
      return std::nullopt;
    }
    skip_ws();
    if (p_ != end_) {
      wipe_json_value(value);
      return std::nullopt;
    }
    return value;
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (p_[i] != static_cast<unsigned char>(word[i])) return false;
    p_ += word.size();
    return true;
  }

  bool read_value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        out = WipedString();
        return read_string(out.get_ref<WipedString&>());
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return read_number(out);
    }
  }

  bool read_object(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_ws();
    if (take('}')) return true;
    while (true) {
      skip_ws();
      WipedString name;
      const bool named = p_ != end_ && *p_ == '"' && read_string(name);
      skip_ws();
      Json value;
      const bool ok = named && take(':') && (skip_ws(), read_value(value, depth));
      if (!ok) {
        wipe_string(name);
        wipe_json_value(value);
        return false;
      }
      // A repeated name: the later value replaces the earlier one.
      if (auto it = members.find(name); it != members.end()) {
        wipe_json_value(it->second);
        it->second = std::move(value);
        wipe_string(name);
      } else {
        members.emplace(std::move(name), std::move(value));
      }
      skip_ws();
      if (take(',')) continue;
      return take('}');
    }
  }

  bool read_array(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skip_ws();
    if (take(']')) return true;
    while (true) {
      skip_ws();
      elements.emplace_back();
      if (!read_value(elements.back(), depth)) return false;
      skip_ws();
      if (take(',')) continue;
      return take(']');
    }
  }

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

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      std::uint32_t d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      out = out * 16 + d;
    }
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8_sequence(WipedString& s) {
    const unsigned char c = *p_;
    int extra;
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
      return false;
    }
    if (end_ - p_ <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      const unsigned char k = p_[i];
      if (i == 1 ? (k < lo || k > hi) : (k < 0x80 || k > 0xBF)) return false;
    }
    s.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(extra + 1));
    p_ += extra + 1;
    return true;
  }

  bool read_string(WipedString& s) {
    ++p_;  // the opening quotation mark
    while (p_ != end_) {
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8_sequence(s)) return false;
        continue;
      }
      if (c != '\\') {
        s.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (++p_ == end_) return false;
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
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(s, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool read_number(Json& out) {
    const unsigned char* start = p_;
    const bool negative = take('-');
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
      integral = false;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integral) {
      if (!negative) {
        std::uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        std::int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    // A fraction, an exponent, or an integer beyond 64 bits.
    WipedString text(first, last);
    char* stop = nullptr;
    const double d = std::strtod(text.c_str(), &stop);
    const bool whole = stop == text.c_str() + text.size();
    wipe_string(text);
    if (!whole || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

std::optional<Json> parse_json_text(std::span<const std::uint8_t> text) {
  return Reader(text.data(), text.data() + text.size()).document();
}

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
  return Reader(p, p + text.size()).document();
}

}  // namespace zv::control
