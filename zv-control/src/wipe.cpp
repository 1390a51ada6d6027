#include "zv/control/wipe.hpp"

#include <sodium.h>

namespace zv::control {

void detail::secure_zero(void* p, std::size_t size) noexcept {
  if (p != nullptr && size != 0) sodium_memzero(p, size);
}

void wipe_string(WipedString& s) noexcept {
  detail::secure_zero(s.data(), s.size());
  s.clear();
  // Swapping with an empty text frees a heap buffer through the zeroing allocator (its whole
  // capacity); a short text kept inside the string object was zeroed by the line above, and
  // the object itself lives in a zeroing allocation when it belongs to a `Json`.
  WipedString().swap(s);
}

void wipe_and_free_bytes(WipedBytes& bytes) noexcept {
  detail::secure_zero(bytes.data(), bytes.size());
  bytes.clear();
  WipedBytes().swap(bytes);
}

void wipe_and_free_bytes(WipedString& text) noexcept {
  wipe_string(text);
}

void wipe_json_value(Json& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.get_ref<WipedString&>());
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    while (!members.empty()) {
      auto node = members.extract(members.begin());
      wipe_string(node.key());
      wipe_json_value(node.mapped());
    }  // the node is freed here, zeroed by its allocator
  } else if (value.is_array()) {
    auto& elements = value.get_ref<Json::array_t&>();
    for (auto& element : elements) wipe_json_value(element);
    elements.clear();
  }
}

}  // namespace zv::control
