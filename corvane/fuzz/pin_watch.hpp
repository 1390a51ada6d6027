#pragma once
// The PIN watch of the fuzz targets of readers that take a PIN: the program's own allocation
// functions look into every block as it is freed while g_watching is set, for the PIN the input
// carries, and abort on a block that still holds it. Included by one source file of each such
// target.
//
// Only what came from the PIN is judged. The PIN's text must occur nowhere else in the input,
// and the reader must not make that text of its own: before the watch is armed, the reader runs
// on a twin of the input whose PIN has other letters and digits in the same places, and a block
// it frees, or the error it returns, that still holds the first PIN's text (" boolean" is a part
// of the reader's "invalid type: boolean, …") means the text is the reader's own words, and the
// input is not watched.
//
//   watch_secret(text, 2, [](std::string_view t) { return read_request(t); });
//   g_watching = true;
//   auto request = read_request(text);   // aborts on a block freed with the PIN still in it
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zv/testing/replace_allocation.hpp"

namespace {

// What the freed blocks are searched for; plain storage, never the heap.
char g_secret[64];
std::size_t g_secret_size = 0;
bool g_watching = false;
// While the twin runs: a block that holds the secret is marked, not a finding.
bool g_probing = false;
bool g_probe_found = false;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every block carries its size in front of it, so that a free can look into it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* zv::testing::allocation::allocate(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  return p + kHeader;
}

void zv::testing::allocation::release(void* q) noexcept {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  if (g_watching && g_secret_size > 0 && n >= g_secret_size &&
      memmem(q, n, g_secret, g_secret_size) != nullptr) {
    if (!g_probing) std::abort();  // a block that held the PIN is freed without having been zeroed
    g_probe_found = true;
  }
  std::free(p);
}

namespace {

// Whether `needle` occurs in any text of `v` (member names included) other than the value of
// the form's member "pin" itself.
bool occurs_elsewhere(const nlohmann::json& v, std::string_view needle, bool top) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (v.is_array()) {
    for (const auto& e : v)
      if (occurs_elsewhere(e, needle, false)) return true;
    return false;
  }
  if (v.is_object()) {
    for (const auto& [name, member] : v.items()) {
      if (name.find(needle) != std::string::npos) return true;
      if (top && name == "pin") continue;
      if (occurs_elsewhere(member, needle, false)) return true;
    }
  }
  return false;
}

// The PIN the text carries (the member "pin" of an object, or the element `array_index` of an
// array) when it can be told apart from everything else in it.
void find_secret(std::string_view text, std::size_t array_index) {
  g_secret_size = 0;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return;
  const nlohmann::json* pin = nullptr;
  if (doc.is_object() && doc.contains("pin")) pin = &doc["pin"];
  if (doc.is_array() && doc.size() > array_index) pin = &doc[array_index];
  if (pin == nullptr || !pin->is_string()) return;
  const std::string& p = pin->get_ref<const std::string&>();
  // Short texts occur by chance (in numbers, names, the reader's own words).
  if (p.size() < 6 || p.size() > sizeof g_secret || occurs_elsewhere(doc, p, true)) return;
  // nlohmann keeps the last of a repeated name, zv-control too; the earlier one is still read.
  if (text.find(p) != text.rfind(p)) return;
  std::memcpy(g_secret, p.data(), p.size());
  g_secret_size = p.size();
}

// The next letter or digit of the same kind ('z' → 'a', '9' → '0'); other bytes stay.
char rotated(char c) {
  if (c >= 'a' && c <= 'z') return c == 'z' ? 'a' : static_cast<char>(c + 1);
  if (c >= 'A' && c <= 'Z') return c == 'Z' ? 'A' : static_cast<char>(c + 1);
  if (c >= '0' && c <= '9') return c == '9' ? '0' : static_cast<char>(c + 1);
  return c;
}

// `text` with every string of it whose value is the secret changed: its letters and digits
// rotated, its escapes ("\u0041", "\n") kept as they are. The text is JSON (find_secret parsed
// it), so a string is a double quote up to the next one that no backslash escapes.
std::string twin_of(std::string_view text) {
  const std::string_view secret(g_secret, g_secret_size);
  std::string twin(text);
  std::size_t i = 0;
  while ((i = text.find('"', i)) != std::string_view::npos) {
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) break;
    const auto value = nlohmann::json::parse(text.substr(i, end - i + 1), nullptr, false);
    if (value.is_string() && value.get_ref<const std::string&>() == secret) {
      for (std::size_t k = i + 1; k < end; ++k) {
        if (text[k] == '\\') {
          k += text[k + 1] == 'u' ? 5 : 1;  // "\uXXXX" or "\x"
          continue;
        }
        twin[k] = rotated(text[k]);
      }
    }
    i = end + 1;
  }
  return twin;
}

// find_secret(text, array_index), kept only when `read` (the reader over a text, returning
// std::expected with an error text) does not make the secret's text of its own: it runs on the
// twin of `text`, and a block it frees or an error it returns that holds the secret drops it.
template <class Read>
void watch_secret(std::string_view text, std::size_t array_index, Read read) {
  find_secret(text, array_index);
  if (g_secret_size == 0) return;
  const std::string twin = twin_of(text);
  // A secret of no letter or digit has no twin to tell the reader's words from it.
  if (twin == text) {
    g_secret_size = 0;
    return;
  }
  g_probe_found = false;
  g_probing = true;
  g_watching = true;
  {
    const auto result = read(std::string_view(twin));
    if (!result &&
        result.error().find(std::string_view(g_secret, g_secret_size)) != std::string::npos)
      g_probe_found = true;
  }
  g_watching = false;
  g_probing = false;
  if (g_probe_found) g_secret_size = 0;
}

}  // namespace
