#pragma once
// Errors of the protocol codec: framing faults of control envelopes, protocol-buffer
// decoding and encoding faults, and unknown message types.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace zv::proto {

class ProtoError {
 public:
  // The buffer holds fewer bytes than the smallest valid frame.
  struct Truncated {
    std::uint64_t got;
    std::uint64_t need;
    bool operator==(const Truncated&) const = default;
  };
  // The destination buffer cannot hold the encoding.
  struct OutputTooSmall {
    std::uint64_t have;
    std::uint64_t need;
    bool operator==(const OutputTooSmall&) const = default;
  };
  // A malformed protocol-buffer body; `text` describes the fault with its field path.
  struct Decode {
    std::string text;
    bool operator==(const Decode&) const = default;
  };
  // A message that cannot be encoded.
  struct Encode {
    std::string text;
    bool operator==(const Encode&) const = default;
  };
  // The first byte is not the control-envelope tag.
  struct NotEnvelope {
    std::uint8_t first;
    bool operator==(const NotEnvelope&) const = default;
  };
  // The body length of an envelope is above the limit.
  struct LengthOverLimit {
    std::uint32_t len;
    std::uint32_t limit;
    bool operator==(const LengthOverLimit&) const = default;
  };
  // `msg_type` names no control message.
  struct UnsupportedMsgType {
    std::uint16_t msg_type;
    bool operator==(const UnsupportedMsgType&) const = default;
  };

  using Variant = std::variant<Truncated, OutputTooSmall, Decode, Encode, NotEnvelope,
                               LengthOverLimit, UnsupportedMsgType>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> ProtoError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant member

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // One line of display text.
  std::string message() const;

  bool operator==(const ProtoError&) const = default;

 private:
  Variant value_;
};

}  // namespace zv::proto

template <>
struct fmt::formatter<zv::proto::ProtoError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zv::proto::ProtoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
