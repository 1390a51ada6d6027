// The endpoint's I/O thread: one turn receives what the socket layer holds, sends what it
// kept back, runs the timers, writes every connection's packets and takes out the events;
// then, outside the lock, the events are delivered and the thread waits in ppoll for a
// readable or writable socket, its wake-up descriptor (a call on a connection, a waker of
// the socket layer, the stop request) or the earliest timer.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "endpoint/engine.hpp"
#include "zv/app/log.hpp"

namespace zv::transport::quic {
namespace {

// Receive errors in one turn before the loop waits a little instead of spinning.
constexpr int kMaxReceiveErrorsPerTurn = 16;
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(5);
// Receive calls in one turn: the turn ends to let the writes and timers have their go.
constexpr int kMaxReceivesPerTurn = 256;

std::uint64_t self_id() {
  return static_cast<std::uint64_t>(::pthread_self());
}

// The driver's side of a poll round: the descriptors and the time to wait for.
class DriverContext final : public PollContext {
 public:
  explicit DriverContext(std::shared_ptr<Waker> w) : waker_(std::move(w)) {}
  std::shared_ptr<Waker> waker() const override { return waker_; }
  void wait_readable(int fd) override { add(fd, POLLIN); }
  void wait_writable(int fd) override { add(fd, POLLOUT); }
  void wake_at(Clock::time_point at) override {
    if (!at_ || at < *at_) at_ = at;
  }
  void add(int fd, short ev) {
    for (auto& p : fds)
      if (p.fd == fd) {
        p.events |= ev;
        return;
      }
    fds.push_back(pollfd{fd, ev, 0});
  }
  void reset() {
    fds.clear();
    at_.reset();
  }
  std::vector<pollfd> fds;
  std::optional<Clock::time_point> at_;

 private:
  std::shared_ptr<Waker> waker_;
};

class DriverWaker final : public Waker {
 public:
  explicit DriverWaker(std::weak_ptr<EndpointImpl> ep) : ep_(std::move(ep)) {}
  void wake() override {
    if (auto ep = ep_.lock()) ep->wake();
  }

 private:
  std::weak_ptr<EndpointImpl> ep_;
};

}  // namespace

bool EndpointImpl::on_io_thread() const {
  return io_thread_id_.load(std::memory_order_acquire) == self_id();
}

void EndpointImpl::wake() {
  if (wake_pending_.exchange(true)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof(one));
}

void EndpointImpl::receive(PollContext& cx) {
  // Several buffers per receive call; with receive coalescing one buffer holds several
  // datagrams of `stride` bytes each (the last may be shorter). Left uninitialised: the
  // first turn would otherwise fault in and clear all of it, on the first handshake's path.
  thread_local const auto storage =
      std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBuffer * kRecvBuffers);
  std::span<std::uint8_t> bufs[kRecvBuffers];
  for (std::size_t i = 0; i < kRecvBuffers; ++i)
    bufs[i] = std::span(storage.get() + i * kRecvBuffer, kRecvBuffer);
  RecvMeta metas[kRecvBuffers];
  int errors = 0;
  for (int i = 0; i < kMaxReceivesPerTurn; ++i) {
    const auto r = sock_->poll_receive(cx, bufs, metas);
    if (!r.ready) return;
    if (r.error) {
      // Receive errors are counted; they never end the endpoint or a connection.
      counters_->receive_errors.fetch_add(1, std::memory_order_relaxed);
      ZV_DEBUG(kLog, "ошибка приёма UDP пропущена", app::log::text("error", r.error.message()));
      if (++errors < kMaxReceiveErrorsPerTurn) continue;
      cx.wake_at(Clock::now() + kReceiveErrorPause);
      return;
    }
    for (std::size_t b = 0; b < std::min(r.count, kRecvBuffers); ++b) {
      const std::size_t len = std::min(metas[b].len, bufs[b].size());
      const std::size_t stride = metas[b].stride ? metas[b].stride : len;
      for (std::size_t off = 0; off < len; off += stride)
        dispatcher_.dispatch(bufs[b].data() + off, std::min(stride, len - off), metas[b].source,
                             now_ts());
    }
  }
  cx.wake_at(Clock::now());  // more may be waiting: the next turn comes at once
}

std::vector<Delivery> EndpointImpl::take_deliveries() {
  std::vector<Delivery> batch;
  batch.reserve(signalled_.size());
  for (auto& c : signalled_) {
    c->signalled = false;
    for (auto& e : c->pending) {
      if (e.stream < 0) continue;
      auto it = c->streams.find(e.stream);
      if (it == c->streams.end()) continue;
      (e.kind == PendingEvent::Kind::Readable ? it->second.readable_event
                                              : it->second.writable_event) = false;
    }
    auto events = std::move(c->pending);
    c->pending.clear();
    batch.push_back(Delivery{std::move(c), std::move(events)});
  }
  signalled_.clear();
  return batch;
}

void EndpointImpl::deliver(std::vector<Delivery>& batch) {
  using K = PendingEvent::Kind;
  for (auto& d : batch) {
    ConnState& c = *d.conn;
    c.changed.notify_waiters();
    if (d.events.empty()) continue;
    std::lock_guard lk(c.callbacks_mu);
    for (auto& e : d.events) {
      // Looked up per event: a callback may replace the set for those after it.
      if (e.kind == K::Datagram || e.kind == K::Closed) {
        if (auto dg = c.datagrams) {
          if (e.kind == K::Datagram && dg->datagram) dg->datagram(std::move(e.datagram));
          if (e.kind == K::Closed && dg->ended) dg->ended(*c.close);
        }
        if (e.kind == K::Datagram) continue;
      }
      auto ev = c.events;
      if (!ev) continue;
      switch (e.kind) {
        case K::Readable:
          if (ev->readable) ev->readable(e.stream);
          break;
        case K::StreamOpened:
          if (ev->stream_opened) ev->stream_opened();
          break;
        case K::Writable:
          if (ev->writable) ev->writable(e.stream);
          break;
        case K::StreamCredit:
          if (ev->stream_credit) ev->stream_credit();
          break;
        case K::Established:
          if (ev->established) ev->established();
          break;
        case K::Confirmed:
          if (ev->confirmed) ev->confirmed();
          break;
        case K::Alarm:
          if (ev->alarm) ev->alarm();
          break;
        case K::Closed:
          if (ev->closed) ev->closed(*c.close);
          break;
        case K::Datagram:
          break;
      }
    }
  }
  batch.clear();
}

void EndpointImpl::run(std::stop_token stop) {
  io_thread_id_.store(self_id(), std::memory_order_release);
  std::stop_callback on_stop(stop, [this] { wake(); });
  DriverContext cx(std::make_shared<DriverWaker>(weak_from_this()));
  std::vector<Delivery> batch;
  for (;;) {
    cx.reset();
    std::unique_lock lk(mu_);
    if (stopped_.load(std::memory_order_relaxed) || stop.stop_requested()) break;
    in_turn_ = true;
    receive(cx);
    const bool writable = batcher_.retry_blocked(cx);
    const auto ts = now_ts();
    handle_timers(ts);
    if (writable)
      for (auto& c : all_conns()) flush(*c, ts);
    batcher_.flush();
    for (auto& [path, c] : conns_) publish_path(*c);
    reap();
    const ngtcp2_tstamp deadline = next_deadline();
    const bool still_blocked = batcher_.blocked();
    batch = take_deliveries();
    in_turn_ = false;
    lk.unlock();
    deliver(batch);

    auto until = deadline == UINT64_MAX ? std::optional<Clock::time_point>{}
                                        : std::optional(from_ts(deadline));
    if (still_blocked && until)
      until = std::max(*until, Clock::now() + std::chrono::milliseconds(1));
    if (cx.at_ && (!until || *cx.at_ < *until)) until = cx.at_;
    timespec tsp{};
    timespec* tp = nullptr;
    if (until) {
      const auto wait = std::max<Clock::duration>(*until - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      tsp.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      tsp.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      tp = &tsp;
    }
    cx.fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    ::ppoll(cx.fds.data(), cx.fds.size(), tp, nullptr);
    if (cx.fds.back().revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto rd = ::read(wake_fd_, &v, sizeof(v));
    }
    wake_pending_.store(false);
  }
  // The last events (every connection's end at a shutdown) go out before the thread does.
  {
    std::lock_guard lk(mu_);
    batch = take_deliveries();
  }
  deliver(batch);
  std::lock_guard lk(mu_);
  // What the last callbacks posted has no thread to deliver it; their waiters are woken.
  io_done_ = true;
  for (auto& c : signalled_) {
    c->signalled = false;
    c->pending.clear();
    c->changed.notify_waiters();
  }
  signalled_.clear();
  batcher_.release_socket();
  sock_.reset();  // the socket layer ends with the endpoint's thread
  io_thread_id_.store(0, std::memory_order_release);
}

}  // namespace zv::transport::quic
