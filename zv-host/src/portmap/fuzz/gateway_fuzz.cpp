// libFuzzer target: whatever a gateway may answer. The first byte chooses the reader, the
// rest is the answer:
//   0 parse_gateway_xml and xml_element_text, 1 find_wan_services, 2 check_soap_fault,
//   3 parse_gateway_url and resolve_control_url (the text split at the first LF into a URL
//   and a control URL), 4 a whole HTTP response, 5 a chunked body alone, 6 NAT-PMP answers,
//   7 a PCP MAP answer (the first 12 bytes as the nonce), 8 an SSDP answer.
// Nothing may crash; every element found lies within the nesting bound and no result is
// larger than its input allows.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "portmap/gateway_reply.hpp"

namespace {

using namespace zv::host::portmap;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const IpAddress gw = IpAddress::v4(192, 168, 1, 1);
  switch (data[0] % 9) {
    case 0: {
      if (auto r = parse_gateway_xml(text)) {
        std::size_t total = 0;
        for (const auto& e : *r) total += e.text.size() + e.name.size();
        require(total <= text.size() * 4);
        require(!r->empty());
      } else {
        require(r.error() == invalid_reply());
      }
      (void)xml_element_text(text, "URLBase");
      break;
    }
    case 1:
      if (auto r = find_wan_services(text)) {
        for (const auto& s : *r)
          require(s.service_type.size() == 46 || s.service_type.size() == 47);
      }
      break;
    case 2:
      (void)check_soap_fault(text);
      break;
    case 3: {
      const auto lf = text.find('\n');
      const std::string_view url = text.substr(0, lf);
      if (auto base = parse_gateway_url(url, gw)) {
        require(base->path.starts_with('/') && !base->path.starts_with("//"));
        require(base->addr.ip == gw && base->addr.port != 0);
        if (lf != std::string_view::npos) {
          if (auto c = resolve_control_url(text.substr(lf + 1), *base))
            require(c->addr.ip == gw && c->path.find_first_of("\r\n#") == std::string::npos);
        }
      }
      break;
    }
    case 4:
      if (auto r = parse_http_response(text)) require(r->size() <= text.size());
      break;
    case 5:
      if (auto r = decode_chunked(text)) require(r->size() <= text.size());
      break;
    case 6:
      (void)natpmp_external_taken(bytes);
      (void)parse_natpmp_external(bytes);
      (void)natpmp_map_taken(bytes, 4000);
      (void)parse_natpmp_map(bytes, 4000);
      break;
    case 7: {
      PcpNonce nonce{};
      for (std::size_t i = 0; i < nonce.size() && i < bytes.size(); ++i) nonce[i] = bytes[i];
      (void)pcp_answer_taken(bytes, nonce);
      if (auto r = parse_pcp_map_response(bytes, nonce, 4000)) require(bytes.size() >= 60);
      break;
    }
    default:
      if (auto loc = ssdp_location(bytes)) require(loc->size() <= bytes.size());
      break;
  }
  return 0;
}
