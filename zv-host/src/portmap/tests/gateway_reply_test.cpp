// The readers of gateway answers: XML, service lists, SOAP faults, URLs, PCP and NAT-PMP
// answers, HTTP responses with their chunked bodies, and the exact requests.
#include "portmap/gateway_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::host::portmap {
namespace {

const IpAddress kGw = IpAddress::v4(192, 168, 1, 1);

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

TEST(GatewayXml, AcceptsAndRefuses) {
  struct Case {
    std::string xml;
    bool ok;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><root><x>1</x></root>", true},
      {"<root/>", true},
      {"<!-- c --><root><?pi x?><a:b xmlns:a=\"u\"> t </a:b></root>\n", true},
      {"<root></root><root/>", false},    // two roots
      {"x<root/>", false},                // text outside the root
      {"<root/>  \r\n", true},            // whitespace outside is fine
      {"<!DOCTYPE root><root/>", false},  // a document type declaration
      {"<root><a></b></root>", false},    // mismatched end tag
      {"<root>", false},                  // unclosed
      {"</root>", false},                 // end without start
      {"", false},                        // no root
      {nested(64), true},
      {nested(65), false},
      {"<r>&lt;&gt;&amp;&quot;&apos;</r>", true},
      {"<r>&nbsp;</r>", false},  // another name
      {"<r>&#X41;</r>", false},  // upper-case X
      {"<r>&#0;</r>", false},
      {"<r>&#xD800;</r>", false},
      {"<r>&#x110000;</r>", false},
      {"<r>&#;</r>", false},
      {"<r>&#0000000065;</r>", true},  // leading zeros are still a number
      {"<r>&#99999999999;</r>", false},
      {"<r>&amp</r>", false},
      {"<r><![CDATA[<x>]]></r>", true},
      {"<![CDATA[x]]><r/>", false},
      {"<r a='1' b=\"2\"/>", true},
      {"<r a=1/>", false},
      {"<r a=\"<\"/>", false},
      {"<r a=\"1\"b=\"2\"/>", false},
      {"<r><!-- unterminated </r>", false},
      {"<r><!x></r>", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_gateway_xml(c.xml).has_value(), c.ok) << c.xml.substr(0, 80);
  EXPECT_EQ(parse_gateway_xml(nested(65)).error().text(), "неверный ответ шлюза");
}

TEST(GatewayXml, ElementsInClosingOrderWithTheirOwnTrimmedText) {
  auto r =
      parse_gateway_xml("<s:r xmlns:s=\"x\"> a <b>&#65;&#x42;&amp;<![CDATA[c]]></b> z <e/></s:r>");
  ASSERT_TRUE(r);
  const std::vector<XmlElement> want = {{"b", "AB&c"}, {"e", ""}, {"r", "a  z"}};
  EXPECT_EQ(*r, want);
  EXPECT_EQ(*xml_element_text("<r><URLBase> http://x/ </URLBase></r>", "URLBase"), "http://x/");
  EXPECT_FALSE(xml_element_text("<r><urlbase>x</urlbase></r>", "URLBase"));
  EXPECT_FALSE(xml_element_text("<r><a>", "a"));
}

std::string service(std::string_view type, std::string_view control) {
  std::string s = "<service><serviceType>" + std::string(type) + "</serviceType>";
  if (!control.empty()) s += "<controlURL>" + std::string(control) + "</controlURL>";
  return s + "</service>";
}

TEST(WanServices, TypesVersionsOrderAndMissingControlUrl) {
  const std::string doc =
      "<root><device><serviceList>" +
      service("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp") +
      service("  urn:schemas-upnp-org:service:WANIPConnection:2  ", "/ip2") +
      service("urn:schemas-upnp-org:service:WANIPConnection:1", "") +  // no controlURL
      service("urn:schemas-upnp-org:service:WANIPConnection:3", "/v3") +
      service("urn:schemas-upnp-org:service:WANIPConnection:10", "/v10") +
      service("urn:schemas-upnp-org:service:wanipconnection:1", "/case") +
      service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3") + "<service/>" +
      service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ip1") +
      "</serviceList></device></root>";
  auto r = find_wan_services(doc);
  ASSERT_TRUE(r);
  const std::vector<WanService> want = {{"urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp"},
                                        {"urn:schemas-upnp-org:service:WANIPConnection:2", "/ip2"},
                                        {"urn:schemas-upnp-org:service:WANIPConnection:1", "/ip1"}};
  EXPECT_EQ(*r, want);
  EXPECT_TRUE(find_wan_services("<root/>")->empty());
  EXPECT_FALSE(find_wan_services("<root>" + service("x", "y")));
}

TEST(SoapFault, NamesAndUnreadableAnswers) {
  EXPECT_TRUE(check_soap_fault("<s:Envelope xmlns:s=\"x\"><s:Body><u:R/></s:Body></s:Envelope>"));
  EXPECT_FALSE(check_soap_fault("<s:Envelope><s:Body><s:Fault/></s:Body></s:Envelope>"));
  EXPECT_FALSE(check_soap_fault("<r><detail><errorCode>718</errorCode></detail></r>"));
  EXPECT_FALSE(check_soap_fault("<r><faultcode>x</faultcode></r>"));
  EXPECT_TRUE(check_soap_fault("<r><fault/></r>")) << "names are exact";
  EXPECT_FALSE(check_soap_fault("not xml"));
}

TEST(GatewayUrl, ParseTable) {
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::uint16_t>> want;  // path, port
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", std::pair{"/rootDesc.xml", 5000}},
      {"http://192.168.1.1", std::pair{"/", 80}},
      {"http://192.168.1.1/", std::pair{"/", 80}},
      {"http://192.168.1.1:80///a//b", std::pair{"/a//b", 80}},
      {"http://192.168.1.1:1/x?q=1", std::pair{"/x?q=1", 1}},
      {"HTTP://192.168.1.1/", std::nullopt},
      {"https://192.168.1.1/", std::nullopt},
      {"http://router.local/", std::nullopt},
      {"http://user@192.168.1.1/", std::nullopt},
      {"http://192.168.1.1/#frag", std::nullopt},
      {"http://192.168.1.1/a\r\nX: y", std::nullopt},
      {"http://192.168.1.2:80/", std::nullopt},
      {"http://192.168.1.1:0/", std::nullopt},
      {"http://192.168.1.1:65536/", std::nullopt},
      {"http://192.168.1.1:/", std::nullopt},
      {"http://[::1]:80/", std::nullopt},
      {"http://192.168.001.1/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_gateway_url(c.url, kGw);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.url;
    if (r) {
      EXPECT_EQ(r->path, c.want->first) << c.url;
      EXPECT_EQ(r->addr, (SocketAddress{kGw, c.want->second})) << c.url;
    } else {
      EXPECT_EQ(r.error(), invalid_reply());
    }
  }
}

TEST(GatewayUrl, ResolveControlUrl) {
  const GatewayTarget base{"/desc/root.xml", SocketAddress{kGw, 5000}};
  struct Case {
    std::string control;
    std::optional<GatewayTarget> want;
  };
  const Case cases[] = {
      {"ctl/IP", GatewayTarget{"/desc/ctl/IP", base.addr}},
      {"", GatewayTarget{"/desc/", base.addr}},
      {"/ctl?x=1", GatewayTarget{"/ctl?x=1", base.addr}},
      {"/a/../b", GatewayTarget{"/a/../b", base.addr}},
      {"http://192.168.1.1:6000/c", GatewayTarget{"/c", SocketAddress{kGw, 6000}}},
      {"http://10.0.0.1:6000/c", std::nullopt},
      {"//192.168.1.1/c", std::nullopt},
      {"c#x", std::nullopt},
      {"/c\nX", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_control_url(c.control, base);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.control;
    if (r) {
      EXPECT_EQ(*r, *c.want) << c.control;
    }
  }
}

std::vector<std::uint8_t> pcp_answer(const PcpNonce& nonce, std::uint16_t port) {
  std::vector<std::uint8_t> d(60, 0);
  d[0] = 2;
  d[1] = 0x81;
  d[4] = 0, d[5] = 0, d[6] = 0x1C, d[7] = 0x20;  // 7200
  std::copy(nonce.begin(), nonce.end(), d.begin() + 24);
  d[36] = 17;
  d[40] = static_cast<std::uint8_t>(port >> 8), d[41] = static_cast<std::uint8_t>(port);
  d[42] = 0x13, d[43] = 0x88;  // 5000
  d[54] = 0xFF, d[55] = 0xFF;
  d[56] = 203, d[57] = 0, d[58] = 113, d[59] = 7;
  return d;
}

TEST(PcpAnswer, ParseTable) {
  const PcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto good = pcp_answer(nonce, 4000);
  auto r = parse_pcp_map_response(good, nonce, 4000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (PcpMapResult{IpAddress::v4(203, 0, 113, 7), 5000, 7200}));
  auto with_options = good;
  with_options.resize(64, 0xAA);
  EXPECT_TRUE(parse_pcp_map_response(with_options, nonce, 4000));

  using Edit = void (*)(std::vector<std::uint8_t>&);
  const Edit refused[] = {
      [](auto& d) { d[3] = 2; },  // result code 2
      [](auto& d) { d[3] = 8; },  // NO_RESOURCES
      [](auto& d) { d[0] = 1; },     [](auto& d) { d[2] = 1; },
      [](auto& d) { d[24] ^= 1; },                      // other nonce
      [](auto& d) { d[36] = 6; },    [](auto& d) { d[41] ^= 1; },  // other internal port
      [](auto& d) { d[54] = 0; },                      // IPv6 external address
      [](auto& d) { d[44] = 0x20; }, [](auto& d) { d.resize(62); },
      [](auto& d) { d.resize(56); },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    auto d = good;
    refused[i](d);
    EXPECT_FALSE(parse_pcp_map_response(d, nonce, 4000)) << i;
  }
  // What the exchange takes as the answer before it is judged.
  EXPECT_TRUE(pcp_answer_taken(std::vector<std::uint8_t>{2, 0x81, 0, 8}, nonce));
  EXPECT_FALSE(pcp_answer_taken(std::vector<std::uint8_t>{2}, nonce));
  EXPECT_FALSE(pcp_answer_taken(std::vector<std::uint8_t>{2, 0x80}, nonce));
  auto other = good;
  other[30] ^= 1;
  EXPECT_FALSE(pcp_answer_taken(other, nonce));
}

TEST(PcpRequest, Layout) {
  const PcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto r = pcp_map_request(IpAddress::v4(192, 168, 1, 20), 7200, nonce, 4000, 4000,
                                 IpAddress::v4(203, 0, 113, 7));
  const std::uint8_t want[60] = {
      2,    1,    0,    0,    0, 0, 0x1C, 0x20, 0, 0, 0, 0, 0, 0,  0,    0,    0,   0, 0xFF, 0xFF,
      192,  168,  1,    20,   1, 2, 3,    4,    5, 6, 7, 8, 9, 10, 11,   12,   17,  0, 0,    0,
      0x0F, 0xA0, 0x0F, 0xA0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,  0xFF, 0xFF, 203, 0, 113,  7};
  EXPECT_TRUE(std::equal(r.begin(), r.end(), std::begin(want)));
  const auto none =
      pcp_map_request(IpAddress::v4(192, 168, 1, 20), 0, nonce, 4000, 0, std::nullopt);
  EXPECT_EQ(none[54], 0xFF);
  EXPECT_EQ(none[56] | none[57] | none[58] | none[59], 0);
}

TEST(NatPmpAnswer, TakenAndParsed) {
  using V = std::vector<std::uint8_t>;
  EXPECT_TRUE(natpmp_external_taken(V{0, 128}));
  EXPECT_FALSE(natpmp_external_taken(V{0}));
  EXPECT_FALSE(natpmp_external_taken(V{0, 129}));
  EXPECT_EQ(*parse_natpmp_external(V{0, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113, 7}),
            IpAddress::v4(203, 0, 113, 7));
  EXPECT_FALSE(
      parse_natpmp_external(V{0, 128, 0, 2, 0, 0, 0, 1, 203, 0, 113, 7}));  // not authorised
  EXPECT_FALSE(parse_natpmp_external(V{0, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113}));
  EXPECT_FALSE(parse_natpmp_external(V{0, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113, 7, 0}));

  const V map{0, 129, 0, 0, 0, 0, 0, 1, 0x0F, 0xA0, 0x13, 0x88, 0, 0, 0x1C, 0x20};
  EXPECT_TRUE(natpmp_map_taken(map, 4000));
  EXPECT_FALSE(natpmp_map_taken(map, 4001)) << "another internal port is ignored";
  EXPECT_TRUE(natpmp_map_taken(V{0, 129, 0, 3}, 4000)) << "short answers are taken, then refused";
  EXPECT_FALSE(parse_natpmp_map(V{0, 129, 0, 3}, 4000));
  EXPECT_EQ(*parse_natpmp_map(map, 4000), (NatPmpGrant{5000, 7200}));
  auto bad = map;
  bad[3] = 1;
  EXPECT_FALSE(parse_natpmp_map(bad, 4000));
  const auto req = natpmp_map_request(4000, 5000, 0);
  EXPECT_EQ(req[6] | req[7], 0) << "a delete suggests port 0";
  const auto create = natpmp_map_request(4000, 4000, 7200);
  const std::uint8_t want[12] = {0, 1, 0, 0, 0x0F, 0xA0, 0x0F, 0xA0, 0, 0, 0x1C, 0x20};
  EXPECT_TRUE(std::equal(create.begin(), create.end(), std::begin(want)));
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Ssdp, SearchAndLocation) {
  EXPECT_EQ(kSsdpSearch.size(), 94u);
  EXPECT_EQ(*ssdp_location(bytes("HTTP/1.1 200 OK\r\nLOCATION: http://x/ \r\n\r\n")), "http://x/");
  EXPECT_EQ(*ssdp_location(bytes("HTTP/1.1 200 OK\nLocation:http://a/\nlocation: http://b/\n")),
            "http://a/");
  EXPECT_FALSE(ssdp_location(bytes("HTTP/1.1 200 OK\r\nX-Location: http://x/\r\n")));
  EXPECT_FALSE(ssdp_location(bytes("HTTP/1.1 200 OK\r\nlocation : http://x/\r\n")));
  EXPECT_FALSE(ssdp_location(std::vector<std::uint8_t>{'L', 0xFF}));
}

TEST(Http, RequestText) {
  const GatewayTarget url{"/ctl", SocketAddress{kGw, 5000}};
  EXPECT_EQ(http_request_text("POST", url, "A: b\r\n", "xyz"),
            "POST /ctl HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nConnection: close\r\nContent-Length: "
            "3\r\nA: b\r\n\r\nxyz");
}

TEST(Http, ResponseTable) {
  struct Case {
    std::string response;
    std::optional<std::string> body;
  };
  const std::string big(kMaxHttpResponse + 1 - 19, 'x');
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabcd", "abcd"},  // length not looked at
      {"HTTP/1.1  200 OK\r\n\r\nx", "x"},
      {"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
      {"HTTP/1.1 500 Internal\r\n\r\n<s:Fault/>", std::nullopt},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},  // no empty line
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "abcd"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\n4;name=value\r\nabcd\r\n0\r\nT: "
       "x\r\n\r\n",
       "abcd"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\nab\r\n1\r\nc\r\n0\r\n", "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcd\r\n0\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdX\r\n0\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nab\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\nab\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nab\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 1\r\na\r\n0\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\na\r\n",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\na\r\n",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xD0\r\n1\r\n\xB0\r\n0\r\n",
       std::nullopt},  // a character cut between chunks
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n\xD0\xB0\r\n0\r\n", "\xD0\xB0"},
      {"HTTP/1.1 200 OK\r\n\r\n\xFF", std::nullopt},  // not UTF-8
      {"HTTP/1.1 200 OK\r\n\r\n" + big, std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n" + big.substr(1), big.substr(1)},
  };
  for (const auto& c : cases) {
    auto r = parse_http_response(c.response);
    ASSERT_EQ(r.has_value(), c.body.has_value()) << c.response.substr(0, 90);
    if (r) {
      EXPECT_EQ(*r, *c.body);
    }
  }
  EXPECT_TRUE(status_line_is_ok("HTTP/1.1 200"));
  EXPECT_FALSE(status_line_is_ok("HTTP/1.1 2000 OK"));
  EXPECT_FALSE(status_line_is_ok("200"));
}

TEST(Soap, EnvelopeHeadersAndArguments) {
  const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  EXPECT_EQ(
      soap_envelope(type, "GetExternalIPAddress", ""),
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:"
      "GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></"
      "u:GetExternalIPAddress></s:Body></s:Envelope>");
  EXPECT_EQ(soap_headers(type, "AddPortMapping"),
            "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: "
            "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n");
  EXPECT_EQ(add_port_mapping_arguments(4000, 4000, IpAddress::v4(192, 168, 1, 20), 7200),
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>4000</NewExternalPort><NewProtocol>"
            "UDP</NewProtocol><NewInternalPort>4000</NewInternalPort><NewInternalClient>192.168.1."
            "20</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>ZV</"
            "NewPortMappingDescription><NewLeaseDuration>7200</NewLeaseDuration>");
  EXPECT_EQ(delete_port_mapping_arguments(4000),
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>4000</NewExternalPort><NewProtocol>"
            "UDP</NewProtocol>");
  EXPECT_TRUE(external_ip_text("203.0.113.7"));
  EXPECT_FALSE(external_ip_text("203.000.113.007"));
  EXPECT_FALSE(external_ip_text(""));
  EXPECT_FALSE(external_ip_text("::1"));
}

}  // namespace
}  // namespace zv::host::portmap
