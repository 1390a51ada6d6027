#pragma once
// The far end of one control-pipe connection, driven by a test thread: it reads the request
// frames the client writes (and counts them) and writes whole reply frames or raw bytes back.
//
//   auto [client, peer] = control_socket_pair();   // two connected Unix stream sockets
//   auto hello = peer.next_request(5s);            // the client's Hello
//   peer.send(zv::control::HelloAck{1, 1, "0.4.33", AccessLevel::T1});
//   peer.send_raw(ControlPeer::frame_of("[]"));    // any bytes at all
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zv/control/frame.hpp"
#include "zv/platform/pipe_write.hpp"
#include "zv/platform/unique_fd.hpp"

namespace zv::testing {

// Whole reads from a blocking descriptor within a deadline, as zv::control::read_frame_body
// reads: the I/O error "timed out" when the deadline passes first, the early end when the other
// side closed.
struct DeadlineReader {
  int fd;
  std::chrono::steady_clock::time_point end;
  std::expected<void, control::FrameError> read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0)
        return std::unexpected(control::FrameError::io(std::make_error_code(std::errc::timed_out)));
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(
            control::FrameError::io(std::error_code(errno, std::generic_category())));
      if (n == 0) return std::unexpected(control::FrameError::unexpected_eof());
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

class ControlPeer {
 public:
  explicit ControlPeer(platform::UniqueFd fd) : fd_(std::move(fd)) {
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
  }

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // The four length bytes and `body`, as a frame carries it.
  static std::string frame_of(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string f{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    return f + std::string(body);
  }

  bool send_raw(std::string_view bytes) {
    return platform::write_fully(
               fd_.get(),
               std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
        .has_value();
  }
  bool send(const control::Reply& reply) {
    auto frame = control::encode_control_frame(reply);
    if (!frame) return false;
    const bool ok = platform::write_fully(fd_.get(), *frame).has_value();
    control::wipe_and_free_bytes(*frame);
    return ok;
  }

  // The next request frame within `limit`; none when nothing whole came (the end of the
  // stream, the time, or a frame that does not read as a request, counted in `bad_frames()`).
  std::optional<control::Request> next_request(std::chrono::milliseconds limit) {
    DeadlineReader reader{fd_.get(), std::chrono::steady_clock::now() + limit};
    auto body = control::read_frame_body(reader);
    if (!body) return std::nullopt;
    ++frames_;
    auto request = control::decode_request_and_wipe(std::move(*body), std::nullopt);
    if (!request) {
      ++bad_frames_;
      return std::nullopt;
    }
    return std::move(*request);
  }
  std::size_t frames() const { return frames_; }
  std::size_t bad_frames() const { return bad_frames_; }

  // The bytes the client has sent that nobody read yet, after waiting up to `wait` for some.
  std::size_t unread_bytes(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    int n = 0;
    if (::ioctl(fd_.get(), FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
  }
  // Whether the client closed its end within `limit` (what it sent before is skipped).
  bool closed_by_client(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> buf{};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n == 0) return true;
      if (n < 0 && errno != EINTR) return errno == ECONNRESET;
    }
  }

 private:
  platform::UniqueFd fd_;
  std::size_t frames_ = 0;
  std::size_t bad_frames_ = 0;
};

// Two connected Unix stream sockets: the client's end (non-blocking, for the run time) and the
// far end.
inline std::pair<platform::UniqueFd, ControlPeer> control_socket_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return {platform::UniqueFd(fds[0]), ControlPeer(platform::UniqueFd(fds[1]))};
}

}  // namespace zv::testing
