/*
 * Fixes the filter language by example: which directive decides for a level and target, how open
 * spans and their fields take part, and the exact text of parse errors. Each case parses a string
 * with Filter::parse and then asks enabled() for the precise answer and could_enable() for the
 * coarse one, given without spans. The filters are used directly, with no dispatcher or output
 * involved.
 */
#include <gtest/gtest.h>

#include "zv/app/log_filter.hpp"

namespace zv::app::log {
namespace {

struct Case {
  const char* filter;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, DirectiveTable) {
  const Case cases[] = {
      {"info", Level::Info, "zv_app::metrics", true},
      {"info", Level::Debug, "zv_app::metrics", false},
      {"INFO", Level::Warn, "anything", true},
      {"3", Level::Info, "x", true},
      {"3", Level::Debug, "x", false},
      {"0", Level::Error, "x", false},
      {"off", Level::Error, "x", false},
      {"", Level::Error, "x", false},  // an empty filter silences everything
      {",,", Level::Error, "x", false},
      {"zv_host=debug", Level::Debug, "zv_host::service::files", true},
      {"zv_host=debug", Level::Trace, "zv_host::service::files", false},
      {"zv_host=debug", Level::Error, "ngtcp2", false},  // only the named target speaks
      {"zv_host", Level::Trace, "zv_host", true},        // a target alone enables every level
      {"warn,zv_app=trace", Level::Trace, "zv_app::config", true},
      {"warn,zv_app=trace", Level::Info, "other", false},
      {"warn,zv_app=trace", Level::Warn, "other", true},
      {"zv_app=trace,zv_app::metrics=error", Level::Info, "zv_app::metrics", false},  // longer wins
      {"zv_app::metrics=error,zv_app=trace", Level::Info, "zv_app::metrics",
       false},  // order does not matter
      {"zv_app::metrics=error,zv_app=trace", Level::Info, "zv_app::config", true},
      {"zv_app=info,zv_app=debug", Level::Debug, "zv_app", true},  // the later of equals wins
      {"zv_app=debug,zv_app=info", Level::Debug, "zv_app", false},
      {"zv_app=Debug , zv_host=5", Level::Trace, "zv_host::x", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter << ": " << f.error();
    EXPECT_EQ(f->enabled(c.level, c.target, {}), c.enabled)
        << '"' << c.filter << "\" " << c.target << ' ' << int(c.level);
    // One direction only: a record that passes must also pass the coarse question, or its call
    // site would be silenced. The coarse answer may be true for a record that is then refused.
    if (c.enabled) {
      EXPECT_TRUE(f->could_enable(c.level, c.target)) << c.filter;
    }
  }
}

TEST(LogFilter, SpanDirectivesMatchOpenSpansAndFieldRegexes) {
  // Three directives: a plain level, one tied to a target, span and field value, and one tied to a
  // span under any target.
  auto f = Filter::parse("warn,quic[conn{peer=10\\.0\\..*}]=trace,[handshake]=debug");
  ASSERT_TRUE(f.has_value()) << f.error();
  const SpanData lan{"conn", {{"peer", "10.0.0.7"}}};
  const SpanData wan{"conn", {{"peer", "192.168.1.2"}}};
  const SpanData hs{"handshake", {}};
  const SpanData* in_lan[] = {&lan};
  const SpanData* in_wan[] = {&wan};
  // Outermost first. The inner handshake span is enough for a match although conn encloses it.
  const SpanData* in_hs[] = {&wan, &hs};
  EXPECT_TRUE(f->enabled(Level::Trace, "quic::stream", in_lan));
  EXPECT_FALSE(
      f->enabled(Level::Trace, "quic::stream", in_wan));  // regex must match the whole value
  EXPECT_FALSE(f->enabled(Level::Trace, "quic::stream", {}));
  // Outside any span the plain warn directive still applies.
  EXPECT_TRUE(f->enabled(Level::Warn, "quic::stream", {}));
  EXPECT_TRUE(f->enabled(Level::Debug, "zv_host", in_hs));
  EXPECT_FALSE(f->enabled(Level::Trace, "zv_host", in_hs));
  // A call site that only a span directive could enable is kept alive.
  EXPECT_TRUE(f->could_enable(Level::Trace, "quic::stream"));
  // For this target the most a directive could give is debug, through the handshake span, so trace
  // is ruled out without looking at spans.
  EXPECT_FALSE(f->could_enable(Level::Trace, "zv_host"));
  // The highest level over all directives, including those that depend on a span.
  EXPECT_EQ(f->max_level(), LevelFilter::Trace);
}

// Compares whole messages, because they are shown to the user as part of the set-up error.
TEST(LogFilter, ParseErrors) {
  const std::string bad_level =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", "
      "or a number 0-5";
  struct Err {
    const char* filter;
    std::string error;
  } cases[] = {
      {"zv_host=loud", bad_level},
      {"zv_host=6", bad_level},
      {"=info", "invalid filter directive"},
      {"zv host=info", "invalid filter directive"},
      {"zv_host[span=info", "invalid filter directive"},
      {"zv_host[]=info", "invalid filter directive"},
      {"[s{a=(}]=info", "invalid field filter: missing ): ("},
      {"[s{=x}]", "invalid field filter: field name must be a non-empty identifier"},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // Has to stop the test here: error() may only be read when there is no value.
    ASSERT_FALSE(f.has_value()) << c.filter;
    EXPECT_EQ(f.error(), c.error) << c.filter;
  }
}

}  // namespace
}  // namespace zv::app::log
