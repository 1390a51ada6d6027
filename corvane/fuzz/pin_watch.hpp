#pragma once
// The PIN watch of the fuzz targets of readers that take a PIN: the program's own allocation
// functions look into every block as it is freed while g_watching is set, for the PIN the input
// carries (when the PIN's text occurs nowhere else in the input), and abort on a block that
// still holds it. Included by one source file of each such target.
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
      memmem(q, n, g_secret, g_secret_size) != nullptr)
    std::abort();  // a block that held the PIN is freed without having been zeroed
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

}  // namespace
