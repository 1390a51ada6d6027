#include "corvane/control/client.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <random>
#include <type_traits>
#include <utility>

#include "corvane/control/frames.hpp"
#include "corvane/control/hello.hpp"
#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace corvane::control {
namespace {

namespace asio = boost::asio;
namespace lg = zv::app::log;
using namespace zv::runtime::operators;
using zv::runtime::RecvStatus;
using zv::runtime::Task;

constexpr std::string_view kLog = "corvane_lib::control";
constexpr std::uint32_t kSubscribeId = 2;
constexpr std::uint32_t kLastId = std::numeric_limits<std::uint32_t>::max();

UiMessage message(std::string_view key) {
  return UiMessage::key(std::string(key));
}

// One connection, from its Hello to its end.
struct Connection {
  std::shared_ptr<ControlSocket> stream;
  ctl::AccessLevel level = ctl::AccessLevel::T0;
  std::shared_ptr<ReplyChannel> replies;
  std::uint32_t last_id = kSubscribeId;
  bool resync = false;
};

// What serving one request gave: a transport failure that ends the connection, or the job's
// answer.
struct Served {
  std::optional<UiMessage> transport;
  JobAnswer answer;
};

ctl::Request request_of(const ServiceJob& job, std::uint32_t id) {
  return std::visit(
      [&](const auto& k) -> ctl::Request {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ServiceJob::GetStatus>)
          return ctl::GetStatus{id};
        else if constexpr (std::is_same_v<K, ServiceJob::DisconnectClient>)
          return ctl::DisconnectClient{id, k.session};
        else if constexpr (std::is_same_v<K, ServiceJob::GetConfig>)
          return ctl::GetConfig{id};
        else
          return ctl::SetConfig{id, k.base_revision, k.set, k.unset};
      },
      job.kind);
}

bool changes_the_host(const ServiceJob& job) {
  return std::holds_alternative<ServiceJob::DisconnectClient>(job.kind) ||
         std::holds_alternative<ServiceJob::SetConfig>(job.kind);
}

class ClientTask : public std::enable_shared_from_this<ClientTask> {
 public:
  ClientTask(std::shared_ptr<SharedView> view, ControlCallbacks callbacks,
             std::shared_ptr<ControlOpener> opener, std::shared_ptr<JobQueue> jobs,
             ControlClientOptions options, zv::runtime::Strand strand)
      : view_(std::move(view)),
        callbacks_(std::move(callbacks)),
        opener_(std::move(opener)),
        jobs_(std::move(jobs)),
        clock_(std::move(options.clock)),
        first_status_id_(options.first_status_id),
        service_installed_(std::move(options.service_installed)),
        retry_delay_(options.first_retry_delay),
        strand_(std::move(strand)) {}

  static Task<void> run(std::shared_ptr<ClientTask> self) { co_await self->run_attempts(); }

 private:
  Task<void> run_attempts() {
    for (;;) {
      UiMessage ended = co_await attempt();
      const std::string reason = i18n::message_to_string(ended);
      if (outages_.warn(reason, co_await installed()))
        ZV_WARN(kLog, "Управляющий канал службы недоступен", lg::text("error", reason));
      else
        ZV_DEBUG(kLog, "Управляющий канал службы недоступен", lg::text("error", reason));
      View down;
      down.error = std::move(ended);
      publish_view(*view_, callbacks_, std::move(down));
      if (!co_await wait_to_retry()) co_return;
      retry_delay_ = std::min<std::chrono::milliseconds>(retry_delay_ * 2, kLongestRetryDelay);
    }
  }

  // One connection attempt; its result is why it ended.
  Task<UiMessage> attempt() {
    auto pipe = co_await opener_->open();
    if (!pipe) co_return std::move(pipe.error());
    auto level = co_await control_hello(*pipe, *clock_);
    if (!level) co_return std::move(level.error());
    ++connections_;
    outages_.connected();
    View up;
    up.connected = true;
    up.level = *level;
    up.generation = connections_;
    publish_view(*view_, callbacks_, std::move(up));
    ZV_INFO(kLog, "канал службы подключён", lg::field("поколение", connections_),
            lg::text("уровень", ctl::wire_name(*level)));

    Connection c;
    c.stream = std::make_shared<ControlSocket>(std::move(pipe->stream));
    c.level = *level;
    c.replies = std::make_shared<ReplyChannel>(kReplyChannelCapacity);
    UiMessage ended = co_await zv::runtime::with_task_scope(
        strand_, [&](zv::runtime::TaskScope& scope) -> Task<UiMessage> {
          scope.spawn(decode_control_frames(c.stream, c.replies));
          co_return co_await serve_connection(c);
        });
    // The decoder has ended with its scope; what it left queued goes with the channel.
    c.replies->close();
    co_return ended;
  }

  Task<UiMessage> serve_connection(Connection& c) {
    // Requests are named before they are awaited: g++ 12 destroys a temporary with a
    // destructor in the operand of co_await twice.
    const ctl::Request subscribe = ctl::Subscribe{kSubscribeId};
    if (auto w = co_await write_control_frame(*c.stream, subscribe, *clock_); !w)
      co_return std::move(w.error());
    {
      auto r = co_await (c.replies->async_receive() ||
                         clock_->sleep_until(clock_->now() + kAnswerLimit));
      if (r.index() == 1) co_return message("ctl.no_answer");
      auto& got = std::get<0>(r);
      if (got.status != RecvStatus::value) co_return message("ctl.closed");
      if (!got->has_value()) co_return std::move(got->error());
      const auto* subscribed = std::get_if<ctl::Subscribed>(&**got);
      if (!subscribed || subscribed->id != kSubscribeId) co_return message("ctl.expect_subscribed");
    }

    c.last_id = first_status_id_;
    ctl::Request get_status = ctl::GetStatus{c.last_id};
    Served first = co_await serve_control_job(c, std::move(get_status));
    if (first.transport) co_return std::move(*first.transport);
    if (!first.answer) co_return std::move(first.answer.error());
    if (auto failed = co_await resync(c)) co_return std::move(*failed);

    for (;;) {
      std::optional<zv::runtime::RecvResult<ReplyItem>> reply;
      std::optional<zv::runtime::RecvResult<ControlJob>> job;
      // Neither source goes first for good: the order of the race is a coin's on each pass.
      if (coin_() & 1) {
        auto r = co_await (jobs_->async_receive() || c.replies->async_receive());
        if (r.index() == 0)
          job.emplace(std::move(std::get<0>(r)));
        else
          reply.emplace(std::move(std::get<1>(r)));
      } else {
        auto r = co_await (c.replies->async_receive() || jobs_->async_receive());
        if (r.index() == 0)
          reply.emplace(std::move(std::get<0>(r)));
        else
          job.emplace(std::move(std::get<1>(r)));
      }
      if (reply) {
        if (reply->status != RecvStatus::value) co_return message("ctl.closed");
        if (!(*reply)->has_value()) co_return std::move((*reply)->error());
        handle_reply(c, std::move(***reply));
      } else {
        // No sender left: the application is ending.
        if (job->status != RecvStatus::value) co_return message("ctl.closed");
        if (auto failed = co_await take_job(c, std::move(**job))) co_return std::move(*failed);
      }
      if (auto failed = co_await resync(c)) co_return std::move(*failed);
    }
  }

  void handle_reply(Connection& c, ctl::Reply reply) {
    if (std::holds_alternative<ctl::Lagged>(reply)) {
      c.resync = true;
      return;
    }
    handle_control_event(*view_, callbacks_, std::move(reply));
  }

  // A fresh GetStatus for each Lagged that came; a failure ends the connection.
  Task<std::optional<UiMessage>> resync(Connection& c) {
    while (c.resync) {
      c.resync = false;
      if (c.last_id == kLastId) co_return message("ctl.id_exhausted");
      ++c.last_id;
      ctl::Request get_status = ctl::GetStatus{c.last_id};
      Served s = co_await serve_control_job(c, std::move(get_status));
      if (s.transport) co_return std::move(s.transport);
      if (!s.answer) co_return std::move(s.answer.error());
    }
    co_return std::nullopt;
  }

  // One job from the queue; a failure ends the connection.
  Task<std::optional<UiMessage>> take_job(Connection& c, ControlJob job) {
    // A caller that gave up (its 6 s are over) is told nothing; a change it asked for must not
    // take effect after it heard that the service does not answer.
    if (!job.answer.awaited()) co_return std::nullopt;
    if (job.generation != view_->peek().generation) {
      job.answer.answer(std::unexpected(message("ctl.changed")));
      co_return std::nullopt;
    }
    if (changes_the_host(job.job) && c.level == ctl::AccessLevel::T0) {
      job.answer.answer(std::unexpected(message("ctl.need_t1")));
      co_return std::nullopt;
    }
    // The job goes unanswered: its caller sees the answer channel closed.
    if (c.last_id == kLastId) co_return message("ctl.id_exhausted");
    ++c.last_id;
    ctl::Request request = request_of(job.job, c.last_id);
    Served s = co_await serve_control_job(c, std::move(request));
    if (s.transport) {
      job.answer.answer(std::unexpected(*s.transport));
      co_return std::move(s.transport);
    }
    job.answer.answer(std::move(s.answer));
    co_return std::nullopt;
  }

  // Writes `request` and waits 5 s (never extended) for its answer among the replies; what
  // else arrives meanwhile is handled as events.
  Task<Served> serve_control_job(Connection& c, ctl::Request request) {
    if (auto w = co_await write_control_frame(*c.stream, request, *clock_); !w)
      co_return Served{std::move(w.error()), {}};
    const auto deadline = clock_->now() + kAnswerLimit;
    for (;;) {
      auto r = co_await (c.replies->async_receive() || clock_->sleep_until(deadline));
      if (r.index() == 1) co_return Served{message("ctl.no_answer"), {}};
      auto& got = std::get<0>(r);
      if (got.status != RecvStatus::value) co_return Served{message("ctl.closed"), {}};
      if (!got->has_value()) co_return Served{std::move(got->error()), {}};
      if (auto answer = judge(c, request, std::move(**got)))
        co_return Served{{}, std::move(*answer)};
    }
  }

  // The answer `reply` gives to `request`, or none (the reply was handled otherwise).
  std::optional<JobAnswer> judge(Connection& c, const ctl::Request& request, ctl::Reply reply) {
    const std::uint32_t id = ctl::request_id(request);
    const auto is = [&](auto kind) { return std::holds_alternative<decltype(kind)>(request); };
    if (std::holds_alternative<ctl::Lagged>(reply)) {
      c.resync = true;
      return std::nullopt;
    }
    if (const auto* s = std::get_if<ctl::Status>(&reply);
        s && s->id == id && is(ctl::GetStatus{})) {
      handle_control_event(*view_, callbacks_, std::move(reply));
      return JobAnswer(std::nullopt);
    }
    if (const auto* r = std::get_if<ctl::Config>(&reply); r && r->id == id && is(ctl::GetConfig{}))
      return JobAnswer(std::move(reply));
    if (const auto* d = std::get_if<ctl::Disconnected>(&reply);
        d && d->id == id && is(ctl::DisconnectClient{}) &&
        d->session == std::get<ctl::DisconnectClient>(request).session)
      return JobAnswer(std::nullopt);
    if (const auto* a = std::get_if<ctl::ConfigApplied>(&reply);
        a && a->id == id && is(ctl::SetConfig{}))
      return JobAnswer(std::move(reply));
    if (const auto* e = std::get_if<ctl::ErrorRecord>(&reply); e && e->id == id) {
      if (is(ctl::SetConfig{})) return JobAnswer(std::move(reply));
      return JobAnswer(std::unexpected(UiMessage::key(
          "ctl.service_error", {{"code", std::string(ctl::variant_name(e->code))}})));
    }
    handle_control_event(*view_, callbacks_, std::move(reply));
    return std::nullopt;
  }

  Task<bool> installed() {
    if (!service_installed_) co_return true;
    try {
      co_return co_await zv::runtime::run_blocking(service_installed_);
    } catch (...) {
    }
    co_return true;
  }

  // The wait before the next attempt; jobs that come meanwhile are told at once that the
  // service does not answer. False when the queue has no sender left.
  Task<bool> wait_to_retry() {
    const auto deadline = clock_->now() + retry_delay_;
    for (;;) {
      auto r = co_await (jobs_->async_receive() || clock_->sleep_until(deadline));
      if (r.index() == 1) co_return true;
      auto& got = std::get<0>(r);
      if (got.status != RecvStatus::value) co_return false;
      got->answer.answer(std::unexpected(message("ctl.no_answer")));
    }
  }

  std::shared_ptr<SharedView> view_;
  ControlCallbacks callbacks_;
  std::shared_ptr<ControlOpener> opener_;
  std::shared_ptr<JobQueue> jobs_;
  std::shared_ptr<zv::runtime::TaskClock> clock_;
  std::uint32_t first_status_id_;
  std::function<bool()> service_installed_;
  OutageNotes outages_;
  std::chrono::milliseconds retry_delay_;
  zv::runtime::Strand strand_;
  std::uint64_t connections_ = 0;
  std::minstd_rand coin_{std::random_device{}()};
};

}  // namespace

bool OutageNotes::warn(std::string_view reason, bool installed) {
  const std::string_view now = installed ? reason : std::string_view();
  if (last_ && *last_ == now) return false;
  last_ = std::string(now);
  return installed;
}

JobAnswerSender& JobAnswerSender::operator=(JobAnswerSender&& other) noexcept {
  if (this != &other) {
    if (ch_) ch_->close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

JobAnswerSender::~JobAnswerSender() {
  if (ch_) ch_->close();
}

void JobAnswerSender::answer(JobAnswer a) {
  if (!ch_) return;
  (void)ch_->try_send(std::move(a));
  ch_->close();
  ch_.reset();
}

bool JobAnswerSender::awaited() const {
  return ch_ && !ch_->closed();
}

ControlClient::ControlClient(zv::runtime::Executor executor, std::shared_ptr<SharedView> view,
                             std::shared_ptr<JobQueue> jobs,
                             std::shared_ptr<zv::runtime::TaskClock> clock)
    : executor_(std::move(executor)),
      view_(std::move(view)),
      jobs_(std::move(jobs)),
      clock_(std::move(clock)),
      scope_(std::make_unique<zv::runtime::TaskScope>(zv::runtime::make_strand(executor_))) {}

ControlClient::~ControlClient() {
  // The application stops the client at its exit; a last owner on a worker cannot wait for the
  // task (the scope says so if it still runs).
  if (zv::runtime::Runtime::on_runtime_thread())
    jobs_->close();
  else
    stop();
}

bool ControlClient::running() const {
  return scope_ && scope_->live() > 0;
}

void ControlClient::start(zv::runtime::Task<void> task) {
  if (scope_) scope_->spawn(std::move(task));
}

void ControlClient::stop() {
  jobs_->close();
  if (!scope_) return;
  std::unique_ptr<zv::runtime::TaskScope> scope = std::move(scope_);
  asio::co_spawn(scope->strand(), scope->close(), asio::use_future).get();
}

std::shared_ptr<ControlClient> spawn_control_client(zv::runtime::Executor executor,
                                                    std::shared_ptr<ControlOpener> opener,
                                                    ControlCallbacks callbacks,
                                                    ControlClientOptions options) {
  auto view = std::make_shared<SharedView>();
  auto jobs = std::make_shared<JobQueue>(kJobQueueCapacity);
  auto client = std::make_shared<ControlClient>(std::move(executor), view, jobs, options.clock);
  auto task = std::make_shared<ClientTask>(view, std::move(callbacks), std::move(opener), jobs,
                                           std::move(options), client->strand());
  client->start(ClientTask::run(std::move(task)));
  return client;
}

zv::runtime::Task<JobAnswer> request_service(ControlClient& client, ServiceJob job) {
  const SharedView::Peek seen = client.view().peek();
  if (!seen.connected || !seen.has_status) co_return std::unexpected(message("ctl.no_answer"));
  auto answer = std::make_shared<AnswerChannel>(1);
  // Whatever ends this call, the task sees that nobody waits for the answer any more.
  struct GiveUpAtEnd {
    AnswerChannel& ch;
    ~GiveUpAtEnd() { ch.close(); }
  } give_up{*answer};
  ControlJob queued{std::move(job), seen.generation, JobAnswerSender(answer)};
  if (client.jobs().try_send(std::move(queued)).status != zv::runtime::SendStatus::sent)
    co_return std::unexpected(message("ctl.queue_busy"));
  zv::runtime::TaskClock& clock = client.clock();
  auto r = co_await (answer->async_receive() || clock.sleep_until(clock.now() + kRequestLimit));
  if (r.index() == 1) co_return std::unexpected(message("ctl.no_answer"));
  auto& got = std::get<0>(r);
  if (got.status != RecvStatus::value) co_return std::unexpected(message("ctl.closed"));
  co_return std::move(*got);
}

zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> query_service(ControlClient& client) {
  ServiceJob get_config = ServiceJob::get_config();
  JobAnswer a = co_await request_service(client, std::move(get_config));
  if (!a) co_return std::unexpected(std::move(a.error()));
  if (!*a) co_return std::unexpected(message("ctl.bad_reply"));
  co_return std::move(**a);
}

}  // namespace corvane::control
