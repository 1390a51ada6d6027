/*
 * Pins the exact user-facing text of the NVENC, AMF and OpenH264 load errors. Each test builds
 * errors through the default constructor and the named factory functions, then compares message()
 * with the full expected string, so a change of wording, punctuation or argument order shows up
 * here.
 */
#include "zv/codec_sys/load_error.hpp"

#include <gtest/gtest.h>

#include "zv/codec_sys/runtime.hpp"

namespace zv::codec_sys {
namespace {

// The four numbers of driver_too_old are the driver's major and minor followed by those of the
// build: 12, 15, 13, 0 reads as driver 12.15 against build 13.0. A raw status such as 15 appears
// with both its name and its number.
TEST(LoadErrors, NvencTexts) {
  struct Case {
    NvencLoadError e;
    const char* text;
  } cases[] = {
      {NvencLoadError{},
       "NVENC недоступен на этой платформе (библиотека собрана для платформы, отличной от "
       "Windows)"},
      {NvencLoadError::load_failed("libnvidia-encode.so.1", "нет файла"),
       "не удалось загрузить libnvidia-encode.so.1: нет файла — драйвера NVIDIA нет"},
      {NvencLoadError::missing_export("libnvidia-encode.so.1", "NvEncodeAPICreateInstance"),
       "в libnvidia-encode.so.1 нет экспорта NvEncodeAPICreateInstance"},
      {NvencLoadError::driver_too_old(12, 15, 13, 0),
       "драйвер поддерживает NVENC API 12.15, а собрано под 13.0 — обновите драйвер NVIDIA"},
      {NvencLoadError::api_status(15),
       "NvEncodeAPICreateInstance вернул NV_ENC_ERR_INVALID_VERSION (15)"},
      {NvencLoadError::missing_function("nvEncGetLastErrorString"),
       "драйвер не предоставил обязательную функцию nvEncGetLastErrorString"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// A full version packs four 16-bit parts, the highest first, so 1, 4, 9 with a build of 0 prints
// as 0x1000400090000. The runtime_too_old text shows three parts only: 1.4.8 with build 7 reads as
// 1.4.8.
TEST(LoadErrors, AmfTexts) {
  struct Case {
    AmfLoadError e;
    const char* text;
  } cases[] = {
      {AmfLoadError{},
       "AMF недоступен на этой платформе (библиотека собрана для платформы, отличной от "
       "Windows)"},
      {AmfLoadError::load_failed("libamfrt64.so.1", "нет файла"),
       "не удалось загрузить libamfrt64.so.1: нет файла — драйвера AMD нет"},
      {AmfLoadError::missing_export("libamfrt64.so.1", "AMFInit"),
       "в libamfrt64.so.1 нет экспорта AMFInit"},
      {AmfLoadError::init_failed(1, amf_full_version(1, 4, 9)),
       "AMFInit(version=0x1000400090000) вернул AMF_FAIL (1)"},
      {AmfLoadError::runtime_too_old(amf_full_version(1, 4, 8, 7), amf_full_version(1, 4, 9)),
       "runtime AMF имеет версию 1.4.8, а раскладка интерфейсов сверена только с 1.4.9 и новее "
       "— обновите драйвер AMD"},
      {AmfLoadError::null_factory(), "AMFInit вернул успех и нулевую фабрику"},
      {AmfLoadError::unproven_layout("libamfrt64.so.1"),
       "AMF недоступен: libamfrt64.so.1 не объявляет zv_frame_device_runtime — раскладка "
       "интерфейсов AMF этой сборки не сверена с рантаймом производителя, вызывать его "
       "небезопасно"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// The folder list is passed as one ready string, already joined with "; ", and is printed as it
// stands after the download hint. Apart from the default, not_found and missing_export cases, the
// texts begin with the path of the file concerned.
TEST(LoadErrors, OpenH264Texts) {
  struct Case {
    OpenH264LoadError e;
    const char* text;
  } cases[] = {
      {OpenH264LoadError{}, "OpenH264 недоступен на этой платформе"},
      {OpenH264LoadError::not_found("/opt/zv; /usr/lib", "libopenh264-2.6.0-linux64.8.so",
                                    "https://example.org/libopenh264-2.6.0-linux64.8.so.bz2"),
       "нет libopenh264-2.6.0-linux64.8.so: положите бинарь Cisco "
       "(https://example.org/libopenh264-2.6.0-linux64.8.so.bz2, распаковать) в /opt/zv; "
       "/usr/lib"},
      {OpenH264LoadError::digest_mismatch("/opt/zv/lib.so", "00ff"),
       "/opt/zv/lib.so: SHA-256 00ff не совпал с бинарём Cisco — файл не загружен"},
      {OpenH264LoadError::unreadable("/opt/zv/lib.so", "Permission denied (os error 13)"),
       "/opt/zv/lib.so: не читается (Permission denied (os error 13))"},
      {OpenH264LoadError::not_verified_module("/opt/zv/lib.so"),
       "/opt/zv/lib.so: загруженный модуль — не тот файл, что проверен по SHA-256"},
      {OpenH264LoadError::load_failed("/opt/zv/lib.so", "invalid ELF header"),
       "/opt/zv/lib.so: dlopen: invalid ELF header"},
      {OpenH264LoadError::missing_export("WelsGetCodecVersionEx"),
       "в OpenH264 нет экспорта WelsGetCodecVersionEx"},
  };
  // The rows carry no label of their own, so on failure the row is recognised by the two texts
  // that gtest prints.
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

}  // namespace
}  // namespace zv::codec_sys
