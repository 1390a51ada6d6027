// The control message's construction, copy, move, comparison and destruction: the variant
// machinery of its 43 alternatives, compiled here once.

#include <fmt/format.h>

#include <ostream>
#include <utility>

#include "zv/proto/control.hpp"

namespace zv::proto {

ControlMessage::ControlMessage() = default;

#define ZV_PROTO_CONTROL_CONSTRUCTORS(T, N)                                                     \
  ControlMessage::ControlMessage(const T& message) : Variant(std::in_place_type<T>, message) {} \
  ControlMessage::ControlMessage(T&& message) noexcept                                          \
      : Variant(std::in_place_type<T>, std::move(message)) {}
ZV_PROTO_CONTROL_MESSAGES(ZV_PROTO_CONTROL_CONSTRUCTORS)
#undef ZV_PROTO_CONTROL_CONSTRUCTORS

ControlMessage::ControlMessage(const ControlMessage& other) = default;
ControlMessage::ControlMessage(ControlMessage&& other) noexcept = default;
ControlMessage& ControlMessage::operator=(const ControlMessage& other) = default;
ControlMessage& ControlMessage::operator=(ControlMessage&& other) noexcept = default;
ControlMessage::~ControlMessage() = default;

bool operator==(const ControlMessage& a, const ControlMessage& b) {
  return static_cast<const ControlMessageVariant&>(a) ==
         static_cast<const ControlMessageVariant&>(b);
}

void PrintTo(const ControlMessage& message, std::ostream* os) {
  const Bytes body = encode_control_body(message);
  std::string hex;
  for (const std::uint8_t b : body) {
    if (!hex.empty()) hex += ' ';
    hex += fmt::format("{:02X}", b);
  }
  *os << fmt::format("ControlMessage {{ msg_type: {}, body: [{}] }}", msg_type_of(message), hex);
}

}  // namespace zv::proto
