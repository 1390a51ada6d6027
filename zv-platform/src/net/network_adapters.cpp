#include "zv/platform/network_adapters.hpp"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

namespace zv::platform {
namespace {

std::error_code errno_code() {
  return {errno, std::system_category()};
}

struct Link {
  int index = 0;
  std::string name, alias;
  unsigned flags = 0;
  std::uint8_t operstate = IF_OPER_UNKNOWN;
  unsigned short type = 0;
};

class RouteSocket {
 public:
  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends a dump request and hands every answer message to `on`.
  template <class F>
  std::error_code dump(std::uint16_t type, std::uint8_t family, F&& on) {
    struct {
      nlmsghdr h;
      rtgenmsg g;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq_;
    req.g.rtgen_family = family;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
      return errno_code();
    std::vector<char> buf(32768);
    for (;;) {
      // Peek at the size first so that no answer is ever cut.
      ssize_t n = ::recv(fd_, buf.data(), 0, MSG_PEEK | MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_code();
      }
      if (static_cast<std::size_t>(n) > buf.size()) buf.resize(static_cast<std::size_t>(n));
      n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_code();
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
           NLMSG_OK(h, static_cast<unsigned>(len)); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (e->error == 0) return {};
          return {-e->error, std::system_category()};
        }
        on(h);
      }
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

bool sys_path_exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

AdapterKind kind_of(const Link& l) {
  if (virtual_adapter_name(l.name, l.alias)) return AdapterKind::Virtual;
  switch (l.type) {
    case ARPHRD_PPP:
    case ARPHRD_NONE:  // tun devices
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return AdapterKind::Virtual;
    default:
      break;
  }
  // Bridges, veth pairs, dummies and other software devices have no hardware behind them.
  if (sys_path_exists("/sys/devices/virtual/net/" + l.name)) return AdapterKind::Virtual;
  if (sys_path_exists("/sys/class/net/" + l.name + "/wireless") ||
      sys_path_exists("/sys/class/net/" + l.name + "/phy80211"))
    return AdapterKind::Wireless;
  if (l.type == ARPHRD_ETHER) return AdapterKind::Ethernet;
  return AdapterKind::Other;
}

bool link_up(const Link& l) {
  if (l.operstate == IF_OPER_UP) return true;
  // Drivers that report no operational state (tunnels, some virtual devices).
  return l.operstate == IF_OPER_UNKNOWN && (l.flags & IFF_UP) && (l.flags & IFF_RUNNING);
}

}  // namespace

bool virtual_adapter_name(std::string_view name, std::string_view description) {
  std::string joined;
  joined.reserve(name.size() + 1 + description.size());
  joined.append(name).append(" ").append(description);
  std::transform(joined.begin(), joined.end(), joined.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kMarks[] = {"vethernet", "hyper-v",          "virtualbox",
                                                "docker",    "virtual ethernet", "wsl",
                                                "sing-tun",  "singbox_tun"};
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view m) { return joined.find(m) != std::string::npos; });
}

std::expected<std::vector<NetworkAdapter>, std::error_code> list_network_adapters() {
  RouteSocket rs;
  if (!rs.ok()) return std::unexpected(errno_code());
  std::vector<Link> links;
  auto ec = rs.dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link l;
    l.index = ifi->ifi_index;
    l.flags = ifi->ifi_flags;
    l.type = ifi->ifi_type;
    int alen = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      const char* data = static_cast<const char*>(RTA_DATA(a));
      const std::size_t dlen = RTA_PAYLOAD(a);
      if (a->rta_type == IFLA_IFNAME)
        l.name.assign(data, strnlen(data, dlen));
      else if (a->rta_type == IFLA_IFALIAS)
        l.alias.assign(data, strnlen(data, dlen));
      else if (a->rta_type == IFLA_OPERSTATE && dlen >= 1)
        l.operstate = static_cast<std::uint8_t>(data[0]);
    }
    links.push_back(std::move(l));
  });
  if (ec) return std::unexpected(ec);
  std::map<int, std::vector<IpAddress>> addresses;
  ec = rs.dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET) return;
    const std::uint8_t* local = nullptr;
    const std::uint8_t* address = nullptr;
    int alen = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (RTA_PAYLOAD(a) < 4) continue;
      if (a->rta_type == IFA_LOCAL)
        local = static_cast<const std::uint8_t*>(RTA_DATA(a));
      else if (a->rta_type == IFA_ADDRESS)
        address = static_cast<const std::uint8_t*>(RTA_DATA(a));
    }
    // On point-to-point links IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
    const std::uint8_t* own = local ? local : address;
    if (!own) return;
    addresses[static_cast<int>(ifa->ifa_index)].push_back(
        IpAddress::v4(own[0], own[1], own[2], own[3]));
  });
  if (ec) return std::unexpected(ec);
  std::vector<NetworkAdapter> out;
  for (const auto& l : links) {
    if ((l.flags & IFF_LOOPBACK) || !link_up(l)) continue;
    NetworkAdapter a;
    a.name = l.name;
    a.description = l.alias;
    a.up = true;
    a.kind = kind_of(l);
    if (auto it = addresses.find(l.index); it != addresses.end()) a.addresses = it->second;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace zv::platform
