/*
 * Maps clipboard directions, sides, kinds and reason codes to fixed words, and direction words
 * back to their value.
 */
#include "zv/clipboard/clip_types.hpp"

namespace zv::clipboard {

// The match is exact: "Both" or a word with a space around it gets the rejection text.
std::expected<ClipboardDirection, std::string> parse_clipboard_direction(std::string_view text) {
  if (text == "off") return ClipboardDirection::Off;
  if (text == "to_host") return ClipboardDirection::ToHost;
  if (text == "to_client") return ClipboardDirection::ToClient;
  if (text == "both") return ClipboardDirection::Both;
  return std::unexpected(std::string(kDirectionRejection));
}

std::string_view direction_text(ClipboardDirection d) noexcept {
  switch (d) {
    case ClipboardDirection::Off:
      return "off";
    case ClipboardDirection::ToHost:
      return "to_host";
    case ClipboardDirection::ToClient:
      return "to_client";
    case ClipboardDirection::Both:
      return "both";
  }
  // Reached only if d holds a value outside the enumerators; such a value reads as disabled.
  return "off";
}

std::string_view side_name(ClipboardSide s) noexcept {
  return s == ClipboardSide::Host ? "Host" : "Client";
}

// What is inbound for one side is outbound for the other, so this and outbound_name must stay
// mirrored.
std::string_view inbound_name(ClipboardSide s) noexcept {
  return s == ClipboardSide::Host ? "to_host" : "to_client";
}

std::string_view outbound_name(ClipboardSide s) noexcept {
  return s == ClipboardSide::Host ? "to_client" : "to_host";
}

std::string_view kind_name(std::uint32_t k) noexcept {
  switch (k) {
    case kind::kText:
      return "text";
    case kind::kHtml:
      return "html";
    case kind::kRtf:
      return "rtf";
    case kind::kPng:
      return "png";
    case kind::kDib:
      return "dib";
    case kind::kFiles:
      return "files";
    default:
      return "other";
  }
}

// Codes other than 1 to 4, 0 included, read as "other".
std::string_view files_reason_name(std::uint32_t reason) noexcept {
  switch (reason) {
    case 1:
      return "entries";
    case 2:
      return "bytes";
    case 3:
      return "list";
    case 4:
      return "time";
    default:
      return "other";
  }
}

}  // namespace zv::clipboard
