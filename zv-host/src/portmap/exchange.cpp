// NAT-PMP, PCP and UPnP IGD exchanges over Asio sockets.
#include "portmap/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <vector>

namespace zv::host::portmap {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace runtime::operators;
using Clock = std::chrono::steady_clock;

std::string_view method_label(const MapMethod& m) {
  switch (m.index()) {
    case 0:
      return "NAT-PMP";
    case 1:
      return "PCP";
    default:
      return "UPnP-IGD";
  }
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kUdpBuffer = 1500;

asio::ip::address to_asio(const IpAddress& ip) {
  if (ip.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.octets.begin(), ip.octets.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  return asio::ip::address_v4(
      asio::ip::address_v4::bytes_type{ip.octets[0], ip.octets[1], ip.octets[2], ip.octets[3]});
}

IpAddress from_asio(const asio::ip::address& a) {
  IpAddress ip;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), ip.octets.begin());
  } else {
    ip.v6 = true;
    const auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), ip.octets.begin());
  }
  return ip;
}

// A UDP socket bound to (local, 0) and connected to the gateway, so that only the gateway's
// datagrams arrive.
Result<asio::ip::udp::socket> open_gateway_socket(const asio::any_io_executor& ex,
                                                  const MappingTarget& t) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  const asio::ip::udp::endpoint local(to_asio(t.local), 0);
  s.open(local.protocol(), ec);
  if (!ec) s.bind(local, ec);
  if (!ec) s.connect(asio::ip::udp::endpoint(to_asio(t.gateway.ip), t.gateway.port), ec);
  if (ec) return std::unexpected(io_error(ec));
  return s;
}

enum class Waited : std::uint8_t { Got, Deadline };

// Receives one datagram before `deadline`.
runtime::Task<Result<Waited>> receive_until(asio::ip::udp::socket& s,
                                            std::vector<std::uint8_t>& buf, std::size_t& n,
                                            Clock::time_point deadline) {
  buf.resize(kUdpBuffer);
  auto r = co_await (s.async_receive(asio::buffer(buf), kTuple) || runtime::timer_until(deadline));
  if (r.index() == 1) co_return Waited::Deadline;
  const auto [ec, got] = std::get<0>(r);
  if (ec) co_return std::unexpected(io_error(ec));
  n = got;
  co_return Waited::Got;
}

// Sends `request` and waits 250, 500 and 1000 ms, sending again before each further wait,
// for a datagram that `taken` accepts.
template <typename Taken>
runtime::Task<Result<std::vector<std::uint8_t>>> natpmp_ask(asio::ip::udp::socket& s,
                                                            std::span<const std::uint8_t> request,
                                                            Taken taken) {
  static constexpr std::chrono::milliseconds kWaits[] = {250ms, 500ms, 1000ms};
  std::vector<std::uint8_t> buf;
  for (const auto wait : kWaits) {
    auto [ec, sent] = co_await s.async_send(asio::buffer(request.data(), request.size()), kTuple);
    if (ec) co_return std::unexpected(io_error(ec));
    const auto deadline = Clock::now() + wait;
    for (;;) {
      std::size_t n = 0;
      auto w = co_await receive_until(s, buf, n, deadline);
      if (!w) co_return std::unexpected(w.error());
      if (*w == Waited::Deadline) break;
      const std::span<const std::uint8_t> d(buf.data(), n);
      if (taken(d)) co_return std::vector<std::uint8_t>(d.begin(), d.end());
    }
  }
  co_return std::unexpected(timed_out());
}

}  // namespace

runtime::Task<Result<ActiveMapping>> nat_pmp_exchange(MappingTarget target,
                                                      std::uint32_t lifetime_s,
                                                      std::uint16_t suggested_port) {
  auto s = open_gateway_socket(co_await asio::this_coro::executor, target);
  if (!s) co_return std::unexpected(s.error());
  auto ext = co_await natpmp_ask(*s, kNatPmpExternalRequest, natpmp_external_taken);
  if (!ext) co_return std::unexpected(ext.error());
  auto ip = parse_natpmp_external(*ext);
  if (!ip) co_return std::unexpected(ip.error());
  const auto request = natpmp_map_request(target.internal_port, suggested_port, lifetime_s);
  const std::uint16_t port = target.internal_port;
  auto map = co_await natpmp_ask(
      *s, request, [port](std::span<const std::uint8_t> d) { return natpmp_map_taken(d, port); });
  if (!map) co_return std::unexpected(map.error());
  auto grant = parse_natpmp_map(*map, port);
  if (!grant) co_return std::unexpected(grant.error());
  co_return ActiveMapping{NatPmpMethod{}, SocketAddress{*ip, grant->external_port},
                          grant->lifetime_s, port};
}

runtime::Task<Result<ActiveMapping>> pcp_map_exchange(MappingTarget target,
                                                      std::uint32_t lifetime_s, PcpNonce nonce,
                                                      std::uint16_t suggested_port,
                                                      std::optional<IpAddress> suggested_ip) {
  auto s = open_gateway_socket(co_await asio::this_coro::executor, target);
  if (!s) co_return std::unexpected(s.error());
  const auto request = pcp_map_request(target.local, lifetime_s, nonce, target.internal_port,
                                       suggested_port, suggested_ip);
  auto [ec, sent] = co_await s->async_send(asio::buffer(request), kTuple);
  if (ec) co_return std::unexpected(io_error(ec));
  const auto deadline = Clock::now() + 2s;
  std::vector<std::uint8_t> buf;
  for (;;) {
    std::size_t n = 0;
    auto w = co_await receive_until(*s, buf, n, deadline);
    if (!w) co_return std::unexpected(w.error());
    if (*w == Waited::Deadline) co_return std::unexpected(timed_out());
    const std::span<const std::uint8_t> d(buf.data(), n);
    if (!pcp_answer_taken(d, nonce)) continue;
    auto r = parse_pcp_map_response(d, nonce, target.internal_port);
    if (!r) co_return std::unexpected(r.error());
    co_return ActiveMapping{PcpMethod{nonce}, SocketAddress{r->external_ip, r->external_port},
                            r->lifetime_s, target.internal_port};
  }
}

runtime::Task<Result<std::string>> http_request(std::string_view method, GatewayTarget url,
                                                std::string extra_headers, std::string body) {
  const std::string request = http_request_text(method, url, extra_headers, body);
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(
      asio::ip::tcp::endpoint(to_asio(url.addr.ip), url.addr.port), kTuple);
  if (cec) co_return std::unexpected(io_error(cec));
  auto [wec, written] = co_await asio::async_write(s, asio::buffer(request), kTuple);
  if (wec) co_return std::unexpected(io_error(wec));
  std::string response;
  std::array<char, 8192> chunk;
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
    response.append(chunk.data(), n);
    if (response.size() > kMaxHttpResponse) co_return std::unexpected(invalid_reply());
    if (rec == asio::error::eof) break;
    if (rec) co_return std::unexpected(io_error(rec));
  }
  co_return parse_http_response(response);
}

runtime::Task<Result<std::string>> soap_call(UpnpService service, std::string action,
                                             std::string arguments) {
  auto body =
      co_await http_request("POST", service.control, soap_headers(service.service_type, action),
                            soap_envelope(service.service_type, action, arguments));
  if (!body) co_return std::unexpected(body.error());
  if (auto fault = check_soap_fault(*body); !fault) co_return std::unexpected(fault.error());
  co_return std::move(*body);
}

namespace {

// One description location: the description, its base, and the services in order.
runtime::Task<Result<ActiveMapping>> try_location(const MappingTarget& target,
                                                  std::string_view location,
                                                  std::uint32_t lifetime_s) {
  auto url = parse_gateway_url(location, target.gateway.ip);
  if (!url) co_return std::unexpected(url.error());
  auto description = co_await http_request("GET", *url, {}, {});
  if (!description) co_return std::unexpected(description.error());
  GatewayTarget base = *url;
  // A readable description without URLBase keeps the location as the base; an unreadable
  // one fails here or in the service list.
  if (auto url_base = xml_element_text(*description, "URLBase")) {
    auto parsed = parse_gateway_url(*url_base, target.gateway.ip);
    if (!parsed) co_return std::unexpected(parsed.error());
    base = std::move(*parsed);
  }
  auto services = find_wan_services(*description);
  if (!services) co_return std::unexpected(services.error());
  for (const auto& wan : *services) {
    auto control = resolve_control_url(wan.control_url, base);
    if (!control) continue;
    UpnpService service{wan.service_type, *control};
    auto answer = co_await soap_call(service, "GetExternalIPAddress", {});
    if (!answer) continue;
    auto text = xml_element_text(*answer, "NewExternalIPAddress");
    if (!text) continue;
    auto external = external_ip_text(*text);
    if (!external) continue;
    auto added =
        co_await soap_call(service, "AddPortMapping",
                           add_port_mapping_arguments(target.internal_port, target.internal_port,
                                                      target.local, lifetime_s));
    if (!added) continue;
    co_return ActiveMapping{UpnpIgdMethod{std::move(service)},
                            SocketAddress{*external, target.internal_port}, lifetime_s,
                            target.internal_port};
  }
  co_return std::unexpected(invalid_reply());
}

}  // namespace

runtime::Task<Result<ActiveMapping>> upnp_create(MappingTarget target, std::uint32_t lifetime_s,
                                                 std::uint16_t ssdp_port) {
  asio::ip::udp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const asio::ip::udp::endpoint local(to_asio(target.local), 0);
  s.open(local.protocol(), ec);
  if (!ec) s.bind(local, ec);
  if (ec) co_return std::unexpected(io_error(ec));
  const asio::ip::udp::endpoint gateway(to_asio(target.gateway.ip), ssdp_port);
  auto [sec, sent] = co_await s.async_send_to(asio::buffer(kSsdpSearch.data(), kSsdpSearch.size()),
                                              gateway, kTuple);
  if (sec) co_return std::unexpected(io_error(sec));
  std::vector<std::uint8_t> buf(8192);
  std::vector<std::string> tried;
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [rec, n] = co_await s.async_receive_from(asio::buffer(buf), from, kTuple);
    if (rec) co_return std::unexpected(io_error(rec));
    if (from_asio(from.address()) != target.gateway.ip) continue;
    auto location = ssdp_location(std::span<const std::uint8_t>(buf.data(), n));
    if (!location) continue;
    if (tried.size() >= 8 || std::find(tried.begin(), tried.end(), *location) != tried.end())
      continue;
    tried.push_back(*location);
    auto mapping = co_await try_location(target, *location, lifetime_s);
    if (mapping) co_return std::move(*mapping);
  }
}

runtime::Task<Result<ActiveMapping>> apply_mapping(MappingTarget target, ActiveMapping mapping,
                                                   std::uint32_t lifetime_s) {
  const std::uint16_t ext_port = mapping.external.port;
  if (std::holds_alternative<NatPmpMethod>(mapping.method))
    co_return co_await nat_pmp_exchange(target, lifetime_s, ext_port);
  if (const auto* pcp = std::get_if<PcpMethod>(&mapping.method))
    co_return co_await pcp_map_exchange(target, lifetime_s, pcp->nonce, ext_port,
                                        mapping.external.ip);
  const auto& upnp = std::get<UpnpIgdMethod>(mapping.method);
  std::string action = lifetime_s > 0 ? "AddPortMapping" : "DeletePortMapping";
  std::string arguments =
      lifetime_s > 0
          ? add_port_mapping_arguments(ext_port, mapping.internal_port, target.local, lifetime_s)
          : delete_port_mapping_arguments(ext_port);
  auto r = co_await soap_call(upnp.service, std::move(action), std::move(arguments));
  if (!r) co_return std::unexpected(r.error());
  mapping.lifetime_s = lifetime_s;
  co_return mapping;
}

}  // namespace zv::host::portmap
