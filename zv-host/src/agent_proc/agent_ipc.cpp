#include "agent_proc/agent_ipc.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <vector>

#include "agent_proc/pipe_io.hpp"
#include "ipc/agent_side.hpp"
#include "ipc/ring.hpp"
#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/input/input_records.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::agent_proc {
namespace {
namespace asio = boost::asio;
namespace lg = app::log;
using runtime::Task;
constexpr std::string_view kTarget = "zv_host::ipc::agent_side";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

struct Counters {
  std::uint64_t set_streaming = 0, request_idr = 0, gate = 0, set_bitrate = 0, other = 0;
};

// ---- the pumps ----

void forward_agent_audio(std::stop_token stop, audio::AudioFrameQueue& frames,
                         ipc::FrameQueue& pipe) {
  bool dropped = false;
  while (!stop.stop_requested()) {
    auto got = frames.channel->recv(std::chrono::milliseconds(100), stop);
    if (got.status == runtime::RecvStatus::closed) return;
    if (!got) continue;
    std::vector<std::uint8_t> frame = encode_frame(ipc::IpcMsg{std::move(*got)});
    const auto sent = pipe.try_send(std::move(frame));
    if (sent.status == runtime::SendStatus::closed) return;
    if (!sent && !std::exchange(dropped, true))
      ZV_WARN(kTarget, "audio: очередь пайпа полна — кадры звука выбрасываются");
  }
}

// Ends when the queue is closed and empty or after a failed write; `done` closes then.
Task<void> pipe_writer(PipeSocket& socket, std::shared_ptr<ipc::FrameQueue> queue,
                       std::shared_ptr<Channel<int>> done) {
  struct Done {
    std::shared_ptr<Channel<int>> c;
    ~Done() { c->close(); }
  } closes{done};
  while (true) {
    auto r = co_await queue->async_receive();
    if (!r) co_return;
    if (auto w = co_await write_frame(socket, *r); !w) {
      ZV_DEBUG(kTarget, "пайп закрылся при записи", lg::text("error", w.error().message()));
      queue->close();
      co_return;
    }
  }
}

Task<void> send_agent_stats(std::stop_token stop, MediaPipeline& pipeline,
                            std::shared_ptr<ipc::FrameQueue> queue,
                            std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += period;
    ipc::AgentStats s = pipeline.stats();
    // Named first: the compiler mishandles some temporaries inside co_await expressions.
    std::vector<std::uint8_t> frame = encode_frame(ipc::IpcMsg{s});
    auto sent = co_await queue->async_send(std::move(frame));
    if (!sent) co_return;
  }
}

// Sends the newest pointer state after each publication; states replaced before the pump
// took them are never sent. Ends when the wake-ups close or the pipe queue does.
Task<void> forward_pointer_state(PointerFeed feed, std::shared_ptr<ipc::FrameQueue> queue) {
  std::optional<input::PointerState> sent;
  while (co_await feed.wake->async_receive()) {
    const input::PointerState p = feed.state->published();
    if (p.relative == 2 || p == sent) continue;  // nothing published yet, or nothing new
    sent = p;
    const ipc::CursorSample sample{.t_ns = p.stamp,
                                   .x = p.x,
                                   .y = p.y,
                                   .visible = p.visible != 0,
                                   .clipped = p.clipped != 0,
                                   .relative = p.relative == 1};
    std::vector<std::uint8_t> frame = encode_frame(ipc::IpcMsg{sample});
    if (!co_await queue->async_send(std::move(frame))) co_return;
  }
}

Task<void> forward_agent_events(std::shared_ptr<EventChannel> events,
                                std::shared_ptr<ipc::FrameQueue> queue) {
  while (true) {
    auto r = co_await events->async_receive();
    if (!r) co_return;
    const bool stopped = std::holds_alternative<ipc::agent_event::AgentStopped>(*r);
    std::vector<std::uint8_t> frame = encode_frame(ipc::IpcMsg{std::move(*r)});
    auto sent = co_await queue->async_send(std::move(frame));
    if (!sent || stopped) co_return;
  }
}

// ---- input ticks ----

// Offers one tick to the injector's channel without waiting; when the channel is full, a tick
// with more than absolute pointer moves waits at most 100 ms for room on the blocking pool
// (the link's strand never blocks). A tick that does not get in is counted as dropped.
Task<void> offer_input_tick(input::InjectionHandle& injection, input::InputBatch tick) {
  auto r = injection.sender.try_send(std::move(tick));
  if (r) co_return;
  const auto is_absolute_move = [](const input::InjectEvent& e) {
    return std::holds_alternative<input::MoveAbs>(e);
  };
  if (r.status == runtime::SendStatus::full &&
      ipc::tick_may_wait_for_room(tick, is_absolute_move)) {
    const bool sent = co_await runtime::run_blocking([&] {
      return static_cast<bool>(injection.sender.send(
          std::move(tick), std::chrono::steady_clock::now() + ipc::kTickRoomWait));
    });
    if (sent) co_return;
  }
  if (injection.stats) injection.stats->dropped_batches.fetch_add(1, std::memory_order_relaxed);
}

// ---- the idle pipeline ----

class IdlePipeline final : public MediaPipeline {
 public:
  IdlePipeline()
      : slices_(std::make_shared<ipc::SliceChannel>(2)),
        events_(std::make_shared<EventChannel>(256)),
        commands_(std::make_shared<CommandChannel>(64)) {
    auto commands = commands_;
    auto started = runtime::EdgeThread::start({.name = "zv-encode"}, [commands](std::stop_token s) {
      while (commands->recv(s)) {
      }
    });
    if (started) thread_ = std::move(*started);
  }
  ~IdlePipeline() override { IdlePipeline::stop(); }
  std::string backend() const override { return "нет"; }
  std::uint32_t width() const override { return 0; }
  std::uint32_t height() const override { return 0; }
  std::uint32_t refresh_mhz() const override { return 0; }
  std::uint32_t quarter_turns() const override { return 0; }
  std::shared_ptr<ipc::SliceChannel> slices() override { return slices_; }
  std::shared_ptr<EventChannel> events() override { return events_; }
  std::shared_ptr<CommandChannel> commands() override { return commands_; }
  ipc::AgentStats stats() const override { return {}; }
  void stop() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    commands_->close();
    slices_->close();
    events_->close();
  }

 private:
  std::shared_ptr<ipc::SliceChannel> slices_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<CommandChannel> commands_;
  runtime::EdgeThread thread_;
};

}  // namespace

std::string AgentLinkError::message() const {
  switch (kind) {
    case Kind::Connect:
      return fmt::format("пайп службы не открылся: {}", code.message());
    case Kind::Ipc:
      return ipc.message();
    case Kind::Pipeline:
      return fmt::format("медиаконвейер не запустился: {}", detail);
    case Kind::Thread:
      return fmt::format("поток агента не запущен: {}", detail.empty() ? code.message() : detail);
  }
  return {};
}

std::uint64_t input_stamp_to_agent(std::uint64_t stamp, const ipc::AgentClockMap* map) noexcept {
  if (!map || stamp == 0) return stamp;
  return map->to_agent(stamp);
}

std::int64_t input_clock_delta_us(const ipc::AgentClockMap* map) noexcept {
  if (!map) return 0;
  const std::int64_t off = map->offset_ns();  // service minus agent
  if (off == INT64_MIN) return INT64_MAX / 1000;
  return -off / 1000;
}

std::unique_ptr<MediaPipeline> make_idle_pipeline() {
  return std::make_unique<IdlePipeline>();
}

Task<std::expected<AgentLinkEnd, AgentLinkError>> run_agent_ipc(AgentLinkSettings settings,
                                                                PipelineStart start_pipeline,
                                                                std::stop_source stop) {
  using Result = std::expected<AgentLinkEnd, AgentLinkError>;
  const ipc::ClockSample agent_clock = ipc::take_clock_sample();
  ZV_INFO(kTarget, "агент подключается к службе", lg::field("session_id", settings.session_id),
          lg::text("pipe", settings.pipe.string()));
  auto connected = co_await connect_with_retry(settings.pipe, settings.connect_budget);
  if (!connected)
    co_return std::unexpected(
        AgentLinkError{.kind = AgentLinkError::Kind::Connect, .code = connected.error()});
  PipeSocket socket = std::move(*connected);
  const auto strand = runtime::make_strand(co_await asio::this_coro::executor);

  co_return co_await runtime::with_task_scope(
      strand, [&](runtime::TaskScope& scope) -> Task<Result> {
        auto fail_ipc = [](ipc::IpcError e) {
          return std::unexpected(
              AgentLinkError{.kind = AgentLinkError::Kind::Ipc, .ipc = std::move(e)});
        };
        auto messages = std::make_shared<MessageChannel>(64);
        scope.spawn(pump_messages(socket, messages));

        // ---- handshake window ----
        const auto deadline = std::chrono::steady_clock::now() + settings.handshake_window;
        std::optional<std::uint16_t> version;
        std::optional<ipc::RingSetup> ring_setup;
        std::vector<ipc::IpcMsg> early;
        while (!ring_setup) {
          auto got = co_await runtime::wait_at_most(deadline - std::chrono::steady_clock::now(),
                                                    messages->async_receive());
          if (!got) {
            ZV_WARN(
                kTarget,
                "служба не прислала параметры кольца — слайсы пойдут по пайпу, нумерация кадров "
                "с 0");
            break;
          }
          if (!*got) co_return fail_ipc(ipc::IpcError::closed());
          PipeRead r = std::move(**got);
          if (!r) co_return fail_ipc(std::move(r.error()));
          if (auto* v = std::get_if<ipc::ChannelVersion>(&*r)) {
            if (auto ok = ipc::check_channel_version(*v); !ok) co_return fail_ipc(ok.error());
            version = v->version;
          } else if (auto* rs = std::get_if<ipc::RingSetup>(&*r)) {
            if (!version)
              co_return fail_ipc(ipc::IpcError::service_version(1, ipc::kChannelVersion));
            ring_setup = std::move(*rs);
          } else {
            early.push_back(std::move(*r));
          }
        }

        // ---- numbering and clocks ----
        std::optional<ipc::AgentClockMap> clock_map;
        std::uint32_t first_frame_id = 0;
        if (ring_setup) {
          first_frame_id = ring_setup->first_frame_id;
          clock_map = ipc::AgentClockMap{agent_clock, ring_setup->service_clock};
        }
        ZV_INFO(kTarget,
                "агент стартует: нумерация кадров продолжает нумерацию службы, метки ввода "
                "переводятся в шкалу агента",
                lg::field("session_id", settings.session_id),
                lg::field("first_frame_id", first_frame_id),
                lg::field("input_clock_delta_us",
                          input_clock_delta_us(clock_map ? &*clock_map : nullptr)));

        // ---- the pipeline ----
        auto pipeline = start_pipeline(first_frame_id);
        if (!pipeline) {
          if (pipeline.error().no_encoder) {
            ipc::AgentEvent ev = ipc::encoder_unavailable_notice(pipeline.error().permanent,
                                                                 pipeline.error().detail);
            std::vector<std::uint8_t> frame;
            frame.reserve(4096);
            ipc::encode_ipc_msg(ipc::IpcMsg{ev}, frame);
            if (auto w = co_await write_frame(socket, frame); !w)
              ZV_WARN(kTarget, "EncoderUnavailable службе не отправлен",
                      lg::text("error", w.error().message()));
          }
          // Named first: g++ 12 misreads a temporary built inside a co_return of this
          // coroutine as maybe uninitialized when it is destroyed.
          AgentLinkError failed{.kind = AgentLinkError::Kind::Pipeline,
                                .detail = pipeline.error().detail};
          co_return std::unexpected(std::move(failed));
        }
        MediaPipeline& media = **pipeline;

        // ---- the pipe queue, its writer and the greeting ----
        auto queue = std::make_shared<ipc::FrameQueue>(kPipeQueueCapacity);
        auto writer_done = std::make_shared<Channel<int>>(1);
        scope.spawn(pipe_writer(socket, queue, writer_done));
        ipc::AgentHello hello;
        hello.version = ipc::kChannelVersion;
        hello.pid = static_cast<std::uint32_t>(::getpid());
        hello.session_id = settings.session_id;
        hello.width = media.width();
        hello.height = media.height();
        hello.refresh_hz = media.refresh_mhz() / 1000;
        hello.agent_clock = agent_clock;
        hello.backend = media.backend();
        std::vector<std::uint8_t> hello_frame = encode_frame(ipc::IpcMsg{hello});
        if (!co_await queue->async_send(std::move(hello_frame)))
          co_return fail_ipc(ipc::IpcError::closed());

        // ---- the ring and the slice thread ----
        ipc::MediaWriterSetup writer;
        writer.slices = media.slices();
        writer.pipe = queue;
        if (ring_setup) {
          auto ring = ipc::SliceRing::open(*ring_setup);
          if (ring) {
            ZV_INFO(kTarget, "кольцо слайсов открыто", lg::field("capacity", ring->capacity()),
                    lg::text("map", ring_setup->ring_name));
            writer.ring.emplace(std::move(*ring));
          } else {
            ZV_WARN(kTarget, "кольцо не открылось — слайсы пойдут по пайпу",
                    lg::text("reason", ring.error().message()));
          }
        }
        auto media_thread = ipc::start_agent_media_writer(std::move(writer));
        if (!media_thread) {
          media.stop();
          // Named first, as above.
          AgentLinkError failed{.kind = AgentLinkError::Kind::Thread,
                                .detail = media_thread.error().message()};
          co_return std::unexpected(std::move(failed));
        }

        // ---- the pumps ----
        scope.spawn(send_agent_stats(stop.get_token(), media, queue, settings.stats_period));
        scope.spawn(forward_agent_events(media.events(), queue));
        if (auto feed = media.pointer())
          scope.spawn(forward_pointer_state(std::move(*feed), queue));
        auto commands = media.commands();
        const std::shared_ptr<audio::AudioFrameQueue> sound = media.audio();
        std::optional<runtime::EdgeThread> audio_thread;
        if (sound) {
          if (auto t = start_agent_audio_forwarder(sound, queue)) {
            audio_thread = std::move(*t);
          } else {
            ZV_ERROR(kTarget, "audio: поток звука агента не запустился — звук не пойдёт",
                     lg::text("error", t.error().message()));
          }
        }
        input::InjectionHandle* injection = media.injection();
        std::vector<input::InputBatch> ticks;

        // ---- running ----
        Counters counts;
        std::optional<std::string> reason;
        auto queue_frame = [&](const ipc::IpcMsg& m) -> Task<bool> {
          std::vector<std::uint8_t> frame = encode_frame(m);
          co_return static_cast<bool>(co_await queue->async_send(std::move(frame)));
        };
        auto dispatch = [&](ipc::IpcMsg msg) -> Task<void> {
          if (auto* ping = std::get_if<ipc::ServiceHello>(&msg)) {
            const ipc::IpcMsg pong{ipc::AgentPong{ping->seq, mono_now_ns()}};
            if (!co_await queue_frame(pong)) reason = "пайп закрыт";
          } else if (auto* c = std::get_if<ipc::Command>(&msg)) {
            proto::AgentCommand cmd = std::move(c->command);
            bool forward = true;
            std::visit(Overloaded{
                           [&](const proto::agent_cmd::SetBitrate&) { ++counts.set_bitrate; },
                           [&](const proto::agent_cmd::RequestIdr&) { ++counts.request_idr; },
                           [&](proto::agent_cmd::Gate& g) {
                             ++counts.gate;
                             g.at = proto::MonoNs{mono_now_ns()};
                           },
                           [&](const proto::agent_cmd::SetStreaming& s) {
                             ++counts.set_streaming;
                             ZV_INFO(kTarget,
                                     s.on ? "сессия идёт — поток энкода кодирует"
                                          : "сессии нет — поток энкода спит",
                                     lg::field("streaming", s.on));
                           },
                           [&](const proto::agent_cmd::Stop&) {
                             ++counts.other;
                             reason = "служба попросила остановиться";
                             forward = false;
                           },
                           [&](const proto::agent_cmd::SetAudio& a) {
                             // For the sound capture, not for the encode loop.
                             ++counts.other;
                             forward = false;
                             if (sound)
                               audio::store_mode_word(*sound->control,
                                                      ipc::audio_mode_word(a.mode));
                           },
                           [&](const auto&) { ++counts.other; },
                       },
                       cmd);
            if (forward) {
              auto sent = co_await commands->async_send(std::move(cmd));
              if (!sent) reason = "поток энкода недоступен";
            }
          } else if (auto* in = std::get_if<ipc::Input>(&msg)) {
            const std::uint64_t stamp =
                input_stamp_to_agent(in->stamp_ns, clock_map ? &*clock_map : nullptr);
            if (injection == nullptr) {
              ZV_TRACE(kTarget, "тик ввода без инжектора — пропускаю",
                       lg::field("arrival_ns", stamp));
            } else {
              ticks.clear();
              const auto bad = ipc::for_each_input_tick<input::InputBatch>(
                  stamp, in->hotpath.span(),
                  [](const proto::HotpathMessage& m) { return input::decode_input_record(m); },
                  [&](input::InputBatch&& tick) { ticks.push_back(std::move(tick)); });
              if (bad) ipc::log_unparsed_input(*bad);
              for (auto& tick : ticks) co_await offer_input_tick(*injection, std::move(tick));
            }
          } else if (std::holds_alternative<ipc::RingSetup>(msg)) {
            ZV_WARN(kTarget, "повторный RingSetup — игнорирую: кольцо уже открыто");
          } else if (std::holds_alternative<ipc::InjectorFlag>(msg)) {
            ZV_DEBUG(kTarget, "служба просит перепроверить рабочий стол");
            if (injection != nullptr && injection->flags)
              injection->flags->desktop_recheck.store(true, std::memory_order_relaxed);
          } else {
            ZV_DEBUG(kTarget, "сообщение не для агента — пропускаю",
                     lg::field("msg_type", ipc::ipc_message_code(msg)));
          }
          if (!reason && stop.stop_requested()) reason = "остановка процесса";
        };

        for (auto& m : early) {
          if (reason) break;
          co_await dispatch(std::move(m));
        }
        early.clear();
        using namespace runtime::operators;
        while (!reason) {
          auto got = co_await (messages->async_receive() || wait_stopped(stop.get_token()));
          if (got.index() == 1) {
            reason = "остановка процесса";
            break;
          }
          auto& r = std::get<0>(got);
          if (!r) {
            reason = "пайп закрыт службой";
            break;
          }
          if (!*r) {
            const auto& e = r->error();
            reason = e.kind == ipc::IpcError::Kind::Closed ? std::string("пайп закрыт службой")
                                                           : "канал службы: " + e.message();
            break;
          }
          co_await dispatch(std::move(**r));
        }

        // ---- stopping ----
        AgentLinkEnd end{*reason,     counts.set_streaming, counts.request_idr,
                         counts.gate, counts.set_bitrate,   counts.other};
        ZV_INFO(kTarget, "агент завершает работу", lg::text("reason", end.reason),
                lg::field("cmd_set_streaming", end.cmd_set_streaming),
                lg::field("cmd_request_idr", end.cmd_request_idr),
                lg::field("cmd_gate", end.cmd_gate),
                lg::field("cmd_set_bitrate", end.cmd_set_bitrate),
                lg::field("cmd_other", end.cmd_other));
        stop.request_stop();
        const auto noted = std::chrono::steady_clock::now();
        co_await runtime::run_blocking([&] {
          if (audio_thread) {
            audio_thread->request_stop();
            audio_thread->join();
          }
          media.stop();
          media_thread->request_stop();
          media_thread->join();
          return 0;
        });
        // The queue's remaining frames (the last statistics, events) still go out before the
        // pipe closes; a writer that cannot write any more has closed it already.
        queue->close();
        co_await runtime::wait_at_most(std::chrono::milliseconds(500),
                                       writer_done->async_receive());
        ZV_INFO(kTarget, "агент остановил потоки",
                lg::field("elapsed_ms", static_cast<std::int64_t>(
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - noted)
                                                .count())));
        messages->close();
        boost::system::error_code ignored;
        socket.cancel(ignored);
        co_return end;
      });
}

std::expected<runtime::EdgeThread, runtime::RuntimeError> start_agent_audio_forwarder(
    std::shared_ptr<audio::AudioFrameQueue> audio, std::shared_ptr<ipc::FrameQueue> pipe) {
  return runtime::EdgeThread::start(
      {.name = "zv-agent-audio"},
      [frames = std::move(audio), pipe = std::move(pipe)](std::stop_token stop) {
        forward_agent_audio(stop, *frames, *pipe);
      });
}

}  // namespace zv::host::agent_proc
