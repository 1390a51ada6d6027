/*
 * Asks the kernel over a route netlink socket for links, IPv4 addresses and routes, and turns the
 * answers into plain records. A Request lays out the bytes, RouteSocket::exchange sends them and
 * passes each answer of that request to a callback, and the parsers check a message's type and
 * length before reading its attributes. The adapter list joins a link dump and an address dump by
 * interface index; the route lookup follows a destination to its interface index and then to that
 * link. Messages that do not parse are skipped, while socket and kernel errors end the call.
 */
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

std::error_code netlink_errno() {
  return {errno, std::system_category()};
}

// One socket can serve several exchanges in turn, because seq_ grows with each request and tells
// its answers from those of earlier ones. The constructor does not keep the reason of a failure,
// so errno has to be read right after ok() returns false.
class RouteSocket {
 public:
  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends a request (its header's length, sequence and flags are set here) and hands every
  // answer message to `on` until the end of a dump, an acknowledgement or the one answer
  // of a plain request.
  template <class F>
  std::error_code exchange(std::vector<std::uint8_t> req, bool dump, F&& on) {
    // The request is taken by value because its header is patched in place; it has to begin with
    // room for an nlmsghdr.
    auto* h = reinterpret_cast<nlmsghdr*>(req.data());
    h->nlmsg_len = static_cast<std::uint32_t>(req.size());
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    h->nlmsg_seq = ++seq_;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
      return netlink_errno();
    std::vector<char> buf(32768);
    for (;;) {
      // Peek at the size first so that no answer is ever cut.
      ssize_t n = ::recv(fd_, buf.data(), 0, MSG_PEEK | MSG_TRUNC);
      // MSG_TRUNC makes the peek return the full length of the datagram although no byte was
      // copied, and MSG_PEEK leaves it queued for the second recv.
      if (n < 0) {
        if (errno == EINTR) continue;
        return netlink_errno();
      }
      if (static_cast<std::size_t>(n) > buf.size()) buf.resize(static_cast<std::size_t>(n));
      n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return netlink_errno();
      }
      int len = static_cast<int>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data());
           NLMSG_OK(m, static_cast<unsigned>(len)); m = NLMSG_NEXT(m, len)) {
        // What an earlier request left in the queue carries an older sequence number.
        if (m->nlmsg_seq != seq_) continue;
        if (m->nlmsg_type == NLMSG_DONE) return {};
        if (m->nlmsg_type == NLMSG_ERROR) {
          if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return {EPROTO, std::system_category()};
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
          // The kernel reports errors as negative errno values, so -19 becomes code 19; zero is a
          // plain acknowledgement.
          if (e->error == 0) return {};
          return {-e->error, std::system_category()};
        }
        // The span covers the header too and points into buf, which the next datagram overwrites:
        // callbacks copy what they keep.
        on(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m), m->nlmsg_len));
        // A plain request asks for no acknowledgement, so another recv after its one answer could
        // block for good.
        if (!dump) return {};
      }
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

// A request: the netlink header, then `body`, then the attributes added.
template <class Body>
struct Request {
  std::vector<std::uint8_t> bytes;
  // NLMSG_SPACE pads the body to a multiple of four, so that the first attribute starts aligned: a
  // one-byte rtgenmsg gives 16 + 4 = 20 bytes.
  Request(std::uint16_t type, const Body& body) : bytes(NLMSG_SPACE(sizeof(Body)), 0) {
    reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_type = type;
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
  }
  // rta_len counts the attribute header and the payload but not the padding: 5 bytes of data give
  // rta_len 9 in 12 bytes of space. The pointer is taken after the resize, which may move the
  // buffer.
  void add(std::uint16_t type, const void* data, std::size_t len) {
    const std::size_t at = bytes.size();
    bytes.resize(at + RTA_SPACE(len), 0);
    auto* a = reinterpret_cast<rtattr*>(bytes.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
  }
};

// The attributes after the fixed part of a message: each one's type and payload. False
// when an attribute is cut short or runs past the message.
template <class F>
bool walk_attributes(std::span<const std::uint8_t> msg, std::size_t fixed, F&& on) {
  // Offsets count from the netlink header. The callback may already have seen earlier attributes
  // when a later one turns out broken, so a caller that needs the whole message checks the result
  // before using what it gathered.
  std::size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(fixed);
  if (msg.size() < off) return false;
  while (off < msg.size()) {
    if (msg.size() - off < sizeof(rtattr)) return false;
    rtattr a{};
    std::memcpy(&a, msg.data() + off, sizeof a);
    // A length below the attribute header would make the payload size wrap around, and a zero
    // length would keep the loop on the same spot.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > msg.size() - off) return false;
    on(a.rta_type, msg.subspan(off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    // Padding may be absent after the last attribute; the step then lands past the end and the
    // loop condition stops there.
    off += RTA_ALIGN(a.rta_len);
  }
  return true;
}

// The fixed part of a message of `type` at least `fixed` bytes long, or nothing.
template <class T>
std::optional<T> fixed_part(std::span<const std::uint8_t> msg, std::uint16_t type) {
  if (msg.size() < NLMSG_HDRLEN + sizeof(T)) return std::nullopt;
  nlmsghdr h{};
  // Copied out rather than cast, so the span needs no particular alignment.
  std::memcpy(&h, msg.data(), sizeof h);
  if (h.nlmsg_type != type || h.nlmsg_len != msg.size()) return std::nullopt;
  T body{};
  std::memcpy(&body, msg.data() + NLMSG_HDRLEN, sizeof body);
  return body;
}

std::string text_of(std::span<const std::uint8_t> d) {
  const auto* c = reinterpret_cast<const char*>(d.data());
  // Stops at the first zero byte or at the end of the payload, so an unterminated string is not
  // read past its end.
  return std::string(c, strnlen(c, d.size()));
}

// Reads four bytes in host byte order; the caller has to have checked the size.
std::uint32_t u32_of(std::span<const std::uint8_t> d) {
  std::uint32_t v = 0;
  std::memcpy(&v, d.data(), sizeof v);
  return v;
}

bool sys_path_exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

bool has_wireless_phy(const std::string& name) {
  // The name becomes one path component below, so anything that would lead to another folder is
  // refused.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  return sys_path_exists("/sys/class/net/" + name + "/wireless") ||
         sys_path_exists("/sys/class/net/" + name + "/phy80211");
}

bool link_up(const LinkRecord& l) {
  // Any state other than up or unknown counts as down, whatever the flags say.
  if (l.operstate == IF_OPER_UP) return true;
  // Drivers that report no operational state (tunnels, dummies).
  return l.operstate == IF_OPER_UNKNOWN && (l.flags & IFF_UP) && (l.flags & IFF_RUNNING);
}

std::vector<std::uint8_t> link_dump_request() {
  Request<rtgenmsg> r(RTM_GETLINK, rtgenmsg{AF_UNSPEC});
  return r.bytes;
}

}  // namespace

bool virtual_adapter_name(std::string_view name, std::string_view description) {
  // The two texts are searched as one, so a mark can also span them: name "Virtual" with
  // description "Ethernet" matches "virtual ethernet". Marks have to be in lower case, as the
  // joined text is.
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

bool tunnel_link_type(std::uint16_t t) {
  switch (t) {
    case ARPHRD_NONE:  // tun devices, WireGuard
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return true;
    default:
      return false;
  }
}

AdapterKind adapter_kind(std::string_view name, std::string_view description,
                         std::uint16_t link_type, bool wireless) {
  // The name goes first because virtual devices often have the Ethernet link type: docker0 with
  // ARPHRD_ETHER is Virtual, not Ethernet.
  if (virtual_adapter_name(name, description)) return AdapterKind::Virtual;
  if (link_type == ARPHRD_ETHER) return wireless ? AdapterKind::Wifi : AdapterKind::Ethernet;
  if (link_type == ARPHRD_PPP || tunnel_link_type(link_type)) return AdapterKind::Virtual;
  return AdapterKind::Other;
}

std::optional<LinkRecord> parse_link_message(std::span<const std::uint8_t> msg) {
  const auto ifi = fixed_part<ifinfomsg>(msg, RTM_NEWLINK);
  if (!ifi || ifi->ifi_index <= 0) return std::nullopt;
  LinkRecord l;
  l.index = static_cast<std::uint32_t>(ifi->ifi_index);
  l.flags = ifi->ifi_flags;
  l.type = ifi->ifi_type;
  // Stays so when the message has no IFLA_OPERSTATE; link_up then decides by the flags.
  l.operstate = IF_OPER_UNKNOWN;
  const bool whole = walk_attributes(msg, sizeof(ifinfomsg), [&](unsigned type, auto d) {
    if (type == IFLA_IFNAME)
      l.name = text_of(d);
    else if (type == IFLA_IFALIAS)
      l.alias = text_of(d);
    else if (type == IFLA_OPERSTATE && !d.empty())
      l.operstate = d[0];
  });
  if (!whole || l.name.empty()) return std::nullopt;
  return l;
}

std::optional<AddressRecord> parse_address_message(std::span<const std::uint8_t> msg) {
  const auto ifa = fixed_part<ifaddrmsg>(msg, RTM_NEWADDR);
  if (!ifa || ifa->ifa_family != AF_INET) return std::nullopt;
  std::optional<IpAddress> local, address;
  const bool whole = walk_attributes(msg, sizeof(ifaddrmsg), [&](unsigned type, auto d) {
    if ((type != IFA_LOCAL && type != IFA_ADDRESS) || d.size() != 4) return;
    (type == IFA_LOCAL ? local : address) = IpAddress::v4(d[0], d[1], d[2], d[3]);
  });
  // On point-to-point links IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
  const auto own = local ? local : address;
  if (!whole || !own) return std::nullopt;
  return AddressRecord{ifa->ifa_index, *own};
}

std::expected<std::vector<NetworkAdapter>, std::error_code> list_network_adapters() {
  RouteSocket rs;
  if (!rs.ok()) return std::unexpected(netlink_errno());
  std::vector<LinkRecord> links;
  // Both dumps run on the same socket one after the other, so a link may change in between;
  // addresses whose index has no link in the first dump are dropped.
  auto ec = rs.exchange(link_dump_request(), true, [&](std::span<const std::uint8_t> m) {
    if (auto l = parse_link_message(m)) links.push_back(std::move(*l));
  });
  if (ec) return std::unexpected(ec);
  std::map<std::uint32_t, std::vector<IpAddress>> addresses;
  Request<rtgenmsg> addr_req(RTM_GETADDR, rtgenmsg{AF_INET});
  ec = rs.exchange(addr_req.bytes, true, [&](std::span<const std::uint8_t> m) {
    if (auto a = parse_address_message(m)) addresses[a->index].push_back(a->address);
  });
  if (ec) return std::unexpected(ec);
  std::vector<NetworkAdapter> out;
  for (const auto& l : links) {
    if ((l.flags & IFF_LOOPBACK) || !link_up(l)) continue;
    NetworkAdapter a;
    a.name = l.name;
    a.description = l.alias;
    a.up = true;
    a.if_index = l.index;
    a.link_type = l.type;
    // The file system is asked about wireless just for Ethernet-type links, since adapter_kind
    // ignores the answer for others.
    a.kind =
        adapter_kind(l.name, l.alias, l.type, l.type == ARPHRD_ETHER && has_wireless_phy(l.name));
    if (auto it = addresses.find(l.index); it != addresses.end()) a.addresses = it->second;
    out.push_back(std::move(a));
  }
  return out;
}

std::expected<std::vector<DefaultRoute>, std::error_code> list_ipv4_default_routes() {
  RouteSocket rs;
  if (!rs.ok()) return std::unexpected(netlink_errno());
  rtmsg want{};
  want.rtm_family = AF_INET;
  Request<rtmsg> req(RTM_GETROUTE, want);
  std::vector<DefaultRoute> out;
  auto ec = rs.exchange(req.bytes, true, [&](std::span<const std::uint8_t> m) {
    const auto rt = fixed_part<rtmsg>(m, RTM_NEWROUTE);
    // A destination prefix of length 0 matches every address, which makes the route a default one;
    // RTN_UNICAST leaves out kinds such as blackhole and unreachable.
    if (!rt || rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST)
      return;
    // The header field has 8 bits, so table numbers above 255 arrive in RTA_TABLE, which replaces
    // this value when present.
    std::uint32_t table = rt->rtm_table;
    DefaultRoute r;
    bool gateway = false, oif = false;
    const bool whole = walk_attributes(m, sizeof(rtmsg), [&](unsigned type, auto d) {
      if (type == RTA_GATEWAY && d.size() == 4) {
        r.gateway = IpAddress::v4(d[0], d[1], d[2], d[3]);
        gateway = true;
      } else if (type == RTA_OIF && d.size() == 4) {
        r.if_index = u32_of(d);
        oif = true;
      } else if (type == RTA_PRIORITY && d.size() == 4) {
        r.metric = u32_of(d);
      } else if (type == RTA_TABLE && d.size() == 4) {
        table = u32_of(d);
      }
    });
    // A default route without a gateway, such as one straight into a tunnel device, is not listed.
    if (whole && gateway && oif && table == RT_TABLE_MAIN) out.push_back(r);
  });
  if (ec) return std::unexpected(ec);
  return out;
}

std::expected<RouteOutput, std::error_code> route_output_to(const IpAddress& to) {
  if (to.v6) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  RouteSocket rs;
  if (!rs.ok()) return std::unexpected(netlink_errno());
  rtmsg want{};
  want.rtm_family = AF_INET;
  // All 32 bits of the address count: the question is about one host, and the kernel answers with
  // the route it would pick.
  want.rtm_dst_len = 32;
  Request<rtmsg> req(RTM_GETROUTE, want);
  req.add(RTA_DST, to.octets.data(), 4);
  std::optional<std::uint32_t> oif;
  auto ec = rs.exchange(req.bytes, false, [&](std::span<const std::uint8_t> m) {
    if (!fixed_part<rtmsg>(m, RTM_NEWROUTE)) return;
    walk_attributes(m, sizeof(rtmsg), [&](unsigned type, auto d) {
      if (type == RTA_OIF && d.size() == 4) oif = u32_of(d);
    });
  });
  if (ec) return std::unexpected(ec);
  // An answer that names no output interface is reported like an unreachable network.
  if (!oif) return std::unexpected(std::make_error_code(std::errc::network_unreachable));
  ifinfomsg which{};
  which.ifi_family = AF_UNSPEC;
  // A positive index selects one link, so this is a plain request with one answer, not a dump.
  which.ifi_index = static_cast<int>(*oif);
  Request<ifinfomsg> link_req(RTM_GETLINK, which);
  std::optional<LinkRecord> link;
  ec = rs.exchange(link_req.bytes, false,
                   [&](std::span<const std::uint8_t> m) { link = parse_link_message(m); });
  if (ec) return std::unexpected(ec);
  if (!link) return std::unexpected(std::make_error_code(std::errc::no_such_device));
  return RouteOutput{link->index, link->name, link->type};
}

}  // namespace zv::platform
