// The scenarios: the basic test cases of RFC 8867 (variable capacity with one and two flows,
// a congested feedback link, round-trip fairness, competing TCP, pause and resume), starts far
// above and below the link, loss without congestion, jitter and a delay spike.
//
// Each media flow starts at its ceiling, as a session does; unless a scenario says otherwise
// that ceiling is 1.2 times the highest capacity the link offers in the scenario.

#include <fmt/format.h>

#include "zv/ccsim/ccsim.hpp"

namespace zv::ccsim {

namespace {

// Builds the fixed list of test scenarios as plain data; nothing is simulated here. The helpers
// media, link and at convert Mbit/s and seconds to the units of the specs, and rfc_5_1 and
// no_congestion give templates for scenarios that differ in a few values. all_scenarios returns
// them in the order the table prints them, and find_scenario picks one by name. Titles are written
// by hand beside the numbers, so a change to one has to be made in the other.
constexpr std::uint64_t kMbit = 1'000'000;

// one_way is charged in both directions by the simulation, so it is half the base round trip: 50
// ms here is an RTT of 100 ms. The ceiling is stored in 32 bits, which limits it to about 4294
// Mbit/s.
FlowSpec media(std::string label, double ceiling_mbit, MonoNs one_way, MonoNs start = 0) {
  FlowSpec f;
  f.kind = FlowKind::Media;
  f.label = std::move(label);
  f.rate_bps = static_cast<std::uint32_t>(ceiling_mbit * kMbit);
  f.one_way = one_way;
  f.start = start;
  return f;
}

// The buffer is a time, not a size. The simulation turns it into bytes at the current capacity, so
// a capacity step also resizes it.
LinkSpec link(std::vector<CapacityStep> steps, MonoNs buffer) {
  LinkSpec l;
  l.capacity = std::move(steps);
  l.buffer = buffer;
  return l;
}

CapacityStep at(double s, double mbit) {
  return {static_cast<MonoNs>(s * 1e9), static_cast<std::uint64_t>(mbit * kMbit)};
}

// RFC 8867 paths: 50 ms one way, a 300 ms drop-tail buffer.
constexpr MonoNs kRfcOneWay = 50 * kMs;
// At 1 Mbit/s this holds 37500 bytes, at 2.5 Mbit/s 93750.
constexpr MonoNs kRfcBuffer = 300 * kMs;

// scale multiplies the four capacities but not start_mbit, so a caller that scales the link has to
// scale the start rate itself.
Scenario rfc_5_1(std::string name, double scale, double start_mbit, std::string note) {
  Scenario s;
  s.name = std::move(name);
  s.title = fmt::format(
      "RFC 8867 5.1 variable capacity {:g} -> {:g} -> {:g} -> {:g} Mbit/s at 0/40/60/80 s, one "
      "flow starting at {:g} Mbit/s{}, RTT 100 ms, 300 ms buffer",
      1 * scale, 2.5 * scale, 0.6 * scale, 1 * scale, start_mbit, note);
  s.forward = link({at(0, 1 * scale), at(40, 2.5 * scale), at(60, 0.6 * scale), at(80, 1 * scale)},
                   kRfcBuffer);
  s.flows = {media("A", start_mbit, kRfcOneWay)};
  s.duration = 100 * kSec;
  return s;
}

// Callers add their loss, jitter or spikes to the scenario this returns. The controller never has
// to yield to the link, so utilisation can reach at most about 80 %.
Scenario no_congestion(std::string name, std::string title) {
  // a 25 Mbit/s link under a 20 Mbit/s ceiling: any cut is the controller's own doing
  Scenario s;
  s.name = std::move(name);
  s.title = std::move(title) + ", 25 Mbit/s link under a 20 Mbit/s ceiling, RTT 40 ms";
  s.forward = link({at(0, 25)}, 100 * kMs);
  s.flows = {media("A", 20, 20 * kMs)};
  s.duration = 30 * kSec;
  return s;
}

}  // namespace

// Names have to be unique, because find_scenario returns the first match. Each call builds the
// whole list again, so a caller may change its copy freely.
std::vector<Scenario> all_scenarios() {
  std::vector<Scenario> v;

  // 3 is 1.2 times the highest step of 2.5, and 30 is the same for the tenfold link; the third
  // variant starts at 20 times the first capacity.
  v.push_back(rfc_5_1("rfc-5.1", 1, 3, ""));
  v.push_back(rfc_5_1("rfc-5.1x10", 10, 30, ""));
  v.push_back(rfc_5_1("rfc-5.1-default", 1, 20, " (the session default)"));

  {
    Scenario s;
    s.name = "rfc-5.2";
    s.title =
        "RFC 8867 5.2 two flows, capacity 4 -> 2 -> 3.5 Mbit/s at 0/25/50 s, RTT 100 ms, 300 ms "
        "buffer";
    s.forward = link({at(0, 4), at(25, 2), at(50, 3.5)}, kRfcBuffer);
    s.flows = {media("A", 4.8, kRfcOneWay), media("B", 4.8, kRfcOneWay)};
    s.duration = 100 * kSec;
    // Leaves the first seconds, when both flows come down from 4.8 Mbit/s, out of the fairness
    // average.
    s.fairness_from = 5 * kSec;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "rfc-5.3";
    s.title =
        "RFC 8867 5.3 congested feedback link: A forward over 2 -> 1 -> 0.5 -> 2 Mbit/s at "
        "0/20/40/60 s, B backward over 2 -> 0.8 -> 2 Mbit/s at 0/35/70 s, each answered over the "
        "other's link, RTT 100 ms, 300 ms buffers";
    s.forward = link({at(0, 2), at(20, 1), at(40, 0.5), at(60, 2)}, kRfcBuffer);
    s.reverse = link({at(0, 2), at(35, 0.8), at(70, 2)}, kRfcBuffer);
    s.flows = {media("A", 2.4, kRfcOneWay), media("B", 2.4, kRfcOneWay)};
    // B's data crosses the reverse link and its reports the forward one, so each flow's feedback
    // queues behind the other flow's media.
    s.flows[1].reverse = true;
    s.duration = 100 * kSec;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "rfc-5.4";
    s.title =
        "RFC 8867 5.4 round-trip fairness: five flows with RTT 20/50/100/200/300 ms starting at "
        "0/10/20/30/40 s, 4 Mbit/s, 300 ms buffer";
    s.forward = link({at(0, 4)}, kRfcBuffer);
    // One-way delays, half of the round trips in the title: 10 ms for 20, 150 ms for 300.
    const MonoNs owd[] = {10 * kMs, 25 * kMs, 50 * kMs, 100 * kMs, 150 * kMs};
    const char* names[] = {"A", "B", "C", "D", "E"};
    for (int i = 0; i < 5; ++i)
      s.flows.push_back(media(names[i], 4.8, owd[i], static_cast<MonoNs>(i) * 10 * kSec));
    s.duration = 300 * kSec;
    // The last flow starts at 40 s, which gives it 20 s before fairness is averaged.
    s.fairness_from = 60 * kSec;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "rfc-5.5";
    s.title =
        "RFC 8867 5.5 one flow against a long NewReno TCP flow from 5 s, 2 Mbit/s, RTT 100 ms, "
        "300 ms buffer";
    s.forward = link({at(0, 2)}, kRfcBuffer);
    // A TCP flow in this direction keeps direction_result from judging settling, so the table
    // shows "-" for drain and settle. rate_bps is not set because the TCP code does not read it.
    FlowSpec tcp;
    tcp.kind = FlowKind::TcpLong;
    tcp.label = "TCP";
    tcp.one_way = kRfcOneWay;
    tcp.start = 5 * kSec;
    s.flows = {media("A", 2.4, kRfcOneWay), tcp};
    s.duration = 120 * kSec;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "rfc-5.6";
    s.title =
        "RFC 8867 5.6 one flow against ten sources of short TCP transfers (50 kB, idle 0-10 s "
        "between), 2 Mbit/s, RTT 100 ms, 300 ms buffer";
    s.forward = link({at(0, 2)}, kRfcBuffer);
    s.flows = {media("A", 2.4, kRfcOneWay)};
    // The labels run from T0 to T9, and the output shows T0 for all of them, so the first must
    // keep that name.
    for (int i = 0; i < 10; ++i) {
      FlowSpec tcp;
      tcp.kind = FlowKind::TcpShort;
      tcp.label = fmt::format("T{}", i);
      tcp.one_way = kRfcOneWay;
      tcp.start = 5 * kSec;
      // 50000 bytes make 35 segments: 34 full ones of 1448 bytes and a last one of 768.
      tcp.transfer_bytes = 50'000;
      tcp.idle_max = 10 * kSec;
      s.flows.push_back(tcp);
    }
    s.duration = 120 * kSec;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "rfc-5.7";
    s.title =
        "RFC 8867 5.7 pause and resume: three flows, B pauses at 40 s and resumes at 60 s, 3.5 "
        "Mbit/s, RTT 100 ms, 300 ms buffer";
    s.forward = link({at(0, 3.5)}, kRfcBuffer);
    s.flows = {media("A", 4.2, kRfcOneWay), media("B", 4.2, kRfcOneWay),
               media("C", 4.2, kRfcOneWay)};
    // While B is paused, fairness compares A and C only; B counts again from 61 s, one second
    // after it resumes.
    s.flows[1].pauses = {{40 * kSec, 60 * kSec}};
    s.duration = 120 * kSec;
    s.fairness_from = 5 * kSec;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "far-above";
    s.title = "start far above the link: 20 Mbit/s into 4 Mbit/s, RTT 40 ms, 100 ms buffer";
    // The start rate is five times the capacity, and the buffer holds 50000 bytes.
    s.forward = link({at(0, 4)}, 100 * kMs);
    s.flows = {media("A", 20, 20 * kMs)};
    s.duration = 30 * kSec;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "far-below";
    s.title = "start far below the link: a 20 Mbit/s ceiling on a 50 Mbit/s link, RTT 40 ms";
    // The ceiling keeps utilisation at or below about 40 %. Settling is judged against the 20
    // Mbit/s the flow may send, not against the link.
    s.forward = link({at(0, 50)}, 100 * kMs);
    s.flows = {media("A", 20, 20 * kMs)};
    s.duration = 30 * kSec;
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "steps-20-5-20";
    s.title = "capacity 20 -> 5 -> 20 Mbit/s at 10/20 s, start 20 Mbit/s, RTT 40 ms, 100 ms buffer";
    s.forward = link({at(0, 20), at(10, 5), at(20, 20)}, 100 * kMs);
    // The ceiling equals the highest capacity here instead of 1.2 times it.
    s.flows = {media("A", 20, 20 * kMs)};
    s.duration = 45 * kSec;
    v.push_back(s);
  }
  {
    // the profile that the test of the real path runs through tc between two network
    // namespaces, for comparing the model with the real path
    Scenario s;
    s.name = "tc-8-2-8";
    s.title =
        "capacity 8 -> 2 -> 8 Mbit/s at 10/20 s, start 9.6 Mbit/s, RTT 40 ms, 100 ms buffer (the "
        "real path's profile)";
    s.forward = link({at(0, 8), at(10, 2), at(20, 8)}, 100 * kMs);
    s.flows = {media("A", 9.6, 20 * kMs)};
    s.duration = 45 * kSec;
    v.push_back(s);
  }
  {
    // the real path's second profile: a link slower than a tenth of the session's default
    // start rate, judged over its last 10 s
    Scenario s;
    s.name = "tc-1";
    s.title =
        "a 1 Mbit/s link, start 20 Mbit/s (the session default), RTT 40 ms, 100 ms buffer, "
        "measured over the last 10 s (the real path's slow profile)";
    s.forward = link({at(0, 1)}, 100 * kMs);
    s.flows = {media("A", 20, 20 * kMs)};
    s.duration = 25 * kSec;
    // Rates, loss and queue percentiles count from 15 s on, but drain and settle times are still
    // judged from the start at 0 s.
    s.warm_up = 15 * kSec;
    v.push_back(s);
  }
  // p is a fraction and the name carries percent: 0.05 becomes "loss-5".
  for (double p : {0.01, 0.05, 0.10}) {
    Scenario s = no_congestion(fmt::format("loss-{:g}", p * 100),
                               fmt::format("{:g} % random loss without congestion", p * 100));
    s.forward.loss = LossModel::random(p);
    v.push_back(s);
  }
  {
    Scenario s = no_congestion(
        "ge-loss",
        "bursty loss without congestion: Gilbert-Elliott, bursts of ~10 packets, half "
        "of them lost, ~2 % on average");
    // The chain is bad for 0.004 / 0.104 = 3.8 % of packets and loses half of those, about 1.9 %.
    // A bad spell lasts 1 / 0.1 = 10 packets on average.
    s.forward.loss = LossModel::gilbert_elliott(0.004, 0.1, 0.5);
    v.push_back(s);
  }
  {
    Scenario s = no_congestion("ge-outage",
                               "bursty loss without congestion: Gilbert-Elliott, outages of ~50 "
                               "packets (25 ms), ~2 % on average");
    // Here every packet of a bad spell is lost: 0.0004 / 0.0204 is about 2 %, in spells of 1 /
    // 0.02 = 50 packets.
    s.forward.loss = LossModel::gilbert_elliott(0.0004, 0.02, 1.0);
    v.push_back(s);
  }
  {
    Scenario s = no_congestion(
        "jitter-10",
        "delay jitter of +-10 ms without congestion (redrawn every 10 ms, order kept)");
    s.forward.jitter = 10 * kMs;
    v.push_back(s);
  }
  {
    Scenario s = no_congestion("jitter-10-probe",
                               "delay jitter of +-10 ms as jitter-10, with the delay-response "
                               "probe on (noise_probe) and armed by a path epoch change at 1 s");
    s.forward.jitter = 10 * kMs;
    s.flows[0].noise_probe = true;
    // The controller hears of the change at its first paced send at or after 1 s.
    s.flows[0].epoch_changes = {kSec};
    v.push_back(s);
  }
  {
    Scenario s = no_congestion("jitter-10-iid",
                               "delay jitter of +-10 ms without congestion (drawn for every "
                               "packet, order kept)");
    s.forward.jitter = 10 * kMs;
    // A period of zero makes the link draw a new delay for each packet.
    s.forward.jitter_period = 0;
    v.push_back(s);
  }
  {
    Scenario s = no_congestion("stall-200",
                               "a 200 ms stall at 10 s: the link holds what it sends, then "
                               "releases it at once");
    // The last field selects holding: a packet that leaves the queue at 10.05 s waits the
    // remaining 150 ms, so all that leave during the stall arrive together at 10.22 s.
    s.forward.spikes = {{10 * kSec, 200 * kMs, 0, true}};
    v.push_back(s);
  }
  {
    Scenario s = no_congestion("delay-step-200", "200 ms more delay for 0.5 s at 10 s");
    // Order is kept when the extra delay ends: a packet leaving at 10.5 s would arrive at 10.52 s
    // but is held behind earlier ones, due at up to 10.72 s.
    s.forward.spikes = {{10 * kSec, 500 * kMs, 200 * kMs}};
    v.push_back(s);
  }
  {
    Scenario s;
    s.name = "loss-2-at-10";
    s.title =
        "2 % random loss at a 10 Mbit/s bottleneck, start 20 Mbit/s, RTT 40 ms, 100 ms buffer";
    s.forward = link({at(0, 10)}, 100 * kMs);
    // The only loss scenario where the queue fills as well, so the controller meets random loss
    // and real congestion together.
    s.forward.loss = LossModel::random(0.02);
    s.flows = {media("A", 20, 20 * kMs)};
    s.duration = 30 * kSec;
    v.push_back(s);
  }
  return v;
}

// An unknown name gives a default Scenario, and callers recognise it by its empty name.
Scenario find_scenario(std::string_view name) {
  for (auto& s : all_scenarios())
    if (s.name == name) return s;
  return {};
}

}  // namespace zv::ccsim
