#include "zv/clipboard/vfile_descriptor.hpp"

#include <map>
#include <set>
#include <string>

#include "zv/files/manifest.hpp"
#include "zv/files/wire_path.hpp"

namespace zv::clipboard {

namespace {

constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;
constexpr std::uint32_t kMaxClashNumber = 10000;

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

struct Node {
  std::vector<std::string> path;
  std::set<std::string> used;
  std::map<std::string, std::uint32_t> next;
  std::map<std::string, std::size_t> children;
};

std::optional<std::string> unique_name(Node& node, const std::string& name, bool dir) {
  std::string folded = files::fold_name_key(name);
  if (!node.used.contains(folded)) {
    node.used.insert(std::move(folded));
    return name;
  }
  const std::string key = (dir ? "d" : "f") + folded;
  auto slot = node.next.try_emplace(key, 2).first;
  for (std::uint32_t n = slot->second; n < kMaxClashNumber; ++n) {
    std::string clash = files::numbered_name(name, n, dir);
    std::string f = files::fold_name_key(clash);
    if (node.used.contains(f)) continue;
    node.used.insert(std::move(f));
    slot->second = n + 1;
    return clash;
  }
  return std::nullopt;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(1)) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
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
  return out;
}

VfileDescriptor build_file_group_descriptor(std::span<const VfileInfo> entries) {
  VfileDescriptor d;
  d.bytes.assign(4, 0);
  std::vector<Node> nodes(1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const VfileInfo& e = entries[i];
    // The names as they will be written here: checked by the wire rules, then sanitised.
    auto names = files::join_checked_path(e.path);
    if (!names || names->empty()) {
      ++d.skipped;
      continue;
    }
    std::size_t at = 0;
    bool ok = true;
    for (std::size_t c = 0; c + 1 < names->size(); ++c) {
      const std::string& comp = (*names)[c];
      if (auto child = nodes[at].children.find(comp); child != nodes[at].children.end()) {
        at = child->second;
        continue;
      }
      auto unique = unique_name(nodes[at], comp, true);
      if (!unique) {
        ok = false;
        break;
      }
      Node n;
      n.path = nodes[at].path;
      n.path.push_back(std::move(*unique));
      nodes.push_back(std::move(n));
      nodes[at].children.emplace(comp, nodes.size() - 1);
      at = nodes.size() - 1;
    }
    if (!ok) {
      ++d.skipped;
      continue;
    }
    const std::string& leaf = names->back();
    if (e.directory && nodes[at].children.contains(leaf)) continue;  // merged
    auto unique = unique_name(nodes[at], leaf, e.directory);
    if (!unique) {
      ++d.skipped;
      continue;
    }
    std::string joined;
    for (const auto& p : nodes[at].path) {
      joined += p;
      joined += '\\';
    }
    joined += *unique;
    const std::u16string wide = utf8_to_utf16(joined);
    if (wide.empty() || wide.size() >= kFileDescriptorNameUnits) {
      ++d.skipped;
      continue;
    }
    if (e.directory) {
      Node n;
      n.path = nodes[at].path;
      n.path.push_back(*unique);
      nodes.push_back(std::move(n));
      nodes[at].children.emplace(leaf, nodes.size() - 1);
    }
    const std::size_t base = d.bytes.size();
    d.bytes.resize(base + kFileDescriptorBytes, 0);
    put32(d.bytes, base, e.mtime_ns != 0 ? kDescriptorFlagsWithTime : kDescriptorFlagsNoTime);
    std::uint32_t attrs = kAttributeDirectory;
    if (!e.directory) attrs = (e.attributes & 3u) != 0 ? (e.attributes & 3u) : kAttributeNormal;
    put32(d.bytes, base + 36, attrs);
    if (e.mtime_ns != 0) {
      const std::uint64_t t = e.mtime_ns / 100 + kUnixEpochIn100ns;
      put32(d.bytes, base + 56, static_cast<std::uint32_t>(t));
      put32(d.bytes, base + 60, static_cast<std::uint32_t>(t >> 32));
    }
    const std::uint64_t size = e.directory ? 0 : e.size;
    put32(d.bytes, base + 64, static_cast<std::uint32_t>(size >> 32));
    put32(d.bytes, base + 68, static_cast<std::uint32_t>(size));
    for (std::size_t u = 0; u < wide.size(); ++u) {
      d.bytes[base + kFileDescriptorNameOffset + 2 * u] = static_cast<std::uint8_t>(wide[u]);
      d.bytes[base + kFileDescriptorNameOffset + 2 * u + 1] =
          static_cast<std::uint8_t>(wide[u] >> 8);
    }
    d.index_map.push_back(i);
  }
  put32(d.bytes, 0, static_cast<std::uint32_t>(d.index_map.size()));
  return d;
}

std::uint32_t descriptor_count(std::span<const std::uint8_t> block) noexcept {
  if (block.size() < 4) return 0;
  const std::uint32_t n = get32(block, 0);
  const std::size_t fit = (block.size() - 4) / kFileDescriptorBytes;
  return n > fit ? static_cast<std::uint32_t>(fit) : n;
}

DescriptorEntry descriptor_entry(std::span<const std::uint8_t> block, std::size_t i) {
  DescriptorEntry e;
  const std::size_t base = 4 + i * kFileDescriptorBytes;
  if (block.size() < base + kFileDescriptorBytes) return e;
  e.flags = get32(block, base);
  e.attributes = get32(block, base + 36);
  e.write_time =
      get32(block, base + 56) | (static_cast<std::uint64_t>(get32(block, base + 60)) << 32);
  e.size = (static_cast<std::uint64_t>(get32(block, base + 64)) << 32) | get32(block, base + 68);
  for (std::size_t u = 0; u < kFileDescriptorNameUnits; ++u) {
    const std::size_t at = base + kFileDescriptorNameOffset + 2 * u;
    const char16_t c = static_cast<char16_t>(block[at] | (block[at + 1] << 8));
    if (c == 0) break;
    e.name.push_back(c);
  }
  return e;
}

}  // namespace zv::clipboard
