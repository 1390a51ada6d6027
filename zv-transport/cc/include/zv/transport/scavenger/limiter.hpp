#pragma once
// The connection limiter: the congestion controller of session connections. It wraps the
// library's own controller, reports the window as unlimited from the connection's first
// second on (the session's estimator and pacer do the real rate control) and meanwhile
// measures what the connection sees — bytes sent, acknowledged and lost in fine time
// buckets, round-trip samples and a delay noise level — into a `LimiterState` that the
// session's pacing thread reads. Every observation can go to the limiter trace.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "zv/transport/congestion_controller.hpp"
#include "zv/transport/scavenger/policer_detector.hpp"
#include "zv/transport/scavenger/samplers.hpp"

namespace zv::transport::scav_trace {
class TraceWriter;
}

namespace zv::transport::scavenger {

using MonoNs = std::uint64_t;  // monotonic nanoseconds (the steady clock's count)

MonoNs mono_ns(CcClock::time_point t);

// What the pacing loop reads of a `LimiterState` each iteration. Durations in ns.
struct LimiterSnapshot {
  std::optional<std::uint64_t> rtt_floor;  // minimum over the last eight 6 s buckets
  std::optional<std::uint64_t> since_last_sample;
  std::optional<std::uint64_t> base_delay;
  std::optional<std::uint64_t> min_10ms_8, min_10ms_2;
  std::uint64_t delay_samples = 0;
  std::uint64_t congestion_events = 0, in_flight = 0, acked = 0, lost = 0, sent = 0, packets = 0,
                batch_word = 0;
  std::uint64_t window_hint = 0;
  std::uint64_t queueing_delay = 0;
  std::uint64_t noise_tolerance = 0;  // 0 while no pacing loop is attached
};

// Shared between one connection's limiter (on the endpoint's thread) and the session's
// pacing thread. Counters and send buckets are atomics; the delay filters and the noise
// ring have short locks of their own (the noise lock is taken inside the filter lock).
class LimiterState final : public LimiterBuckets {
 public:
  static constexpr std::size_t kBuckets20ms = 128, kBuckets1ms = 1024;

  explicit LimiterState(MonoNs created, std::shared_ptr<scav_trace::TraceWriter> trace = nullptr,
                        std::uint32_t conn = 0);

  // ---- the limiter's side ----
  void add_sent(MonoNs now, std::uint64_t bytes, std::uint64_t packets);
  // One round-trip sample (µs); with a pacing loop attached it also feeds the noise ring.
  void add_delay_sample(MonoNs now, std::uint64_t rtt_us);
  void add_acked(std::uint64_t bytes);
  void end_batch(MonoNs now, std::uint64_t in_flight, bool app_limited);
  void set_window_hint(std::uint64_t bytes) {
    window_hint_.store(bytes, std::memory_order_relaxed);
  }
  // Lost bytes are booked to the buckets of the lost packet's send time.
  void add_congestion_event(MonoNs sent_at, std::uint64_t lost_bytes);

  // ---- the pacing loop's side ----
  void attach() { attached_.store(true, std::memory_order_relaxed); }
  bool attached() const { return attached_.load(std::memory_order_relaxed); }
  // Bytes the pacer released, added to the 20 ms bucket of `now`.
  void add_paced(MonoNs now, std::uint64_t bytes);

  // The bucket clock: time since the state was built.
  std::uint64_t bucket_clock(MonoNs now) const { return now > created_ ? now - created_ : 0; }
  LimiterBucket bucket_1ms(std::uint64_t n) const override;
  LimiterBucket bucket_20ms(std::uint64_t n) const override;

  // ---- trace ----
  bool traced() const { return trace_ != nullptr; }
  std::uint32_t trace_conn() const { return conn_; }
  void trace(char kind, MonoNs now, const std::array<std::int64_t, 6>& fields) const;

  MonoNs created() const { return created_; }

 private:
  friend LimiterSnapshot limiter_snapshot(const LimiterState& s, MonoNs now);
  friend void reset_limiter(LimiterState& s);

  struct Bucket {
    std::atomic<std::uint64_t> number_plus_one{0}, sent{0}, lost{0}, paced{0};
  };
  template <std::size_t N>
  static Bucket* claim(std::array<Bucket, N>& ring, std::uint64_t number);
  template <std::size_t N>
  static LimiterBucket read(const std::array<Bucket, N>& ring, std::uint64_t number);

  const MonoNs created_;
  const std::shared_ptr<scav_trace::TraceWriter> trace_;
  const std::uint32_t conn_;

  mutable std::mutex filters_mu_;
  DelayFilters filters_;
  mutable std::mutex noise_mu_;
  NoiseSampler noise_;

  std::atomic<std::uint64_t> sent_{0}, packets_{0}, acked_{0}, congestion_events_{0}, lost_{0};
  std::array<Bucket, kBuckets20ms> b20_{};
  std::array<Bucket, kBuckets1ms> b1_{};
  std::atomic<std::uint64_t> in_flight_{0}, last_batch_end_{0}, batch_word_{0}, window_hint_{0};
  std::atomic<bool> attached_{false};
};

LimiterSnapshot limiter_snapshot(const LimiterState& s, MonoNs now);
// Empties every ring, filter and counter (trace registration and attachment stay).
void reset_limiter(LimiterState& s);

// A fresh state created at `created`; with a trace writer it takes the next connection
// number and writes the "S" record. The second form uses the process's writer.
std::shared_ptr<LimiterState> new_traced_limiter_state(
    MonoNs created, std::shared_ptr<scav_trace::TraceWriter> sink);
std::shared_ptr<LimiterState> new_traced_limiter_state(MonoNs created);

class ConnectionLimiter final : public CongestionController {
 public:
  ConnectionLimiter(std::unique_ptr<CongestionController> inner, CcClock::time_point created,
                    CcClock::duration unlimited_after, std::shared_ptr<LimiterState> shared);

  void packet_sent(CcClock::time_point now, std::uint64_t bytes,
                   std::uint64_t last_packet_number) override;
  void packet_acked(CcClock::time_point now, CcClock::time_point sent, std::uint64_t bytes,
                    bool app_limited, const RttEstimate& rtt) override;
  void ack_batch_end(CcClock::time_point now, std::uint64_t in_flight, bool app_limited,
                     std::uint64_t largest_acked) override;
  void congestion_event(CcClock::time_point now, CcClock::time_point sent, bool persistent,
                        std::uint64_t lost_bytes) override;
  void mtu_changed(std::uint16_t mtu) override;
  // Unlimited (2^64 − 1) once `unlimited_after` has passed since creation; before that the
  // inner window, raised to the inner start window until that much was acknowledged.
  // Readable from any thread as long as the inner controller's window is.
  std::uint64_t current_window() const override;
  WindowMetrics window_metrics() const override;
  std::unique_ptr<CongestionController> duplicate() const override;
  std::uint64_t start_window() const override;
  void library_window(const WindowMetrics& m) override;

  const std::shared_ptr<LimiterState>& shared() const { return shared_; }
  const CongestionController& inner() const { return *inner_; }
  CcClock::time_point created() const { return created_at_; }
  CcClock::duration unlimited_after() const { return unlimited_after_; }
  std::uint64_t acked_total() const { return acked_total_.load(std::memory_order_relaxed); }
  std::optional<std::uint64_t> largest_acked() const { return largest_acked_; }

 private:
  std::uint64_t window_before_unlimited() const;

  struct Batch {
    std::uint32_t acks = 0;
    std::optional<CcClock::time_point> earliest_sent;
    std::optional<CcClock::duration> smallest_ack_delay;
    CcClock::duration min_rtt{}, smoothed_rtt{};
    CcClock::duration prev_smoothed{};
    bool prev_usable = false;  // prev_smoothed may be used to recover the latest sample
  };

  std::unique_ptr<CongestionController> inner_;
  CcClock::time_point created_at_;
  CcClock::duration unlimited_after_;
  Batch batch_;
  std::atomic<std::uint64_t> acked_total_{0};
  std::optional<std::uint64_t> last_packet_number_, largest_acked_;
  std::shared_ptr<LimiterState> shared_;
};

// Where a factory takes its trace writer from; empty means the process's writer.
using TraceSource = std::function<std::shared_ptr<scav_trace::TraceWriter>()>;

class LimiterFactory final : public CongestionControllerFactory {
 public:
  explicit LimiterFactory(std::shared_ptr<const CongestionControllerFactory> inner,
                          CcClock::duration unlimited_after = std::chrono::seconds(1),
                          TraceSource trace = {});

  std::unique_ptr<CongestionController> build(CcClock::time_point now,
                                              std::uint16_t mtu) const override;
  std::unique_ptr<ConnectionLimiter> build_limiter(CcClock::time_point now,
                                                   std::uint16_t mtu) const;

  const std::shared_ptr<const CongestionControllerFactory>& inner() const { return inner_; }
  CcClock::duration unlimited_after() const { return unlimited_after_; }

 private:
  std::shared_ptr<const CongestionControllerFactory> inner_;
  CcClock::duration unlimited_after_;
  TraceSource trace_;
};

// The limiter state behind a connection's controller, when that controller is a limiter.
std::shared_ptr<LimiterState> limiter_state_of(const CongestionController* controller);

}  // namespace zv::transport::scavenger
