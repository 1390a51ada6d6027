/*
 * Exercises control messages in both directions: encoded to a four-byte little-endian length plus
 * a JSON body, read back from a stream and decoded, and carried on a text line behind a `ZVCTL `
 * prefix. Small builders make frames with any announced length, and a Unix socket pair serves as
 * the connection. Where a test reads in a second thread, a block ends the thread before its result
 * is looked at. The last test uses a one-line queue and a captured log to watch lines that can't
 * be sent.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "zv/app/log.hpp"
#include "zv/control/frame.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/control/stdio.hpp"

namespace zv::control {
namespace {

// Text after the four-byte length prefix. The frame must hold at least those four bytes, since
// size() - 4 is unsigned and would wrap.
std::string body_of(const WipedBytes& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4);
}

WipedBytes bytes_of(std::string_view s) {
  return WipedBytes(s.begin(), s.end());
}

// `announced` is independent of the body, so a test can announce a length that the body doesn't
// have.
WipedBytes frame_of(std::string_view body, std::uint32_t announced) {
  WipedBytes f;
  // Least significant byte first: 65537 is 0x00010001 and becomes 01 00 01 00.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(announced >> (8 * i)));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

TEST(ControlFrame, SubscribedVector) {
  auto frame = encode_control_frame(Subscribed{7});
  ASSERT_TRUE(frame);
  const std::string_view text = R"({"type":"Subscribed","id":7})";
  // The body is 28 characters long and the prefix adds 4.
  ASSERT_EQ(frame->size(), 32u);
  EXPECT_EQ((*frame)[0], 28);
  EXPECT_EQ((*frame)[1], 0);
  EXPECT_EQ((*frame)[2], 0);
  EXPECT_EQ((*frame)[3], 0);
  EXPECT_EQ(body_of(*frame), text);
  // The buffer is allocated at its exact size, with no spare capacity beyond the last body byte.
  EXPECT_EQ(frame->capacity(), frame->size());
}

TEST(ControlFrame, EncodedBodyLimit) {
  // {"type":"FilesReceived","session":0,"job":0,"name":"…","items":0,"files":0,"bytes":0}
  const std::size_t overhead = reply_text(FilesReceived{}).size();
  // `overhead` is the body's size with an empty name, and an `x` needs no escaping, so each one
  // adds one byte and the name below brings the body to exactly 65536.
  FilesReceived at_limit;
  at_limit.name.assign(65536 - overhead, 'x');
  auto ok = encode_control_frame(at_limit);
  ASSERT_TRUE(ok);
  // The limit counts the body alone: 65536 bytes plus the 4 of the prefix.
  EXPECT_EQ(ok->size(), 65540u);
  EXPECT_EQ((*ok)[2], 1);  // 65536 = 0x00010000
  at_limit.name.push_back('x');
  auto over = encode_control_frame(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "длина кадра вне 1..=65536");
  // Text that does not read back as JSON (not UTF-8) fails the self-check.
  auto bad = encode_control_frame(FilesReceived{1, 1, "\xff", 0, 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(frame_error_category(bad.error()), "json");
  // A request, as the desktop application writes it.
  SetConfig c{3, "absent", {}, {"video.fec"}};
  // Inserted before `host.display` on purpose of the comparison below, where the members come out
  // in name order.
  c.set["video.fps"] = 60u;
  c.set["host.display"] = 1u;
  auto req = serialize_request(Request(c));
  ASSERT_TRUE(req);
  EXPECT_EQ(
      body_of(*req),
      R"({"type":"SetConfig","id":3,"base_revision":"absent","set":{"host.display":1,"video.fps":60},"unset":["video.fec"]})");
}

// The enclosing object is a level too: nested(126) is 127 levels deep and accepted, nested(127) is
// 128 deep and refused.
std::string nested(int arrays) {
  return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(ControlFrame, BodyDecoding) {
  struct Case {
    std::string body;
    bool ok;
  };
  // White space may stand on either side of the object, but a second value or a stray letter may
  // not. Well-formed JSON of another kind, such as an array or a string, is refused as well, and
  // 1e400 fails because it is beyond the range of a double.
  const std::vector<Case> cases = {
      {"{}", true},
      {"{}  \n", true},
      {" \t\r\n{\"a\":1}", true},
      {"[]", false},
      {"\"x\"", false},
      {"{} x", false},
      {"{}{}", false},
      {"{", false},
      {"", false},
      {"{\"a\":01}", false},
      {"{\"a\":1.}", false},
      {"{\"a\":tru}", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xc3\x28\"}", false},      // broken UTF-8
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // an encoded surrogate
      {"{\"a\":\"\\ud800\"}", false},       // a lone surrogate escape
      {"{\"a\":\"\\ud83d\\ude00\"}", true},
      {"{\"a\":1e400}", false},
      {nested(126), true},
      {nested(127), false},
  };
  for (const auto& c : cases) {
    const auto b = bytes_of(c.body);
    auto r = decode_frame_body(b);
    EXPECT_EQ(r.has_value(), c.ok) << c.body.substr(0, 40);
    if (!r) {
      // Whatever is wrong with the body, the caller sees the one category `json`.
      EXPECT_EQ(frame_error_category(r.error()), "json");
    }
  }
}

TEST(ControlFrame, JsonNumbersAndMembers) {
  auto v = parse_json_text(
      R"({"u":18446744073709551615,"big":18446744073709551616,"n":-0,"f":30.0,"e":3e1,"s":"\u0436\"","d":1,"d":2})");
  ASSERT_TRUE(v);
  // 18446744073709551615 is the largest 64-bit unsigned value and stays an integer; the next
  // number, one higher, no longer fits and is read as floating point.
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_TRUE((*v)["n"].is_number_integer());
  // A fraction or an exponent makes a number floating point even when its value is whole, as in
  // 30.0 and 3e1.
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_EQ(view_of((*v)["s"].get_ref<const WipedString&>()), "ж\"");
  // A repeated name keeps its last value, so the text's eight members leave seven in the object.
  EXPECT_EQ((*v)["d"].get<std::uint64_t>(), 2u);
  EXPECT_EQ(v->size(), 7u);
}

TEST(ControlFrame, RepeatedMemberNamesAsPointers) {
  // Results are JSON pointers, where `/` in a name is written `~1` and `~` is written `~0`. The
  // name `a/b` inside `x` thus becomes `/x/a~1b`, and the repeat inside its array's first element
  // adds `/0/~0`. `d` occurs three times but is listed once.
  EXPECT_EQ(repeated_members(R"({"d":1,"d":2,"d":3,"x":{"a/b":[{"~":1,"~":2}],"a/b":0}})"),
            (std::vector<std::string>{"/d", "/x/a~1b", "/x/a~1b/0/~0"}))
      << "each repeated name once per object, and the values of every repeat are searched";
  EXPECT_TRUE(repeated_members(R"({"a":{"b":1},"c":{"b":1}})").empty())
      << "one name in two objects is no repeat";
  // The closing brace is missing, so the repeat of `a` already passed isn't reported.
  EXPECT_TRUE(repeated_members(R"({"a":1,"a":2)").empty()) << "not JSON";
}

// One end of a socket pair as the frame reader's stream.
struct SocketStream {
  // Borrowed: the SocketPair that made the descriptor closes it.
  int fd;
  // Fills the whole span or fails. A stream socket may hand over fewer bytes than asked for, so
  // the loop continues from `done` until nothing is left; an empty span succeeds without a read.
  std::expected<void, FrameError> read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      // A signal interrupted the call before any byte was taken, so the same read is simply tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(FrameError::io(std::error_code(errno, std::generic_category())));
      // Zero means that the writer has closed; bytes already copied don't turn this into a
      // success.
      if (n == 0) return std::unexpected(FrameError::unexpected_eof());
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

// Owns both descriptors: index 0 is the reading end, index 1 the writing end, and -1 marks one
// that needs no close.
struct SocketPair {
  int fds[2]{-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void write(std::span<const std::uint8_t> bytes) {
    // Expects the whole span to be taken by one call, so large data needs a reader running at the
    // same time.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() {
    ::close(fds[1]);
    // Keeps the destructor from closing the same number a second time.
    fds[1] = -1;
  }
  // Waits until the reader has taken every byte written so far.
  void wait_drained() {
    // FIONREAD gives the number of bytes still unread at the reading end. The loop ends at zero,
    // or when the ioctl itself fails.
    int pending = 1;
    while (::ioctl(fds[0], FIONREAD, &pending) == 0 && pending > 0) std::this_thread::yield();
  }
};

TEST(ControlFrame, ReadOverASocketPairSplitAtEveryByte) {
  const std::string body = R"({"type":"SetPin","id":4,"pin":"123456"})";
  const WipedBytes frame = frame_of(body, static_cast<std::uint32_t>(body.size()));
  // Both ends are included, so the first or the second write is empty in the outermost rounds, and
  // splits 1 to 3 cut through the length prefix.
  for (std::size_t split = 0; split <= frame.size(); ++split) {
    SocketPair pair;
    // Starts as an error, so a reader that never stored a result would fail the assertion after
    // the block.
    std::expected<Json, FrameError> got = std::unexpected(FrameError::length());
    {
      // The jthread joins when this block closes. Only then may `got` be read without racing the
      // reader.
      std::jthread reader([&] {
        SocketStream s{pair.fds[0]};
        got = read_frame_body(s);
      });
      pair.write(std::span(frame).first(split));
      // Without this wait both parts could be in the socket before the first read, and the split
      // would go unnoticed.
      pair.wait_drained();
      pair.write(std::span(frame).subspan(split));
    }
    ASSERT_TRUE(got) << split;
    auto r = decode_request_and_wipe(std::move(*got), AccessLevel::T2);
    ASSERT_TRUE(r) << split;
    EXPECT_EQ(std::get<SetPin>(*r).pin.view(), "123456");
  }
  // The stream ending anywhere inside the frame.
  for (std::size_t end = 0; end < frame.size(); ++end) {
    SocketPair pair;
    pair.write(std::span(frame).first(end));
    // Bytes already written remain readable after the close; the reader gets them first and then
    // the end of the stream.
    pair.close_writer();
    SocketStream s{pair.fds[0]};
    auto r = read_frame_body(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(frame_error_category(r.error()), "eof") << end;
    EXPECT_EQ(r.error().message(), "ошибка ввода-вывода кадра");
  }
}

TEST(ControlFrame, LengthsOutsideTheLimitConsumeNoBody) {
  // The two nearest values outside 1..=65536.
  for (const std::uint32_t n : {0u, 65537u}) {
    SocketPair pair;
    const WipedBytes frame = frame_of("{}", n);
    pair.write(frame);
    SocketStream s{pair.fds[0]};
    auto r = read_frame_body(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(frame_error_category(r.error()), "length");
    int pending = 0;
    ASSERT_EQ(::ioctl(pair.fds[0], FIONREAD, &pending), 0);
    // Both body bytes are still in the socket, so the reader took the prefix and nothing more
    // before it refused the length.
    EXPECT_EQ(pending, 2) << n;
  }
  // 65536 is accepted; a body that is an array, or an object and a letter, is the JSON error.
  std::string big = "{}";
  // Trailing spaces are allowed after the object, which makes this a valid body of exactly the
  // largest size.
  big.resize(65536, ' ');
  // An empty category stands for success.
  const std::vector<std::pair<std::string, std::string_view>> bodies = {
      {big, ""}, {"[1]", "json"}, {"{}x", "json"}, {nested(127), "json"}};
  for (const auto& [text, category] : bodies) {
    SocketPair pair;
    const WipedBytes frame = frame_of(text, static_cast<std::uint32_t>(text.size()));
    std::expected<Json, FrameError> got = std::unexpected(FrameError::length());
    {
      // The frame at the limit is 65540 bytes, more than the socket may hold at once; the reader
      // must drain it while the write is under way.
      std::jthread reader([&] {
        SocketStream s{pair.fds[0]};
        got = read_frame_body(s);
      });
      pair.write(frame);
    }
    if (category.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(frame_error_category(got.error()), category);
    }
  }
}

TEST(ControlLine, Parsing) {
  struct Case {
    std::string line;
    std::string_view want;  // "none", "quit", a request "type" or an error word
    // Stays 0 for lines that aren't control lines and for bad requests, whose id can't be relied
    // on.
    std::uint32_t id;
  };
  const std::string status = R"(ZVCTL {"type":"GetStatus","id":3})";
  // The prefix is exact, with its case and its space: without it a line is `none`, with it a
  // faulty body is `bad_request`. Quit accepts ids from 1 to 4294967295. SetPin is denied here
  // although the frame test decodes it at level T2, and SetConfig depends on the key: `video.fps`
  // passes, `video.codec` is denied. Denied and unknown requests keep their id for the answer.
  const std::vector<Case> cases = {
      {status, "GetStatus", 3},
      {status + "\n", "GetStatus", 3},
      {status + "\r\n", "GetStatus", 3},
      {status + "\n\n", "GetStatus", 3},  // the second line feed is white space after the object
      {"ZVCTL", "none", 0},
      {"zvctl {\"type\":\"GetStatus\",\"id\":3}", "none", 0},
      {"ZVCTL{\"type\":\"GetStatus\",\"id\":3}", "none", 0},
      {"", "none", 0},
      {"hello", "none", 0},
      {"ZVCTL ", "bad_request", 0},
      {"ZVCTL \n", "bad_request", 0},
      {"ZVCTL [1]", "bad_request", 0},
      {"ZVCTL {\"type\":", "bad_request", 0},
      {"ZVCTL {} x", "bad_request", 0},
      {"ZVCTL " + std::string(65536, ' '), "bad_request", 0},
      {R"(ZVCTL {"type":"Quit","id":5})", "quit", 5},
      {R"(ZVCTL {"id":4294967295,"type":"Quit","x":1})", "quit", 4294967295u},
      {R"(ZVCTL {"type":"Quit","id":0})", "bad_request", 0},
      {R"(ZVCTL {"type":"Quit","id":-1})", "bad_request", 0},
      {R"(ZVCTL {"type":"Quit","id":4294967296})", "bad_request", 0},
      {R"(ZVCTL {"type":"Quit"})", "bad_request", 0},
      {R"(ZVCTL {"type":"Quit","id":"5"})", "bad_request", 0},
      {R"(ZVCTL {"type":"SetPin","id":4,"pin":"123456"})", "denied", 4},
      {R"(ZVCTL {"type":"DisconnectClient","id":4,"session":1})", "DisconnectClient", 4},
      {R"(ZVCTL {"type":"SetConfig","id":6,"base_revision":"r","set":{"video.fps":30},"unset":[]})",
       "SetConfig", 6},
      {R"(ZVCTL {"type":"SetConfig","id":6,"base_revision":"r","set":{"video.codec":"h264"},"unset":[]})",
       "denied", 6},
      {R"(ZVCTL {"type":"Nope","id":6})", "unknown_type", 6},
  };
  for (const auto& c : cases) {
    const ControlLine parsed = parse_ctl_line(c.line);
    // An alternative that none of the tests below recognises leaves the word empty and fails the
    // row.
    std::string word;
    std::uint32_t id = 0;
    if (std::holds_alternative<NotControlLine>(parsed)) word = "none";
    // The comma joins two assignments under the one `if`, so word and id are set together.
    if (const auto* q = std::get_if<Quit>(&parsed)) word = "quit", id = q->id;
    if (const auto* r = std::get_if<Request>(&parsed)) word = request_name(*r), id = request_id(*r);
    if (const auto* e = std::get_if<ErrorRecord>(&parsed)) word = wire_name(e->code), id = e->id;
    EXPECT_EQ(word, c.want) << c.line.substr(0, 60);
    EXPECT_EQ(id, c.id) << c.line.substr(0, 60);
  }
  // A line of 65544 bytes with its prefix and line end is still read.
  std::string longest = "ZVCTL {}" + std::string(65534, ' ') + "\r\n";
  // `ZVCTL {}` is 8 bytes, the spaces 65534 and the line end 2. Without prefix and line end the
  // body is 65536 bytes. It is read, but `{}` has no type and so is a bad request.
  ASSERT_EQ(longest.size(), 65544u);
  EXPECT_TRUE(std::holds_alternative<ErrorRecord>(parse_ctl_line(longest)));
  EXPECT_EQ(std::get<ErrorRecord>(parse_ctl_line(longest)).code, ControlErrorCode::BadRequest);
}

// Collects log lines while it is in scope. `lines` is declared first, so it exists before the
// dispatcher can append to it and outlives it. The lambda holds `this`, so the object must stay
// where it was built.
struct LogCapture {
  std::vector<std::string> lines;
  app::log::ScopedDispatch scope{app::log::make_dispatcher(
      *app::log::Filter::parse("warn"), [this](std::string_view l) { lines.emplace_back(l); })};
};

TEST(ControlLine, AppHostLineOutcomes) {
  // Room for one line, so a single unsent line fills the queue.
  StdoutQueue queue(1);
  EXPECT_EQ(app_host_encode_line(Subscribed{7}, queue), LineSend::Queued);
  // Takes the line out again; otherwise the next send would find the queue full.
  auto line = queue.try_recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(view_of(*line), R"(ZVCTL {"type":"Subscribed","id":7})");

  {
    // An event too long for a line is dropped; the session goes on.
    LogCapture log;
    FilesReceived huge;
    // 70000 characters of name alone exceed the 65536 bytes allowed for a body.
    huge.name.assign(70000, 'n');
    EXPECT_EQ(app_host_encode_line(huge, queue), LineSend::Unencodable);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("режим приложения: строка ZVCTL не кодируется"), std::string::npos);
    EXPECT_NE(log.lines[0].find("FilesReceived"), std::string::npos) << log.lines[0];
    // The line was dropped before it reached the queue, which stays usable for the next send.
    EXPECT_EQ(queue.size(), 0u);
  }

  // No room within the wait, then a closed queue: the writer is stuck or gone.
  ASSERT_EQ(app_host_encode_line(Subscribed{1}, queue), LineSend::Queued);
  // Subscribed{1} still occupies the only place, so the 20 ms run out. A wait that ends without
  // room gives the same result as a closed queue, and the caller treats both alike.
  EXPECT_EQ(app_host_encode_line(Subscribed{2}, queue, std::chrono::milliseconds(20)),
            LineSend::Closed);
  queue.close();
  EXPECT_EQ(app_host_encode_line(Subscribed{3}, queue), LineSend::Closed);
}

}  // namespace
}  // namespace zv::control
