/*
 * Runs the control-pipe server as a task in the test process and supplies clients for it, either
 * in the same process or forked under another user. A test takes options(), may change them,
 * passes them to start() and waits for listening() before it connects. The hub, dispatch, session
 * table and clock are shared with the server, so a test can act on them while it runs. options()
 * adds a stop flag and start() an end flag, so the two lists match by index only while each
 * options() is followed by its own start().
 */
#pragma once
// A control-pipe server on a socket of a temporary run folder, run by the real accept loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "pipe_support.hpp"
#include "service/control_pipe/pipe_server.hpp"
#include "zv/platform/local_pipe.hpp"

namespace zv::host::service::testing {

// A child under `uid` that connects to the pipe, sends `bytes` (nothing by default) and holds
// the connection until it is dropped. Between fork and exit it makes only plain system calls.
class HoldingChild {
 public:
  // Returns once the child has reported or 10 s have passed. A child that fails earlier closes its
  // end of the pipe without a byte, which leaves connected() false.
  HoldingChild(const std::filesystem::path& pipe, std::uint32_t uid,
               const std::string& bytes = {}) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is held back so that the zeroed structure still ends the path; a longer path would
    // be cut.
    std::strncpy(addr.sun_path, pipe.c_str(), sizeof addr.sun_path - 1);
    int gate[2], ready[2];
    if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the parent's stays open here: other holders' gates must end with the parent.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != gate[0] && fd != ready[1]) ::close(fd);
      // The group goes first: once the user id is no longer root, the process may not change its
      // group.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      char ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
      if (ok && !bytes.empty() &&
          ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ok = 0;
      (void)!::write(ready[1], &ok, 1);
      // Nobody writes to the gate. The read returns when the parent's end closes, whether through
      // end() or because the parent died, so the child cannot outlive the test.
      char c;
      (void)!::read(gate[0], &c, 1);
      ::_exit(0);
    }
    ::close(gate[0]);
    ::close(ready[1]);
    gate_ = platform::UniqueFd(gate[1]);
    char ok = 0;
    pollfd p{ready[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &ok, 1) == 1) connected_ = ok == 1;
    ::close(ready[0]);
  }
  // The pid is taken from the source, so only one of the two objects waits for the child.
  HoldingChild(HoldingChild&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), connected_(o.connected_), gate_(std::move(o.gate_)) {}
  ~HoldingChild() { end(); }
  bool connected() const { return connected_; }
  void end() {
    // The gate must close before the wait, or the child would never leave its read and waitpid
    // would block. The pid is cleared as well, so the destructor after an explicit end() does
    // nothing.
    gate_ = platform::UniqueFd();
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  bool connected_ = false;
  platform::UniqueFd gate_;
};

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() {
    log.clear();
    rt.emplace(logged_runtime());
    scope = std::make_unique<runtime::TaskScope>(runtime::make_strand(*rt));
    hub = std::make_shared<ControlHub>(
        HubInfo{}, HubSources{[] { return std::optional<std::uint32_t>(2); }, {}, {}});
  }
  // The flags are raised first so that the accept loops can end. The scope goes before the runtime
  // because its tasks run there.
  ~ServerFixture() override {
    for (auto& s : stops) s->store(true);
    scope.reset();
    rt.reset();
  }

  std::filesystem::path pipe() const { return dir.path / "ZV-control"; }

  ControlPipeOptions options() {
    ControlPipeOptions o;
    o.path = pipe();
    o.deps = ConnectionDeps{hub, dispatch, sessions, clock};
    stops.push_back(std::make_shared<std::atomic<bool>>(false));
    o.stop = stops.back();
    return o;
  }
  // Starts a server; its stop flag is stops[index], and `ended[index]` turns true when its
  // accept loop has returned.
  std::size_t start(ControlPipeOptions o) {
    const std::size_t index = ended.size();
    ended.push_back(std::make_shared<std::atomic<bool>>(false));
    auto flag = ended.back();
    // The lambda captures nothing and takes all it needs as parameters. Those are kept in the
    // coroutine's frame, while captures would be gone with the temporary lambda at the first
    // suspension.
    scope->spawn([](ControlPipeOptions o, runtime::TaskScope& tasks,
                    std::shared_ptr<std::atomic<bool>> flag) -> runtime::Task<void> {
      co_await run_control_pipe_server(std::move(o), tasks);
      flag->store(true);
    }(std::move(o), *scope, flag));
    return index;
  }
  std::size_t start() { return start(options()); }
  bool listening(std::size_t n = 1) { return log.wait_for("канал службы слушает", n); }

  RawClient connect() {
    // A failed connect is recorded as a test failure, and the caller gets a client without a
    // descriptor.
    auto c = platform::connect_pipe(pipe());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return RawClient{c ? std::move(*c) : platform::UniqueFd()};
  }
  static bool acked(const RawClient& c, std::chrono::milliseconds limit = 20s) {
    if (!c.hello()) return false;
    auto r = c.read(limit);
    return r && r->find("\"HelloAck\"") != std::string::npos;
  }

  GlobalLog& log = GlobalLog::get();
  TempRunDir dir;
  std::optional<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskScope> scope;
  std::shared_ptr<platform::SimulatedSessionTable> sessions =
      std::make_shared<platform::SimulatedSessionTable>();
  std::shared_ptr<ControlHub> hub;
  std::shared_ptr<ControlClock> clock = steady_control_clock();
  std::shared_ptr<TestDispatch> dispatch = std::make_shared<TestDispatch>();
  std::vector<std::shared_ptr<std::atomic<bool>>> stops;
  std::vector<std::shared_ptr<std::atomic<bool>>> ended;
};

}  // namespace zv::host::service::testing
