#pragma once
// The test rendezvous server (tools/rendezvous-test) as a child process, with its address
// once it listens and the request lines it prints.

#include <chrono>
#include <string>
#include <vector>

#include "zv/testing/xvfb.hpp"

namespace zv::rendezvous {

class TestServer {
 public:
  // `prefix` runs it inside something (a network namespace).
  explicit TestServer(std::vector<std::string> knobs, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(ZV_RENDEZVOUS_TEST_BIN);
    argv.insert(argv.end(), knobs.begin(), knobs.end());
    testing::ChildProcess::Options opt;
    opt.pipes = true;
    auto c = testing::ChildProcess::spawn(argv, opt);
    if (!c) return;
    child_ = std::move(*c);
    if (auto l = child_.read_line(std::chrono::seconds(10)); l && l->starts_with("listening ")) {
      const auto rest = l->substr(10);
      address_ = rest.substr(0, rest.find(' '));
    }
  }
  ~TestServer() { child_.stop(SIGKILL); }
  const std::string& address() const { return address_; }
  std::string port() const { return address_.substr(address_.rfind(':') + 1); }
  // A command line on the server's standard input ("punch").
  bool command(const std::string& line) { return child_.write_line(line); }
  // The next line the server printed, apart from the reports of closed connections.
  std::string next_request() {
    for (;;) {
      auto l = next_line();
      if (!l.starts_with("closed ")) return l;
    }
  }
  // The next line the server printed, whatever it is.
  std::string next_line() { return child_.read_line(std::chrono::seconds(10)).value_or(""); }

 private:
  testing::ChildProcess child_;
  std::string address_;
};

}  // namespace zv::rendezvous
