/*
 * Turns the errors of the NVENC, AMF, Quick Sync and OpenH264 backends into Russian one-line
 * messages. Each message() switches on `kind` and reads just the fields that kind uses, so whoever
 * builds an error must fill those. Failures of the frame device or of the colour conversion pass
 * through from the nested `csc` error without a backend prefix. The switches have no default,
 * which lets compiler warnings point out a new kind without a text; a value outside the listed
 * kinds yields an empty string.
 */
#include "zv/codec/errors.hpp"

#include <fmt/format.h>

#include "zv/codec_sys/vendor_status.hpp"

namespace zv::codec {

using codec_sys::amf_result_text;
using codec_sys::mfx_status_text;
using codec_sys::nvenc_status_text;

// One shared spelling of frame ids keeps the timeout messages searchable: id 7 becomes "frame#7".
std::string frame_text(std::uint32_t frame_id) {
  return fmt::format("frame#{}", frame_id);
}

std::string NvencError::message() const {
  switch (kind) {
    case Kind::Unavailable:
      return fmt::format("NVENC недоступен: {}", load.message());
    case Kind::MissingFunction:
      return fmt::format("драйвер не предоставил функцию {}", text);
    case Kind::CallFailed:
      // Without a detail the message ends after the status text, so no colon is left dangling.
      return fmt::format("{} вернул {}{}", text, nvenc_status_text(status),
                         detail ? ": " + *detail : std::string());
    case Kind::BadConfig:
      return fmt::format("некорректная конфигурация энкодера: {}", text);
    case Kind::UnsupportedCodec:
      return fmt::format("бэкенд NVENC не кодирует {} в MVP", codec_name(codec));
    case Kind::InputFormat:
      // The second accepted format is taken from `native`, while the AMF counterpart has Nv12
      // fixed in its text.
      return fmt::format("вход энкодера имеет формат {}, ожидался Bgra8 (с CSC) либо {}",
                         capture::name_of(given), capture::name_of(native));
    case Kind::Gpu:
      // The device error is read from inside `csc`, so an error of kind Gpu must have `csc.gpu`
      // filled, not a field of its own.
      return csc.gpu.message();
    case Kind::Csc:
      return csc.message();
    case Kind::Timeout:
      // The slice counts tell a stalled frame from one that was partly delivered: emitted 2 and
      // expected 4 print as "2 из 4".
      return fmt::format("кадр {} не закодирован за {} мс ({} из {} слайсов)", frame_text(frame_id),
                         waited_ms, emitted, expected);
  }
  return {};
}

std::string AmfError::message() const {
  switch (kind) {
    case Kind::Unavailable:
      return fmt::format("AMF недоступен: {}", load.message());
    case Kind::CallFailed:
      return fmt::format("{} вернул {}", text, amf_result_text(result));
    case Kind::PropertyRefused:
      // `text` holds the property name here, but the name of the call in CallFailed.
      return fmt::format("свойство AMF {} — {}", text, amf_result_text(result));
    case Kind::NullPointer:
      // No result code is printed, because the call itself reported success.
      return fmt::format("{} вернул успех и нулевой указатель", text);
    case Kind::NotAmdAdapter:
      // The vendor id is padded to four hex digits, the 0x prefix counting towards the width of 6:
      // 0x12 prints as 0x0012.
      return fmt::format(
          "AMF требует устройство кадров на адаптере AMD, а переданное создано на «{}» ({}, "
          "VendorId {:#06x}) — см. док-комментарий zv_codec::amf",
          text, vendor, vendor_id);
    case Kind::BadConfig:
      return fmt::format("некорректная конфигурация энкодера: {}", text);
    case Kind::UnsupportedCodec:
      return fmt::format("бэкенд AMF не кодирует {} в MVP", codec_name(codec));
    case Kind::UnsupportedChroma:
      return fmt::format("AMF не кодирует {}: 4:4:4 у AMF не существует ни для одного кодека",
                         name_of(chroma));
    case Kind::InputFormat:
      return fmt::format("вход энкодера имеет формат {}, ожидался Bgra8 (с CSC) либо Nv12",
                         capture::name_of(given));
    case Kind::Timeout:
      // The total wait is the product of the two numbers: 50 attempts of 10 ms mean about 500 ms.
      return fmt::format("кадр {} не закодирован за {} попыток по {} мс", frame_text(frame_id),
                         attempts, ms_per_attempt);
    case Kind::Gpu:
      return csc.gpu.message();
    case Kind::Csc:
      return csc.message();
  }
  return {};
}

std::string VplError::message() const {
  switch (kind) {
    case Kind::Unavailable:
      return fmt::format("Intel Quick Sync недоступен: {}", text);
    case Kind::NotEncodable:
      return fmt::format("Intel Quick Sync не кодирует эту конфигурацию: {}", text);
    case Kind::PartialAcceleration:
      // This is the one Quick Sync kind described by the frame size instead of `text`.
      return fmt::format("Intel Quick Sync не кодирует {}×{} на GPU (частичное ускорение)", width,
                         height);
    case Kind::SessionLost:
      return fmt::format("сессия Intel Quick Sync потеряна: {} вернул {}", text,
                         mfx_status_text(status));
    case Kind::Busy:
      // Reports one skipped frame, in contrast to SessionLost above, which concerns the whole
      // session.
      return fmt::format("Intel Quick Sync занят, кадр пропущен: {}", text);
    case Kind::CallFailed:
      return fmt::format("Intel Quick Sync: {} вернул {}", text, mfx_status_text(status));
    case Kind::BadConfig:
      return fmt::format("некорректная конфигурация vpl: {}", text);
    case Kind::Gpu:
      return csc.gpu.message();
    case Kind::Csc:
      return csc.message();
  }
  return {};
}

std::string OpenH264Error::message() const {
  switch (kind) {
    case Kind::Unavailable:
      return fmt::format("OpenH264 недоступен: {}", load.message());
    case Kind::CallFailed:
      // `code` is printed as it stands, without a lookup like those for the vendor statuses above.
      return fmt::format("OpenH264 {} вернул {}", text, code);
    case Kind::BadConfig:
      return fmt::format("некорректная конфигурация OpenH264: {}", text);
    case Kind::UnsupportedCodec:
      return fmt::format("OpenH264 кодирует только H.264, а не {}", codec_name(codec));
    case Kind::InputFormat:
      return fmt::format("вход OpenH264 имеет формат {}, ожидался Bgra8", capture::name_of(given));
    case Kind::Gpu:
      return csc.gpu.message();
    case Kind::Csc:
      return csc.message();
  }
  return {};
}

}  // namespace zv::codec
