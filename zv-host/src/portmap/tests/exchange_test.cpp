// NAT-PMP, PCP and UPnP IGD exchanges against the scripted gateway on loopback.
#include "portmap/exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "scripted_gateway.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::portmap::exchange_test {
namespace {

using namespace std::chrono_literals;
using testing::NatPmpMode;
using testing::PcpMode;
using testing::ScriptedGateway;

const IpAddress kLo = IpAddress::v4(127, 0, 0, 1);
const PcpNonce kNonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

class Exchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::start({.name = "pm-test", .workers = 2});
    ASSERT_TRUE(rt);
    rt_.emplace(std::move(*rt));
  }
  template <typename T>
  T run(runtime::Task<T> t) {
    return runtime::block_on(*rt_, std::move(t));
  }
  MappingTarget target(std::uint16_t port = 4000) const {
    return MappingTarget{SocketAddress{kLo, gw_.udp_port()}, kLo, port};
  }
  // One exchange under the task's 2-s limit.
  Result<ActiveMapping> limited(runtime::Task<Result<ActiveMapping>> t) {
    auto r = run(runtime::wait_at_most(2s, std::move(t)));
    if (!r) return std::unexpected(timed_out());
    return std::move(*r);
  }

  ScriptedGateway gw_;
  std::optional<runtime::Runtime> rt_;
};

TEST_F(Exchanges, NatPmpCreatesAndDeletes) {
  auto m = run(nat_pmp_exchange(target(), 7200, 4000));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->method, MapMethod(NatPmpMethod{}));
  EXPECT_EQ(m->external, (SocketAddress{IpAddress::v4(203, 0, 113, 7), 4000}));
  EXPECT_EQ(m->lifetime_s, 7200u);
  auto reqs = gw_.natpmp_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(reqs[1],
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0x0F, 0xA0, 0x0F, 0xA0, 0, 0, 0x1C, 0x20}));

  auto del = run(apply_mapping(target(), *m, 0));
  ASSERT_TRUE(del) << del.error().text();
  reqs = gw_.natpmp_requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3], (std::vector<std::uint8_t>{0, 1, 0, 0, 0x0F, 0xA0, 0, 0, 0, 0, 0, 0}))
      << "a delete asks lifetime 0 with suggested port 0";
}

TEST_F(Exchanges, NatPmpSilentGatewayIsAskedThreeTimesThenTimesOut) {
  gw_.natpmp = NatPmpMode::Silent;
  const auto start = std::chrono::steady_clock::now();
  auto m = run(nat_pmp_exchange(target(), 7200, 4000));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, PortmapErrc::TimedOut);
  EXPECT_EQ(gw_.natpmp_requests().size(), 3u);
  EXPECT_GE(took, 1700ms);
}

TEST_F(Exchanges, NatPmpRefusalIsTakenAsTheAnswerAndNotRepeated) {
  gw_.natpmp = NatPmpMode::Refuse;
  auto m = run(nat_pmp_exchange(target(), 7200, 4000));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), invalid_reply());
  EXPECT_EQ(gw_.natpmp_requests().size(), 1u);
}

TEST_F(Exchanges, PcpCreatesRenewsAndDeletesWithOneNonce) {
  auto m = run(pcp_map_exchange(target(), 7200, kNonce, 4000, std::nullopt));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->method, MapMethod(PcpMethod{kNonce}));
  EXPECT_EQ(m->external, (SocketAddress{IpAddress::v4(203, 0, 113, 7), 4000}));
  auto renewed = run(apply_mapping(target(), *m, 7200));
  ASSERT_TRUE(renewed);
  auto del = run(apply_mapping(target(), *m, 0));
  ASSERT_TRUE(del);
  const auto reqs = gw_.pcp_requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    ASSERT_EQ(r.size(), 60u);
    EXPECT_TRUE(std::equal(kNonce.begin(), kNonce.end(), r.begin() + 24));
    EXPECT_EQ(r[20], 127);  // the client address, IPv4-mapped
    EXPECT_EQ(r[18], 0xFF);
  }
  EXPECT_EQ(reqs[0][56] | reqs[0][57] | reqs[0][58] | reqs[0][59], 0) << "no address suggested";
  EXPECT_EQ(reqs[1][56], 203) << "a renewal suggests the granted address";
  EXPECT_EQ(reqs[2][4] | reqs[2][5] | reqs[2][6] | reqs[2][7], 0);
}

TEST_F(Exchanges, PcpRefusalsAndOtherNonces) {
  gw_.pcp = PcpMode::Refuse;
  auto m = run(pcp_map_exchange(target(), 7200, kNonce, 4000, std::nullopt));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), invalid_reply());
  gw_.pcp = PcpMode::WrongNonce;
  m = run(pcp_map_exchange(target(), 7200, kNonce, 4000, std::nullopt));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, PortmapErrc::TimedOut) << "an answer with another nonce is ignored";
  EXPECT_EQ(gw_.pcp_requests().size(), 2u) << "sent once each";
}

const std::string kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kPpp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + std::string(body);
}
std::string description(std::string_view services, std::string_view url_base = {}) {
  std::string d = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
  if (!url_base.empty()) d += "<URLBase>" + std::string(url_base) + "</URLBase>";
  return d + "<device><serviceList>" + std::string(services) + "</serviceList></device></root>";
}
std::string service(std::string_view type, std::string_view control) {
  return "<service><serviceType>" + std::string(type) + "</serviceType><controlURL>" +
         std::string(control) + "</controlURL></service>";
}
std::string soap_ok(std::string_view action, std::string_view inner = {}) {
  return ok(
      "<?xml version=\"1.0\"?><s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
      std::string(action) + "Response xmlns:u=\"x\">" + std::string(inner) +
      "</u:" + std::string(action) + "Response></s:Body></s:Envelope>");
}
const std::string kFault =
    "<?xml version=\"1.0\"?><s:Envelope "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
    "<faultcode>s:Client</faultcode><detail><UPnPError><errorCode>718</errorCode></UPnPError></"
    "detail>"
    "</s:Fault></s:Body></s:Envelope>";

// A gateway whose description is `desc`; GetExternalIPAddress and AddPortMapping answered by
// `control` for each control path.
void serve(ScriptedGateway& gw, std::string desc,
           std::function<std::string(const std::string& path, const std::string& req)> control) {
  gw.set_http([desc, control](const std::string& req) -> std::string {
    const auto sp = req.find(' ');
    const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    if (req.starts_with("GET ")) return path == "/desc.xml" ? desc : "HTTP/1.1 404 x\r\n\r\n";
    return control(path, req);
  });
}

std::string standard_control(const std::string&, const std::string& req) {
  if (req.find("#GetExternalIPAddress") != std::string::npos)
    return soap_ok("GetExternalIPAddress",
                   "<NewExternalIPAddress>198.51.100.9</NewExternalIPAddress>");
  return soap_ok(req.find("#AddPortMapping") != std::string::npos ? "AddPortMapping"
                                                                  : "DeletePortMapping");
}

TEST_F(Exchanges, UpnpFindsTheGatewayAndMapsWithTheFirstWorkingService) {
  const std::string loc = gw_.http_base() + "/desc.xml";
  // The same location twice, one from another device, and PPP before IP in the description.
  gw_.set_ssdp({{"HTTP/1.1 200 OK\r\nLOCATION: " + gw_.http_base() + "/foreign.xml\r\n\r\n", true},
                {"HTTP/1.1 200 OK\r\nLocation: " + loc + "\r\n\r\n"},
                {"HTTP/1.1 200 OK\r\nlocation: " + loc + "\r\n\r\n"}});
  serve(gw_, ok(description(service(kPpp1, "/ppp") + service(kIp1, "ctl/ip"))),
        [](const std::string& path, const std::string& req) {
          if (path == "/ppp") return "HTTP/1.1 500 Internal Server Error\r\n\r\n" + kFault;
          return standard_control(path, req);
        });
  auto m = limited(upnp_create(target(), 7200, gw_.ssdp_port()));
  ASSERT_TRUE(m) << m.error().text();
  const auto* upnp = std::get_if<UpnpIgdMethod>(&m->method);
  ASSERT_TRUE(upnp);
  EXPECT_EQ(upnp->service.service_type, kIp1);
  EXPECT_EQ(upnp->service.control.path, "/ctl/ip");
  EXPECT_EQ(m->external, (SocketAddress{IpAddress::v4(198, 51, 100, 9), 4000}));
  EXPECT_EQ(m->lifetime_s, 7200u);
  EXPECT_EQ(gw_.count_http("GET /desc.xml"), 1u) << "a repeated location is fetched once";
  EXPECT_EQ(gw_.count_http("GET /foreign.xml"), 0u) << "answers from another device are ignored";
  EXPECT_EQ(gw_.count_http("POST /ppp"), 1u) << "the PPP service is tried first";
  const auto reqs = gw_.http_requests();
  const auto add = std::find_if(reqs.begin(), reqs.end(), [](const std::string& r) {
    return r.find("#AddPortMapping") != std::string::npos;
  });
  ASSERT_NE(add, reqs.end());
  EXPECT_NE(add->find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(add->find(add_port_mapping_arguments(4000, 4000, kLo, 7200)), std::string::npos);

  auto del = run(apply_mapping(target(), *m, 0));
  ASSERT_TRUE(del) << del.error().text();
  EXPECT_EQ(gw_.count_http("<NewExternalPort>4000</NewExternalPort><NewProtocol>UDP</NewProtocol></"
                           "u:DeletePortMapping>"),
            1u);
}

TEST_F(Exchanges, UpnpChunkedAnswersAndFaultWithStatus200) {
  gw_.set_ssdp({{"HTTP/1.1 200 OK\r\nLOCATION: " + gw_.http_base() + "/desc.xml\r\n\r\n"}});
  const std::string desc = description(service(kIp1, "/bad") + service(kIp1, "/good"));
  // The description in chunks of 64 bytes.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < desc.size(); i += 64) {
    const auto part = desc.substr(i, 64);
    chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  chunked += "0\r\n\r\n";
  serve(gw_, chunked, [](const std::string& path, const std::string& req) {
    if (path == "/bad") return ok(kFault);
    return standard_control(path, req);
  });
  auto m = limited(upnp_create(target(), 7200, gw_.ssdp_port()));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(std::get<UpnpIgdMethod>(m->method).service.control.path, "/good");
}

TEST_F(Exchanges, UpnpRefusesUrlBaseElsewhereOversizedAnswersAndMulticastOnlyGateways) {
  struct Case {
    std::string name;
    std::string desc;
    bool ssdp = true;
  };
  const std::string big(kMaxHttpResponse, ' ');
  const Case cases[] = {
      {"URLBase on another host", ok(description(service(kIp1, "/c"), "http://10.9.9.9:80/"))},
      {"131073-byte answer", ok(description(service(kIp1, "/c")) + big)},
      {"only a version 3 service",
       ok(description(service("urn:schemas-upnp-org:service:WANIPConnection:3", "/c")))},
      {"no unicast search answer", ok(description(service(kIp1, "/c"))), false},
  };
  for (const auto& c : cases) {
    ScriptedGateway gw;
    if (c.ssdp)
      gw.set_ssdp({{"HTTP/1.1 200 OK\r\nLOCATION: " + gw.http_base() + "/desc.xml\r\n\r\n"}});
    serve(gw, c.desc, standard_control);
    const MappingTarget t{SocketAddress{kLo, gw.udp_port()}, kLo, 4000};
    auto m = limited(upnp_create(t, 7200, gw.ssdp_port()));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, PortmapErrc::TimedOut) << c.name;
    EXPECT_EQ(gw.count_http("AddPortMapping"), 0u) << c.name;
    EXPECT_EQ(gw.ssdp_searches(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace zv::host::portmap::exchange_test
