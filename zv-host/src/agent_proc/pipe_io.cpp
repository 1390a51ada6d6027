#include "agent_proc/pipe_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "zv/app/log.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::agent_proc {
namespace {
namespace asio = boost::asio;
namespace lg = app::log;
constexpr std::string_view kPipeIoTarget = "zv_host::ipc::pipe";
}  // namespace

PipeSocket adopt_pipe(const runtime::Executor& ex, platform::UniqueFd fd) {
  return PipeSocket(ex, asio::local::stream_protocol(), fd.release());
}

std::vector<std::uint8_t> encode_frame(const ipc::IpcMsg& msg) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  ipc::encode_ipc_msg(msg, out);
  return out;
}

runtime::Task<PipeRead> read_message(PipeSocket& socket, ipc::FrameReader& reader) {
  while (true) {
    auto next = reader.next();
    if (!next) co_return std::unexpected(next.error());
    if (*next) co_return std::move(**next);
    auto space = reader.read_space();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    // A peer that ended with bytes unread resets the connection: it closed the pipe too.
    if (ec == asio::error::eof || ec == asio::error::connection_reset || (!ec && n == 0))
      co_return std::unexpected(ipc::IpcError::closed());
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return std::unexpected(ipc::IpcError::io(ec));
    reader.commit(n);
  }
}

runtime::Task<void> pump_messages(PipeSocket& socket, std::shared_ptr<MessageChannel> out) {
  ipc::FrameReader reader;
  while (true) {
    PipeRead r = co_await read_message(socket, reader);
    const bool last = !r.has_value();
    auto sent = co_await out->async_send(std::move(r));
    if (!sent || last) co_return;
  }
}

runtime::Task<std::expected<void, ipc::IpcError>> write_frame(PipeSocket& socket,
                                                              std::span<const std::uint8_t> frame) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame.data(), frame.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) co_return std::unexpected(ipc::IpcError::io(ec));
  if (n != frame.size())
    co_return std::unexpected(ipc::IpcError::io(std::make_error_code(std::errc::io_error)));
  co_return std::expected<void, ipc::IpcError>{};
}

runtime::Task<std::expected<PipeSocket, std::error_code>> connect_with_retry(
    const std::filesystem::path& path, std::chrono::milliseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto fd = platform::connect_pipe(path);
    if (fd) co_return adopt_pipe(ex, std::move(*fd));
    if (std::chrono::steady_clock::now() - start >= budget) co_return std::unexpected(fd.error());
    ZV_DEBUG(kPipeIoTarget, "пайп ещё не готов — повтор", lg::text("error", fd.error().message()),
             lg::text("name", path.string()));
    co_await runtime::timer(std::chrono::milliseconds(20));
  }
}

runtime::Task<void> wait_stopped(std::stop_token stop) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::stop_callback on_stop(stop, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  while (!stop.stop_requested()) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!stop.stop_requested()) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(ec);
    }
  }
}

}  // namespace zv::host::agent_proc
