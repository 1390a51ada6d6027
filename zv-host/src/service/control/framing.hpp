#pragma once
// Cutting the viewer's Control stream into messages. The first byte of a frame selects its
// form: 0xC0 a control envelope, 0x01..0x3F a fixed-length hot-path message, 0x40..0x7F a
// length-prefixed one; every other first byte is reserved. A frame that is not complete yet
// waits for more bytes; a frame that can never be read puts the stream out of step, and the
// session is closed with code 20 and the frame's text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "zv/proto/hotpath/messages.hpp"

namespace zv::host::service::control {

// Close code of a malformed Control stream, and of a receive buffer that grew too long.
inline constexpr std::uint32_t kCloseMalformedControl = 20;
inline constexpr std::uint32_t kCloseControlOverflow = 21;

namespace frame {
// One whole message at the front of the bytes; its parts borrow from them.
struct Complete {
  proto::HotpathMessage message;
  std::size_t length;
};
// The frame at the front is not complete yet.
struct NeedMore {};
// The stream is out of step at its front; `text` says why.
struct Malformed {
  std::string text;
};
}  // namespace frame

using FrameCut = std::variant<frame::Complete, frame::NeedMore, frame::Malformed>;

// The frame at the front of `bytes`.
FrameCut cut_control_frame(proto::ByteView bytes);

// "неизвестный тег замороженного диапазона 0x01..0x3F: 0x07" and so on: the texts a framing
// error closes the session with.
std::string unknown_frozen_tag_text(std::uint8_t tag);
std::string reserved_first_byte_text(std::uint8_t byte);

}  // namespace zv::host::service::control
