#pragma once
// JSON text read as it is written: every object keeps its members in the order of the text,
// repeated names included, and every value knows where it ends in the text. The reply decoder
// reads a control line through it, so that a repeated member and the place of a fault can be
// told; the strings and the tree live in zeroing memory like `Json`'s.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zv/control/wipe.hpp"

namespace zv::control::detail {

struct TextNode {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  struct Member;

  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  WipedString text;
  std::vector<TextNode, ZeroingAllocator<TextNode>> elements;
  std::vector<Member, ZeroingAllocator<Member>> members;
  std::size_t end = 0;  // the offset in the text just past the value
};

struct TextNode::Member {
  WipedString name;
  TextNode value;
};

// Where and why a text is not JSON.
struct JsonSyntaxError {
  std::size_t offset = 0;
  std::string_view what;
};

// The one value of `text` (white space around it), with the limits of `parse_json_text`.
std::optional<TextNode> parse_json_ordered(std::string_view text, JsonSyntaxError& error);

// The line and column (both from 1, the column in bytes) of `offset` in `text`.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};
TextPosition position_in(std::string_view text, std::size_t offset);

}  // namespace zv::control::detail
