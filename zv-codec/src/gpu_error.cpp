/*
 * Builds the Russian messages for failures of the frame device and of the colour conversion.
 * CscError carries a GpuError and returns its text unchanged for kind Gpu, so a device failure
 * reads the same through either type. Kinds share fields, so what `what`, `detail` or `format`
 * means depends on `kind`. A value outside the listed kinds gives an empty string.
 */
#include "zv/codec/gpu_error.hpp"

#include <fmt/format.h>

namespace zv::codec {

std::string format_text(std::uint32_t format) {
  return fmt::format("формат #{}", format);
}

std::string GpuError::message() const {
  switch (kind) {
    case Kind::DeviceCreate:
      return fmt::format("не удалось создать устройство кадров: {}", detail);
    case Kind::TextureCreate:
      return fmt::format("не удалось создать текстуру {} {}x{} ({}): {}", what, width, height,
                         format_text(format), detail);
    case Kind::CallFailed:
      return fmt::format("вызов устройства кадров {} вернул ошибку: {}", what, detail);
    case Kind::FrameSize:
      return fmt::format("недопустимый размер кадра {}x{}: {}", width, height, detail);
    case Kind::ForeignDevice:
      // The texture's device comes first and the encoder's second, matching the "instead of"
      // wording.
      return fmt::format(
          "кадр принадлежит другому устройству кадров ({:#x} вместо {:#x}): захват и "
          "энкодер обязаны работать на одном устройстве",
          texture_device, encoder_device);
    case Kind::NoAdapter:
      // `format` carries the vendor id for this kind, not a pixel format, hence the padded hex
      // instead of format_text().
      return fmt::format("в системе нет адаптера {} (VendorId {:#06x}); найдено: {}", what, format,
                         detail);
    case Kind::NullHandle:
      return fmt::format("нулевой хендл {} в TextureBacking::Opaque — захват отдал пустой кадр",
                         what);
  }
  return {};
}

std::string CscError::message() const {
  switch (kind) {
    case Kind::Gpu:
      return gpu.message();
    case Kind::ShaderCompile:
      return fmt::format("не удалось подготовить преобразование цвета CSC ({}): {}", what, detail);
    case Kind::UavCreate:
      // The driver remark is fixed text and only a likely cause; the reported reason follows it in
      // `detail`.
      return fmt::format(
          "не удалось создать {} ({}) — вероятно драйвер не поддерживает UAV на плоскостях NV12: "
          "{}",
          what, label, detail);
    case Kind::UnsupportedChroma:
      return fmt::format("CSC не умеет схему цветности {} (поддерживаются Yuv420 и Yuv444)",
                         name_of(chroma));
    case Kind::SizeMismatch:
      return fmt::format("размеры не совпали: вход {}x{}, выход {}x{}", in_w, in_h, out_w, out_h);
  }
  return {};
}

}  // namespace zv::codec
