// The event-driven path model: drop-tail links, paced media senders driven by the rate
// controller, viewers that report every arrival in CcFeedback messages, and NewReno-like TCP
// flows that compete for the same queue.

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <queue>
#include <random>

#include "zv/ccsim/ccsim.hpp"
#include "zv/ccsim/measure.hpp"
#include "zv/transport/cc/gcc_estimator.hpp"

namespace zv::ccsim {

using namespace transport::cc;

// Runs one scenario as a discrete-event simulation. Sim starts with one or two events per flow,
// and each handler pushes what follows from it until the duration is reached. A packet lives in a
// slab slot and passes through enqueue, start_service, link_done, depart and deliver, or ends in
// lose. Media arrivals are gathered into reports that cross the other link back to the rate
// controller, whose target sets the gap to the next send; TCP segments are answered in the same
// way. The measures fill up along the path and finish turns them into the Result.
double LossModel::mean_loss() const {
  switch (kind) {
    case Kind::None:
      return 0;
    case Kind::Random:
      return p;
    case Kind::GilbertElliott: {
      const double bad = p + r > 0 ? p / (p + r) : 0;
      return bad * loss_bad + (1 - bad) * loss_good;
    }
  }
  return 0;
}

// Gives the last step at or before t, so the steps must be in time order. Before the first step
// its value already holds, and without steps the result is 0.
std::uint64_t LinkSpec::capacity_at(MonoNs t) const {
  std::uint64_t c = capacity.empty() ? 0 : capacity.front().bps;
  for (const auto& s : capacity)
    if (s.at <= t) c = s.bps;
  return c;
}

// The pointer leads into this Result's own flows, so it is valid only as long as they are. An
// unknown label gives null.
const FlowResult* Result::flow(std::string_view label) const {
  for (const auto& f : flows)
    if (f.label == label) return &f;
  return nullptr;
}

namespace {

// With the headers below a full segment takes 1500 bytes on the link.
constexpr std::uint32_t kTcpPayload = 1448;
constexpr std::uint32_t kTcpHeaders = 52;
constexpr std::uint32_t kAckBytes = 60;
constexpr std::uint32_t kFeedbackOverhead = 3 + 40;  // tag and length; QUIC, UDP and IP
constexpr MonoNs kEpoch = 0;                         // session epoch of the host clock

enum class PktKind : std::uint8_t { Media, Feedback, TcpData, TcpAck };

struct Packet {
  MonoNs sent = 0;  // when it entered its link
  std::uint32_t bytes = 0;
  std::uint32_t seq = 0;  // media sequence number or TCP segment number
  std::uint16_t flow = 0;
  PktKind kind = PktKind::Media;
  std::uint8_t ecn = 2;  // ECT(0), or CE (3) when marked
  std::vector<std::uint8_t> payload;
};

enum class Ev : std::uint8_t { MediaSend, FeedbackTimer, LinkDone, Deliver, TcpStart, TcpTimer };

// a holds a flow index, a link index or a packet slot, depending on kind.
struct Event {
  MonoNs t = 0;
  std::uint64_t order = 0;
  Ev kind = Ev::MediaSend;
  std::uint32_t a = 0;
};

// priority_queue keeps the greatest element on top, so the comparison is reversed to bring out the
// earliest event. Ties go by order of pushing, which keeps equal times first in, first out and the
// run repeatable.
struct Later {
  bool operator()(const Event& x, const Event& y) const {
    return x.t != y.t ? x.t > y.t : x.order > y.order;
  }
};

struct LinkRun {
  const LinkSpec* setup = nullptr;
  std::deque<std::uint32_t> q;  // packet slots; the head is in transmission while busy
  // Includes the packet in transmission, which stays in q until link_done.
  std::uint64_t q_bytes = 0;
  bool busy = false;
  double jitter_ns = 0;
  MonoNs jitter_next = 0;
  bool ge_bad = false;
  std::vector<MonoNs> last_out;  // per flow: latest arrival scheduled, to keep order
  LinkMeasure m;

  /// How long a packet that joins the queue now waits before its transmission.
  MonoNs current_wait(MonoNs t) const {
    const std::uint64_t cap = setup->capacity_at(t);
    // Avoids a division by zero on a link without capacity steps, which has no wait.
    if (!cap) return 0;
    // 37500 bytes at 1 Mbit/s give 300 ms. The packet in transmission counts in full, even if most
    // of it has been sent.
    return static_cast<MonoNs>(static_cast<double>(q_bytes) * 8e9 / static_cast<double>(cap));
  }
};

// Both ends of a media flow: the controller with its send records, and the viewer that reports on
// them.
struct MediaRun {
  std::unique_ptr<RateController> cc;
  // A non-owning view of the object in cc, null when the controller is of another type.
  GccEstimator* gcc = nullptr;
  double floor_bps = 0, ceiling_bps = 0;
  std::uint32_t next_seq = 1;
  std::size_t next_epoch = 0;  // the next of the flow's path epoch changes
  struct Rec {
    MonoNs sent = 0, arrival = 0;
    std::uint8_t ecn = 0;
  };
  std::vector<Rec> recs;  // by sequence number - 1
  // the viewer
  std::uint32_t next_report = 1, highest_rx = 0;
  MonoNs prev_arrival = 0, prev_sent = 0;
  double jitter_ns = 0;  // interarrival jitter, smoothed by 1/16
};

// Sender state of one connection. There is no receiver state, since each segment is answered on
// its own.
struct TcpRun {
  // Only Out segments count in inflight; turning to Acked or Lost takes them out once.
  enum class St : std::uint8_t { Out, Acked, Lost };
  struct Seg {
    MonoNs sent = 0;
    std::uint32_t payload = 0;
    St st = St::Out;
  };
  std::deque<Seg> out;
  std::uint32_t base = 0;  // segment number of out.front()
  std::uint32_t next_seq = 0, inflight = 0, highest_acked = 0;
  // The huge threshold keeps a new connection in slow start until its first loss.
  double cwnd = 10, ssthresh = 1e18;
  bool in_recovery = false;
  std::uint32_t recovery_point = 0;
  double srtt = 0, rttvar = 0;
  MonoNs rto = kSec, deadline = 0;
  // At most one timer event per flow is queued. deadline moves freely, and the event checks it
  // when it fires.
  bool timer_pending = false;
  bool active = false;
  std::uint64_t remaining = 0;  // short transfers: payload bytes still to send
  std::uint64_t transfers = 0;
};

class Sim {
 public:
  // The scenario and the log are held by reference and must outlive the simulation. All random
  // draws come from one generator seeded by the scenario, so adding a draw anywhere changes what
  // follows.
  Sim(const Scenario& sc, const FlowLog& log) : sc_(sc), log_(log), rng_(sc.seed) {
    links_[0].setup = &sc.forward;
    links_[1].setup = &sc.reverse;
    for (auto& l : links_) {
      l.last_out.assign(sc.flows.size(), 0);
      l.m.init(sc);
    }
    // Both vectors get an entry for each flow, so one index serves all of them; the entry of the
    // other kind stays unused.
    media_.resize(sc.flows.size());
    tcp_.resize(sc.flows.size());
    fm_.resize(sc.flows.size());
    for (std::size_t i = 0; i < sc.flows.size(); ++i) {
      const FlowSpec& f = sc.flows[i];
      fm_[i].init(sc);
      const auto idx = static_cast<std::uint32_t>(i);
      switch (f.kind) {
        case FlowKind::Media:
        case FlowKind::Fixed: {
          auto& m = media_[i];
          LogSink sink;
          if (log_)
            sink = [this, label = f.label](LogLevel level, std::string_view, std::string_view msg,
                                           std::span<const LogField> fields) {
              log_(label, now_, level, msg, fields);
            };
          auto [ctl, ceiling] =
              new_cc_estimator(cc_mode_for({f.kind == FlowKind::Fixed ? "fixed" : "gcc-min",
                                            f.rate_bps, f.noise_probe}),
                               f.rate_bps, std::move(sink));
          (void)ceiling;
          m.cc = std::move(ctl);
          m.gcc = dynamic_cast<GccEstimator*>(m.cc.get());
          if (m.gcc) {
            const auto& P = m.gcc->state().params;
            m.floor_bps = P.clamp_floor();
            m.ceiling_bps = P.max_bps;
          }
          // A size hint for a flow that sends at its ceiling throughout; the vector can still grow
          // beyond it.
          m.recs.reserve(static_cast<std::size_t>(static_cast<double>(sc.duration) / 1e9 *
                                                  f.rate_bps / 8 / f.packet_size) +
                         1024);
          push(f.start, Ev::MediaSend, idx);
          // A random phase keeps the reports of several flows from falling on the same instant.
          std::uniform_int_distribution<MonoNs> phase(0, f.feedback_interval - 1);
          push(f.start + phase(rng_), Ev::FeedbackTimer, idx);
          break;
        }
        case FlowKind::TcpLong:
          push(f.start, Ev::TcpStart, idx);
          break;
        case FlowKind::TcpShort: {
          std::uniform_int_distribution<MonoNs> idle(0, f.idle_max);
          push(f.start + idle(rng_), Ev::TcpStart, idx);
          break;
        }
      }
    }
  }

  Result run() {
    while (!ev_.empty()) {
      const Event e = ev_.top();
      // Events at or after the end are dropped, so packets still under way then are neither
      // delivered nor counted as lost.
      if (e.t >= sc_.duration) break;
      ev_.pop();
      ++events_;
      // Set before the handler runs, because the log sink takes its time from here.
      now_ = e.t;
      switch (e.kind) {
        case Ev::MediaSend:
          media_send(e.a, e.t);
          break;
        case Ev::FeedbackTimer:
          feedback_timer(e.a, e.t);
          break;
        case Ev::LinkDone:
          link_done(e.a, e.t);
          break;
        case Ev::Deliver:
          deliver(e.a, e.t);
          break;
        case Ev::TcpStart:
          tcp_start(e.a, e.t);
          break;
        case Ev::TcpTimer:
          tcp_timer(e.a, e.t);
          break;
      }
    }
    return finish();
  }

 private:
  void push(MonoNs t, Ev kind, std::uint32_t a) { ev_.push({t, order_++, kind, a}); }

  // Takes a free slot before growing the slab. Growth may move every packet, so a reference into
  // slab_ must not be used after a call to alloc.
  std::uint32_t alloc(Packet p) {
    if (free_.empty()) {
      slab_.push_back(std::move(p));
      return static_cast<std::uint32_t>(slab_.size() - 1);
    }
    const std::uint32_t s = free_.back();
    free_.pop_back();
    slab_[s] = std::move(p);
    return s;
  }
  // Each slot is released once, by deliver or by lose; a second release would hand it to two
  // packets.
  void release(std::uint32_t slot) {
    slab_[slot].payload.clear();
    free_.push_back(slot);
  }

  // Data goes over the flow's own direction, answers over the other one.
  std::uint32_t data_link(std::uint16_t flow) const { return sc_.flows[flow].reverse ? 1 : 0; }
  std::uint32_t answer_link(std::uint16_t flow) const { return 1 - data_link(flow); }
  bool is_data(PktKind k) const { return k == PktKind::Media || k == PktKind::TcpData; }

  // until is written only when the result is true.
  bool paused(const FlowSpec& f, MonoNs t, MonoNs* until) const {
    for (const auto& p : f.pauses)
      if (t >= p.from && t < p.until) {
        *until = p.until;
        return true;
      }
    return false;
  }

  // ---- links ----

  void enqueue(std::uint32_t link, std::uint32_t slot, MonoNs t) {
    LinkRun& L = links_[link];
    Packet& p = slab_[slot];
    p.sent = t;
    const bool measured = t >= sc_.warm_up;
    // Counted before the drop test, so packets that the full buffer refuses still appear in the
    // sent total that loss is divided by.
    if (is_data(p.kind) && measured) fm_[p.flow].sent(p.bytes);
    // A link without a limit has no queue: the wait is 0 and the packet departs at once.
    if (!L.setup->limited()) {
      if (p.kind == PktKind::Media) L.m.media_wait(t, 0, measured);
      depart(link, slot, t);
      return;
    }
    const std::uint64_t cap = L.setup->capacity_at(t);
    // Capacity times buffer time, in bytes: 1 Mbit/s and 300 ms give 37500.
    const double limit = static_cast<double>(cap) * static_cast<double>(L.setup->buffer) / 8e9;
    // An idle link takes any packet, even one larger than the buffer; otherwise a small capacity
    // could block it for good.
    if (L.busy && static_cast<double>(L.q_bytes + p.bytes) > limit) {
      lose(slot, t);
      return;
    }
    L.q.push_back(slot);
    L.q_bytes += p.bytes;
    if (!L.busy) start_service(link, t);
  }

  // Needs a non-empty queue and an idle link. The head stays in the queue while it is sent.
  void start_service(std::uint32_t link, MonoNs t) {
    LinkRun& L = links_[link];
    Packet& p = slab_[L.q.front()];
    const MonoNs wait = t - p.sent;
    // Marks by the time spent waiting, not by queue length; a threshold of zero turns marking off.
    if (L.setup->ecn_mark_above && wait > L.setup->ecn_mark_above) p.ecn = 3;
    // The wait is known only now, but it is booked under the time the packet joined.
    if (p.kind == PktKind::Media) L.m.media_wait(p.sent, wait, p.sent >= sc_.warm_up);
    const std::uint64_t cap = L.setup->capacity_at(t);
    // The rate is fixed when transmission starts, so a capacity step in the middle of a packet
    // affects the next one. 1500 bytes at 1 Mbit/s take 12 ms; rounding up with a minimum of 1 ns
    // keeps time moving forward.
    const MonoNs tx =
        std::max<MonoNs>(1, static_cast<MonoNs>(std::ceil(static_cast<double>(p.bytes) * 8e9 /
                                                          static_cast<double>(cap))));
    L.busy = true;
    push(t + tx, Ev::LinkDone, link);
  }

  void link_done(std::uint32_t link, MonoNs t) {
    LinkRun& L = links_[link];
    const std::uint32_t slot = L.q.front();
    L.q.pop_front();
    L.q_bytes -= slab_[slot].bytes;
    L.busy = false;
    // The bytes were taken off above, while the slot still belonged to this packet; depart may
    // release it.
    depart(link, slot, t);
    if (!L.q.empty()) start_service(link, t);
  }

  bool drawn_lost(LinkRun& L) {
    const LossModel& m = L.setup->loss;
    switch (m.kind) {
      case LossModel::Kind::None:
        return false;
      case LossModel::Kind::Random:
        return uni_(rng_) < m.p;
      case LossModel::Kind::GilbertElliott: {
        const bool lost = uni_(rng_) < (L.ge_bad ? m.loss_bad : m.loss_good);
        // The loss is drawn in the current state and only then may the state change. p is the
        // chance to turn bad and r the chance to recover, both per packet, so spells are measured
        // in packets and not in time.
        if (uni_(rng_) < (L.ge_bad ? m.r : m.p)) L.ge_bad = !L.ge_bad;
        return lost;
      }
    }
    return false;
  }

  void depart(std::uint32_t link, std::uint32_t slot, MonoNs t) {
    LinkRun& L = links_[link];
    Packet& p = slab_[slot];
    // Drawn after transmission, so a packet lost here has still used up link time, unlike one
    // dropped by the full buffer.
    if (drawn_lost(L)) {
      lose(slot, t);
      return;
    }
    double extra = 0;
    if (L.setup->jitter) {
      // Between draws the same offset applies to all packets; with a period of zero each packet
      // gets its own.
      if (t >= L.jitter_next || L.setup->jitter_period == 0) {
        std::uniform_real_distribution<double> j(-static_cast<double>(L.setup->jitter),
                                                 static_cast<double>(L.setup->jitter));
        L.jitter_ns = j(rng_);
        L.jitter_next = t + L.setup->jitter_period;
      }
      extra += L.jitter_ns;
    }
    for (const auto& s : L.setup->spikes)
      if (t >= s.start && t < s.start + s.length)
        extra += static_cast<double>(s.hold ? s.start + s.length - t : s.extra);
    const double base = static_cast<double>(t + sc_.flows[p.flow].one_way);
    // Negative jitter greater than the one-way delay would put the arrival before the departure,
    // so it is clamped to t.
    MonoNs arrival = static_cast<MonoNs>(std::max(static_cast<double>(t), base + extra));
    // No packet overtakes an earlier one of its flow on this link: after an arrival set for 10.72
    // s, one computed for 10.52 s moves to 10.72 s.
    arrival = std::max(arrival, L.last_out[p.flow]);
    L.last_out[p.flow] = arrival;
    push(arrival, Ev::Deliver, slot);
  }

  void lose(std::uint32_t slot, MonoNs t) {
    (void)t;
    const Packet& p = slab_[slot];
    if (is_data(p.kind)) {
      // Uses the time the packet entered the link, the same test as for the sent count, so a
      // packet is in both totals or in neither.
      const bool measured = p.sent >= sc_.warm_up;
      if (measured) fm_[p.flow].lost();
    } else if (p.kind == PktKind::Feedback) {
      // Lost reports are counted over the whole run, warm-up included.
      fm_[p.flow].reports_lost += 1;
    }
    release(slot);
  }

  void deliver(std::uint32_t slot, MonoNs t) {
    Packet& p = slab_[slot];
    const std::uint16_t f = p.flow;
    // Feedback and acknowledgements do not count as delivered data, though they take up link time.
    if (is_data(p.kind)) {
      fm_[f].delivered(t, p.bytes);
      links_[data_link(f)].m.delivered(t, p.bytes);
    }
    switch (p.kind) {
      case PktKind::Media:
        viewer_arrival(f, p.seq, p.ecn, t);
        break;
      case PktKind::Feedback:
        host_feedback(f, p.payload, t);
        break;
      case PktKind::TcpData: {
        Packet ack;
        ack.bytes = kAckBytes;
        // The answer names the very segment that arrived instead of the next one expected, so
        // tcp_ack can mark segments one by one.
        ack.seq = p.seq;
        ack.flow = f;
        ack.kind = PktKind::TcpAck;
        const std::uint32_t s = alloc(std::move(ack));
        enqueue(answer_link(f), s, t);
        break;
      }
      case PktKind::TcpAck:
        tcp_ack(f, p.seq, t);
        break;
    }
    release(slot);
  }

  // ---- media flows ----

  void media_send(std::uint32_t f, MonoNs t) {
    const FlowSpec& flow = sc_.flows[f];
    // Returning without pushing a new event ends the flow's sending for good.
    if (flow.stop && t >= flow.stop) return;
    MonoNs until = 0;
    if (paused(flow, t, &until)) {
      // The sender sleeps through the pause with a single event; the controller gets no calls from
      // the pacing tick meanwhile.
      push(until, Ev::MediaSend, f);
      return;
    }
    MediaRun& m = media_[f];
    // the pacing tick: the path epoch check, then the feedback watchdog
    while (m.next_epoch < flow.epoch_changes.size() && flow.epoch_changes[m.next_epoch] <= t) {
      m.cc->on_path_epoch_changed(t);
      m.next_epoch += 1;
    }
    // Runs before the target is read, so that a cut for missing feedback already applies to this
    // packet.
    m.cc->on_feedback_gap(t);
    const bool lost = m.cc->feedback_lost();
    const std::uint32_t rate = m.cc->target_rate_bps();
    // The last argument is true only when a report has arrived and the controller does not
    // consider feedback lost.
    fm_[f].target(t, rate, fm_[f].reports > 0 && !lost);
    const std::uint32_t seq = m.next_seq++;
    m.cc->on_packet_sent(seq, flow.packet_size, t);
    // One record per sequence number, in order: viewer and reports find a packet at seq - 1.
    m.recs.push_back({t, 0, 0});
    Packet p;
    p.bytes = flow.packet_size;
    p.seq = seq;
    p.flow = static_cast<std::uint16_t>(f);
    p.kind = PktKind::Media;
    enqueue(data_link(p.flow), alloc(std::move(p)), t);
    // The time the packet takes at the target rate: 1200 bytes at 1 Mbit/s give 9.6 ms. The lower
    // bound of 1000 bit/s prevents a division by zero.
    const double gap = static_cast<double>(flow.packet_size) * 8e9 / std::max(rate, 1000u);
    push(t + static_cast<MonoNs>(gap), Ev::MediaSend, f);
  }

  void viewer_arrival(std::uint16_t f, std::uint32_t seq, std::uint8_t ecn, MonoNs t) {
    MediaRun& m = media_[f];
    auto& r = m.recs[seq - 1];
    r.arrival = t;
    r.ecn = ecn;
    if (seq > m.highest_rx)
      m.highest_rx = seq;
    else
      fm_[f].reordered += 1;
    // Zero means that nothing has arrived yet, so the first packet only sets the reference.
    if (m.prev_arrival) {
      // The change in transit time between neighbouring arrivals: packets sent 10 ms apart and
      // received 14 ms apart give 4 ms, and from zero the smoothed jitter rises to 0.25 ms.
      const double d = std::fabs(static_cast<double>(t) - static_cast<double>(m.prev_arrival) -
                                 (static_cast<double>(r.sent) - static_cast<double>(m.prev_sent)));
      m.jitter_ns += (d - m.jitter_ns) / 16;
    }
    m.prev_arrival = t;
    m.prev_sent = r.sent;
  }

  // The viewer's report: every packet up to the newest arrival; with one FIFO per flow a
  // packet below it that has not arrived is lost.
  void feedback_timer(std::uint32_t f, MonoNs t) {
    const FlowSpec& flow = sc_.flows[f];
    // Reports go on for a second after the stop, to cover packets that were still under way.
    if (flow.stop && t >= flow.stop + kSec) return;
    // Rearmed before the return below, so an interval without arrivals does not end the reports.
    push(t + flow.feedback_interval, Ev::FeedbackTimer, f);
    MediaRun& m = media_[f];
    if (m.highest_rx < m.next_report) return;
    std::vector<MonoNs> arr;
    std::vector<std::uint8_t> ecn;
    arr.reserve(m.highest_rx - m.next_report + 1);
    ecn.reserve(arr.capacity());
    for (std::uint32_t s = m.next_report; s <= m.highest_rx; ++s) {
      // A packet that never arrived keeps its arrival of 0, and that is how the loss enters the
      // report.
      arr.push_back(m.recs[s - 1].arrival);
      ecn.push_back(m.recs[s - 1].ecn);
    }
    const auto& newest = m.recs[m.highest_rx - 1];
    const std::uint32_t back = answer_link(static_cast<std::uint16_t>(f));
    // The newest packet's transit, queueing included, plus the way back and the present queue on
    // the return link.
    const MonoNs rtt = (newest.arrival - newest.sent) + flow.one_way + links_[back].current_wait(t);
    Packet p;
    p.payload = encode_cc_feedback(
        m.next_report, arr, ecn, static_cast<std::uint32_t>(rtt / 1000),
        static_cast<std::uint32_t>(m.jitter_ns / 1000), kEpoch,
        links_[data_link(static_cast<std::uint16_t>(f))].setup->ecn_mark_above != 0);
    p.bytes = static_cast<std::uint32_t>(p.payload.size()) + kFeedbackOverhead;
    p.flow = static_cast<std::uint16_t>(f);
    p.kind = PktKind::Feedback;
    // Each packet is reported once; if this report is lost, its contents are not sent again.
    m.next_report = m.highest_rx + 1;
    enqueue(back, alloc(std::move(p)), t);
  }

  void host_feedback(std::uint16_t f, const std::vector<std::uint8_t>& value, MonoNs t) {
    MediaRun& m = media_[f];
    // The values pass through the real encoder and decoder, so the controller sees them with the
    // precision of the wire format. The receive time goes in as microseconds.
    m.cc->on_feedback(decode_feedback_value(value, kEpoch, (t - kEpoch) / 1000));
    fm_[f].reports += 1;
    if (m.gcc) {
      const double e = m.gcc->state().estimate_bps;
      // Written as a negated range test so that NaN fails it too. One failure marks the flow for
      // the rest of the run.
      if (!(e >= m.floor_bps - 1e-6 && e <= m.ceiling_bps + 1e-6)) fm_[f].in_bounds = false;
    }
  }

  // ---- TCP-like flows ----

  void tcp_start(std::uint32_t f, MonoNs t) {
    const FlowSpec& flow = sc_.flows[f];
    if (flow.stop && t >= flow.stop) return;
    TcpRun& c = tcp_[f];
    // a new connection: fresh window and RTT state; numbers go on so that stale answers
    // of the previous transfer are ignored, and a timer still queued stays accounted for
    const std::uint32_t seq = c.next_seq;
    const std::uint64_t transfers = c.transfers;
    const bool timer_pending = c.timer_pending;
    c = TcpRun{};
    // tcp_ack ignores numbers below base, which covers everything sent before this connection.
    c.next_seq = c.base = c.highest_acked = seq;
    c.timer_pending = timer_pending;
    c.active = true;
    // Stays 0 for a long flow, whose supply of data has no end.
    c.remaining = flow.kind == FlowKind::TcpShort ? flow.transfer_bytes : 0;
    c.transfers = transfers + 1;
    tcp_pump(f, t);
  }

  // Sends as many segments as the window allows and makes sure a timer is queued while any are
  // out. Called after a start, an acknowledgement and a timeout.
  void tcp_pump(std::uint32_t f, MonoNs t) {
    const FlowSpec& flow = sc_.flows[f];
    TcpRun& c = tcp_[f];
    // Stops new segments only; those already out are still answered and timed.
    if (flow.stop && t >= flow.stop) c.active = false;
    const bool short_flow = flow.kind == FlowKind::TcpShort;
    const bool was_idle = c.inflight == 0;
    bool sent = false;
    // At least one segment may be out, so a small window cannot stall the flow.
    while (c.active && c.inflight < std::max(1.0, std::floor(c.cwnd))) {
      std::uint32_t payload = kTcpPayload;
      if (short_flow) {
        if (c.remaining == 0) break;
        payload = static_cast<std::uint32_t>(std::min<std::uint64_t>(kTcpPayload, c.remaining));
        c.remaining -= payload;
      }
      c.out.push_back({t, payload, TcpRun::St::Out});
      c.inflight += 1;
      Packet p;
      p.bytes = payload + kTcpHeaders;
      p.seq = c.next_seq++;
      p.flow = static_cast<std::uint16_t>(f);
      p.kind = PktKind::TcpData;
      enqueue(data_link(p.flow), alloc(std::move(p)), t);
      sent = true;
    }
    // Starts the timeout afresh only when nothing was out before; otherwise acknowledgements move
    // it.
    if (sent && was_idle) c.deadline = t + c.rto;
    if (c.inflight > 0 && !c.timer_pending) {
      c.timer_pending = true;
      push(c.deadline, Ev::TcpTimer, f);
    }
  }

  void tcp_loss_event(TcpRun& c) {
    // One cut per round of losses: until a segment sent after the cut is acknowledged, further
    // losses leave the window alone. A window of 20 goes to 10, not on to 5.
    if (c.in_recovery) return;
    c.ssthresh = std::max(c.cwnd / 2, 2.0);
    c.cwnd = c.ssthresh;
    c.in_recovery = true;
    c.recovery_point = c.next_seq - 1;
  }

  void tcp_ack(std::uint32_t f, std::uint32_t seq, MonoNs t) {
    const FlowSpec& flow = sc_.flows[f];
    TcpRun& c = tcp_[f];
    if (seq < c.base || seq >= c.next_seq) return;
    auto& s = c.out[seq - c.base];
    if (s.st == TcpRun::St::Acked) return;
    // A segment already declared lost was taken out of inflight then, so it must not be subtracted
    // twice.
    if (s.st == TcpRun::St::Out) c.inflight -= 1;
    s.st = TcpRun::St::Acked;
    const double sample = static_cast<double>(t - s.sent);
    // The first sample sets the average and half of it as the variation: 100 ms gives 100 + 4 * 50
    // = 300 ms for the timeout. Lost data goes out under new numbers, so a sample cannot mix up
    // two sendings.
    if (c.srtt == 0) {
      c.srtt = sample;
      c.rttvar = sample / 2;
    } else {
      c.rttvar = 0.75 * c.rttvar + 0.25 * std::fabs(c.srtt - sample);
      c.srtt = 0.875 * c.srtt + 0.125 * sample;
    }
    c.rto = std::max<MonoNs>(200 * kMs, static_cast<MonoNs>(c.srtt + 4 * c.rttvar));
    c.highest_acked = std::max(c.highest_acked, seq);
    if (c.in_recovery && seq > c.recovery_point) c.in_recovery = false;
    // Slow start adds one segment per acknowledgement; above the threshold 1/cwnd adds about one
    // per round trip.
    if (!c.in_recovery) c.cwnd += c.cwnd < c.ssthresh ? 1.0 : 1.0 / c.cwnd;
    // three later segments acknowledged: the segment is lost
    for (std::size_t i = 0; i < c.out.size() && c.base + i + 3 <= c.highest_acked; ++i) {
      auto& o = c.out[i];
      if (o.st != TcpRun::St::Out) continue;
      o.st = TcpRun::St::Lost;
      c.inflight -= 1;
      // Lost payload goes back to the supply and is sent again under new numbers.
      if (flow.kind == FlowKind::TcpShort) c.remaining += o.payload;
      tcp_loss_event(c);
    }
    // Drops finished segments from the front. base has to advance with each, as it ties segment
    // numbers to positions in out.
    while (!c.out.empty() && c.out.front().st != TcpRun::St::Out) {
      c.out.pop_front();
      c.base += 1;
    }
    // Only the deadline moves; the queued event finds out when it fires.
    c.deadline = t + c.rto;
    // The transfer is complete once nothing is left to send or out, and the next one follows after
    // a random idle time.
    if (flow.kind == FlowKind::TcpShort && c.remaining == 0 && c.inflight == 0) {
      c.active = false;
      std::uniform_int_distribution<MonoNs> idle(0, flow.idle_max);
      push(t + idle(rng_), Ev::TcpStart, f);
      return;
    }
    tcp_pump(f, t);
  }

  void tcp_timer(std::uint32_t f, MonoNs t) {
    const FlowSpec& flow = sc_.flows[f];
    TcpRun& c = tcp_[f];
    c.timer_pending = false;
    if (c.inflight == 0) return;
    // Acknowledgements moved the deadline after this event was queued, so it is queued again for
    // the new time.
    if (t < c.deadline) {
      c.timer_pending = true;
      push(c.deadline, Ev::TcpTimer, f);
      return;
    }
    for (auto& o : c.out) {
      if (o.st != TcpRun::St::Out) continue;
      o.st = TcpRun::St::Lost;
      if (flow.kind == FlowKind::TcpShort) c.remaining += o.payload;
    }
    // No segment is Out any more, so this empties the deque and base reaches next_seq. Late
    // answers to these segments are then ignored.
    while (!c.out.empty() && c.out.front().st != TcpRun::St::Out) {
      c.out.pop_front();
      c.base += 1;
    }
    c.inflight = 0;
    c.ssthresh = std::max(c.cwnd / 2, 2.0);
    c.cwnd = 1;
    // Any segment sent from now on lies past the recovery point, so its first acknowledgement ends
    // recovery and slow start begins.
    c.in_recovery = true;
    c.recovery_point = c.next_seq - 1;
    // Doubles with each timeout in a row, up to 60 s; the next valid acknowledgement computes it
    // anew.
    c.rto = std::min<MonoNs>(2 * c.rto, 60 * kSec);
    tcp_pump(f, t);
  }

  // ---- results ----

  Result finish() {
    Result r;
    r.name = sc_.name;
    r.title = sc_.title;
    r.events = events_;
    for (std::size_t i = 0; i < sc_.flows.size(); ++i) {
      FlowResult fr = fm_[i].result(sc_, sc_.flows[i]);
      // Flows without this kind of controller keep the default counts.
      if (media_[i].gcc) {
        fr.decreases = media_[i].gcc->state().decreases;
        fr.feedback_lost_episodes = media_[i].gcc->state().feedback_loss_episodes;
      }
      r.flows.push_back(std::move(fr));
    }
    r.forward = direction_result(sc_, false, links_[0].m, fm_);
    r.reverse = direction_result(sc_, true, links_[1].m, fm_);
    return r;
  }

  const Scenario& sc_;
  // The caller's log has to stay alive during the run, since the controllers' sinks call it
  // through this reference.
  const FlowLog& log_;
  MonoNs now_ = 0;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
  std::priority_queue<Event, std::vector<Event>, Later> ev_;
  std::uint64_t order_ = 0, events_ = 0;
  std::vector<Packet> slab_;
  std::vector<std::uint32_t> free_;
  LinkRun links_[2];
  std::vector<MediaRun> media_;
  std::vector<TcpRun> tcp_;
  std::vector<FlowMeasure> fm_;
};

}  // namespace

// The Result is returned by value and holds nothing of the simulation, which ends with this call.
// The same scenario and seed repeat the same run.
Result run(const Scenario& sc, const FlowLog& log) {
  Sim sim(sc, log);
  return sim.run();
}

}  // namespace zv::ccsim
