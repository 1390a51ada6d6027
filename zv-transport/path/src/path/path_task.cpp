#include "zv/transport/path/path_task.hpp"
#include "zv/transport/path/path_select.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "probe_common.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/random.hpp"
#include "zv/proto/probe/probe.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/notifier_async.hpp"
#include "zv/transport/outage_flag.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/probe_schedule.hpp"
#include "zv/transport/path/recovery.hpp"
#include "zv/transport/path/relay_leg.hpp"

namespace zv::transport::path {

namespace asio = runtime::asio;
using namespace std::chrono_literals;

struct PathLayerTask::State {
  explicit State(runtime::Strand s) : strand(std::move(s)) {}
  runtime::Strand strand;
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};
  // Closed when the task has ended; its joiners see the close.
  runtime::Channel<char> ended{1};
};

namespace {

constexpr std::string_view kStrayPacket = "zv-test-stray";
constexpr std::size_t kPingFrame = kRelayHeader + proto::probe_long_size;

std::string address_list(const std::vector<sockaddr_storage>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += probing::addr_text(v[i]);
  }
  return out + "]";
}

// Room in the socket's send buffer, looked for in 1-ms steps until `limit` has passed.
runtime::Task<bool> writable_within(int fd, std::optional<Duration> limit) {
  const auto until = limit ? Clock::now() + *limit : Clock::time_point::max();
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLOUT | POLLERR))) co_return true;
    if (Clock::now() >= until) co_return false;
    co_await runtime::timer(1ms);
  }
}

std::uint64_t saturating_add(std::atomic<std::uint64_t>& c) {
  return c.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace {

// The completion of a path-layer task. A handler that its context destroys unrun reports the
// end as well, so that no joiner waits for a task that can no longer run.
class PathTaskEnded {
 public:
  explicit PathTaskEnded(std::shared_ptr<PathLayerTask::State> s) : state_(std::move(s)) {}
  PathTaskEnded(PathTaskEnded&&) noexcept = default;
  PathTaskEnded& operator=(PathTaskEnded&&) = delete;
  ~PathTaskEnded() {
    if (state_) state_->ended.close();
  }
  void operator()(std::exception_ptr) {
    const auto s = std::move(state_);
    s->ended.close();
  }

 private:
  std::shared_ptr<PathLayerTask::State> state_;
};

}  // namespace

std::shared_ptr<PathLayerTask> PathLayerTask::spawn(const runtime::Executor& ex,
                                                    runtime::Task<void> task) {
  auto h = std::make_shared<PathLayerTask>();
  h->state_ = std::make_shared<State>(runtime::make_strand(ex));
  asio::co_spawn(h->state_->strand, std::move(task),
                 asio::bind_cancellation_slot(h->state_->signal.slot(), PathTaskEnded(h->state_)));
  return h;
}

void PathLayerTask::abort() {
  if (state_->aborted.exchange(true)) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool PathLayerTask::finished() const {
  return state_->ended.closed();
}

runtime::Task<void> PathLayerTask::join() const {
  const auto s = state_;
  while (!s->ended.closed())
    (void)co_await s->ended.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

runtime::Task<void> stop_and_join(std::shared_ptr<TaskHandle> task) {
  if (!task) co_return;
  task->abort();
  if (const auto ours = std::dynamic_pointer_cast<PathLayerTask>(task)) co_await ours->join();
}

runtime::Task<void> stop_path_tasks(PathSocket& socket) {
  // Also from a task that is being cancelled: the waits below end with the tasks.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  RelayState& st = *socket.state();
  st.tasks_stopped.store(true, std::memory_order_release);
  // The relay leg task and the path task first: both may start a new ECHO task.
  co_await stop_and_join(socket.take_rebind_task());
  std::shared_ptr<TaskHandle> prober;
  {
    std::lock_guard lk(st.paths_mu);
    prober = std::move(st.paths.prober);
  }
  co_await stop_and_join(std::move(prober));
  std::shared_ptr<TaskHandle> echo;
  {
    std::lock_guard lk(st.echo_task_mu);
    echo = std::move(st.echo_task);
  }
  co_await stop_and_join(std::move(echo));
  co_await asio::this_coro::throw_if_cancelled(throws);
}

TtlControl TtlControl::system() {
  return TtlControl{[](int fd) -> std::expected<int, std::error_code> {
                      int v = 0;
                      socklen_t len = sizeof v;
                      if (::getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len) != 0)
                        return std::unexpected(std::error_code(errno, std::generic_category()));
                      return v;
                    },
                    [](int fd, int ttl) -> std::error_code {
                      if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
                        return std::error_code(errno, std::generic_category());
                      return {};
                    }};
}

runtime::Task<IoResult> send_gated(RelayState& st, const UdpSocket& socket,
                                   std::span<const std::uint8_t> bytes,
                                   const sockaddr_storage& to) {
  for (;;) {
    if (outage_active()) co_return IoResult{};
    if (!st.gate_enter()) {
      // The opening packets run with a lowered TTL: look again in a millisecond.
      co_await runtime::timer(1ms);
      continue;
    }
    auto r = socket.send_to(bytes, to);
    st.gate_leave();
    if (r || !is_would_block(r.error())) co_return r;
    co_await writable_within(socket.fd(), std::nullopt);
  }
}

runtime::Task<IoResult> send_to_relay(RelayState& st, const UdpSocket& socket,
                                      std::span<const std::uint8_t> frame) {
  if (st.leg) {
    st.leg->leg_send_datagram(frame);
    co_return IoResult{};
  }
  co_return co_await send_gated(st, socket, frame, st.relay);
}

runtime::Task<std::size_t> send_opening_packets(const std::shared_ptr<RelayState>& st,
                                                std::vector<sockaddr_storage> targets, PathKey key,
                                                TtlControl ttl) {
  const int last = st->slot == RelaySlot::Host ? 4 : 9;
  std::size_t sent = 0;
  const auto report = [&] {
    ZV_INFO(probing::kLogTarget, "path: открывающие пакеты",
            app::log::text("addrs", address_list(targets)), app::log::field("ttl_min", 2),
            app::log::field("ttl_max", last), app::log::field("sent", sent));
  };
  if (outage_active()) {
    report();
    co_return 0;
  }
  const auto io = st->io.lock();
  if (!io) co_return 0;
  const auto sock = io->current();
  const int fd = sock->fd();
  st->io_gate.fetch_or(kGateHeld, std::memory_order_acq_rel);
  const auto reopen = [&] {
    st->io_gate.fetch_and(~kGateHeld, std::memory_order_acq_rel);
    st->writable_wake->notify_waiters();
  };
  const auto deadline = Clock::now() + 5ms;
  while ((st->io_gate.load(std::memory_order_acquire) & ~kGateHeld) != 0) {
    if (Clock::now() >= deadline) {
      reopen();
      ZV_DEBUG(probing::kLogTarget, "path: сокет занят, открывающие пакеты пропущены");
      report();
      co_return 0;
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  const auto default_ttl = ttl.get(fd);
  if (!default_ttl) {
    reopen();
    report();
    co_return 0;
  }
  std::array<std::uint8_t, proto::probe_long_size> packet{};
  proto::ProbeFields f;
  f.kind = proto::probe_kind_long;
  f.role = static_cast<std::uint8_t>(st->slot);
  f.probe_type = 0;
  f.generation = st->epoch.load(std::memory_order_acquire);
  bool stop = false;
  for (int t = 2; t <= last && !stop; ++t) {
    if (ttl.set(fd, t)) break;
    for (const auto& to : targets) {
      if (!platform::system_random(f.nonce) ||
          !proto::encode_probe_packet(f, key, packet).has_value()) {
        stop = true;
        break;
      }
      auto r = sock->send_to(packet, to);
      if (!r && is_would_block(r.error()) && co_await writable_within(fd, 5ms))
        r = sock->send_to(packet, to);
      if (r) ++sent;
    }
  }
  bool restored = false;
  for (int attempt = 0; attempt < 3 && !restored; ++attempt) restored = !ttl.set(fd, *default_ttl);
  if (restored)
    reopen();
  else
    ZV_ERROR(probing::kLogTarget, "path: TTL сокета не восстановлен, отправка остановлена",
             app::log::field("default_ttl", *default_ttl));
  report();
  co_return sent;
}

runtime::Task<void> run_path_task(std::weak_ptr<RelayState> weak) {
  using namespace runtime::operators;
  std::array<std::uint8_t, kPingFrame> buf{};
  for (;;) {
    const auto st = weak.lock();
    if (!st || st->close_reason.load(std::memory_order_acquire) != kRelayOpen) co_return;
    // Notifications from here on end the sleep of this step.
    const auto seen_wake = st->path_wake.generation();
    const auto seen_notify = st->notify.generation();
    if (st->echo_wanted.exchange(false)) restart_echo_task(co_await asio::this_coro::executor, st);
    const Instant now = st->now();

    std::vector<sockaddr_storage> targets;
    PathKey key{};
    bool have_key = false;
    {
      std::lock_guard lk(st->paths_mu);
      if (st->paths.key) {
        targets = take_opening_targets(st->paths);
        key = *st->paths.key;
        have_key = true;
      }
    }
    if (!targets.empty()) {
      co_await send_opening_packets(st, std::move(targets), key);
      continue;
    }

    PingDecision d;
    std::optional<sockaddr_storage> stray_to;
    std::optional<Instant> wake;
    bool relay_expired = false;
    std::uint32_t unanswered = 0;
    std::optional<SocketRenewal> renewal;
    bool swap_echo = false;
    {
      std::lock_guard lk(st->paths_mu);
      auto& t = st->paths;
      // The round: the silence check of the direct send path (which may fall back to the
      // relay first), the upkeep on the relay (re-offers, the counters line), the dead-tuple
      // check and the ECHO retries after a socket renewal, then the choice of the next PING
      // with the expiry of probe windows and PINGs in flight; each adds its wake-up time.
      const auto silence_wake = check_direct_silence(*st, now);
      const auto upkeep_wake = run_relay_maintenance(*st, now);
      const auto peer_ms = st->peer_relay_ms.load(std::memory_order_acquire);
      const auto dead = check_dead_tuple(
          t, now,
          peer_ms == 0
              ? std::nullopt
              : std::optional<Instant>(st->clock_start + std::chrono::milliseconds(peer_ms - 1)));
      renewal = dead.renew;
      const auto swap = poll_swap_echo(t, now);
      swap_echo = swap.send_echo;
      d = schedule_next_ping(t, now, st->epoch.load(std::memory_order_acquire),
                             st->confirm_pending.load(std::memory_order_acquire));
      relay_expired = t.relay_expired;
      unanswered = t.relay_unanswered;
      wake = d.wake;
      for (const auto& w : {silence_wake, upkeep_wake, dead.next, swap.next})
        if (w && (!wake || *w < *wake)) wake = w;
      if (renewal || swap_echo) wake = now;
      if (t.stray) {
        if (t.stray->first <= now) {
          stray_to = t.stray->second;
          t.stray.reset();
        } else if (!wake || t.stray->first < *wake) {
          wake = t.stray->first;
        }
      }
      const bool opening = std::any_of(t.paths.begin(), t.paths.end(),
                                       [](const DirectPath& p) { return p.opening; });
      if (opening || st->echo_wanted.load(std::memory_order_acquire)) wake = now;
      if (t.key) {
        key = *t.key;
        have_key = true;
      }
    }
    if (relay_expired) {
      const auto& c = st->path_counters;
      ZV_INFO(probing::kLogTarget, "path: резервный PING через relay без ответа",
              app::log::field("unanswered", unanswered),
              app::log::field("pings_sent", c.relay_pings_sent.load()),
              app::log::field("pongs_accepted", c.relay_pongs_accepted.load()),
              app::log::field("peer_pings", c.relay_pings_received.load()),
              app::log::field("pongs_sent", c.relay_pongs_sent.load()),
              app::log::field("rebind_acks", st->rebind_ack.load()));
    }

    if (renewal) {
      renew_session_socket(co_await asio::this_coro::executor, st, *renewal);
    }
    if (swap_echo) {
      // The ECHO of the current exchange again, from the (new) session socket.
      std::optional<std::uint64_t> nonce;
      {
        std::lock_guard lk(st->echo_nonce_mu);
        nonce = st->echo_nonce;
      }
      if (!nonce) {
        restart_echo_task(co_await asio::this_coro::executor, st);
      } else {
        const auto io = st->io.lock();
        if (!io) co_return;
        const auto sock = io->current();
        const auto frame = echo_frame(*nonce);
        (void)co_await send_gated(*st, *sock, frame, st->relay);
      }
    }

    if (stray_to) {
      const auto io = st->io.lock();
      if (!io) co_return;
      const auto sock = io->current();
      const auto r =
          co_await send_gated(*st, *sock,
                              std::span(reinterpret_cast<const std::uint8_t*>(kStrayPacket.data()),
                                        kStrayPacket.size()),
                              *stray_to);
      ZV_WARN(probing::kLogTarget,
              "ТЕСТ: непрошеный пакет на прежний адрес хоста (ZV_TEST_STRAY_PING)",
              app::log::text("addr", probing::addr_text(*stray_to)),
              app::log::field("ok", r.has_value()));
    }

    if (d.ping && have_key) {
      const auto& plan = *d.ping;
      proto::ProbeFields f;
      f.kind = proto::probe_kind_long;
      f.role = static_cast<std::uint8_t>(st->slot);
      f.probe_type = plan.flags;
      f.generation = plan.epoch;
      f.nonce = plan.tx_id;
      if (!proto::encode_probe_packet(f, key, std::span(buf).subspan(kRelayHeader))) continue;
      const auto io = st->io.lock();
      if (!io) co_return;
      const auto sock = io->current();
      if (plan.to.direct) {
        const auto r = co_await send_gated(
            *st, *sock, std::span<const std::uint8_t>(buf).subspan(kRelayHeader), *plan.to.direct);
        if (r) {
          saturating_add(st->path_counters.pings_sent);
          const auto packed = pack_address(*plan.to.direct);
          std::uint64_t none = 0;
          if (packed && *packed == st->send_slot.load(std::memory_order_acquire))
            st->direct_tx_since.compare_exchange_strong(none, st->now_ms() + 1);
        } else {
          ZV_DEBUG(probing::kLogTarget, "path: отказ отправки PING",
                   app::log::text("addr", probing::addr_text(*plan.to.direct)),
                   app::log::text("error", r.error().message()));
        }
      } else {
        write_relay_header(RelayHeader{static_cast<std::uint8_t>(RelayType::Data),
                                       static_cast<std::uint8_t>(st->slot), 0, st->session_tag},
                           std::span<std::uint8_t, kRelayHeader>(buf.data(), kRelayHeader));
        const auto r = co_await send_to_relay(*st, *sock, buf);
        if (r) {
          const auto m = st->now_ms();
          saturating_add(st->data_sent);
          st->last_data_sent_ms.store(m, std::memory_order_relaxed);
          st->relay_ping_sent_ms.store(m, std::memory_order_relaxed);
          saturating_add(st->path_counters.relay_pings_sent);
          saturating_add(st->path_counters.pings_sent);
        } else {
          ZV_DEBUG(probing::kLogTarget, "path: отказ отправки PING через relay",
                   app::log::text("error", r.error().message()));
        }
      }
      continue;
    }

    // Sleep until the round's time (an hour at most), or a notification.
    const Instant until = wake.value_or(now + 3600s);
    const auto deadline = Clock::now() + (until > now ? until - now : Duration{0});
    co_await (async_wait(st->path_wake, seen_wake) || async_wait(st->notify, seen_notify) ||
              runtime::timer_until(deadline));
  }
}

namespace {
// A spawned task may start at once on the calling thread; the path task's first step takes the
// table's lock, which start_path_task holds, so it begins only after a turn of the run time.
runtime::Task<void> path_task_after_a_turn(std::weak_ptr<RelayState> state) {
  co_await runtime::timer(std::chrono::milliseconds(0));
  co_await run_path_task(std::move(state));
}
}  // namespace

void start_path_task(const runtime::Executor& ex, const std::shared_ptr<RelayState>& state) {
  std::lock_guard lk(state->paths_mu);
  if (state->tasks_stopped.load(std::memory_order_acquire)) return;
  if (auto running = std::dynamic_pointer_cast<PathLayerTask>(state->paths.prober);
      running && !running->finished())
    return;
  state->paths.prober = PathLayerTask::spawn(ex, path_task_after_a_turn(state));
}

std::array<std::uint8_t, 64> echo_frame(std::uint64_t nonce) {
  std::array<std::uint8_t, 64> f{};
  write_relay_header(RelayHeader{static_cast<std::uint8_t>(RelayType::Echo), 0, 0, 0},
                     std::span<std::uint8_t, kRelayHeader>(f.data(), kRelayHeader));
  for (int i = 0; i < 8; ++i) f[kRelayHeader + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return f;
}

runtime::Task<void> run_echo_task(std::weak_ptr<RelayState> weak, std::uint64_t nonce,
                                  EchoHoldRelease release) {
  const auto start = Clock::now();
  std::optional<Instant> late;
  const auto frame = echo_frame(nonce);
  for (unsigned n = 0;; ++n) {
    const Duration offset = n == 0   ? Duration{0}
                            : n == 1 ? Duration(100ms)
                                     : Duration(300ms) + Duration(500ms) * (n - 2);
    co_await runtime::timer_until(start + offset);
    const auto st = weak.lock();
    if (!st) co_return;
    {
      std::lock_guard lk(st->echo_nonce_mu);
      if (st->echo_nonce != nonce) co_return;
    }
    if (st->close_reason.load(std::memory_order_acquire) != kRelayOpen) co_return;
    if (n >= 3) {
      const auto hold = st->echo_hold_ms.load(std::memory_order_acquire);
      if (hold == 0) co_return;
      const auto now_ms = st->now_ms() + 1;
      const std::uint64_t e = now_ms > hold ? now_ms - hold : 0;
      const Instant now = st->now();
      if (st->relay_rx_ms.load(std::memory_order_acquire) > hold && !late) late = now;
      if ((late && now >= *late + 10s) || e >= 45000) {
        if (release) release(*st, false);
        co_return;
      }
      if (!late && e >= 20000 && release) release(*st, true);
    }
    const auto io = st->io.lock();
    if (!io) co_return;
    const auto sock = io->current();
    (void)co_await send_gated(*st, *sock, frame, st->relay);
  }
}

bool restart_echo_task(const runtime::Executor& ex, const std::shared_ptr<RelayState>& st,
                       EchoHoldRelease release) {
  std::lock_guard task_lk(st->echo_task_mu);
  if (st->tasks_stopped.load(std::memory_order_acquire)) return false;
  if (st->echo_task) {
    st->echo_task->abort();
    st->echo_task.reset();
  }
  // 12 bytes from the system's generator; the first 8 are the nonce.
  std::array<std::uint8_t, 12> raw{};
  if (!platform::system_random(raw)) return false;
  std::uint64_t nonce = 0;
  for (int i = 0; i < 8; ++i) nonce |= std::uint64_t{raw[i]} << (8 * i);
  {
    std::lock_guard lk(st->echo_nonce_mu);
    st->echo_nonce = nonce;
  }
  if (!release)
    release = [](RelayState& s, bool timed_out) { release_echo_hold_locked(s, timed_out); };
  st->echo_task = PathLayerTask::spawn(ex, run_echo_task(st, nonce, std::move(release)));
  return true;
}

bool renew_session_socket(const runtime::Executor& ex, const std::shared_ptr<RelayState>& st,
                          const SocketRenewal& r) {
  const auto io = st->io.lock();
  if (!io) {
    std::lock_guard lk(st->paths_mu);
    st->paths.swap_echo.reset();
    return false;
  }
  const auto swapped = swap_session_socket(*io, Clock::now());
  if (!swapped) {
    ZV_WARN(probing::kLogTarget, "path: новый сокет не открылся — остаётся прежний",
            app::log::text("error", swapped.error().message()));
    return false;
  }
  st->swaps.fetch_add(1, std::memory_order_relaxed);
  ZV_INFO(probing::kLogTarget, "path: кортеж к пиру мёртв при живом relay — новый сокет",
          app::log::text("addr", probing::addr_text(r.addr)), app::log::field("pings", r.pings),
          app::log::field("since_ms", r.since_ms), app::log::field("old_port", swapped->first),
          app::log::field("new_port", swapped->second));
  if (st->leg) {
    if (st->restart_echo)
      st->restart_echo();
    else
      restart_echo_task(ex, st);
  } else {
    st->rebind_now.store(true, std::memory_order_release);
    st->rebind_wake.notify_waiters();
  }
  return true;
}

}  // namespace zv::transport::path
