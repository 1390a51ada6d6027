// Byte streams as the service's pipe could deliver them, through Corvane's frame reader and its
// decoder task on a real socket pair: every item before the last is a reply, a failure is the
// last item, the channel then reports its end, and every failure is one of the reader's own
// messages.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "corvane/control/frames.hpp"
#include "zv/platform/pipe_write.hpp"
#include "zv/runtime/channel_async.hpp"

namespace {

namespace asio = boost::asio;
namespace cc = corvane::control;

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_reader_failure(const corvane::i18n::UiMessage& m) {
  if (m.is_text())
    return m.key_or_text() == "длина кадра вне 1..=65536" ||
           m.key_or_text() == "ошибка ввода-вывода кадра" ||
           m.key_or_text() == "неверный JSON-объект";
  return m.key_or_text() == "ctl.bad_reply" && m.args().empty();
}

zv::runtime::Task<void> drain(std::shared_ptr<cc::ReplyChannel> replies, bool& ended) {
  bool failed = false;
  for (;;) {
    auto r = co_await replies->async_receive();
    if (r.status != zv::runtime::RecvStatus::value) {
      require(r.status == zv::runtime::RecvStatus::closed);
      require(failed);  // the stream always ends, and its end is a failure item
      ended = true;
      co_return;
    }
    require(!failed);  // nothing after a failure
    if (!r->has_value()) {
      require(is_reader_failure(r->error()));
      failed = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  asio::io_context io;
  auto replies = std::make_shared<cc::ReplyChannel>(cc::kReplyChannelCapacity);
  auto stream = std::make_shared<cc::ControlSocket>(io);
  stream->assign(asio::local::stream_protocol(), fds[0]);
  bool ended = false;
  asio::co_spawn(io, cc::decode_control_frames(stream, replies), asio::detached);
  asio::co_spawn(io, drain(replies, ended), asio::detached);
  {
    // The far end writes it all and closes, beside the reading.
    std::jthread writer([&] {
      (void)zv::platform::write_fully(fds[1], std::span(data, size));
      ::close(fds[1]);
    });
    io.run();
  }
  require(ended);
  return 0;
}
