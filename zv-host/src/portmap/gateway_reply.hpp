#pragma once
// The strict readers of what a router answers, and the requests that ask it. Everything a
// gateway says is untrusted input from the local network: each reader either yields data or
// refuses with the one invalid-reply error ("неверный ответ шлюза"). No I/O, no clock, no
// logging here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "portmap/error.hpp"
#include "zv/platform/network_adapters.hpp"

namespace zv::host::portmap {

using platform::IpAddress;

// An IP address with a port.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
  auto operator<=>(const SocketAddress&) const = default;
};
std::string address_text(const SocketAddress& a);  // "1.2.3.4:5" or "[::1]:5"
std::string ip_text(const IpAddress& ip);
std::optional<IpAddress> parse_ipv4(std::string_view text);
std::optional<IpAddress> parse_ipv6(std::string_view text);

// ---- XML ----

// One event of the pull reader. `name` is the tag's local name (without prefix), `text` the
// raw text, the CDATA content or the reference name (without "&" and ";").
enum class XmlEventKind : std::uint8_t {
  StartTag,
  EndTag,
  EmptyTag,
  Text,
  CData,
  Reference,
  Comment,
  Declaration,  // <?xml …?>
  ProcessingInstruction,
  Doctype,
  End,
};
struct XmlEvent {
  XmlEventKind kind = XmlEventKind::End;
  std::string_view name;
  std::string_view text;
};

// A small pull reader: checks the markup and that each end tag closes the open element,
// leaves text untrimmed, resolves nothing, and tells its byte position after each event.
// Open elements are kept up to `max_open` deep; deeper nesting is an error of the reader.
class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view text, std::size_t max_open = 1024);
  Result<XmlEvent> next();
  std::size_t position() const { return pos_; }

 private:
  Result<XmlEvent> tag();
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_open_;
  std::vector<std::string_view> open_;  // full tag names, for the end-tag check
};

inline constexpr std::size_t kMaxXmlDepth = 64;

// One element of a document: its local name and its own text (trimmed), in the order the
// elements closed.
struct XmlElement {
  std::string name;
  std::string text;
  bool operator==(const XmlElement&) const = default;
};
Result<std::vector<XmlElement>> parse_gateway_xml(std::string_view text);
// The text of the first element (in closing order) with exactly this local name.
Result<std::string> xml_element_text(std::string_view text, std::string_view name);

struct WanService {
  std::string service_type;
  std::string control_url;
  bool operator==(const WanService&) const = default;
};
// The WANIPConnection and WANPPPConnection services of versions 1 and 2 with a controlURL,
// in document order.
Result<std::vector<WanService>> find_wan_services(std::string_view description);
// Fails on unreadable XML and on any element named Fault, errorCode or faultcode.
Result<void> check_soap_fault(std::string_view text);

// ---- URLs ----

struct GatewayTarget {
  std::string path;  // begins with exactly one "/"
  SocketAddress addr;
  bool operator==(const GatewayTarget&) const = default;
};
// "http://" and the gateway's own address (never a host name), with a port that is not 0.
Result<GatewayTarget> parse_gateway_url(std::string_view url, const IpAddress& gateway);
Result<GatewayTarget> resolve_control_url(std::string_view control_url, const GatewayTarget& base);

// ---- PCP and NAT-PMP ----

using PcpNonce = std::array<std::uint8_t, 12>;
struct PcpMapResult {
  IpAddress external_ip;
  std::uint16_t external_port = 0;
  std::uint32_t lifetime_s = 0;
  bool operator==(const PcpMapResult&) const = default;
};
inline constexpr std::size_t kPcpRequestSize = 60;
std::array<std::uint8_t, kPcpRequestSize> pcp_map_request(const IpAddress& local,
                                                          std::uint32_t lifetime_s,
                                                          const PcpNonce& nonce,
                                                          std::uint16_t internal_port,
                                                          std::uint16_t suggested_port,
                                                          std::optional<IpAddress> suggested_ip);
// Whether a datagram is taken as the answer (the rest are ignored).
bool pcp_answer_taken(std::span<const std::uint8_t> d, const PcpNonce& nonce);
Result<PcpMapResult> parse_pcp_map_response(std::span<const std::uint8_t> d, const PcpNonce& nonce,
                                            std::uint16_t internal_port);

inline constexpr std::array<std::uint8_t, 2> kNatPmpExternalRequest{0, 0};
std::array<std::uint8_t, 12> natpmp_map_request(std::uint16_t internal_port,
                                                std::uint16_t suggested_port,
                                                std::uint32_t lifetime_s);
bool natpmp_external_taken(std::span<const std::uint8_t> d);
Result<IpAddress> parse_natpmp_external(std::span<const std::uint8_t> d);
bool natpmp_map_taken(std::span<const std::uint8_t> d, std::uint16_t internal_port);
struct NatPmpGrant {
  std::uint16_t external_port = 0;
  std::uint32_t lifetime_s = 0;
  bool operator==(const NatPmpGrant&) const = default;
};
Result<NatPmpGrant> parse_natpmp_map(std::span<const std::uint8_t> d, std::uint16_t internal_port);

// ---- SSDP, HTTP and SOAP ----

// The 94-byte unicast search request.
extern const std::string_view kSsdpSearch;
// The LOCATION of a search answer (first line whose name is "location" in any case, value
// trimmed); none for other datagrams, and for text that is not UTF-8.
std::optional<std::string> ssdp_location(std::span<const std::uint8_t> d);

inline constexpr std::size_t kMaxHttpResponse = 131072;
std::string http_request_text(std::string_view method, const GatewayTarget& url,
                              std::string_view extra_headers, std::string_view body);
// True when the second whitespace-separated word of the line is "200".
bool status_line_is_ok(std::string_view line);
// The body of a whole response: at most 131072 bytes, UTF-8, a head that ends in an empty
// line, status 200, chunked decoding when a Transfer-Encoding line is there.
Result<std::string> parse_http_response(std::string_view response);
Result<std::string> decode_chunked(std::string_view raw);

std::string soap_envelope(std::string_view service_type, std::string_view action,
                          std::string_view arguments);
std::string soap_headers(std::string_view service_type, std::string_view action);
std::string add_port_mapping_arguments(std::uint16_t external_port, std::uint16_t internal_port,
                                       const IpAddress& local, std::uint32_t lifetime_s);
std::string delete_port_mapping_arguments(std::uint16_t external_port);
// A dotted IPv4 address of at most 15 characters.
std::optional<IpAddress> external_ip_text(std::string_view text);

}  // namespace zv::host::portmap
