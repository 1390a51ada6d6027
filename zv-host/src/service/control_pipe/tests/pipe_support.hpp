#pragma once
// What the control-pipe tests share: the log lines of every thread, a clock that moves only
// when the test moves it, a dispatch that answers like a small request handler, raw clients
// and probe children under other credentials.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/control_pipe/connection.hpp"
#include "zv/app/log.hpp"
#include "zv/control/hello.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/eventually.hpp"
#include "zv/testing/log_lines.hpp"
#include "zv/testing/virtual_clock.hpp"

namespace zv::host::service::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits up to `limit` for `pred`, looking every few milliseconds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return zv::testing::eventually(pred, limit, 5ms);
}

// The log lines of the threads that joined it: the test's and the run time's worker.
class GlobalLog : public zv::testing::LogLines {
 public:
  static GlobalLog& get() {
    static GlobalLog* log = new GlobalLog;
    return *log;
  }

 private:
  GlobalLog() : LogLines("zv_host::service=trace") {}
};

using VirtualClock = zv::testing::VirtualClock;

// Answers like a small request handler: Status from the hub, subscriptions, a second Hello
// closes, error records come back as the Error reply, anything else "ok" as Subscribed.
class TestDispatch final : public ControlDispatch {
 public:
  runtime::Task<RequestOutcome> handle(RequestItem item, ConnectionContext& ctx) override {
    ++handled;
    if (hold) co_await hold->async_receive();
    if (!item) co_return RequestOutcome{false, zv::control::Reply(item.error())};
    const auto& r = *item;
    if (std::holds_alternative<zv::control::Hello>(r)) {
      auto o = zv::control::handle_hello(ctx.hello_state, r, ctx.info);
      co_return RequestOutcome{true, o.reply};
    }
    if (auto* s = std::get_if<zv::control::GetStatus>(&r))
      co_return RequestOutcome{false, zv::control::Status{s->id, ctx.hub->build_status_report()}};
    if (auto* s = std::get_if<zv::control::Subscribe>(&r)) {
      ctx.subscription = ctx.hub->subscribe_events();
      ++subscribed;
      co_return RequestOutcome{false, zv::control::Subscribed{s->id}};
    }
    co_return RequestOutcome{false, zv::control::Subscribed{zv::control::request_id(r)}};
  }
  std::atomic<std::uint32_t> handled{0};
  std::atomic<std::uint32_t> subscribed{0};
  // When set, each request waits for a token first.
  std::shared_ptr<runtime::Channel<bool>> hold;
};

// A blocking client end of a control connection.
struct RawClient {
  platform::UniqueFd fd;

  bool write_bytes(std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      const ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  static std::string frame(std::string_view body, std::optional<std::uint32_t> length = {}) {
    const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return f + std::string(body);
  }
  bool send(std::string_view body) const { return write_bytes(frame(body)); }
  bool hello(std::string_view client = "test", std::uint32_t proto = 1) const {
    return send(R"({"type":"Hello","id":1,"proto":)" + std::to_string(proto) + R"(,"client":")" +
                std::string(client) + "\"}");
  }
  // The next frame's JSON text; none when the connection ended (or nothing came in time).
  std::optional<std::string> read(std::chrono::milliseconds limit = 20s) const {
    std::string head;
    if (!read_n(head, 4, limit)) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    std::string body;
    if (!read_n(body, n, limit)) return std::nullopt;
    return body;
  }
  // True when the host closed the connection (end of stream) within `limit`, nothing read.
  bool closed(std::chrono::milliseconds limit = 20s) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd.get(), &c, 1, MSG_PEEK) == 0;
  }
  bool read_n(std::string& out, std::size_t n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    out.clear();
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t got = ::recv(fd.get(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
};

// How a probe child runs.
struct ChildCreds {
  std::optional<std::uint32_t> uid;  // setresuid (and setresgid) to it
  bool no_new_privs = false;
  bool own_user_namespace = false;
};

// A child process started with other credentials. It holds still until `go()`, so the test
// can place it in a session first; its standard output is collected.
class CredChild {
 public:
  CredChild(const ChildCreds& creds, const std::vector<std::string>& argv) {
    int gate[2], out[2];
    if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only plain system calls between fork and exec.
      ::dup2(out[1], 1);
      char c;
      if (::read(gate[0], &c, 1) != 1) ::_exit(120);
      if (creds.uid) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(*creds.uid, *creds.uid, *creds.uid) != 0 ||
            ::setresuid(*creds.uid, *creds.uid, *creds.uid) != 0)
          ::_exit(123);
      }
      // As the user it now is, the way "unshare -r" starts a program.
      if (creds.own_user_namespace && ::unshare(CLONE_NEWUSER) != 0) ::_exit(121);
      if (creds.no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(122);
      ::execv(args[0], args.data());
      ::_exit(124);
    }
    ::close(gate[0]);
    ::close(out[1]);
    gate_ = platform::UniqueFd(gate[1]);
    out_ = platform::UniqueFd(out[0]);
  }
  ~CredChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  void go() {
    const char c = 1;
    (void)!::write(gate_.get(), &c, 1);
    gate_ = platform::UniqueFd();
  }
  // Its exit status (or -1 when it did not end within `limit`) and everything it printed.
  std::pair<int, std::string> finish(std::chrono::milliseconds limit = 30s) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (!eventually(
            [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
            std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
                end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1s)))))
      return {-1, text};
    reaped_ = true;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  platform::UniqueFd gate_, out_;
};

// A run time of one worker whose log lines go to the GlobalLog.
inline runtime::Runtime logged_runtime() {
  auto rt = runtime::Runtime::start({.name = "ctl-test", .workers = 1});
  if (!rt) std::abort();
  GlobalLog::get().join_this_thread();
  runtime::block_on(*rt, []() -> runtime::Task<void> {
    GlobalLog::get().join_this_thread();
    co_return;
  }());
  return std::move(*rt);
}

// A temporary run folder, removed at the end.
struct TempRunDir {
  std::filesystem::path path;
  TempRunDir() {
    char tmpl[] = "/tmp/zv-ctlpipe-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);  // other users' probes must reach the socket
  }
  ~TempRunDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace zv::host::service::testing
