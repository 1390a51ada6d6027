// The HTTP layer's logic without a network: the redirect loop over a scripted transport, the
// sinks on explicit times, and the readers of headers and references.
#include "zv/update/http.hpp"
#include "print.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "zv/platform/unique_fd.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::update {
namespace {

using namespace std::chrono_literals;

// Answers each address from a table and records the requests.
class ScriptedTransport final : public Transport {
 public:
  // Keyed by the exact address, so a reference resolved wrongly finds no entry and shows up as a
  // "no answer" error.
  std::map<std::string, HttpResponse> answers;
  std::vector<std::pair<std::string, std::uint64_t>> requests;

  // Hands the sink the response head but never any body data, which is enough for the redirect
  // loop since it decides on status and Location alone.
  std::expected<HttpResponse, UpdateError> http_get(std::string_view address,
                                                    std::uint64_t range_start,
                                                    BodySink& sink) override {
    // Recorded before the lookup, so requests that get no answer are counted too.
    requests.emplace_back(address, range_start);
    auto it = answers.find(std::string(address));
    if (it == answers.end()) return std::unexpected(UpdateError::network("no answer"));
    // A sink that refuses the response ends the request with the sink's own error.
    if (auto r = sink.on_response(it->second); !r) return std::unexpected(r.error());
    return it->second;
  }
};

// An empty location stands for a response without that header.
HttpResponse redirect(std::uint16_t status, std::optional<std::string> location) {
  HttpResponse r;
  r.status = status;
  r.location = std::move(location);
  return r;
}

HttpResponse answer(std::uint16_t status) {
  HttpResponse r;
  r.status = status;
  return r;
}

class NullSink final : public BodySink {
 public:
  std::expected<void, UpdateError> on_response(const HttpResponse&) override { return {}; }
  std::expected<void, UpdateError> on_data(std::span<const std::uint8_t>) override { return {}; }
};

TEST(Redirects, EveryHopIsCheckedAndAtMostFiveAreFollowed) {
  struct Case {
    std::string name;
    std::map<std::string, HttpResponse> answers;
    bool allow_http = false;
    // Holds either the address the loop must end on or the error it must return.
    std::expected<std::string, UpdateError> result;  // the final address
    std::size_t requests;
  };
  const std::string a = "https://a.example/m/x.json";
  std::map<std::string, HttpResponse> chain;
  // Builds /0 to /5, each redirecting to the next number, with 302 and 308 taking turns.
  for (int i = 0; i < 6; ++i)
    chain["https://a.example/" + std::to_string(i)] =
        redirect(i % 2 == 0 ? 302 : 308, "/" + std::to_string(i + 1));
  // Here /5 answers 200, so the redirects are /0 to /4: five hops and six requests.
  auto five = chain;
  five["https://a.example/5"] = answer(200);
  // Here /5 still redirects and /6 would answer, so the failure comes from the limit and not from
  // a missing page.
  auto six = chain;
  six["https://a.example/6"] = answer(200);
  // The long row resolves each hop against the address before it: y.json lands in /m/, and
  // "../w?q=1" seen from /z stays at the root. Its final 404 is still a result, because the loop
  // does not judge statuses. A 304 ends the loop even with a Location.
  const std::vector<Case> cases = {
      {"no redirect", {{a, answer(200)}}, false, a, 1},
      {"each redirect status, relative and absolute",
       {{a, redirect(301, "y.json")},
        {"https://a.example/m/y.json", redirect(303, "https://b.example/z")},
        {"https://b.example/z", redirect(307, "../w?q=1")},
        {"https://b.example/w?q=1", answer(404)}},
       false,
       "https://b.example/w?q=1",
       4},
      {"other 3xx statuses end the loop", {{a, redirect(304, "/elsewhere")}}, false, a, 1},
      {"five redirects, six requests", five, false, "https://a.example/5", 6},
      {"a sixth redirect", six, false, std::unexpected(UpdateError::redirects()), 6},
      {"no Location",
       {{a, redirect(302, std::nullopt)}},
       false,
       std::unexpected(UpdateError::redirects()),
       1},
      {"an unresolvable Location",
       {{a, redirect(302, "https://[::1/")}},
       false,
       std::unexpected(UpdateError::redirects()),
       1},
      {"https to http",
       {{a, redirect(302, "http://a.example/x")}},
       false,
       std::unexpected(UpdateError::insecure("http://a.example/x")),
       1},
      {"https to http when allowed",
       {{a, redirect(302, "http://a.example/x")}, {"http://a.example/x", answer(200)}},
       true,
       "http://a.example/x",
       2},
      {"to another scheme",
       {{a, redirect(302, "ftp://a.example/x")}},
       true,
       std::unexpected(UpdateError::insecure("ftp://a.example/x")),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    t.answers = c.answers;
    NullSink sink;
    // The start is picked by the beginning of the case's name, so renaming the two chain cases
    // would make them start at the wrong address.
    const std::string start =
        c.name.starts_with("five") || c.name.starts_with("a sixth") ? "https://a.example/0" : a;
    auto r = get_following_redirects(t, start, 7, sink, c.allow_http);
    EXPECT_EQ(t.requests.size(), c.requests);
    // Each hop has to repeat the start offset; losing it on a redirect would make a resumed
    // download receive the whole file.
    for (const auto& [address, range] : t.requests) EXPECT_EQ(range, 7u) << "the same range";
    if (c.result) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->address, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.result.error()) << r.error().display();
    }
  }
  // The transport has no answers at all, so the insecure error can only come from the check of the
  // first address.
  ScriptedTransport t;
  NullSink sink;
  auto plain = get_following_redirects(t, "http://a.example/", 0, sink, false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), UpdateError::insecure("http://a.example/"));
  EXPECT_TRUE(t.requests.empty()) << "an http address is refused before any request";
}

// A clock that moves only when told.
struct TestClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The function holds a pointer to this clock, so sinks already built see each later change of
  // now, and the clock must outlive them.
  SteadyClock fn() {
    return [this] { return now; };
  }
};

// Only a view of the text: a temporary string passed in lives until the end of the full
// expression, so the call that uses the span has to be part of it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ManifestSink, TheBodyIsBoundedInSizeAndTime) {
  TestClock clock;
  // The limit is a point in time fixed at construction, not a pause between chunks, so a steady
  // but slow body runs into it as well.
  ManifestSink sink(clock.now + 60s, clock.fn());
  // Plays a redirect with a body followed by the real answer; without the reset, "left over" would
  // stand in front of the manifest.
  ASSERT_TRUE(sink.on_response(answer(302)));
  ASSERT_TRUE(sink.on_data(bytes_of("left over")));
  ASSERT_TRUE(sink.on_response(answer(200)));
  EXPECT_TRUE(sink.body().empty()) << "each response starts empty";
  // Fills the body to one byte below the limit, then to the limit, then one beyond: only the last
  // byte is refused.
  const std::string most(kMaxManifestBytes - 1, 'x');
  ASSERT_TRUE(sink.on_data(bytes_of(most)));
  ASSERT_TRUE(sink.on_data(bytes_of("y")));
  EXPECT_EQ(sink.body().size(), kMaxManifestBytes);
  EXPECT_EQ(sink.on_data(bytes_of("z")).error(), UpdateError::too_large());

  ManifestSink late(clock.now + 60s, clock.fn());
  clock.now += 60s;
  // The deadline itself is still in time; one nanosecond later is not.
  EXPECT_TRUE(late.on_data(bytes_of("at the deadline")));
  clock.now += 1ns;
  EXPECT_EQ(late.on_data(bytes_of("after it")).error(),
            UpdateError::network("manifest request took too long"));
}

class DownloadSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "x.part";
    zv::testing::write_file(file_, "0123456789");
    // Opened without truncation and moved to the end, byte 10, as a resumed part would be. What
    // the file holds afterwards therefore shows whether the sink kept the old bytes or dropped
    // them.
    fd_ = platform::UniqueFd(::open(file_.c_str(), O_WRONLY | O_CLOEXEC));
    ::lseek(fd_.get(), 10, SEEK_SET);
  }

  // Builds a sink on the fixture's descriptor, which stays owned by fd_. The fixture's clock
  // stands still unless a test moves it, so the speed floor plays no part in the tests that use
  // this.
  DownloadSink make(std::uint64_t start, std::uint64_t size) {
    return DownloadSink(
        {.fd = fd_.get(),
         .start = start,
         .size = size,
         .window_min_bytes = 100,
         .speed_window = 60s},
        [this](std::uint64_t done, std::uint64_t total) { progress_.emplace_back(done, total); },
        cancel_, clock_.fn());
  }

  // Declared first and so destroyed last: the descriptor is closed before the folder goes.
  zv::testing::TempDir dir_;
  std::filesystem::path file_;
  platform::UniqueFd fd_;
  TestClock clock_;
  std::atomic<bool> cancel_{false};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(DownloadSinkTest, ARangeAnswerMustStartWhereTheFileEnds) {
  // Ten bytes are on disk and twenty are expected, so the two chunks of five finish the file
  // exactly and progress counts from 10.
  auto sink = make(10, 20);
  HttpResponse r = answer(206);
  r.content_range_start = 10;
  ASSERT_TRUE(sink.on_response(r));
  ASSERT_TRUE(sink.on_data(bytes_of("abcde")));
  ASSERT_TRUE(sink.on_data(bytes_of("fghij")));
  EXPECT_EQ(zv::testing::read_file(file_), "0123456789abcdefghij");
  EXPECT_EQ(sink.written(), 20u);
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{15, 20}, {20, 20}}))
      << "progress once per chunk, from the resumed length";

  // One byte too early, the very start, and no start at all are all refused: a 206 has to say
  // where it begins before its data may be appended.
  for (std::optional<std::uint64_t> start :
       {std::optional<std::uint64_t>(9), std::optional<std::uint64_t>(0),
        std::optional<std::uint64_t>()}) {
    auto shifted = make(10, 20);
    r.content_range_start = start;
    EXPECT_EQ(shifted.on_response(r).error(), UpdateError::range());
  }
}

TEST_F(DownloadSinkTest, AWholeAnswerStartsTheFileOver) {
  // The size of 4 is less than the ten bytes on disk, so the file must really be cut: overwriting
  // from the start alone would leave "wxyz456789".
  auto sink = make(10, 4);
  ASSERT_TRUE(sink.on_response(answer(200)));
  EXPECT_EQ(sink.written(), 0u);
  ASSERT_TRUE(sink.on_data(bytes_of("wxyz")));
  EXPECT_EQ(zv::testing::read_file(file_), "wxyz");
  EXPECT_EQ(sink.on_data(bytes_of("!")).error(), UpdateError::too_large())
      << "one byte beyond the size is refused at once";
  EXPECT_EQ(zv::testing::read_file(file_), "wxyz") << "and not written";
}

TEST_F(DownloadSinkTest, ACancelStopsBeforeTheNextChunk) {
  auto sink = make(10, 30);
  ASSERT_TRUE(sink.on_data(bytes_of("abc")));
  // The flag is tested before the chunk is written, which is why "def" never reaches the file.
  cancel_ = true;
  EXPECT_EQ(sink.on_data(bytes_of("def")).error(), UpdateError::cancelled());
  EXPECT_EQ(zv::testing::read_file(file_), "0123456789abc") << "what came stays";
}

TEST_F(DownloadSinkTest, TheSpeedFloorIsTestedWhenDataArrives) {
  // 100 bytes per 60 s window at least.
  struct Step {
    // Counted from the start of the case, not from the step before.
    std::chrono::seconds at;
    std::size_t bytes;
    bool ok;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the first row 60 + 40 = 100 bytes just meet the floor. In the second only 99 came before
  // the 60 s mark, and the byte arriving at that mark does not count for the window it closes. In
  // the last, the window has been open since the sink was built, so 500 bytes at 61 s cannot make
  // up for an empty first minute.
  const std::vector<Case> cases = {
      {"enough in each window",
       {{0s, 60, true}, {59s, 40, true}, {60s, 100, true}, {120s, 1, true}}},
      {"too little by the window's end", {{0s, 60, true}, {59s, 39, true}, {60s, 1, false}}},
      {"a long silence", {{0s, 10, true}, {600s, 100, false}}},
      {"the first chunk after a silence restarts nothing", {{61s, 500, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock, since the sink's first window starts at the time of its
    // construction.
    TestClock clock;
    const auto t0 = clock.now;
    // No progress callback is given, which the sink must accept.
    DownloadSink sink({.fd = fd_.get(),
                       .start = 0,
                       .size = 1 << 20,
                       .window_min_bytes = 100,
                       .speed_window = 60s},
                      nullptr, cancel_, clock.fn());
    for (const auto& s : c.steps) {
      clock.now = t0 + s.at;
      auto r = sink.on_data(bytes_of(std::string(s.bytes, 'b')));
      EXPECT_EQ(r.has_value(), s.ok) << s.at.count();
      if (!s.ok) {
        EXPECT_EQ(r.error(), UpdateError::network("download too slow"));
        break;
      }
    }
  }
}

TEST(HeaderReaders, ContentRangeStart) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> start;
  };
  // Only the number before the dash matters; the end and the total are not examined. The unit must
  // be exactly "bytes" and a space, while spaces around the number and one plus sign are
  // tolerated. 18446744073709551615 is the largest 64-bit value; one more gives no result instead
  // of wrapping to 0.
  const std::vector<Case> cases = {
      {"bytes 10-20/30", 10},
      {"bytes 0-0/1", 0},
      {"bytes +10-20/30", 10},
      {"bytes  10 -20/30", 10},
      {"bytes 10", 10},
      {"bytes 18446744073709551615-", 18446744073709551615ull},
      {"bytes 18446744073709551616-", {}},
      {"bytes -20/30", {}},
      {"bytes ", {}},
      {"bytes", {}},
      {"bytes=10-", {}},
      {"Bytes 10-20/30", {}},
      {"items 10-20/30", {}},
      {"bytes 1a-20/30", {}},
      {"bytes ++1-", {}},
      {"bytes */30", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(content_range_start(c.value), c.start) << c.value;
}

TEST(HeaderReaders, HeaderValue) {
  // Names are compared without regard to case, and the white space and line end around the value
  // are dropped.
  EXPECT_EQ(header_value("Location: /next\r\n", "location"), "/next");
  EXPECT_EQ(header_value("location:\t https://a.example/x \r\n", "Location"),
            "https://a.example/x");
  EXPECT_EQ(header_value("Content-Range: bytes 1-2/3", "content-range"), "bytes 1-2/3");
  EXPECT_EQ(header_value("Location-Extra: x\r\n", "location"), std::nullopt);
  EXPECT_EQ(header_value("Location:   \r\n", "location"), std::nullopt) << "empty is absent";
  EXPECT_EQ(header_value("no colon here", "location"), std::nullopt);
  // The limit applies to the trimmed value: the space after the colon and the line end do not
  // count. A longer value is treated as missing rather than cut short, since half an address would
  // lead somewhere else.
  const std::string longest(kMaxHeaderValue, 'a');
  EXPECT_EQ(header_value("Location: " + longest + "\r\n", "location"), longest);
  EXPECT_EQ(header_value("Location: " + longest + "a\r\n", "location"), std::nullopt)
      << "longer than 16384 bytes is absent";
}

// RFC 3986, 5.4: the normal and abnormal examples against its base, and encodings kept.
TEST(References, ResolveAsRfc3986Says) {
  // The ";p" belongs to the last path segment and is replaced together with it, while a lone "?y"
  // keeps the whole path and swaps only the query.
  const std::string base = "http://a/b/c/d;p?q";
  // Surplus ".." steps stop at the root, and dots inside a query or fragment are left alone. The
  // last row keeps its percent escapes as written: decoding %2f would add a path separator and
  // name another file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"a%2Db%2fc%41.run", "http://a/b/c/a%2Db%2fc%41.run"},
  };
  // The reference is printed on a failure, as the rows have no names.
  for (const auto& [ref, want] : cases) EXPECT_EQ(resolve_reference(base, ref), want) << ref;
  // The scheme comes out lower-case whichever side gave it.
  EXPECT_EQ(resolve_reference("htTps://u.example/a/b", "c.run"), "https://u.example/a/c.run");
  EXPECT_EQ(resolve_reference(base, "HTTPS://h/x"), "https://h/x");
  // An unclosed bracket, a base without a scheme and a raw space give no address at all; the
  // redirect loop turns such a Location into its redirects error.
  EXPECT_FALSE(resolve_reference(base, "http://[::1/"));
  EXPECT_FALSE(resolve_reference("/relative/base", "g"));
  EXPECT_FALSE(resolve_reference(base, "a b"));
}

}  // namespace
}  // namespace zv::update
