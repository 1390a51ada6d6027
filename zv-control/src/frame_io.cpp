/*
 * Reads one frame from the socket as a coroutine: a 4-byte length, then that many bytes, decoded
 * to a JSON object.
 */
#include "zv/control/frame_io.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <cstdint>

#include "zv/control/frame.hpp"

namespace zv::control {
namespace {

namespace asio = boost::asio;
// Makes each await return its error code as a value instead of throwing, so the code after a
// failed read still runs.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

FrameError frame_io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return FrameError::unexpected_eof(ec);
  return FrameError::io(ec);
}

}  // namespace

runtime::Task<std::expected<Json, FrameError>> read_frame_async(ControlSocket& socket) {
  std::array<std::uint8_t, 4> head{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kTuple); ec)
    co_return std::unexpected(frame_io_error(ec));
  // The length is checked before the body is allocated, so a bad head cannot ask for an oversized
  // buffer.
  const auto length = frame_body_length(head);
  if (!length) co_return std::unexpected(length.error());
  // Zeroed by its allocator when it goes, whichever way this frame of the task ends.
  WipedBytes body(*length, 0);
  std::expected<Json, FrameError> out = std::unexpected(FrameError::json());
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(body), kTuple); ec)
    out = std::unexpected(frame_io_error(ec));
  else
    out = decode_frame_body(body);
  wipe_and_free_bytes(body);
  co_return out;
}

}  // namespace zv::control
