/*
 * Compiles a filter text into a list of directives and answers whether a log record passes.
 * Parsing splits the text at top-level commas, turns each item into a target, span, field patterns
 * and level, then sorts the list from most to least specific. The queries walk that list from the
 * front and rely on its order, since the first directive that applies decides. One bad item fails
 * the whole parse, so a partly built filter is never returned.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "zv/app/log_filter.hpp"

namespace zv::app::log {
namespace {

constexpr std::string_view kInvalidDirective = "invalid filter directive";
constexpr std::string_view kBadLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", "
    "\"trace\", or a number 0-5";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
         c == '.';
}

// An empty name passes; callers that need a non-empty one check for that themselves.
bool valid_name(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_name_char);
}

// Splits at `sep` outside brackets and braces.
std::vector<std::string_view> split_top(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Brackets and braces share one counter, and a stray closing one cannot push it below zero.
  // Splitting "a=info,b[s{x=1,y=2}]=debug" at commas gives two items, because the comma between
  // the fields sits at depth 2.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == sep && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// Finds the "=" that precedes the level. In "b[s{x=1}]=debug" the one inside the braces is
// skipped; "b[s{x=1}]" has none at top level and gives npos.
std::size_t last_top_level_eq(std::string_view s) {
  int depth = 0;
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == '=' && depth == 0) found = i;
  }
  return found;
}

}  // namespace

// Ignores case but not spaces, so "a= info" is refused by the parser.
std::optional<LevelFilter> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, LevelFilter> kWords[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
      {"0", LevelFilter::Off},     {"1", LevelFilter::Error},     {"2", LevelFilter::Warn},
      {"3", LevelFilter::Info},    {"4", LevelFilter::Debug},     {"5", LevelFilter::Trace},
  };
  for (const auto& [w, l] : kWords) {
    if (lower == w) return l;
  }
  return std::nullopt;
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  std::vector<Directive> parsed;
  for (std::string_view item : split_top(text, ',')) {
    item = trim(item);
    if (item.empty()) continue;
    // The level starts as Trace, so a directive without one, such as "zv_app", lets every level
    // through.
    Directive d;
    std::string_view selector = item;
    if (const auto eq = last_top_level_eq(item); eq != std::string_view::npos) {
      const auto level = parse_level(item.substr(eq + 1));
      if (!level) return std::unexpected(std::string(kBadLevel));
      d.level = *level;
      selector = item.substr(0, eq);
      if (selector.empty()) return std::unexpected(std::string(kInvalidDirective));
    } else if (const auto level = parse_level(item)) {
      d.level = *level;
      parsed.push_back(std::move(d));
      continue;
    }
    const auto bracket = selector.find('[');
    const std::string_view target = selector.substr(0, bracket);
    if (!valid_name(target)) return std::unexpected(std::string(kInvalidDirective));
    if (!target.empty()) d.target = std::string(target);
    if (bracket != std::string_view::npos) {
      if (selector.back() != ']') return std::unexpected(std::string(kInvalidDirective));
      // The 2 removes both brackets: for "a[b]" this is one character from index 2.
      std::string_view inner = selector.substr(bracket + 1, selector.size() - bracket - 2);
      const auto brace = inner.find('{');
      const std::string_view span = inner.substr(0, brace);
      if (!valid_name(span)) return std::unexpected(std::string(kInvalidDirective));
      if (!span.empty()) d.span = std::string(span);
      if (brace != std::string_view::npos) {
        if (inner.back() != '}') return std::unexpected(std::string(kInvalidDirective));
        const std::string_view list = inner.substr(brace + 1, inner.size() - brace - 2);
        for (std::string_view f : split_top(list, ',')) {
          f = trim(f);
          if (f.empty()) continue;
          // Only the first "=" separates name from pattern, so a pattern may contain more of them.
          const auto feq = f.find('=');
          FieldMatch m;
          m.name = std::string(trim(f.substr(0, feq)));
          if (m.name.empty() || !valid_name(m.name)) {
            return std::unexpected(
                "invalid field filter: field name must be a non-empty identifier");
          }
          if (feq != std::string_view::npos) {
            const std::string_view value = f.substr(feq + 1);
            RE2::Options options;
            options.set_log_errors(false);
            auto re = std::make_shared<RE2>(re2::StringPiece(value.data(), value.size()), options);
            if (!re->ok()) return std::unexpected("invalid field filter: " + re->error());
            m.pattern = std::move(re);
          }
          d.fields.push_back(std::move(m));
        }
      }
      // Refuses empty brackets, as in "a[]" or "a[{}]".
      if (!d.span && d.fields.empty()) return std::unexpected(std::string(kInvalidDirective));
    }
    parsed.push_back(std::move(d));
  }
  // Most specific first; among equally specific directives the later one wins.
  std::reverse(parsed.begin(), parsed.end());
  // Target length ranks first, then having a span, then the number of fields. The sort must be
  // stable to keep the reversed order among ties: "a=info,a=debug" puts debug in front.
  std::stable_sort(parsed.begin(), parsed.end(), [](const Directive& a, const Directive& b) {
    const std::size_t at = a.target ? a.target->size() + 1 : 0;
    const std::size_t bt = b.target ? b.target->size() + 1 : 0;
    if (at != bt) return at > bt;
    if (a.span.has_value() != b.span.has_value()) return a.span.has_value();
    return a.fields.size() > b.fields.size();
  });
  Filter f;
  f.directives_ = std::move(parsed);
  return f;
}

// A plain text prefix test: "zv_app" also matches "zv_application". No target matches everything.
bool Filter::target_matches(const Directive& d, std::string_view target) {
  return !d.target || target.starts_with(*d.target);
}

// One single span must have the right name and satisfy all the fields; they cannot be spread over
// nested spans. Patterns must match the whole value, so "1" does not accept "12".
bool Filter::span_matches(const Directive& d, std::span<const SpanData* const> spans) {
  for (const SpanData* s : spans) {
    if (d.span && s->name != *d.span) continue;
    const bool all = std::all_of(d.fields.begin(), d.fields.end(), [&](const FieldMatch& m) {
      for (const auto& [name, value] : s->fields) {
        if (name != m.name) continue;
        if (!m.pattern) return true;
        return RE2::FullMatch(value, *m.pattern);
      }
      return false;
    });
    if (all) return true;
  }
  return false;
}

// The first applicable directive is final even when it refuses. With "info,zv_app=warn", an info
// record from zv_app is dropped although the general directive would pass it.
bool Filter::enabled(Level level, std::string_view target,
                     std::span<const SpanData* const> spans) const {
  for (const auto& d : directives_) {
    if (!target_matches(d, target)) continue;
    if (d.dynamic() && !span_matches(d, spans)) continue;
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level);
  }
  return false;
}

// Must not return false where enabled could return true, because the call site may then be
// switched off for good. A span or field directive might not apply at run time, so one that
// refuses is skipped, while the first directive without such conditions settles the answer.
bool Filter::could_enable(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (!target_matches(d, target)) continue;
    const bool lets_through =
        static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level);
    if (d.dynamic()) {
      if (lets_through) return true;
      continue;
    }
    return lets_through;
  }
  return false;
}

// Without directives the result is Off, matching enabled, which then refuses everything.
LevelFilter Filter::max_level() const {
  LevelFilter best = LevelFilter::Off;
  for (const auto& d : directives_) best = std::max(best, d.level);
  return best;
}

}  // namespace zv::app::log
