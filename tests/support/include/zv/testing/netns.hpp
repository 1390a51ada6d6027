#pragma once
// Two network namespaces joined by a veth pair, for the tests that shape the network with tc:
// a rate limit (tbf with a drop-tail queue), a delay, jitter and random loss on either side's
// outgoing traffic, a rate that changes during the test, and functions or child processes that
// run inside one side. Needs root (the test skips otherwise).
//
//   ZV_REQUIRE_NETNS(net);                       // skips when not root or iproute2 is missing
//   ASSERT_EQ(net.shape(zv::testing::NetSide::a, {.rate_mbit = 8, .delay_ms = 40}), "");
//   auto sock = net.in(zv::testing::NetSide::a, [] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
//   // `sock` lives in side a and reaches side b at net.address(zv::testing::NetSide::b)
//   ASSERT_EQ(net.set_rate(zv::testing::NetSide::a, 2), "");
//   auto host = net.spawn(zv::testing::NetSide::b, {"zv-host", "--listen", "10.201.0.2:0"});
//
// The namespaces are named after the test process ("zvt<pid>n<k>a" and "…b"), so parallel
// test processes never collide. They are removed by the destructor; when the process is killed
// before that, a small watcher process it started removes them as soon as the process is gone,
// and a later test process sweeps any that are left of a process that no longer runs.
#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zv/testing/xvfb.hpp"

namespace zv::testing {

// Output (standard output and error together) and exit status of a finished program.
struct CommandResult {
  int status = -1;  // -1: not started or not ended within the time
  std::string output;
};

// Runs a program to its end, reading what it prints; gives up after `timeout`.
inline CommandResult run_capture(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  ChildProcess::Options opt;
  opt.pipes = true;
  opt.quiet = false;
  opt.merge_stderr = true;
  CommandResult r;
  auto c = ChildProcess::spawn(argv, opt);
  if (!c) return r;
  c->close_input();
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto line = c->read_line(std::chrono::milliseconds(200));
    if (line) {
      r.output += *line + "\n";
      continue;
    }
    if (auto st = c->wait(std::chrono::milliseconds(0))) {
      // the rest of what it printed before it ended
      while (auto rest = c->read_line(std::chrono::milliseconds(50))) r.output += *rest + "\n";
      r.status = *st;
      return r;
    }
  }
  return r;
}

// Full path of a system tool (iproute2's live in /usr/sbin, which a test's PATH may lack).
inline std::string system_tool(const std::string& name) {
  if (have_program(name)) return name;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return dir + name;
  return {};
}

// Why network namespaces cannot be used here, or empty when they can.
inline std::string netns_unavailable() {
  if (::geteuid() != 0) return "network-namespace tests need root (CI runs them as root)";
  if (system_tool("ip").empty() || system_tool("tc").empty())
    return "network-namespace tests need ip and tc (Debian package iproute2)";
  if (system_tool("iptables").empty())
    return "network-namespace tests need iptables (Debian package iptables)";
  return {};
}

enum class NetSide { a, b };

// What happens to the traffic that leaves one side: a tbf rate limit with a drop-tail queue of
// `queue_ms` at that rate, then (where the packets arrive) a delay, jitter and random loss.
struct NetShape {
  double rate_mbit = 0;  // 0: no rate limit
  int queue_ms = 100;    // the rate limiter's queue, as time at its rate
  int delay_ms = 0;
  int jitter_ms = 0;  // each packet's delay is spread evenly over ±jitter (it may reorder) ...
  int jitter_period_ms = 0;  // ... or, when set, one draw holds this long and the order is kept
  double loss_percent = 0;
};

// Holds the packets that arrive in a namespace for a while, or drops some, as a link's delay
// and loss would: iptables puts every packet that arrives over the veth into a netfilter queue, and
// a thread of the test process gives each its verdict when its time comes. (The kernel here
// has no netem, so the delay is made this way.) A link's delay does not depend on how busy the
// machine is, so each packet's delay runs from the kernel's receive stamp, not from when the
// thread got to it, and the thread asks for real-time scheduling, so that on a loaded machine
// its verdicts are not late by the milliseconds a busy scheduler would add (without the right
// to, it runs as an ordinary thread).
class DelayLine {
 public:
  DelayLine() = default;
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;
  ~DelayLine() { stop(); }

  // Binds queue 0 of the namespace the calling thread is in and starts the thread. Empty on
  // success, else why not.
  std::string start_here() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd_ < 0) return std::string("netfilter netlink socket: ") + std::strerror(errno);
    const int big = 8 << 20, one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return std::string("netfilter netlink bind: ") + std::strerror(errno);
    nfqnl_msg_config_cmd cmd{};
    cmd.command = NFQNL_CFG_CMD_BIND;
    cmd.pf = htons(AF_INET);
    if (auto e = config(NFQA_CFG_CMD, &cmd, sizeof cmd); !e.empty()) return e;
    nfqnl_msg_config_params params{};
    params.copy_range = htonl(0);
    params.copy_mode = NFQNL_COPY_META;
    if (auto e = config(NFQA_CFG_PARAMS, &params, sizeof params); !e.empty()) return e;
    const std::uint32_t maxlen = htonl(100000);
    if (auto e = config(NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen); !e.empty()) return e;
    // Any socket that asks for receive stamps makes the kernel stamp every packet it takes
    // in; the queue then passes each packet's stamp along.
    stamps_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (stamps_ >= 0) ::setsockopt(stamps_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  // `jitter_period_ms` 0: each packet draws its own jitter and may overtake another; else one
  // draw holds for that long and no packet leaves before one that came earlier (a path whose
  // delay wanders, as the simulator's jitter does).
  void set(int delay_ms, int jitter_ms, double loss_percent, int jitter_period_ms = 0) {
    std::lock_guard lock(mu_);
    delay_ns_ = static_cast<std::int64_t>(delay_ms) * 1'000'000;
    jitter_ns_ = static_cast<std::int64_t>(jitter_ms) * 1'000'000;
    loss_ = loss_percent / 100.0;
    jitter_period_ns_ = static_cast<std::int64_t>(jitter_period_ms) * 1'000'000;
  }

  // Packets that went through, and that were dropped as lost.
  std::uint64_t passed() const { return passed_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

  void stop() {
    if (thread_.joinable()) {
      const std::uint64_t v = 1;
      [[maybe_unused]] auto n = ::write(wake_, &v, sizeof v);
      thread_.join();
    }
    if (wake_ >= 0) ::close(std::exchange(wake_, -1));
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (stamps_ >= 0) ::close(std::exchange(stamps_, -1));
  }

 private:
  static std::int64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  // One nfnetlink message of the queue subsystem with one attribute.
  std::vector<char> message(std::uint16_t type, std::uint16_t flags, std::uint16_t attr,
                            const void* data, std::size_t len) {
    std::vector<char> buf(NLMSG_SPACE(sizeof(nfgenmsg)) + NLA_ALIGN(NLA_HDRLEN + len), 0);
    auto* nh = reinterpret_cast<nlmsghdr*>(buf.data());
    nh->nlmsg_len = static_cast<std::uint32_t>(buf.size());
    nh->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
    nh->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    nh->nlmsg_seq = ++seq_;
    auto* g = reinterpret_cast<nfgenmsg*>(NLMSG_DATA(nh));
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(0);
    auto* a = reinterpret_cast<nlattr*>(buf.data() + NLMSG_SPACE(sizeof(nfgenmsg)));
    a->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
    a->nla_type = attr;
    std::memcpy(reinterpret_cast<char*>(a) + NLA_HDRLEN, data, len);
    return buf;
  }

  // Sends a configuration message and waits for its acknowledgement.
  std::string config(std::uint16_t attr, const void* data, std::size_t len) {
    auto m = message(NFQNL_MSG_CONFIG, NLM_F_ACK, attr, data, len);
    if (::send(fd_, m.data(), m.size(), 0) < 0)
      return std::string("netfilter queue set-up: ") + std::strerror(errno);
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return "netfilter queue set-up: no answer";
    const auto* nh = reinterpret_cast<const nlmsghdr*>(buf);
    if (nh->nlmsg_type == NLMSG_ERROR) {
      const auto* err = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(nh));
      if (err->error != 0)
        return std::string("netfilter queue set-up: ") + std::strerror(-err->error);
    }
    return {};
  }

  void verdict(std::uint32_t id, std::uint32_t v) {
    nfqnl_msg_verdict_hdr h{htonl(v), htonl(id)};
    auto m = message(NFQNL_MSG_VERDICT, 0, NFQA_VERDICT_HDR, &h, sizeof h);
    [[maybe_unused]] auto n = ::send(fd_, m.data(), m.size(), 0);
  }

  void take_packets(std::vector<char>& buf) {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return;
      const std::int64_t now = now_ns();
      const std::int64_t wall = now_ns(CLOCK_REALTIME);
      int len = static_cast<int>(n);
      for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len);
           nh = NLMSG_NEXT(nh, len)) {
        if ((nh->nlmsg_type & 0xff) != NFQNL_MSG_PACKET) continue;
        int alen = static_cast<int>(nh->nlmsg_len - NLMSG_SPACE(sizeof(nfgenmsg)));
        auto* a =
            reinterpret_cast<nlattr*>(reinterpret_cast<char*>(nh) + NLMSG_SPACE(sizeof(nfgenmsg)));
        std::optional<std::uint32_t> id;
        std::int64_t arrived = now;
        while (alen >= static_cast<int>(NLA_HDRLEN) && a->nla_len >= NLA_HDRLEN &&
               a->nla_len <= alen) {
          const char* value = reinterpret_cast<char*>(a) + NLA_HDRLEN;
          if ((a->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR) {
            nfqnl_msg_packet_hdr ph{};
            std::memcpy(&ph, value, sizeof ph);
            id = ntohl(ph.packet_id);
          } else if ((a->nla_type & NLA_TYPE_MASK) == NFQA_TIMESTAMP) {
            // The kernel's receive stamp (wall clock, microseconds): how long ago it came.
            nfqnl_msg_packet_timestamp st{};
            std::memcpy(&st, value, sizeof st);
            const std::int64_t stamp = static_cast<std::int64_t>(be64toh(st.sec)) * 1'000'000'000 +
                                       static_cast<std::int64_t>(be64toh(st.usec)) * 1000;
            if (const std::int64_t ago = wall - stamp; ago >= 0 && ago < 1'000'000'000)
              arrived = now - ago;
          }
          alen -= NLA_ALIGN(a->nla_len);
          a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(a) + NLA_ALIGN(a->nla_len));
        }
        if (id) arrive(*id, arrived);
      }
    }
  }

  void arrive(std::uint32_t id, std::int64_t now) {
    std::int64_t delay = 0;
    double loss = 0;
    bool keep_order = false;
    {
      std::lock_guard lock(mu_);
      delay = delay_ns_;
      keep_order = jitter_period_ns_ > 0;
      if (jitter_ns_ > 0 && !keep_order) {
        delay += std::uniform_int_distribution<std::int64_t>(-jitter_ns_, jitter_ns_)(rng_);
      } else if (jitter_ns_ > 0) {
        if (now >= next_draw_) {
          drawn_ns_ = std::uniform_int_distribution<std::int64_t>(-jitter_ns_, jitter_ns_)(rng_);
          next_draw_ = now + jitter_period_ns_;
        }
        delay += drawn_ns_;
      }
      loss = loss_;
    }
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss) {
      verdict(id, NF_DROP);
      dropped_.fetch_add(1);
      return;
    }
    std::int64_t at = now + std::max<std::int64_t>(delay, 0);
    if (keep_order) at = std::max(at, last_release_);
    last_release_ = at;
    held_.push({at, id});
  }

  void run() {
    sched_param prio{};
    prio.sched_priority = 1;
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &prio);  // best effort
    std::vector<char> buf(1 << 16);
    for (;;) {
      const std::int64_t now = now_ns();
      while (!held_.empty() && held_.top().first <= now) {
        verdict(held_.top().second, NF_ACCEPT);
        held_.pop();
        passed_.fetch_add(1);
      }
      timespec wait{};
      timespec* timeout = nullptr;
      if (!held_.empty()) {
        const std::int64_t left = held_.top().first - now;
        wait.tv_sec = left / 1'000'000'000;
        wait.tv_nsec = left % 1'000'000'000;
        timeout = &wait;
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::ppoll(p, 2, timeout, nullptr) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) {
        // let what is held through, so that nothing stays queued in the kernel
        while (!held_.empty()) {
          verdict(held_.top().second, NF_ACCEPT);
          held_.pop();
        }
        return;
      }
      if (p[0].revents != 0) take_packets(buf);
    }
  }

  int fd_ = -1, wake_ = -1, stamps_ = -1;
  std::uint32_t seq_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::int64_t delay_ns_ = 0, jitter_ns_ = 0, jitter_period_ns_ = 0;
  std::int64_t next_draw_ = 0, drawn_ns_ = 0, last_release_ = 0;  // the line's thread only
  double loss_ = 0;
  std::mt19937_64 rng_{0x2f6b1d};
  using Held = std::pair<std::int64_t, std::uint32_t>;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  std::atomic<std::uint64_t> passed_{0}, dropped_{0};
};

class NetnsPair {
 public:
  // Makes both namespaces, the veth pair between them (side a 10.201.0.1/24, side b
  // 10.201.0.2/24) and brings up its ends and the loopback of each. Nothing when that failed;
  // `error` then says why.
  static std::optional<NetnsPair> create(std::string* error = nullptr) {
    sweep_stale();
    static std::atomic<int> counter{0};
    NetnsPair p;
    const std::string base =
        "zvt" + std::to_string(::getpid()) + "n" + std::to_string(counter.fetch_add(1));
    p.names_[0] = base + "a";
    p.names_[1] = base + "b";
    p.ip_ = system_tool("ip");
    p.tc_ = system_tool("tc");
    p.start_watcher();
    auto fail = [&](const CommandResult& r) -> std::optional<NetnsPair> {
      if (error != nullptr) *error = r.output.empty() ? "ip did not run" : r.output;
      return std::nullopt;  // `p` goes, and with it what was made
    };
    for (const auto& n : p.names_) {
      auto r = p.shell({p.ip_, "netns", "add", n});
      if (r.status != 0) return fail(r);
      p.made_ = true;
    }
    for (auto r : {p.shell({p.ip_, "link", "add", "zv-a", "netns", p.names_[0], "type", "veth",
                            "peer", "name", "zv-b", "netns", p.names_[1]}),
                   p.ip(NetSide::a, {"addr", "add", "10.201.0.1/24", "dev", "zv-a"}),
                   p.ip(NetSide::b, {"addr", "add", "10.201.0.2/24", "dev", "zv-b"}),
                   p.ip(NetSide::a, {"link", "set", "zv-a", "up"}),
                   p.ip(NetSide::b, {"link", "set", "zv-b", "up"}),
                   p.ip(NetSide::a, {"link", "set", "lo", "up"}),
                   p.ip(NetSide::b, {"link", "set", "lo", "up"})})
      if (r.status != 0) return fail(r);
    return p;
  }

  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  NetnsPair(NetnsPair&& o) noexcept { *this = std::move(o); }
  NetnsPair& operator=(NetnsPair&& o) noexcept {
    if (this != &o) {
      remove();
      names_ = std::move(o.names_);
      ip_ = std::move(o.ip_);
      tc_ = std::move(o.tc_);
      shapes_ = o.shapes_;
      lines_ = std::move(o.lines_);
      made_ = std::exchange(o.made_, false);
      watcher_fd_ = std::exchange(o.watcher_fd_, -1);
      shell_ = std::move(o.shell_);
    }
    return *this;
  }
  ~NetnsPair() { remove(); }

  const std::string& name(NetSide s) const { return names_[idx(s)]; }
  std::string address(NetSide s) const { return s == NetSide::a ? "10.201.0.1" : "10.201.0.2"; }
  std::string device(NetSide s) const { return s == NetSide::a ? "zv-a" : "zv-b"; }

  // Shapes the traffic that leaves side `s` (towards the other side); replaces what was
  // there. Empty on success, else what went wrong.
  std::string shape(NetSide s, const NetShape& shape) {
    tc(s, {"qdisc", "del", "dev", device(s), "root"});  // nothing there is fine
    if (shape.rate_mbit > 0) {
      if (auto r = tc(s, tbf_args("add", device(s), shape.rate_mbit, shape.queue_ms));
          r.status != 0)
        return r.output;
    }
    shapes_[idx(s)] = shape;
    if (shape.delay_ms > 0 || shape.jitter_ms > 0 || shape.loss_percent > 0 || lines_[idx(s)]) {
      if (auto e = delay_line(s); !e.empty()) return e;
      lines_[idx(s)]->set(shape.delay_ms, shape.jitter_ms, shape.loss_percent,
                          shape.jitter_period_ms);
    }
    return {};
  }

  // Changes the rate limit of side `s` at once (its shape must have one). Empty on success,
  // else what tc said.
  std::string set_rate(NetSide s, double mbit) {
    auto& sh = shapes_[idx(s)];
    if (sh.rate_mbit <= 0) return "no rate limit on this side to change";
    if (auto r = tc(s, tbf_args("change", device(s), mbit, sh.queue_ms)); r.status != 0)
      return r.output;
    sh.rate_mbit = mbit;
    return {};
  }

  // Changes the delay, jitter and loss of what leaves side `s`, keeping its rate limit.
  std::string set_delay_loss(NetSide s, int delay_ms, int jitter_ms, double loss_percent) {
    auto& sh = shapes_[idx(s)];
    if (auto e = delay_line(s); !e.empty()) return e;
    lines_[idx(s)]->set(delay_ms, jitter_ms, loss_percent);
    sh.delay_ms = delay_ms;
    sh.jitter_ms = jitter_ms;
    sh.loss_percent = loss_percent;
    return {};
  }

  // What the rate limiter of side `s` sent and dropped (its queue was full), and how many
  // packets the delay line let through and dropped as lost.
  struct LinkStats {
    std::uint64_t sent_bytes = 0, sent_packets = 0, queue_dropped = 0;
    std::uint64_t delayed = 0, lost = 0;
  };
  LinkStats stats(NetSide s) {
    LinkStats st;
    auto r = tc(s, {"-s", "qdisc", "show", "dev", device(s)});
    if (const auto pos = r.output.find(" Sent "); pos != std::string::npos) {
      unsigned long long b = 0, p = 0, d = 0;
      if (std::sscanf(r.output.c_str() + pos, " Sent %llu bytes %llu pkt (dropped %llu", &b, &p,
                      &d) == 3)
        st.sent_bytes = b, st.sent_packets = p, st.queue_dropped = d;
    }
    if (const auto& l = lines_[idx(s)]) st.delayed = l->passed(), st.lost = l->dropped();
    return st;
  }

  // Runs `f` on a thread inside side `s` and returns its result. Sockets it opens stay in
  // that namespace for their whole life, whichever thread uses them later.
  template <class F>
  auto in(NetSide s, F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    const std::string path = "/run/netns/" + name(s);
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        if (enter(path)) f();
      });
      t.join();
    } else {
      std::optional<R> out;
      std::thread t([&] {
        if (enter(path)) out.emplace(f());
      });
      t.join();
      if (!out) return R{};
      return std::move(*out);
    }
  }

  // The command prefix that runs a program inside side `s`.
  std::vector<std::string> exec_prefix(NetSide s) const { return {ip_, "netns", "exec", name(s)}; }

  // Starts a child process inside side `s`.
  std::optional<ChildProcess> spawn(NetSide s, std::vector<std::string> argv,
                                    const ChildProcess::Options& opt = {}) const {
    auto pre = exec_prefix(s);
    argv.insert(argv.begin(), pre.begin(), pre.end());
    return ChildProcess::spawn(argv, opt);
  }

  // Runs a program inside side `s` to its end.
  CommandResult run(NetSide s, std::vector<std::string> argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    auto pre = exec_prefix(s);
    argv.insert(argv.begin(), pre.begin(), pre.end());
    return run_capture(argv, timeout);
  }

  // Removes both namespaces (and with them the veth pair and its shaping).
  void remove() {
    for (auto& l : lines_) l.reset();
    if (made_) {
      for (const auto& n : names_)
        if (!n.empty()) shell({ip_, "netns", "del", n});
      made_ = false;
    }
    shell_.reset();
    if (watcher_fd_ >= 0) ::close(std::exchange(watcher_fd_, -1));
  }

  // Removes the namespaces left by test processes that no longer run.
  static void sweep_stale() {
    std::error_code ec;
    const std::string ip = system_tool("ip");
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string n = e.path().filename().string();
      if (!n.starts_with("zvt")) continue;
      const long pid = std::strtol(n.c_str() + 3, nullptr, 10);
      if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
        run_capture({ip, "netns", "del", n});
    }
  }

 private:
  NetnsPair() = default;

  static std::size_t idx(NetSide s) { return s == NetSide::a ? 0 : 1; }

  static std::string fmt_num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }

  static bool enter(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

  CommandResult ip(NetSide s, std::vector<std::string> args) {
    args.insert(args.begin(), {ip_, "-n", name(s)});
    return shell(args);
  }
  CommandResult tc(NetSide s, std::vector<std::string> args) {
    args.insert(args.begin(), {tc_, "-n", name(s)});
    return shell(args);
  }

  // Runs a command through a shell that this pair keeps for the purpose: a test process
  // that streams while it changes the link must not fork itself (a large process stalls
  // its threads while it forks), the small shell does it instead.
  CommandResult shell(const std::vector<std::string>& args) {
    CommandResult r;
    if (!shell_) {
      ChildProcess::Options opt;
      opt.pipes = true;
      opt.quiet = false;
      opt.merge_stderr = true;
      shell_ = ChildProcess::spawn({"/bin/sh"}, opt);
      if (!shell_) return r;
    }
    std::string line;
    for (const auto& a : args) {
      line += '\'';
      for (char c : a) {
        if (c == '\'')
          line += "'\\''";
        else if (c == '\n')
          line += ' ';
        else
          line += c;
      }
      line += "' ";
    }
    line += "</dev/null 2>&1; echo \"" + std::string(kShellEnd) + "$?\"";
    if (!shell_->write_line(line)) {
      shell_.reset();
      return r;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto out = shell_->read_line(std::chrono::milliseconds(500));
      if (!out) continue;
      if (out->starts_with(kShellEnd)) {
        r.status = std::atoi(out->c_str() + kShellEnd.size());
        return r;
      }
      r.output += *out + "\n";
    }
    shell_.reset();  // it hangs: the next command gets a new one
    return r;
  }
  static constexpr std::string_view kShellEnd = "zv-netns-status=";

  // tbf whose queue holds `queue_ms` at the rate; the bucket holds a few packets (at least
  // one timer tick's worth at higher rates) so the rate is kept at small time scales.
  static std::vector<std::string> tbf_args(const std::string& verb, const std::string& dev,
                                           double mbit, int queue_ms) {
    const double bytes_per_s = mbit * 1e6 / 8;
    const auto burst = static_cast<long>(std::max(4500.0, bytes_per_s / 250));
    const auto limit = static_cast<long>(std::max(6000.0, bytes_per_s * queue_ms / 1000.0));
    return {"qdisc", verb,
            "dev",   dev,
            "root",  "handle",
            "1:",    "tbf",
            "rate",  fmt_num(mbit * 1000) + "kbit",
            "burst", std::to_string(burst),
            "limit", std::to_string(limit)};
  }

  // The delay line of the traffic that leaves side `s`: bound in the other side, where
  // that traffic arrives, and fed by an iptables rule there.
  std::string delay_line(NetSide s) {
    if (lines_[idx(s)]) return {};
    const NetSide to = s == NetSide::a ? NetSide::b : NetSide::a;
    auto line = std::make_unique<DelayLine>();
    std::string err = in(to, [&] { return line->start_here(); });
    if (!err.empty()) return err;
    const std::string iptables = system_tool("iptables");
    if (iptables.empty()) return "iptables is missing (Debian package iptables)";
    if (auto r = run(to, {iptables, "-t", "mangle", "-A", "PREROUTING", "-i", device(to), "-j",
                          "NFQUEUE", "--queue-num", "0"});
        r.status != 0)
      return r.output;
    lines_[idx(s)] = std::move(line);
    return {};
  }

  // A process outside this one's process tree and session that waits for the end of a pipe
  // only this process holds, and then removes the namespaces: they go also when the test
  // process is killed (by a time-out, or by hand) before its destructors run.
  void start_watcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string script =
        "cat >/dev/null; \"$0\" netns del \"$1\" 2>/dev/null; "
        "\"$0\" netns del \"$2\" 2>/dev/null";
    std::vector<std::string> args{"/bin/sh", "-c", script, ip_, names_[0], names_[1]};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t first = ::fork();
    if (first < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (first == 0) {
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      ::dup2(fds[0], 0);  // the copy has no close-on-exec
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv("/bin/sh", argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    ::close(fds[0]);
    watcher_fd_ = fds[1];
  }

  std::array<std::string, 2> names_;
  std::string ip_, tc_;
  std::array<NetShape, 2> shapes_{};
  std::array<std::unique_ptr<DelayLine>, 2> lines_;  // by the side whose traffic it delays
  bool made_ = false;
  int watcher_fd_ = -1;
  std::optional<ChildProcess> shell_;
};

}  // namespace zv::testing

// Makes a namespace pair into `var`, or skips the test when that is not possible here.
#define ZV_REQUIRE_NETNS(var)                                                           \
  if (const auto var##_why = ::zv::testing::netns_unavailable(); !var##_why.empty())    \
    GTEST_SKIP() << var##_why;                                                          \
  std::string var##_error;                                                              \
  auto var##_opt = ::zv::testing::NetnsPair::create(&var##_error);                      \
  ASSERT_TRUE(var##_opt.has_value()) << "network namespaces not made: " << var##_error; \
  auto& var = *var##_opt
