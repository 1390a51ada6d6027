#pragma once
// The key-receiving window of the input tests (tests/support/xkeys) on a display: a child
// process whose window has the input focus and which reports every key event it gets.
//
//   zv::testing::XKeys keys(x.display());
//   ASSERT_TRUE(keys.ready());
//   ... inject ...
//   EXPECT_TRUE(keys.expect("press 61 a"));
//   ASSERT_TRUE(keys.command("grab"));
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zv/testing/xvfb.hpp"

namespace zv::testing {

class XKeys {
 public:
  explicit XKeys(const std::string& display) {
    ChildProcess::Options opt;
    opt.env = {"DISPLAY=" + display};
    opt.pipes = true;
    opt.quiet = false;
    if (auto c = ChildProcess::spawn({ZV_TEST_XKEYS}, opt)) {
      child_ = std::move(*c);
      const auto line = child_.read_line(std::chrono::milliseconds(10000));
      ready_ = line && line->rfind("ready ", 0) == 0;
      if (ready_) window_ = std::stoul(line->substr(6));
    }
  }
  bool ready() const { return ready_; }
  // The window's id.
  unsigned long window() const { return window_; }

  // Sends a command and waits for its "ok" (key lines read meanwhile are kept).
  bool command(const std::string& line) { return child_.write_line(line) && expect("ok"); }

  // Reads events until `line` arrives (true) or `timeout` passes; every line read is kept.
  bool expect(const std::string& line,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const auto got = child_.read_line(left);
      if (!got) return false;
      seen_.push_back(*got);
      if (*got == line) return true;
    }
  }
  // The next line, waiting for it at most `timeout`; none when none came. It is kept too.
  std::optional<std::string> next(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto got = child_.read_line(timeout);
    if (got) seen_.push_back(*got);
    return got;
  }
  // Every line read so far, joined for failure messages.
  std::string seen() const {
    std::string s;
    for (const auto& l : seen_) s += l + "\n";
    return s;
  }

 private:
  ChildProcess child_;
  bool ready_ = false;
  unsigned long window_ = 0;
  std::vector<std::string> seen_;
};

}  // namespace zv::testing
