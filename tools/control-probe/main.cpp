// zv-control-probe --socket PATH --client NAME [--request JSON]... [--subscribe] [--seconds N]
//
// Connects to the control pipe at PATH, sends Hello (protocol 1, client NAME), then each
// request as given, one at a time, each after the reply to the one before; with --subscribe
// a Subscribe last. Every frame that comes back is printed as one line (its JSON text). With
// --seconds it goes on printing what comes (events) for N seconds after the last reply.
// Exit status: 0 when every request was answered, 1 when the host closed the pipe first or
// the pipe could not be reached, 2 for a bad command line.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zv/platform/local_pipe.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zv-control-probe --socket PATH --client NAME [--request JSON]... "
               "[--subscribe] [--seconds N]\n");
  return 2;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_frame(int fd, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return write_all(fd, frame + body);
}

enum class Read { Frame, Closed, Timeout };

// Reads exactly `n` bytes; a wait for the first byte ends at `deadline`.
Read read_exact(int fd, char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int wait = done > 0 ? 5000 : static_cast<int>(std::max<long long>(0, left.count()));
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return done > 0 ? Read::Closed : Read::Timeout;
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Read::Closed;
    done += static_cast<std::size_t>(got);
  }
  return Read::Frame;
}

Read print_frame(int fd, std::chrono::steady_clock::time_point deadline) {
  std::array<char, 4> head{};
  const Read h = read_exact(fd, head.data(), 4, deadline);
  if (h != Read::Frame) return h;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
  if (n == 0 || n > 65536) return Read::Closed;
  std::string body(n, '\0');
  if (read_exact(fd, body.data(), n, std::chrono::steady_clock::now() + std::chrono::seconds(5)) !=
      Read::Frame)
    return Read::Closed;
  std::printf("%s\n", body.c_str());
  std::fflush(stdout);
  return Read::Frame;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket, client;
  std::vector<std::string> requests;
  bool subscribe = false;
  long seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--socket" && (v = value()))
      socket = v;
    else if (a == "--client" && (v = value()))
      client = v;
    else if (a == "--request" && (v = value()))
      requests.emplace_back(v);
    else if (a == "--subscribe")
      subscribe = true;
    else if (a == "--seconds" && (v = value()))
      seconds = std::strtol(v, nullptr, 10);
    else
      return usage();
  }
  if (socket.empty() || client.empty() || seconds < 0) return usage();

  auto fd = zv::platform::connect_pipe(socket);
  if (!fd) {
    std::fprintf(stderr, "zv-control-probe: %s: %s\n", socket.c_str(),
                 fd.error().message().c_str());
    return 1;
  }
  std::string hello = R"({"type":"Hello","id":1,"proto":1,"client":")";
  for (char c : client) {
    if (c == '"' || c == '\\') hello += '\\';
    hello += c;
  }
  hello += "\"}";
  std::vector<std::string> frames{hello};
  for (auto& r : requests) frames.push_back(r);
  if (subscribe)
    frames.push_back(R"({"type":"Subscribe","id":)" + std::to_string(frames.size() + 1) + "}");

  const auto reply_wait = std::chrono::seconds(10);
  for (const auto& f : frames) {
    if (!send_frame(fd->get(), f)) return 1;
    if (print_frame(fd->get(), std::chrono::steady_clock::now() + reply_wait) != Read::Frame)
      return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (print_frame(fd->get(), end) == Read::Closed) break;
  }
  return 0;
}
