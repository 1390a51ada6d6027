/*
 * Translates sink names to endpoint ids and back, and converts the mute journal to and from JSON.
 * An id is the name's bytes in hex between braces. check_mute_journal stops at the first broken
 * rule, yet reports a readable endpoint beside the error, so its caller can still act on the
 * device a rejected journal names.
 */
#include "zv/audio/mute_journal.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zv::audio {
namespace {

using JournalJson = nlohmann::json;
constexpr std::size_t kSinkNameBytes = 63;

bool endpoint_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-' ||
         c == '.' || c == '{' || c == '}';
}

std::optional<std::string> json_endpoint(const JournalJson& v) {
  if (!v.is_string()) return std::nullopt;
  return valid_endpoint_id(v.get<std::string>());
}

}  // namespace

// Checks length and alphabet only, so a valid id need not name a sink: "a-b" passes here, but
// sink_for_endpoint_id refuses it.
std::optional<std::string> valid_endpoint_id(const std::optional<std::string>& id) {
  if (!id || id->empty() || id->size() > kEndpointIdMaxBytes) return std::nullopt;
  for (char c : *id)
    if (!endpoint_char(c)) return std::nullopt;
  return id;
}

std::optional<std::string> endpoint_id_for_sink(std::string_view sink) {
  if (sink.empty() || sink.size() > kSinkNameBytes) return std::nullopt;
  std::string id = "{";
  // The unsigned type keeps bytes from 0x80 up at two digits; a negative char would format with a
  // minus sign. A 63-byte name gives 2 × 63 + 2 = 128 characters.
  for (unsigned char c : sink) id += fmt::format("{:02x}", c);
  id += '}';
  return id;
}

std::optional<std::string> sink_for_endpoint_id(std::string_view id) {
  // The shortest id holds one byte, as in "{61}". An odd length would leave half a byte.
  if (id.size() < 4 || id.front() != '{' || id.back() != '}' || id.size() % 2 != 0)
    return std::nullopt;
  const std::string_view hex = id.substr(1, id.size() - 2);
  if (hex.size() / 2 > kSinkNameBytes) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string name;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    name += c;
  }
  return name;
}

JournalCheck check_mute_journal(std::span<const std::uint8_t> bytes) {
  // The result starts as a failure. The lambda fills in the reason and returns a copy, endpoint
  // included.
  JournalCheck out{std::unexpected(std::string()), std::nullopt};
  auto fail = [&](std::string reason) {
    out.journal = std::unexpected(std::move(reason));
    return out;
  };
  if (bytes.size() > kMuteJournalMaxBytes)
    return fail(fmt::format("больше {} байт", kMuteJournalMaxBytes));
  JournalJson doc;
  try {
    doc = JournalJson::parse(bytes.begin(), bytes.end());
  } catch (const JournalJson::exception& e) {
    return fail(fmt::format("не JSON: {}", e.what()));
  }
  if (!doc.is_object()) return fail("версия не 1");
  // Must come before the version check, or a journal with version 2 would lose its endpoint.
  if (auto id = doc.find("endpoint_id"); id != doc.end()) out.endpoint = json_endpoint(*id);
  const auto version = doc.find("version");
  // Only an integer counts: 1.0 parses as a float and "1" as a string, and both are refused.
  if (version == doc.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    return fail("версия не 1");
  if (!out.endpoint) return fail("endpoint_id недопустимого вида");
  MuteJournal j;
  j.endpoint_id = *out.endpoint;
  const auto muted = doc.find("was_muted");
  if (muted == doc.end() || !muted->is_boolean()) return fail("нет was_muted");
  j.was_muted = muted->get<bool>();
  if (auto v = doc.find("was_volume"); v != doc.end() && !v->is_null()) {
    if (!v->is_number()) return fail("was_volume вне 0…1");
    const double d = v->get<double>();
    if (!(d >= 0.0 && d <= 1.0)) return fail("was_volume вне 0…1");
    j.was_volume = static_cast<float>(d);
  }
  if (auto m = doc.find("moved_from"); m != doc.end() && !m->is_null()) {
    auto id = json_endpoint(*m);
    if (!id) return fail("moved_from недопустимого вида");
    j.moved_from = std::move(*id);
  }
  out.journal = std::move(j);
  return out;
}

std::string serialise_mute_journal(const MuteJournal& journal) {
  JournalJson doc = JournalJson::object();  // keys in sorted order
  doc["endpoint_id"] = journal.endpoint_id;
  if (journal.moved_from) doc["moved_from"] = *journal.moved_from;
  doc["version"] = 1;
  doc["was_muted"] = journal.was_muted;
  if (journal.was_volume) doc["was_volume"] = static_cast<double>(*journal.was_volume);
  return doc.dump();
}

}  // namespace zv::audio
