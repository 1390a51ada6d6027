// A misbehaving agent for the service side's tests: started by the service like the real
// one (--agent --session N --pipe P), it does what ZV_FAKE_AGENT tells it:
//   never      never connects
//   other-pid  a child process connects instead of the started one
//   close      connects, reads the greeting and exits with code 7
//   first      answers the greeting with AgentStats instead of AgentHello
//   v21        greets with channel version 21
//   silent     greets properly, then reads and never answers a ping
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/frame.hpp"
#include "ipc/msg.hpp"
#include "ipc/ring.hpp"
#include "zv/platform/local_pipe.hpp"

namespace ipc = zv::host::ipc;

namespace {

int connect_blocking(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    auto fd = zv::platform::connect_pipe(path);
    if (fd) {
      const int f = fd->release();
      ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK);
      return f;
    }
    ::usleep(20000);
  }
  return -1;
}

void send(int fd, const ipc::IpcMsg& m) {
  std::vector<std::uint8_t> out;
  ipc::encode_ipc_msg(m, out);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

// Reads until `count` messages came; exits when the pipe closes.
void read_messages(int fd, ipc::FrameReader& reader, int count) {
  while (count > 0) {
    auto m = reader.next();
    if (!m) std::_Exit(4);
    if (*m) {
      --count;
      continue;
    }
    auto space = reader.read_space();
    const ssize_t n = ::read(fd, space.data(), space.size());
    if (n <= 0) std::_Exit(0);
    reader.commit(static_cast<std::size_t>(n));
  }
}

ipc::AgentHello hello(std::uint16_t version) {
  ipc::AgentHello h;
  h.version = version;
  h.pid = static_cast<std::uint32_t>(::getpid());
  h.session_id = 1;
  h.agent_clock = ipc::take_clock_sample();
  h.backend = "поддельный";
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipe;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--pipe") == 0) pipe = argv[i + 1];
  const char* m = std::getenv("ZV_FAKE_AGENT");
  const std::string mode = m ? m : "";
  if (mode == "never") {
    ::pause();
    return 0;
  }
  if (mode == "other-pid") {
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = connect_blocking(pipe);
      ::pause();
      return fd >= 0 ? 0 : 1;
    }
    ::pause();
    return 0;
  }
  const int fd = connect_blocking(pipe);
  if (fd < 0) return 2;
  ipc::FrameReader reader;
  read_messages(fd, reader, 2);  // the channel version and RingSetup
  if (mode == "close") return 7;
  if (mode == "first") {
    send(fd, ipc::IpcMsg{ipc::AgentStats{}});
  } else if (mode == "v21") {
    send(fd, ipc::IpcMsg{hello(21)});
  } else {
    send(fd, ipc::IpcMsg{hello(ipc::kChannelVersion)});
  }
  read_messages(fd, reader, 1 << 30);
  return 0;
}
