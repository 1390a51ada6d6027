#include "service/control/framing.hpp"

#include <fmt/format.h>

#include "zv/proto/hotpath/wire.hpp"

namespace zv::host::service::control {

std::string unknown_frozen_tag_text(std::uint8_t tag) {
  return fmt::format("неизвестный тег замороженного диапазона 0x01..0x3F: 0x{:02x}", tag);
}

std::string reserved_first_byte_text(std::uint8_t byte) {
  return fmt::format("зарезервированное значение первого байта стрима: 0x{:02x}", byte);
}

FrameCut cut_control_frame(proto::ByteView bytes) {
  auto parsed = proto::parse_hotpath_message(bytes);
  if (parsed) return frame::Complete{parsed->message, parsed->length};
  const proto::HotpathError& e = parsed.error();
  switch (e.kind) {
    case proto::HotpathError::Kind::Incomplete:
      // The cutter asks for no more than the frame's own length. When the bytes already hold
      // that much, the frame declares a value shorter than its fixed header and no further
      // byte can complete it: waiting would stall the stream until the buffer overflows.
      if (e.need <= bytes.size()) {
        return frame::Malformed{
            fmt::format("значение сообщения 0x{:02x} короче своего заголовка: нужно {} байт",
                        bytes[0], e.need)};
      }
      return frame::NeedMore{};
    case proto::HotpathError::Kind::UnknownTag:
      if (e.tag == proto::control_envelope_tag) {
        return frame::Malformed{fmt::format("control-конверт длиннее {} байт: {}",
                                            proto::max_control_body,
                                            proto::load_u32le(bytes.data() + 3))};
      }
      return frame::Malformed{unknown_frozen_tag_text(e.tag)};
    case proto::HotpathError::Kind::ReservedTag:
      return frame::Malformed{reserved_first_byte_text(e.tag)};
  }
  return frame::Malformed{reserved_first_byte_text(bytes.empty() ? 0 : bytes[0])};
}

}  // namespace zv::host::service::control
