// The control lines to the app-mode host over a real pipe, read at its other end as the child
// reads its standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/app_host/ctl_line.hpp"
#include "zv/control/frame.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/testing/signals.hpp"

namespace corvane::app_host {
namespace {

namespace ctl = zv::control;
using zv::platform::UniqueFd;

// A pipe whose write end is the child's standard input as the application holds it.
struct ChildStdin {
  UniqueFd read;
  AppHostInput input;
  explicit ChildStdin(std::uint32_t first_id = 1) : input(make(read), first_id) {}

  static UniqueFd make(UniqueFd& read_end) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    return UniqueFd(fds[1]);
  }
  // What has arrived so far (without waiting for more).
  std::string pending() {
    std::string got;
    ::fcntl(read.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(read.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
    ::fcntl(read.get(), F_SETFL, 0);
    return got;
  }
  // Everything up to the end of the input (the write end closed).
  std::string to_end() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(read.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
    return got;
  }
};

TEST(AppHostLines, ARequestIsOneLineOnThePipe) {
  ChildStdin child;
  ASSERT_TRUE(write_ctl_line(ctl::GetStatus{7}, child.input));
  EXPECT_EQ(child.pending(), "ZVCTL {\"type\":\"GetStatus\",\"id\":7}\n");
  ASSERT_TRUE(write_ctl_line(ctl::DisconnectClient{8, 18446744073709551615u}, child.input));
  EXPECT_EQ(child.pending(),
            "ZVCTL {\"type\":\"DisconnectClient\",\"id\":8,\"session\":18446744073709551615}\n");
  // The request's id is the caller's; the counter is only advanced by take_id.
  EXPECT_EQ(child.input.next_id(), 1u);
  EXPECT_EQ(child.input.take_id(), 1u);
  EXPECT_EQ(child.input.next_id(), 2u);
}

TEST(AppHostLines, ARequestThatDoesNotEncodeIsItsFrameErrorAndNothingIsWritten) {
  ChildStdin child;
  ctl::SetConfig big{3, std::string(70000, 'r'), {}, {}};
  EXPECT_EQ(write_ctl_line(big, child.input).error(),
            CtlLineFailure::plain("длина кадра вне 1..=65536"));
  EXPECT_EQ(write_ctl_line(ctl::SetPin{4, ctl::SecretText("12\xff")}, child.input).error(),
            CtlLineFailure::plain("неверный JSON-объект"));
  EXPECT_EQ(child.pending(), "");
  EXPECT_TRUE(child.input.is_open());
}

TEST(AppHostLines, QuitTakesTheCounterAndClosesTheInput) {
  ChildStdin child(3);
  send_app_host_quit(child.input);
  EXPECT_EQ(child.to_end(), "ZVCTL {\"id\":3,\"type\":\"Quit\"}\n");
  EXPECT_EQ(child.input.next_id(), 4u);
  EXPECT_FALSE(child.input.is_open());
  // From now on nothing is written, at once.
  EXPECT_EQ(write_ctl_line(ctl::GetStatus{4}, child.input).error(), CtlLineFailure::no_answer());
  EXPECT_EQ(write_ctl_line(ctl::GetStatus{4}, child.input).error().text, "apphost.no_answer");
  // A second stop finds no pipe and still advances nothing but the counter.
  send_app_host_quit(child.input);
  EXPECT_EQ(child.input.next_id(), 5u);
}

TEST(AppHostLines, ACounterAtItsLastValueWraps) {
  ChildStdin child(4294967295u);
  EXPECT_EQ(child.input.take_id(), 4294967295u);
  EXPECT_EQ(child.input.next_id(), 0u);
}

TEST(AppHostLines, AChildThatHasGoneIsTheWritesErrorAndNoSignal) {
  // The test process would end on SIGPIPE with the default disposition.
  const zv::testing::DefaultSignal pipe_signal(SIGPIPE);
  ASSERT_TRUE(pipe_signal.ok());
  ChildStdin child;
  child.read.reset();
  EXPECT_EQ(write_ctl_line(ctl::GetStatus{1}, child.input).error(),
            CtlLineFailure::write_failed("Broken pipe (os error 32)"));
  EXPECT_TRUE(child.input.is_open()) << "a failed write leaves the pipe to the stop";
  send_app_host_quit(child.input);
  EXPECT_FALSE(child.input.is_open());
}

TEST(AppHostLines, LinesOfConcurrentSendersArriveWholeEvenWhenTheyFillThePipe) {
  ChildStdin child;
  ASSERT_GE(::fcntl(child.read.get(), F_SETPIPE_SZ, 4096), 4096);
  // Lines longer than the pipe holds go out in several writes each.
  const std::string revision(6000, 'r');
  constexpr int kSenders = 4, kEach = 25;
  std::string got;
  {
    std::jthread reader([&] { got = child.to_end(); });
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) {
            const std::uint32_t id = child.input.take_id();
            const ctl::Request r = id % 2 == 0 ? ctl::Request(ctl::GetStatus{id})
                                               : ctl::Request(ctl::SetConfig{id, revision, {}, {}});
            EXPECT_TRUE(write_ctl_line(r, child.input));
          }
        });
      }
    }
    child.input.close();
  }
  std::set<std::uint32_t> ids;
  std::size_t from = 0;
  while (from < got.size()) {
    const auto end = got.find('\n', from);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line = std::string_view(got).substr(from, end - from);
    ASSERT_TRUE(line.starts_with(ctl::kCtlLinePrefix)) << line.substr(0, 80);
    auto body = ctl::parse_json_text(line.substr(ctl::kCtlLinePrefix.size()));
    ASSERT_TRUE(body) << line.substr(0, 80);
    const auto r = ctl::decode_request_and_wipe(std::move(*body), std::nullopt);
    ASSERT_TRUE(r) << line.substr(0, 80);
    ids.insert(ctl::request_id(*r));
    from = end + 1;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint32_t>(kSenders * kEach));
}

}  // namespace
}  // namespace corvane::app_host
