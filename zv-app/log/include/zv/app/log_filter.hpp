#pragma once
// Log filter expressions: a comma-separated list of directives
// `target[span{field=value,...}]=level`, every part optional. The most specific matching
// directive decides; a record no directive matches is dropped.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace zv::app::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// Off lets nothing through; every other value lets its level and the more severe ones through.
enum class LevelFilter : std::uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5
};

// An open span as the filter sees it: its name and its fields' values as text.
struct SpanData {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

class Filter {
 public:
  // Parses a filter text. The error is the parser's own text ("invalid filter directive", …).
  static std::expected<Filter, std::string> parse(std::string_view text);

  // Whether a record of this level and target, emitted inside these spans (outermost first),
  // gets through.
  bool enabled(Level level, std::string_view target, std::span<const SpanData* const> spans) const;
  // Whether some record of this call site could get through in some span context; false means
  // the call site can be switched off for good.
  bool could_enable(Level level, std::string_view target) const;
  // The most verbose level any directive lets through.
  LevelFilter max_level() const;

 private:
  struct FieldMatch {
    std::string name;
    std::shared_ptr<re2::RE2> pattern;  // none: the field only has to be present
  };
  struct Directive {
    std::optional<std::string> target;
    std::optional<std::string> span;
    std::vector<FieldMatch> fields;
    LevelFilter level = LevelFilter::Trace;
    bool dynamic() const { return span.has_value() || !fields.empty(); }
  };
  static bool target_matches(const Directive& d, std::string_view target);
  static bool span_matches(const Directive& d, std::span<const SpanData* const> spans);

  std::vector<Directive> directives_;  // most specific first
};

std::optional<LevelFilter> parse_level(std::string_view word);

}  // namespace zv::app::log
