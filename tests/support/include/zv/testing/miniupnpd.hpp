#pragma once
// miniupnpd as a test's port-mapping gateway inside a network namespace: the nftables
// tables and chains it writes its mappings into, its configuration and the daemon itself,
// waited for until it listens. The namespace, its links and its addresses are the caller's.
//
//   auto gw = Miniupnpd::start(prefix, dir, {.ext_ifname = "zv-w", .ext_ip = "84.17.2.3",
//                                            .listening_ip = "zv-b", .lan = "192.168.77.0/24"});
//   gw->rules();  // "udp dport 4000 dnat …" while a mapping lives

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "zv/testing/netns.hpp"

namespace zv::testing {

struct MiniupnpdSetup {
  std::string ext_ifname;
  // Empty: miniupnpd takes the interface's address (and refuses a reserved one).
  std::string ext_ip;
  std::string listening_ip;
  // The internal clients allowed to map, as "a.b.c.d/n".
  std::string lan;
  bool natpmp = true;
  bool upnp = false;
};

class Miniupnpd {
 public:
  // Loads the tables with `prefix` + nft, then runs `prefix` + miniupnpd on a configuration
  // in `dir`; none when a step failed (`error` says why).
  static std::optional<Miniupnpd> start(const std::vector<std::string>& prefix,
                                        const std::filesystem::path& dir, const MiniupnpdSetup& g,
                                        std::string* error) {
    Miniupnpd m;
    m.prefix_ = prefix;
    m.nft_ = system_tool("nft");
    const auto tables = dir / "gateway.nft";
    std::ofstream(tables)
        << "table inet zvfilter {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump zvfwd; }\n"
           "  chain zvfwd { }\n"
           "}\n"
           "table inet zvnat {\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
           "zvpre; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
           "zvpost; }\n"
           "  chain zvpre { }\n"
           "  chain zvpost { }\n"
           "}\n";
    auto load = m.argv({m.nft_, "-f", tables.string()});
    if (auto r = run_capture(load, std::chrono::seconds(10)); r.status != 0) {
      *error = "nft: " + r.output;
      return std::nullopt;
    }
    const auto conf = dir / "miniupnpd.conf";
    std::ofstream c(conf);
    c << "ext_ifname=" << g.ext_ifname << "\n";
    if (!g.ext_ip.empty()) c << "ext_ip=" << g.ext_ip << "\n";
    c << "listening_ip=" << g.listening_ip << "\n"
      << "http_port=0\n"
      << "enable_natpmp=" << (g.natpmp ? "yes" : "no") << "\n"
      << "enable_upnp=" << (g.upnp ? "yes" : "no") << "\n"
      << "secure_mode=yes\n"
         "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
         "upnp_table_name=zvfilter\n"
         "upnp_nat_table_name=zvnat\n"
         "upnp_forward_chain=zvfwd\n"
         "upnp_nat_chain=zvpre\n"
         "upnp_nat_postrouting_chain=zvpost\n"
      << "allow 1024-65535 " << g.lan << " 1024-65535\n"
      << "deny 0-65535 0.0.0.0/0 0-65535\n";
    c.close();
    ChildProcess::Options opt;
    opt.pipes = true;
    opt.merge_stderr = true;
    // A pid file of its own: the default one is machine-wide, and the tests' gateways run at
    // once.
    m.daemon_ = ChildProcess::spawn(m.argv({system_tool("miniupnpd"), "-f", conf.string(), "-d",
                                            "-P", (dir / "miniupnpd.pid").string()}),
                                    opt);
    if (!m.daemon_) {
      *error = "miniupnpd did not start";
      return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      auto line = m.daemon_->read_line(std::chrono::seconds(1));
      if (!line) continue;
      m.log_ += *line + "\n";
      if (line->find("Listening for NAT-PMP/PCP") != std::string::npos ||
          (!g.natpmp && line->find("HTTP listening on port") != std::string::npos))
        return m;
    }
    *error = "miniupnpd is not listening:\n" + m.log_;
    return std::nullopt;
  }

  Miniupnpd(Miniupnpd&&) = default;
  Miniupnpd& operator=(Miniupnpd&&) = default;
  ~Miniupnpd() { stop(); }
  void stop() {
    if (daemon_) daemon_->stop();
    daemon_.reset();
  }

  // The DNAT chain the mappings are written into.
  std::string rules() const {
    return run_capture(argv({nft_, "list", "chain", "inet", "zvnat", "zvpre"}),
                       std::chrono::seconds(10))
        .output;
  }
  const std::string& log() const { return log_; }

 private:
  Miniupnpd() = default;
  std::vector<std::string> argv(std::vector<std::string> tail) const {
    std::vector<std::string> a = prefix_;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }

  std::vector<std::string> prefix_;
  std::string nft_;
  std::optional<ChildProcess> daemon_;
  std::string log_;
};

}  // namespace zv::testing
