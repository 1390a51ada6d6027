// The readers of gateway answers and the requests of NAT-PMP, PCP, SSDP, HTTP and SOAP.
#include "portmap/gateway_reply.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zv/text/utf8.hpp"

namespace zv::host::portmap {

std::string PortmapError::text() const {
  switch (kind) {
    case PortmapErrc::InvalidData:
      return kInvalidReplyText;
    case PortmapErrc::TimedOut:
      return "время ожидания истекло";
    case PortmapErrc::Io:
      return io.message();
  }
  return {};
}

std::string ip_text(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.octets.data(), buf, sizeof buf);
  return buf;
}

std::string address_text(const SocketAddress& a) {
  if (a.ip.v6) return fmt::format("[{}]:{}", ip_text(a.ip), a.port);
  return fmt::format("{}:{}", ip_text(a.ip), a.port);
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.octets.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.octets.data()) != 1) return std::nullopt;
  return ip;
}

namespace {

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_xml(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_name_char(char c) {
  return !is_xml_space(c) && std::strchr("/>=<&\"'!?;[]", c) == nullptr && c != '\0';
}

std::string_view local_name(std::string_view full) {
  const auto colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

bool starts_with(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && s.substr(at, prefix.size()) == prefix;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The five named references and the numeric ones ("#65", "#x41"; an upper-case X is not one).
bool resolve_reference(std::string_view name, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      out.push_back(c);
      return true;
    }
  }
  if (name.size() < 2 || name[0] != '#') return false;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  std::uint32_t cp = 0;
  for (char c : digits) {
    int v = -1;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    if (v < 0) return false;
    cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(v);
    if (cp > 0x10FFFF) return false;  // also keeps the sum from overflowing
  }
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  append_utf8(out, cp);
  return true;
}

std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
         std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
void put_mapped_v4(std::uint8_t* p, const IpAddress& ip) {
  std::memset(p, 0, 10);
  p[10] = 0xFF;
  p[11] = 0xFF;
  std::memcpy(p + 12, ip.octets.data(), 4);
}

}  // namespace

// ---- XML ----

XmlPullReader::XmlPullReader(std::string_view text, std::size_t max_open)
    : text_(text), max_open_(max_open) {}

Result<XmlEvent> XmlPullReader::next() {
  if (pos_ >= text_.size()) {
    if (!open_.empty()) return std::unexpected(invalid_reply());
    return XmlEvent{};
  }
  const char c = text_[pos_];
  if (c == '<') return tag();
  if (c == '&') {
    const std::size_t end = text_.find(';', pos_ + 1);
    if (end == std::string_view::npos || end == pos_ + 1 || end - pos_ > 32)
      return std::unexpected(invalid_reply());
    XmlEvent e{XmlEventKind::Reference, {}, text_.substr(pos_ + 1, end - pos_ - 1)};
    pos_ = end + 1;
    return e;
  }
  std::size_t end = text_.find_first_of("<&", pos_);
  if (end == std::string_view::npos) end = text_.size();
  XmlEvent e{XmlEventKind::Text, {}, text_.substr(pos_, end - pos_)};
  pos_ = end;
  return e;
}

Result<XmlEvent> XmlPullReader::tag() {
  const auto bad = [] { return std::unexpected(invalid_reply()); };
  const std::size_t at = pos_;
  if (starts_with(text_, at, "<?")) {
    const std::size_t end = text_.find("?>", at + 2);
    if (end == std::string_view::npos) return bad();
    const std::string_view body = text_.substr(at + 2, end - at - 2);
    std::size_t n = 0;
    while (n < body.size() && is_name_char(body[n])) ++n;
    if (n == 0) return bad();
    const std::string_view target = body.substr(0, n);
    pos_ = end + 2;
    return XmlEvent{
        target == "xml" ? XmlEventKind::Declaration : XmlEventKind::ProcessingInstruction, target,
        body};
  }
  if (starts_with(text_, at, "<!--")) {
    const std::size_t end = text_.find("-->", at + 4);
    if (end == std::string_view::npos) return bad();
    pos_ = end + 3;
    return XmlEvent{XmlEventKind::Comment, {}, text_.substr(at + 4, end - at - 4)};
  }
  if (starts_with(text_, at, "<![CDATA[")) {
    const std::size_t end = text_.find("]]>", at + 9);
    if (end == std::string_view::npos) return bad();
    pos_ = end + 3;
    return XmlEvent{XmlEventKind::CData, {}, text_.substr(at + 9, end - at - 9)};
  }
  if (starts_with(text_, at, "<!DOCTYPE")) {
    const std::size_t end = text_.find('>', at);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    return XmlEvent{XmlEventKind::Doctype, {}, {}};
  }
  if (starts_with(text_, at, "<!")) return bad();
  const bool closing = starts_with(text_, at, "</");
  std::size_t p = at + (closing ? 2 : 1);
  const std::size_t name_at = p;
  while (p < text_.size() && is_name_char(text_[p])) ++p;
  const std::string_view full = text_.substr(name_at, p - name_at);
  if (full.empty() || (full[0] >= '0' && full[0] <= '9') || full[0] == '-' || full[0] == '.' ||
      local_name(full).empty())
    return bad();
  const auto skip_space = [&] {
    while (p < text_.size() && is_xml_space(text_[p])) ++p;
  };
  if (closing) {
    skip_space();
    if (p >= text_.size() || text_[p] != '>') return bad();
    if (open_.empty() || open_.back() != full) return bad();
    open_.pop_back();
    pos_ = p + 1;
    return XmlEvent{XmlEventKind::EndTag, local_name(full), {}};
  }
  for (;;) {
    const std::size_t before = p;
    skip_space();
    if (p >= text_.size()) return bad();
    if (text_[p] == '>') {
      if (open_.size() >= max_open_) return bad();
      open_.push_back(full);
      pos_ = p + 1;
      return XmlEvent{XmlEventKind::StartTag, local_name(full), {}};
    }
    if (starts_with(text_, p, "/>")) {
      pos_ = p + 2;
      return XmlEvent{XmlEventKind::EmptyTag, local_name(full), {}};
    }
    // An attribute: whitespace, a name, "=", a quoted value without "<".
    if (p == before) return bad();
    const std::size_t attr_at = p;
    while (p < text_.size() && is_name_char(text_[p])) ++p;
    if (p == attr_at) return bad();
    skip_space();
    if (p >= text_.size() || text_[p] != '=') return bad();
    ++p;
    skip_space();
    if (p >= text_.size() || (text_[p] != '"' && text_[p] != '\'')) return bad();
    const std::size_t close = text_.find(text_[p], p + 1);
    if (close == std::string_view::npos) return bad();
    if (text_.substr(p + 1, close - p - 1).find('<') != std::string_view::npos) return bad();
    p = close + 1;
  }
}

Result<std::vector<XmlElement>> parse_gateway_xml(std::string_view text) {
  XmlPullReader reader(text, kMaxXmlDepth);
  std::vector<XmlElement> out;
  std::vector<XmlElement> open;
  std::size_t roots = 0;
  const auto bad = [] { return std::unexpected(invalid_reply()); };
  for (;;) {
    auto e = reader.next();
    if (!e) return std::unexpected(e.error());
    switch (e->kind) {
      case XmlEventKind::StartTag:
        if (open.empty()) ++roots;
        if (open.size() >= kMaxXmlDepth) return bad();
        open.push_back(XmlElement{std::string(e->name), {}});
        break;
      case XmlEventKind::EndTag: {
        if (open.empty()) return bad();
        XmlElement el = std::move(open.back());
        open.pop_back();
        el.text = std::string(trim_xml(el.text));
        out.push_back(std::move(el));
        break;
      }
      case XmlEventKind::EmptyTag:
        if (open.empty()) ++roots;
        out.push_back(XmlElement{std::string(e->name), {}});
        break;
      case XmlEventKind::Text:
        if (!open.empty())
          open.back().text.append(e->text);
        else if (!trim_xml(e->text).empty())
          return bad();
        break;
      case XmlEventKind::CData:
        if (open.empty()) return bad();
        open.back().text.append(e->text);
        break;
      case XmlEventKind::Reference:
        if (open.empty() || !resolve_reference(e->text, open.back().text)) return bad();
        break;
      case XmlEventKind::Comment:
      case XmlEventKind::Declaration:
      case XmlEventKind::ProcessingInstruction:
        break;
      case XmlEventKind::Doctype:
        return bad();
      case XmlEventKind::End:
        if (!open.empty() || roots != 1) return bad();
        return out;
    }
  }
}

Result<std::string> xml_element_text(std::string_view text, std::string_view name) {
  auto elements = parse_gateway_xml(text);
  if (!elements) return std::unexpected(elements.error());
  for (auto& el : *elements)
    if (el.name == name) return std::move(el.text);
  return std::unexpected(invalid_reply());
}

namespace {
bool accepted_service_type(std::string_view t) {
  for (std::string_view prefix :
       {std::string_view("urn:schemas-upnp-org:service:WANIPConnection:"),
        std::string_view("urn:schemas-upnp-org:service:WANPPPConnection:")}) {
    if (t.size() == prefix.size() + 1 && t.starts_with(prefix) &&
        (t.back() == '1' || t.back() == '2'))
      return true;
  }
  return false;
}
}  // namespace

Result<std::vector<WanService>> find_wan_services(std::string_view description) {
  if (auto whole = parse_gateway_xml(description); !whole) return std::unexpected(whole.error());
  XmlPullReader reader(description);
  std::vector<WanService> out;
  // Where the open <service> element starts (npos: none). Not an optional: g++ 12 reads an
  // optional's value here as maybe uninitialized once the loop is inlined.
  std::size_t start = std::string_view::npos;
  for (;;) {
    const std::size_t before = reader.position();
    auto e = reader.next();
    if (!e) return std::unexpected(e.error());
    if (e->kind == XmlEventKind::End) return out;
    if (e->kind == XmlEventKind::StartTag && e->name == "service") {
      start = before;
    } else if (e->kind == XmlEventKind::EndTag && e->name == "service" &&
               start != std::string_view::npos) {
      const std::string_view element = description.substr(start, reader.position() - start);
      start = std::string_view::npos;
      auto type = xml_element_text(element, "serviceType");
      if (!type || !accepted_service_type(*type)) continue;
      auto control = xml_element_text(element, "controlURL");
      if (!control) continue;
      out.push_back(WanService{std::move(*type), std::move(*control)});
    }
  }
}

Result<void> check_soap_fault(std::string_view text) {
  auto elements = parse_gateway_xml(text);
  if (!elements) return std::unexpected(elements.error());
  for (const auto& el : *elements)
    if (el.name == "Fault" || el.name == "errorCode" || el.name == "faultcode")
      return std::unexpected(invalid_reply());
  return {};
}

// ---- URLs ----

namespace {
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<SocketAddress> parse_socket_address(std::string_view s) {
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return std::nullopt;
    auto ip = parse_ipv6(s.substr(1, close - 1));
    auto port = parse_port(s.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return SocketAddress{*ip, *port};
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddress{*ip, *port};
}

std::string one_leading_slash(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Appended, not `"/" + std::string(path)`: g++ 12 warns of an overlapping copy of a huge
  // size in that operator+ once it is inlined.
  std::string out(1, '/');
  out.append(path);
  return out;
}

bool has_forbidden(std::string_view s, bool at_sign) {
  return s.find_first_of(at_sign ? "\r\n#@" : "\r\n#") != std::string_view::npos;
}
}  // namespace

Result<GatewayTarget> parse_gateway_url(std::string_view url, const IpAddress& gateway) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::unexpected(invalid_reply());
  const std::string_view rest = url.substr(kScheme.size());
  if (has_forbidden(rest, true)) return std::unexpected(invalid_reply());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  std::optional<SocketAddress> addr = parse_socket_address(authority);
  if (!addr && authority.size() <= 15) {
    if (auto ip = parse_ipv4(authority)) addr = SocketAddress{*ip, 80};
  }
  if (!addr || addr->ip != gateway || addr->port == 0) return std::unexpected(invalid_reply());
  return GatewayTarget{one_leading_slash(path), *addr};
}

Result<GatewayTarget> resolve_control_url(std::string_view control_url, const GatewayTarget& base) {
  if (control_url.starts_with("//")) return std::unexpected(invalid_reply());
  if (control_url.starts_with("http://")) return parse_gateway_url(control_url, base.addr.ip);
  std::string path;
  if (control_url.starts_with('/')) {
    path = std::string(control_url);
  } else {
    const auto last = base.path.rfind('/');
    path = base.path.substr(0, last == std::string::npos ? 0 : last + 1) + std::string(control_url);
  }
  if (has_forbidden(path, false)) return std::unexpected(invalid_reply());
  return GatewayTarget{std::move(path), base.addr};
}

// ---- PCP and NAT-PMP ----

std::array<std::uint8_t, kPcpRequestSize> pcp_map_request(const IpAddress& local,
                                                          std::uint32_t lifetime_s,
                                                          const PcpNonce& nonce,
                                                          std::uint16_t internal_port,
                                                          std::uint16_t suggested_port,
                                                          std::optional<IpAddress> suggested_ip) {
  std::array<std::uint8_t, kPcpRequestSize> r{};
  r[0] = 2;
  r[1] = 1;
  put32(&r[4], lifetime_s);
  put_mapped_v4(&r[8], local);
  std::memcpy(&r[24], nonce.data(), nonce.size());
  r[36] = 17;
  put16(&r[40], internal_port);
  put16(&r[42], suggested_port);
  put_mapped_v4(&r[44], suggested_ip.value_or(IpAddress::v4(0, 0, 0, 0)));
  return r;
}

bool pcp_answer_taken(std::span<const std::uint8_t> d, const PcpNonce& nonce) {
  if (d.size() < 2 || d[1] != 0x81) return false;
  if (d.size() >= 36 && !std::equal(nonce.begin(), nonce.end(), d.begin() + 24)) return false;
  return true;
}

Result<PcpMapResult> parse_pcp_map_response(std::span<const std::uint8_t> d, const PcpNonce& nonce,
                                            std::uint16_t internal_port) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (d.size() < 60 || d.size() % 4 != 0 || d[0] != 2 || d[1] != 0x81 || d[2] != 0 || d[3] != 0 ||
      !std::equal(nonce.begin(), nonce.end(), d.begin() + 24) || d[36] != 17 ||
      be16(d, 40) != internal_port ||
      !std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), d.begin() + 44))
    return std::unexpected(invalid_reply());
  return PcpMapResult{IpAddress::v4(d[56], d[57], d[58], d[59]), be16(d, 42), be32(d, 4)};
}

std::array<std::uint8_t, 12> natpmp_map_request(std::uint16_t internal_port,
                                                std::uint16_t suggested_port,
                                                std::uint32_t lifetime_s) {
  std::array<std::uint8_t, 12> r{};
  r[1] = 1;
  put16(&r[4], internal_port);
  put16(&r[6], lifetime_s == 0 ? 0 : suggested_port);
  put32(&r[8], lifetime_s);
  return r;
}

bool natpmp_external_taken(std::span<const std::uint8_t> d) {
  return d.size() >= 2 && d[0] == 0 && d[1] == 128;
}

Result<IpAddress> parse_natpmp_external(std::span<const std::uint8_t> d) {
  if (d.size() != 12 || d[0] != 0 || d[1] != 128 || d[2] != 0 || d[3] != 0)
    return std::unexpected(invalid_reply());
  return IpAddress::v4(d[8], d[9], d[10], d[11]);
}

bool natpmp_map_taken(std::span<const std::uint8_t> d, std::uint16_t internal_port) {
  if (d.size() < 2 || d[0] != 0 || d[1] != 129) return false;
  return d.size() < 10 || be16(d, 8) == internal_port;
}

Result<NatPmpGrant> parse_natpmp_map(std::span<const std::uint8_t> d, std::uint16_t internal_port) {
  if (d.size() != 16 || d[0] != 0 || d[1] != 129 || d[2] != 0 || d[3] != 0 ||
      be16(d, 8) != internal_port)
    return std::unexpected(invalid_reply());
  return NatPmpGrant{be16(d, 10), be32(d, 12)};
}

// ---- SSDP, HTTP and SOAP ----

const std::string_view kSsdpSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\n"
    "ST: ssdp:all\r\n"
    "\r\n";

std::optional<std::string> ssdp_location(std::span<const std::uint8_t> d) {
  if (!text::is_valid_utf8(d)) return std::nullopt;
  std::string_view rest(reinterpret_cast<const char*>(d.data()), d.size());
  for (;;) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon == 8) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == "location") return std::string(text::trim_unicode_space(line.substr(colon + 1)));
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

std::string http_request_text(std::string_view method, const GatewayTarget& url,
                              std::string_view extra_headers, std::string_view body) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nContent-Length: {}\r\n{}\r\n{}", method,
      url.path, address_text(url.addr), body.size(), extra_headers, body);
}

bool status_line_is_ok(std::string_view line) {
  int word = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (++word == 2) return line.substr(start, i - start) == "200";
  }
  return false;
}

Result<std::string> decode_chunked(std::string_view raw) {
  const auto bad = [] { return std::unexpected(invalid_reply()); };
  std::string out;
  std::size_t p = 0;
  for (;;) {
    const std::size_t eol = raw.find("\r\n", p);
    if (eol == std::string_view::npos) return bad();
    std::string_view size_text = raw.substr(p, eol - p);
    size_text = size_text.substr(0, size_text.find(';'));
    if (size_text.starts_with('+')) size_text.remove_prefix(1);
    if (size_text.empty()) return bad();
    std::uint64_t size = 0;
    for (char c : size_text) {
      int v = -1;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      if (v < 0 || size > (UINT64_MAX >> 4)) return bad();
      size = size << 4 | static_cast<std::uint64_t>(v);
    }
    if (size == 0) return out;
    const std::size_t data = eol + 2;
    if (size > raw.size() - data) return bad();
    const std::string_view chunk = raw.substr(data, size);
    if (!text::is_valid_utf8(chunk)) return bad();
    const std::size_t end = data + size;
    if (raw.substr(end, 2) != "\r\n") return bad();
    out.append(chunk);
    p = end + 2;
  }
}

Result<std::string> parse_http_response(std::string_view response) {
  const auto bad = [] { return std::unexpected(invalid_reply()); };
  if (response.size() > kMaxHttpResponse || !text::is_valid_utf8(response)) return bad();
  const auto split = response.find("\r\n\r\n");
  if (split == std::string_view::npos) return bad();
  const std::string_view head = response.substr(0, split);
  const std::string_view raw = response.substr(split + 4);
  std::string_view first = head.substr(0, head.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (!status_line_is_ok(first)) return bad();
  bool chunked = false;
  std::string_view rest = head;
  for (;;) {
    const auto lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    constexpr std::string_view kTe = "transfer-encoding:";
    if (line.size() >= kTe.size()) {
      bool same = true;
      for (std::size_t i = 0; i < kTe.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(line[i])) == kTe[i];
      chunked = chunked || same;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (chunked) return decode_chunked(raw);
  return std::string(raw);
}

std::string soap_envelope(std::string_view service_type, std::string_view action,
                          std::string_view arguments) {
  return fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{} "
      "xmlns:u=\"{}\">{}</u:{}></s:Body></s:Envelope>",
      action, service_type, arguments, action);
}

std::string soap_headers(std::string_view service_type, std::string_view action) {
  return fmt::format("Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"{}#{}\"\r\n",
                     service_type, action);
}

std::string add_port_mapping_arguments(std::uint16_t external_port, std::uint16_t internal_port,
                                       const IpAddress& local, std::uint32_t lifetime_s) {
  return fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>UDP</"
      "NewProtocol><NewInternalPort>{}</NewInternalPort><NewInternalClient>{}</"
      "NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>ZV</"
      "NewPortMappingDescription><NewLeaseDuration>{}</NewLeaseDuration>",
      external_port, internal_port, ip_text(local), lifetime_s);
}

std::string delete_port_mapping_arguments(std::uint16_t external_port) {
  return fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>UDP</"
      "NewProtocol>",
      external_port);
}

std::optional<IpAddress> external_ip_text(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  return parse_ipv4(text);
}

}  // namespace zv::host::portmap
