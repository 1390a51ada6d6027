/*
 * Turns the load errors of NVENC, AMF and OpenH264 into the Russian text shown for them. Each
 * message() switches on the kind and reads just the fields that kind uses, so whoever builds an
 * error must fill those fields. Raw vendor status codes go through the vendor_status functions to
 * gain their names.
 */
#include "zv/codec_sys/load_error.hpp"

#include <fmt/format.h>

#include "zv/codec_sys/vendor_status.hpp"

namespace zv::codec_sys {

namespace {

// Starts with a space because it is appended straight after a finished phrase.
constexpr std::string_view kOtherPlatform =
    " (библиотека собрана для платформы, отличной от Windows)";

}  // namespace

std::string NvencLoadError::message() const {
  switch (kind) {
    case Kind::Unsupported:
      return fmt::format("NVENC недоступен на этой платформе{}", kOtherPlatform);
    case Kind::LoadFailed:
      return fmt::format("не удалось загрузить {}: {} — драйвера NVIDIA нет", dll, detail);
    case Kind::MissingExport:
      return fmt::format("в {} нет экспорта {}", dll, detail);
    case Kind::DriverTooOld:
      return fmt::format(
          "драйвер поддерживает NVENC API {}.{}, а собрано под {}.{} — обновите драйвер NVIDIA",
          driver_major, driver_minor, required_major, required_minor);
    case Kind::ApiStatus:
      return fmt::format("NvEncodeAPICreateInstance вернул {}", nvenc_status_text(status));
    case Kind::MissingFunction:
      return fmt::format("драйвер не предоставил обязательную функцию {}", detail);
  }
  // Reached only if kind holds a value outside the enumerators; the text is then empty.
  return {};
}

AmfLoadError AmfLoadError::runtime_too_old(std::uint64_t runtime_version,
                                           std::uint64_t required_version) {
  AmfLoadError e{Kind::RuntimeTooOld};
  e.version = runtime_version;
  // Takes the top three 16-bit fields at shifts 48, 32 and 16; the lowest 16 bits are not kept.
  // For example 0x0001000400230000 becomes 1, 4, 35.
  for (int i = 0; i < 3; ++i) {
    const int shift = 48 - 16 * i;
    e.runtime[i] = (runtime_version >> shift) & 0xFFFF;
    e.required[i] = (required_version >> shift) & 0xFFFF;
  }
  return e;
}

std::string AmfLoadError::message() const {
  switch (kind) {
    case Kind::Unsupported:
      // One kind carries two meanings: a named library was found but does not declare the marker
      // export, while an empty name means the platform itself has no AMF.
      if (!dll.empty()) {
        return fmt::format(
            "AMF недоступен: {} не объявляет zv_frame_device_runtime — раскладка интерфейсов AMF "
            "этой сборки не сверена с рантаймом производителя, вызывать его небезопасно",
            dll);
      }
      return fmt::format("AMF недоступен на этой платформе{}", kOtherPlatform);
    case Kind::LoadFailed:
      return fmt::format("не удалось загрузить {}: {} — драйвера AMD нет", dll, detail);
    case Kind::MissingExport:
      return fmt::format("в {} нет экспорта {}", dll, detail);
    case Kind::InitFailed:
      return fmt::format("AMFInit(version={:#x}) вернул {}", version, amf_result_text(result));
    case Kind::RuntimeTooOld:
      return fmt::format(
          "runtime AMF имеет версию {}.{}.{}, а раскладка интерфейсов сверена только с {}.{}.{} и "
          "новее — обновите драйвер AMD",
          runtime[0], runtime[1], runtime[2], required[0], required[1], required[2]);
    case Kind::NullFactory:
      return "AMFInit вернул успех и нулевую фабрику";
  }
  return {};
}

std::string OpenH264LoadError::message() const {
  switch (kind) {
    case Kind::Unsupported:
      return "OpenH264 недоступен на этой платформе";
    case Kind::NotFound:
      // Here path is printed as the place to put the file; the cases below that print it use it as
      // the file at fault.
      return fmt::format("нет {}: положите бинарь Cisco ({}, распаковать) в {}", detail, download,
                         path);
    case Kind::DigestMismatch:
      return fmt::format("{}: SHA-256 {} не совпал с бинарём Cisco — файл не загружен", path,
                         detail);
    case Kind::Unreadable:
      return fmt::format("{}: не читается ({})", path, detail);
    case Kind::NotVerifiedModule:
      return fmt::format("{}: загруженный модуль — не тот файл, что проверен по SHA-256", path);
    case Kind::LoadFailed:
      return fmt::format("{}: dlopen: {}", path, detail);
    case Kind::MissingExport:
      return fmt::format("в OpenH264 нет экспорта {}", detail);
  }
  return {};
}

}  // namespace zv::codec_sys
