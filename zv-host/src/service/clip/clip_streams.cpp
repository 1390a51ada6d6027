#include "service/clip/clip_streams.hpp"

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/clipboard/clip_frame.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/channel/async.hpp"

namespace zv::host::service::clip {

namespace {

constexpr std::string_view kStreamLog = "zv_host::service::clipboard";
namespace log = app::log;
using std::chrono::steady_clock;

// The writer of one host stream; the slot's end of an item that was not written whole stops
// the stream.
class ClipStreamWriter final : public BulkStreamWriter {
 public:
  explicit ClipStreamWriter(transport::StreamChannel ch) : channel_(std::move(ch)) {}
  SendResult write(SharedBytes chunk) override {
    auto bytes =
        std::make_shared<const transport::quic::Bytes>(chunk.data(), chunk.data() + chunk.size());
    return transport::send_on_stream_channel(
        channel_, transport::ChannelMessage{transport::MessageKind::Stream, std::move(bytes)});
  }
  std::uint64_t confirmed() const override { return channel_.bytes_acknowledged(); }
  std::uint64_t written() const override { return channel_.bytes_written(); }
  void stop(std::uint32_t code) { transport::stop_stream_channel(channel_, code); }

 private:
  transport::StreamChannel channel_;
};

void answer_refused(const ClipShared& sh, const ClipTransfer& t) {
  if (t.answers_request) send_clip_error_direct(sh.control_tx, kRefused);
}

runtime::Task<void> send_one(std::shared_ptr<ClipShared> sh, ClipTransfer t) {
  if (sh->transfer_counter.load() != t.serial) {
    answer_refused(*sh, t);
    co_return;
  }
  auto& ctx = *sh->streams;
  auto opened = co_await runtime::wait_at_most(
      kStreamOpenLimit,
      transport::async_open_stream_channel(*ctx.connection, transport::Channel::Clipboard,
                                           clip_stream_tag(t.tid)));
  if (!opened) {
    ZV_WARN(kStreamLog, "clipboard: стрим канала 8 не открылся за 5 с", log::field("tid", t.tid));
    answer_refused(*sh, t);
    co_return;
  }
  if (!*opened) {
    ZV_WARN(kStreamLog, "clipboard: стрим канала 8 не открылся", log::field("tid", t.tid),
            log::display("error", opened->error()));
    answer_refused(*sh, t);
    co_return;
  }
  const auto chunk = clip_chunk_size(
      ctx.connection->link ? ctx.connection->link->max_datagram_size() : std::nullopt);
  auto writer = std::make_shared<ClipStreamWriter>(std::move(**opened));
  if (!ctx.slot) {
    writer->stop(kRefused);
    answer_refused(*sh, t);
    co_return;
  }
  std::lock_guard lock(ctx.slot->mu);
  if (sh->transfer_counter.load() != t.serial) {
    writer->stop(kRefused);
    co_return;
  }
  auto& slot = *ctx.slot;
  settle_clipboard_item(slot, false);
  const auto bytes = t.payload.size();
  std::weak_ptr<ClipStreamWriter> weak = writer;
  slot.item.emplace(ClipboardItem{static_cast<std::uint16_t>(t.tid & 0xFFFF),
                                  transport::pacer::BulkBuffer(std::move(t.payload), chunk), 0, 0,
                                  writer, false, std::make_shared<transport::pacer::FailureSlot>(),
                                  [weak](bool delivered) {
                                    if (auto w = weak.lock(); w && !delivered) w->stop(kRefused);
                                  }});
  slot.item->max_chunk = chunk;
  ZV_DEBUG(kStreamLog, "clipboard: перенос в слоте P6", log::field("tid", t.tid),
           log::field("bytes", bytes));
}

}  // namespace

std::uint64_t clip_chunk_size(std::optional<std::size_t> max_datagram) noexcept {
  if (!max_datagram) return kMaxClipChunk;
  const std::uint64_t n = *max_datagram;
  return std::min<std::uint64_t>(n > 25 ? n - 24 : 1, kMaxClipChunk);
}

std::optional<std::uint16_t> clip_stream_tag(std::uint32_t tid) noexcept {
  const auto tag = static_cast<std::uint16_t>(tid & 0xFFFF);
  if (tag == 0) return std::nullopt;
  return tag;
}

runtime::Task<void> run_clip_send_task(std::shared_ptr<ClipShared> sh, ClipTransfer first) {
  std::optional<ClipTransfer> t = std::move(first);
  while (t) {
    co_await send_one(sh, std::move(*t));
    std::lock_guard lock(sh->cell.mu);
    t = std::move(sh->cell.waiting);
    sh->cell.waiting.reset();
    if (!t) sh->cell.busy = false;
  }
}

namespace {

// The forward of one item: put while the queue is below three quarters of its capacity, for
// at most 2 s; `abort` (when given) ends the wait with its code.
runtime::Task<std::expected<void, std::uint32_t>> put_within(std::shared_ptr<RequestQueue> requests,
                                                             ipc::ClipRequest item,
                                                             std::function<std::uint32_t()> abort,
                                                             std::uint32_t failure) {
  const auto deadline = steady_clock::now() + kForwardLimit;
  const std::size_t cap = requests->capacity();
  const std::size_t threshold = cap - cap / 4;
  for (;;) {
    if (abort) {
      if (const auto code = abort()) co_return std::unexpected(code);
    }
    if (requests->size() < threshold) {
      auto r = requests->try_send(std::move(item));
      if (r) co_return std::expected<void, std::uint32_t>();
      if (r.status == runtime::SendStatus::closed) co_return std::unexpected(failure);
    }
    if (steady_clock::now() > deadline) co_return std::unexpected(failure);
    co_await runtime::timer(std::chrono::milliseconds(5));
  }
}

}  // namespace

runtime::Task<bool> queue_to_helper_within(std::shared_ptr<RequestQueue> requests,
                                           ipc::ClipRequest item) {
  auto r = co_await put_within(std::move(requests), std::move(item), nullptr, kRefused);
  co_return r.has_value();
}

runtime::Task<std::expected<void, std::uint32_t>> queue_file_piece_within(
    std::shared_ptr<RequestQueue> requests, ipc::ClipRequest item,
    std::shared_ptr<ClipFilesJobStatus> status) {
  // Named, not a temporary of the co_await expression: this compiler destroys such a
  // temporary (and the job status it holds) twice.
  std::function<std::uint32_t()> abort = [status] { return status->code.load(); };
  auto r =
      co_await put_within(std::move(requests), std::move(item), std::move(abort), kJobCancelled);
  if (!r && status->code.load() != 0) co_return std::unexpected(status->code.load());
  co_return r;
}

namespace {

struct Binding {
  bool bound = false;
  std::uint32_t tid = 0;
  std::uint32_t format = 0;
};

void stop_receive(RequestQueue& requests, SessionStream& stream, std::uint32_t code,
                  const Binding& b, std::string_view outcome) {
  ZV_WARN(kStreamLog, "clipboard: входящий стрим остановлен", log::field("tid", b.tid),
          log::field("code", code), log::text("outcome", outcome));
  stream.stop(code);
  if (b.bound) {
    ipc::ClipRequest r;
    r.head.kind = helper::kTransferAborted;
    r.head.w1 = b.tid;
    r.head.w2 = b.format;
    (void)requests.try_send(std::move(r));
  }
}

runtime::Task<void> run_clip_receive_task(std::shared_ptr<RequestQueue> requests,
                                          std::shared_ptr<ClipShared> sh, SessionStreamPtr stream,
                                          std::uint64_t serial, bool groups_allowed) {
  auto stop = std::make_shared<runtime::Channel<std::uint32_t>>(8);
  auto& inbound = sh->inbound;
  Binding b;
  bool saw_last = false;
  std::uint64_t received = 0;
  std::optional<steady_clock::time_point> first_chunk;
  steady_clock::duration waited{};
  std::vector<std::uint8_t> pending;
  const std::uint16_t tag = stream->tag().value_or(0);  // no tag is tag 0

  for (bool done = false; !done;) {
    if (auto code = stop->try_recv()) {
      stream->stop(*code);
      break;
    }
    using namespace runtime::operators;
    auto next = co_await (stream->receive() || stop->async_receive());
    if (next.index() == 1) {
      auto& code = std::get<1>(next);
      if (code) stream->stop(*code);
      break;
    }
    auto& chunk = std::get<0>(next);
    if (!chunk) {
      // The stream ended.
      if (!saw_last) {
        ipc::ClipRequest r;
        r.head.kind = helper::kTransferAborted;
        if (b.bound) {
          r.head.w1 = b.tid;
          r.head.w2 = b.format;
          (void)requests->try_send(std::move(r));
        } else {
          std::lock_guard lock(inbound.a);
          auto& e = inbound.expected;
          if (e.present && tag == (e.tid & 0xFFFF) && serial >= e.min_serial) {
            r.head.w1 = e.tid;
            r.head.w2 = e.format;
            e.present = false;
            (void)requests->try_send(std::move(r));
          }
        }
      }
      break;
    }
    if (!first_chunk) first_chunk = steady_clock::now();
    received += chunk->size();
    bool groups = groups_allowed;
    if (groups) {
      std::lock_guard lock(sh->client_files->mu);
      groups = sh->client_files->files_allowed;
    }
    auto frames = clipboard::decode_clip_frame(pending, chunk->span(), groups);
    if (!frames) {
      stop_receive(*requests, *stream, static_cast<std::uint32_t>(frames.error()), b, "invalid");
      break;
    }
    for (auto& f : *frames) {
      auto* data = std::get_if<proto::ClipboardData>(&f);
      auto* page = std::get_if<proto::ClipboardFileGroup>(&f);
      const std::pair key =
          data ? std::pair{data->transaction_id, static_cast<std::uint32_t>(data->format)}
               : std::pair{page->transaction_id, kFilesFormat};
      if (b.bound && (key.first != b.tid || key.second != b.format)) {
        stop_receive(*requests, *stream, kRefused, b, "invalid");
        done = true;
        break;
      }
      if (!b.bound) {
        Binding probe{false, key.first, key.second};
        if (tag != (key.first & 0xFFFF)) {
          stop_receive(*requests, *stream, kRefused, probe, "invalid");
          done = true;
          break;
        }
        {
          std::lock_guard lock(inbound.b);
          if (inbound.bindings.contains(key)) {
            done = true;
          } else {
            inbound.bindings[key] = {serial, stop};
          }
        }
        if (done) {
          stop_receive(*requests, *stream, kRefused, probe, "invalid");
          break;
        }
        {
          std::lock_guard lock(inbound.a);
          auto& e = inbound.expected;
          if (e.present && e.tid == key.first && e.format == key.second) e.present = false;
        }
        b = Binding{true, key.first, key.second};
        if (page) {
          ipc::ClipRequest r;
          r.head.kind = helper::kFileGroupBegin;
          r.head.w1 = key.first;
          if (!co_await queue_to_helper_within(requests, std::move(r))) {
            stop_receive(*requests, *stream, kRefused, b, "stale");
            done = true;
            break;
          }
        }
      }
      if (page) {
        saw_last = saw_last || page->last;
        auto accepted = accept_client_file_group_page(*sh->client_files, b.tid, std::move(*page));
        if (!accepted) {
          stream->stop(accepted.error());
          ipc::ClipRequest r;
          r.head.kind = helper::kTransferFailed;
          r.head.w1 = b.tid;
          r.head.w2 = accepted.error();
          (void)requests->try_send(std::move(r));
          done = true;
          break;
        }
        ipc::ClipRequest r;
        r.head.kind = helper::kFileGroupPage;
        r.head.w1 = b.tid;
        r.envelope = std::move(*accepted);
        if (!co_await queue_to_helper_within(requests, std::move(r))) {
          stop_receive(*requests, *stream, kRefused, b, "stale");
          done = true;
          break;
        }
        continue;
      }
      const auto before = steady_clock::now();
      const bool last = data->last;
      ipc::ClipRequest r;
      r.head.kind = helper::kClipData;
      r.head.w1 = data->transaction_id;
      r.envelope = std::move(*data);
      if (!co_await queue_to_helper_within(requests, std::move(r))) {
        stop_receive(*requests, *stream, kRefused, b, "stale");
        done = true;
        break;
      }
      waited += steady_clock::now() - before;
      if (last) {
        saw_last = true;
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        ZV_INFO(kStreamLog, "clipboard: стрим канала 8 принят", log::field("tid", b.tid),
                log::field("bytes", received),
                log::field("ms",
                           duration_cast<milliseconds>(steady_clock::now() - *first_chunk).count()),
                log::field("agent_wait_ms", duration_cast<milliseconds>(waited).count()));
      }
    }
  }
  if (b.bound && b.format == kFilesFormat)
    drop_pending_file_group(*sh->client_files, *requests, b.tid);
  if (b.bound) {
    std::lock_guard lock(inbound.b);
    auto it = inbound.bindings.find({b.tid, b.format});
    if (it != inbound.bindings.end() && it->second.first == serial) inbound.bindings.erase(it);
  }
  inbound.active.fetch_sub(1);
}

}  // namespace

void run_clip_stream(ClipSession& s, SessionStreamPtr stream) {
  std::uint32_t code = 0;
  auto& sh = *s.shared;
  if (!s.started || !s.clipboard_supported) {
    code = kUnknownChannel;
  } else if ((s.direction & kToHost) == 0) {
    stream->stop(kRefused);
    close_for_flow_violation(s, "стрим канала 8 при eff без TO_HOST");
    return;
  } else if (s.paused || sh.inbound.active.load() >= kMaxInboundStreams || !sh.streams ||
             !sh.streams->scope) {
    code = kRefused;
  } else {
    sh.inbound.active.fetch_add(1);
    const auto serial = sh.inbound.serial.fetch_add(1);
    if (sh.streams->scope->spawn(run_clip_receive_task(s.link->requests, s.shared,
                                                       std::move(stream), serial, !s.no_peer)))
      return;
    sh.inbound.active.fetch_sub(1);
    return;
  }
  ZV_DEBUG(kStreamLog, "clipboard: стрим канала 8 закрыт", log::field("code", code));
  stream->stop(code);
}

}  // namespace zv::host::service::clip
