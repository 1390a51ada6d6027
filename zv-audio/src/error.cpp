/*
 * Builds the user-visible Russian text of an audio error: a prefix chosen by the error's kind,
 * then the detail it carries, with the numeric code added for Opus alone.
 */
#include "zv/audio/error.hpp"

#include <fmt/format.h>

namespace zv::audio {

std::string AudioError::message() const {
  switch (kind) {
    case Kind::Device:
      return fmt::format("аудиоустройство: {}", text);
    case Kind::DeviceBusy:
      return fmt::format("аудиоустройство занято (эксклюзивный режим?): {}", text);
    case Kind::FormatUnsupported:
      return fmt::format("формат устройства не поддержан: {}", text);
    case Kind::Opus:
      return fmt::format("Opus: {}: код {}", text, opus_code);
    case Kind::Resampler:
      return fmt::format("ресемплер: {}", text);
    case Kind::Settings:
      return fmt::format("настройка звука: {}", text);
  }
  // Reached only if `kind` matches none of the cases above.
  return text;
}

AudioError error_from_text(std::string_view name) {
  return AudioError::device(fmt::format("{}: смена устройства по умолчанию не поддержана", name));
}

}  // namespace zv::audio
