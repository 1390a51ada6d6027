#pragma once
// A small star of network namespaces made by the test: one router namespace and a leaf
// namespace per named party (a host, a viewer, a relay …). Every address outside a NAT comes
// from 198.18.0.0/15, which the path layer counts as public while nothing leaves the
// namespaces.
//
//   router "r":  bridge br0 198.18.0.1/24 (the outer address of the NAT)
//                port p<i> per public leaf, link n<i> 10.77.<i>.1/24 per leaf behind the NAT
//   public leaf: eth0 198.18.0.<10+i>/24, on the bridge's segment
//   NAT leaf:    eth0 10.77.<i>.2/24, default route via 10.77.<i>.1; the router masquerades
//                what it forwards from there to the bridge's segment
//
// The delay, jitter and loss of what arrives at a leaf come from a `DelayLine` bound in that
// leaf. Moving the router's outer address drops the masquerading mappings, as a NAT that
// lost its public address does; an iptables drop of one UDP source port of a leaf kills that
// tuple while a new socket gets through. Needs root (the test skips otherwise).
//
//   auto star = NetnsStar::create({{"host"}, {"viewer", true}, {"relay"}}, &error);
//   auto fd = star->in(star->leaf("viewer"), [] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
//
// The namespaces are named "zvt<pid>s<k>r" and "zvt<pid>s<k>l<i>", so parallel test
// processes never collide; they go with the destructor, or, when the process is killed, with
// a watcher process, or with the next test process's sweep (`NetnsPair::sweep_stale`).

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zv/testing/netns.hpp"

namespace zv::testing {

struct StarLeaf {
  std::string name;
  bool behind_nat = false;
};

class NetnsStar {
 public:
  static constexpr std::size_t kMaxLeaves = 8;

  // Makes the router, the leaves and their links. Nothing when that failed; `error` says why.
  static std::optional<NetnsStar> create(const std::vector<StarLeaf>& leaves,
                                         std::string* error = nullptr) {
    NetnsPair::sweep_stale();
    const auto fail = [&](std::string why) -> std::optional<NetnsStar> {
      if (error != nullptr) *error = why.empty() ? "ip did not run" : std::move(why);
      return std::nullopt;
    };
    if (leaves.empty() || leaves.size() > kMaxLeaves) return fail("1 to 8 leaves");
    static std::atomic<int> counter{0};
    NetnsStar s;
    s.base_ = "zvt" + std::to_string(::getpid()) + "s" + std::to_string(counter.fetch_add(1));
    s.ip_ = system_tool("ip");
    s.iptables_ = system_tool("iptables");
    s.router_ = s.base_ + "r";
    for (std::size_t i = 0; i < leaves.size(); ++i)
      s.leaves_.push_back(
          Leaf{leaves[i].name, leaves[i].behind_nat, s.base_ + "l" + std::to_string(i), nullptr});
    s.outer_ = "198.18.0.1";
    s.start_watcher();
    for (const auto& n : s.all_names()) {
      if (auto r = s.shell({s.ip_, "netns", "add", n}); r.status != 0) return fail(r.output);
      s.made_ = true;
    }
    const auto ok = [&](std::initializer_list<std::vector<std::string>> cmds) -> std::string {
      for (const auto& c : cmds)
        if (auto r = s.shell(c); r.status != 0) return r.output.empty() ? "failed" : r.output;
      return {};
    };
    const std::string& ip = s.ip_;
    const std::string& r = s.router_;
    if (auto e = ok({{ip, "-n", r, "link", "set", "lo", "up"},
                     {ip, "-n", r, "link", "add", "br0", "type", "bridge"},
                     {ip, "-n", r, "addr", "add", s.outer_ + "/24", "dev", "br0"},
                     {ip, "-n", r, "link", "set", "br0", "up"},
                     {ip, "netns", "exec", r, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1",
                      "net.ipv4.conf.all.promote_secondaries=1",
                      "net.ipv4.conf.br0.promote_secondaries=1"}});
        !e.empty())
      return fail(e);
    for (std::size_t i = 0; i < s.leaves_.size(); ++i) {
      const auto& l = s.leaves_[i];
      const std::string n = std::to_string(i);
      const std::string rdev = (l.nat ? "n" : "p") + n;
      if (auto e = ok({{ip, "link", "add", rdev, "netns", r, "type", "veth", "peer", "name", "eth0",
                        "netns", l.ns},
                       {ip, "-n", l.ns, "link", "set", "lo", "up"},
                       {ip, "-n", l.ns, "addr", "add", s.address(i) + "/24", "dev", "eth0"},
                       {ip, "-n", l.ns, "link", "set", "eth0", "up"},
                       {ip, "-n", r, "link", "set", rdev, "up"}});
          !e.empty())
        return fail(e);
      if (l.nat) {
        const std::string inside = "10.77." + n;
        if (auto e = ok({{ip, "-n", r, "addr", "add", inside + ".1/24", "dev", rdev},
                         {ip, "-n", l.ns, "route", "add", "default", "via", inside + ".1"},
                         {ip, "netns", "exec", r, s.iptables_, "-t", "nat", "-A", "POSTROUTING",
                          "-s", inside + ".0/24", "-o", "br0", "-j", "MASQUERADE"}});
            !e.empty())
          return fail(e);
      } else if (auto e = ok({{ip, "-n", r, "link", "set", rdev, "master", "br0"}}); !e.empty()) {
        return fail(e);
      }
    }
    return s;
  }

  NetnsStar(const NetnsStar&) = delete;
  NetnsStar& operator=(const NetnsStar&) = delete;
  NetnsStar(NetnsStar&& o) noexcept { *this = std::move(o); }
  NetnsStar& operator=(NetnsStar&& o) noexcept {
    if (this != &o) {
      remove();
      base_ = std::move(o.base_);
      ip_ = std::move(o.ip_);
      iptables_ = std::move(o.iptables_);
      router_ = std::move(o.router_);
      outer_ = std::move(o.outer_);
      moves_ = o.moves_;
      leaves_ = std::move(o.leaves_);
      made_ = std::exchange(o.made_, false);
      watcher_fd_ = std::exchange(o.watcher_fd_, -1);
      shell_ = std::move(o.shell_);
    }
    return *this;
  }
  ~NetnsStar() { remove(); }

  std::size_t size() const { return leaves_.size(); }
  // The index of the leaf with that name (size() when none).
  std::size_t leaf(std::string_view name) const {
    for (std::size_t i = 0; i < leaves_.size(); ++i)
      if (leaves_[i].name == name) return i;
    return leaves_.size();
  }
  const std::string& ns(std::size_t leaf) const { return leaves_.at(leaf).ns; }
  const std::string& router_ns() const { return router_; }
  bool behind_nat(std::size_t leaf) const { return leaves_.at(leaf).nat; }
  // The leaf's own address: public on the segment, private behind the NAT.
  std::string address(std::size_t leaf) const {
    return leaves_.at(leaf).nat ? "10.77." + std::to_string(leaf) + ".2"
                                : "198.18.0." + std::to_string(10 + leaf);
  }
  // The address the leaves behind the NAT appear with on the segment.
  const std::string& outer_address() const { return outer_; }

  // The router's outer address moves to the next one (198.18.0.2, .3 …): the masquerading
  // forgets its mappings, and the next datagram of a NAT leaf's socket comes from the new
  // address. The new address, or empty when that failed (`error` says why).
  std::string move_outer_address(std::string* error = nullptr) {
    const std::string next = "198.18.0." + std::to_string(2 + moves_);
    auto add = shell({ip_, "-n", router_, "addr", "add", next + "/24", "dev", "br0"});
    auto del = shell({ip_, "-n", router_, "addr", "del", outer_ + "/24", "dev", "br0"});
    if (add.status != 0 || del.status != 0) {
      if (error) *error = add.output + del.output;
      return {};
    }
    ++moves_;
    outer_ = next;
    return outer_;
  }

  // Drops (or lets through again) the UDP datagrams a leaf sends from source port `port`, at
  // the router, so that the leaf's socket sends without an error and nothing arrives:
  // iptables in the router's forwarding for a leaf behind the NAT, ebtables (the nft one of
  // the iptables package) in the bridge's forwarding otherwise. With `to` (a leaf behind the
  // NAT only) just what goes to that address. Empty on success.
  std::string drop_udp_source_port(std::size_t leaf, std::uint16_t port, bool drop = true,
                                   const std::string& to = {}) {
    const auto& l = leaves_.at(leaf);
    const std::string sport = std::to_string(port);
    std::vector<std::string> cmd;
    if (l.nat) {
      cmd = {ip_,       "netns", "exec", router_, iptables_,     drop ? "-I" : "-D",
             "FORWARD", "-p",    "udp",  "-s",    address(leaf), "--sport",
             sport,     "-j",    "DROP"};
      if (!to.empty()) cmd.insert(cmd.end() - 2, {"-d", to});
    } else if (!to.empty()) {
      return "a destination only for a leaf behind the NAT";
    } else {
      cmd = {ip_,
             "netns",
             "exec",
             router_,
             system_tool("ebtables-nft"),
             drop ? "-I" : "-D",
             "FORWARD",
             "-i",
             "p" + std::to_string(leaf),
             "-p",
             "IPv4",
             "--ip-proto",
             "udp",
             "--ip-sport",
             sport,
             "-j",
             "DROP"};
    }
    auto r = shell(cmd);
    return r.status == 0 ? std::string() : (r.output.empty() ? "failed" : r.output);
  }

  // Drops (or lets through again) the UDP datagrams that `source` sends to port `port` of a
  // leaf behind the NAT, at the router after the NAT has translated them back: with the
  // drop of the leaf's source port, the leaf's tuple towards `source` is dead both ways
  // while what others send to the same port still arrives. Empty on success.
  std::string drop_udp_to_port(std::size_t leaf, std::uint16_t port, const std::string& source,
                               bool drop = true) {
    const auto& l = leaves_.at(leaf);
    if (!l.nat) return "only for a leaf behind the NAT";
    auto r =
        shell({ip_, "netns", "exec", router_, iptables_, drop ? "-I" : "-D", "FORWARD", "-p", "udp",
               "-s", source, "-d", address(leaf), "--dport", std::to_string(port), "-j", "DROP"});
    return r.status == 0 ? std::string() : (r.output.empty() ? "failed" : r.output);
  }

  // Delay, jitter and loss of what arrives at the leaf. Empty on success.
  std::string set_delay(std::size_t leaf, int delay_ms, int jitter_ms = 0,
                        double loss_percent = 0) {
    auto& l = leaves_.at(leaf);
    if (!l.line) {
      auto line = std::make_unique<DelayLine>();
      std::string err = in(leaf, [&] { return line->start_here(); });
      if (!err.empty()) return err;
      if (auto r = shell({ip_, "netns", "exec", l.ns, iptables_, "-t", "mangle", "-A", "PREROUTING",
                          "-i", "eth0", "-j", "NFQUEUE", "--queue-num", "0"});
          r.status != 0)
        return r.output;
      l.line = std::move(line);
    }
    l.line->set(delay_ms, jitter_ms, loss_percent);
    return {};
  }

  // Runs `f` on a thread inside the leaf and returns its result; sockets it opens stay there.
  template <class F>
  auto in(std::size_t leaf, F&& f) -> std::invoke_result_t<F&> {
    return in_ns(ns(leaf), std::forward<F>(f));
  }
  template <class F>
  auto in_router(F&& f) -> std::invoke_result_t<F&> {
    return in_ns(router_, std::forward<F>(f));
  }

  std::vector<std::string> exec_prefix(std::size_t leaf) const {
    return {ip_, "netns", "exec", ns(leaf)};
  }
  std::optional<ChildProcess> spawn(std::size_t leaf, std::vector<std::string> argv,
                                    const ChildProcess::Options& opt = {}) const {
    auto pre = exec_prefix(leaf);
    argv.insert(argv.begin(), pre.begin(), pre.end());
    return ChildProcess::spawn(argv, opt);
  }
  CommandResult run(std::size_t leaf, std::vector<std::string> argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    auto pre = exec_prefix(leaf);
    argv.insert(argv.begin(), pre.begin(), pre.end());
    return run_capture(argv, timeout);
  }

  void remove() {
    for (auto& l : leaves_) l.line.reset();
    if (made_) {
      for (const auto& n : all_names()) shell({ip_, "netns", "del", n});
      made_ = false;
    }
    shell_.reset();
    if (watcher_fd_ >= 0) ::close(std::exchange(watcher_fd_, -1));
  }

 private:
  struct Leaf {
    std::string name;
    bool nat = false;
    std::string ns;
    std::unique_ptr<DelayLine> line;
  };

  NetnsStar() = default;

  std::vector<std::string> all_names() const {
    std::vector<std::string> out{router_};
    for (const auto& l : leaves_) out.push_back(l.ns);
    return out;
  }

  template <class F>
  static auto in_ns(const std::string& name, F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    const std::string path = "/run/netns/" + name;
    const auto enter = [&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      return ok;
    };
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        if (enter()) f();
      });
      t.join();
    } else {
      std::optional<R> out;
      std::thread t([&] {
        if (enter()) out.emplace(f());
      });
      t.join();
      if (!out) return R{};
      return std::move(*out);
    }
  }

  // Commands go through one small shell of this star's own, so that a large test process
  // does not fork itself while its threads stream.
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
    shell_.reset();
    return r;
  }
  static constexpr std::string_view kShellEnd = "zv-netns-status=";

  // A process outside this one's tree that removes the namespaces once the pipe only this
  // process holds is closed: they go also when the test process is killed.
  void start_watcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{"/bin/sh", "-c",
                                  "cat >/dev/null; ip=\"$0\"; for n in \"$@\"; do \"$ip\" netns "
                                  "del \"$n\" 2>/dev/null; done",
                                  ip_};
    for (const auto& n : all_names()) args.push_back(n);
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
      ::dup2(fds[0], 0);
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

  std::string base_, ip_, iptables_, router_, outer_;
  int moves_ = 0;
  std::vector<Leaf> leaves_;
  bool made_ = false;
  int watcher_fd_ = -1;
  std::optional<ChildProcess> shell_;
};

}  // namespace zv::testing
