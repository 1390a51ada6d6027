/*
 * Builds error values of the codec backends and compares the text from message() with complete
 * literal strings, so a changed word, space or number format fails a test. GpuError, CscError and
 * OpenH264Error are made through named factories in tables, while NvencError, AmfError and
 * VplError get a kind first and then the fields that the message for that kind reads. Lower-level
 * errors are nested in higher-level ones, and the expected strings show which wrappers add a
 * prefix and which pass the inner text through. The last two tests cover adapter descriptions,
 * vendor names and small helpers for names, slice indices and periods. The tests share no state
 * and can run in any order.
 */
#include "zv/codec/errors.hpp"

#include <gtest/gtest.h>

#include "zv/codec/gpu_error.hpp"
#include "zv/codec/types.hpp"

namespace zv::codec {
namespace {

// Each row pairs a factory call with its full message. Numbers are formatted by role: sizes as
// 1920x1080, kFormatNv12 as the decimal #103, device pointers and vendor ids in hexadecimal.
TEST(GpuErrors, Texts) {
  struct Case {
    GpuError e;
    const char* text;
  } cases[] = {
      {GpuError::device_create("нет адаптера"),
       "не удалось создать устройство кадров: нет адаптера"},
      {GpuError::texture_create("NV12-выход CSC", 1920, 1080, kFormatNv12, "E_OUTOFMEMORY"),
       "не удалось создать текстуру NV12-выход CSC 1920x1080 (формат #103): E_OUTOFMEMORY"},
      {GpuError::call_failed("Map(staging NV12)", "устройство потеряно"),
       "вызов устройства кадров Map(staging NV12) вернул ошибку: устройство потеряно"},
      {GpuError::frame_size(1919, 1080, "NV12 требует чётных ширины и высоты"),
       "недопустимый размер кадра 1919x1080: NV12 требует чётных ширины и высоты"},
      {GpuError::foreign_device(reinterpret_cast<const void*>(0x1000),
                                reinterpret_cast<const void*>(0x2a0)),
       "кадр принадлежит другому устройству кадров (0x1000 вместо 0x2a0): захват и "
       "энкодер обязаны работать на одном устройстве"},
      {GpuError::no_adapter("AMD", 0x1002, "«llvmpipe» 0000:0000"),
       "в системе нет адаптера AMD (VendorId 0x1002); найдено: «llvmpipe» 0000:0000"},
      {GpuError::null_handle("текстуры устройства кадров"),
       "нулевой хендл текстуры устройства кадров в TextureBacking::Opaque — захват отдал пустой "
       "кадр"},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets the loop go on after a mismatch, so one run reports every
  // row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// The first row wraps a GpuError, and its text comes out with no CSC prefix, so a device failure
// reads the same whether it is reported directly or through the converter.
TEST(CscErrors, Texts) {
  struct Case {
    CscError e;
    const char* text;
  } cases[] = {
      {CscError::from_gpu(GpuError::null_handle("x")),
       "нулевой хендл x в TextureBacking::Opaque — захват отдал пустой кадр"},
      {CscError::shader_compile("main_nv12", "ошибка"),
       "не удалось подготовить преобразование цвета CSC (main_nv12): ошибка"},
      {CscError::uav_create("UAV плоскости Y", "R8_UNORM", "E_INVALIDARG"),
       "не удалось создать UAV плоскости Y (R8_UNORM) — вероятно драйвер не поддерживает UAV на "
       "плоскостях NV12: E_INVALIDARG"},
      {CscError::unsupported_chroma(ChromaMode::Avc444Packed),
       "CSC не умеет схему цветности Avc444Packed (поддерживаются Yuv420 и Yuv444)"},
      {CscError::size_mismatch(1920, 1081, 1920, 1080),
       "размеры не совпали: вход 1920x1081, выход 1920x1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// Wrapping differs by cause: a load error gets the prefix "OpenH264 недоступен: ", while a
// GpuError or CscError passes through word for word. The return code of a failed call is printed
// as a bare number, here -1.
TEST(OpenH264Errors, Texts) {
  struct Case {
    OpenH264Error e;
    const char* text;
  } cases[] = {
      {OpenH264Error::unavailable(
           codec_sys::OpenH264LoadError::missing_export("WelsCreateSVCEncoder")),
       "OpenH264 недоступен: в OpenH264 нет экспорта WelsCreateSVCEncoder"},
      {OpenH264Error::call_failed("EncodeFrame", -1), "OpenH264 EncodeFrame вернул -1"},
      {OpenH264Error::bad_config("размер 1x1080: меньше 2×2"),
       "некорректная конфигурация OpenH264: размер 1x1080: меньше 2×2"},
      {OpenH264Error::unsupported_codec(VideoCodec::Hevc),
       "OpenH264 кодирует только H.264, а не Hevc"},
      {OpenH264Error::input_format(PixelFormat::R10G10B10A2),
       "вход OpenH264 имеет формат R10G10B10A2, ожидался Bgra8"},
      {OpenH264Error::gpu(GpuError::call_failed("GetImmediateContext", "E_FAIL")),
       "вызов устройства кадров GetImmediateContext вернул ошибку: E_FAIL"},
      {OpenH264Error::from_csc(CscError::size_mismatch(2, 2, 4, 4)),
       "размеры не совпали: вход 2x2, выход 4x4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(NvencErrors, Texts) {
  // Sets the kind alone. Other fields keep their defaults until a case assigns them, so each case
  // shows which fields its message depends on.
  auto make = [](NvencError::Kind k) {
    NvencError e;
    e.kind = k;
    return e;
  };
  NvencError call = make(NvencError::Kind::CallFailed);
  call.text = "nvEncEncodePicture";
  // The status is printed as its symbolic name followed by the number: 8 gives
  // NV_ENC_ERR_INVALID_PARAM (8).
  call.status = 8;
  EXPECT_EQ(call.message(), "nvEncEncodePicture вернул NV_ENC_ERR_INVALID_PARAM (8)");
  // The same object is checked again with detail filled in. While detail is empty the message ends
  // after the status, with no dangling colon.
  call.detail = "bad bitrate";
  EXPECT_EQ(call.message(), "nvEncEncodePicture вернул NV_ENC_ERR_INVALID_PARAM (8): bad bitrate");

  NvencError unavailable = make(NvencError::Kind::Unavailable);
  // For Unavailable the reason comes from the nested load error, not from text. MissingFunction
  // below takes the function name from text and has its own wording without the "NVENC недоступен"
  // prefix.
  unavailable.load = codec_sys::NvencLoadError::missing_function("nvEncLockBitstream");
  EXPECT_EQ(unavailable.message(),
            "NVENC недоступен: драйвер не предоставил обязательную функцию nvEncLockBitstream");
  NvencError missing = make(NvencError::Kind::MissingFunction);
  missing.text = "nvEncLockBitstream";
  EXPECT_EQ(missing.message(), "драйвер не предоставил функцию nvEncLockBitstream");
  NvencError bad = make(NvencError::Kind::BadConfig);
  bad.text = "fps = 0";
  EXPECT_EQ(bad.message(), "некорректная конфигурация энкодера: fps = 0");
  NvencError codec = make(NvencError::Kind::UnsupportedCodec);
  codec.codec = VideoCodec::Av1;
  EXPECT_EQ(codec.message(), "бэкенд NVENC не кодирует Av1 в MVP");
  NvencError format = make(NvencError::Kind::InputFormat);
  format.given = PixelFormat::R10G10B10A2;
  // The format that was given is named first; native is named last, as the alternative to Bgra8,
  // which is fixed in the wording.
  format.native = PixelFormat::Ayuv;
  EXPECT_EQ(format.message(),
            "вход энкодера имеет формат R10G10B10A2, ожидался Bgra8 (с CSC) либо Ayuv");
  NvencError timeout = make(NvencError::Kind::Timeout);
  timeout.frame_id = 12;
  timeout.waited_ms = 500;
  // Progress is reported along with the wait: emitted 1 and expected 4 become "1 из 4 слайсов".
  timeout.emitted = 1;
  timeout.expected = 4;
  EXPECT_EQ(timeout.message(), "кадр frame#12 не закодирован за 500 мс (1 из 4 слайсов)");
  NvencError gpu = make(NvencError::Kind::Gpu);
  // The device error sits two levels down, in csc.gpu. The check compares against the inner
  // message() instead of a literal, so the wording itself is held by the GpuErrors test.
  gpu.csc.gpu = GpuError::null_handle("текстуры устройства кадров");
  EXPECT_EQ(gpu.message(), gpu.csc.gpu.message());
}

TEST(AmfErrors, Texts) {
  // As in the NVENC test, the helper sets the kind and the cases fill in the rest; AMF status
  // codes go into result rather than status.
  auto make = [](AmfError::Kind k) {
    AmfError e;
    e.kind = k;
    return e;
  };
  AmfError call = make(AmfError::Kind::CallFailed);
  call.text = "SubmitInput";
  call.result = 25;
  EXPECT_EQ(call.message(), "SubmitInput вернул AMF_INPUT_FULL (25)");
  AmfError prop = make(AmfError::Kind::PropertyRefused);
  prop.text = "TargetBitrate";
  // PropertyRefused reads the same text and result fields as CallFailed but words them as a
  // property and its status, so the kind decides how text is presented.
  prop.result = 5;
  EXPECT_EQ(prop.message(), "свойство AMF TargetBitrate — AMF_OUT_OF_RANGE (5)");
  AmfError null = make(AmfError::Kind::NullPointer);
  null.text = "CreateComponent";
  EXPECT_EQ(null.message(), "CreateComponent вернул успех и нулевой указатель");
  AmfError adapter = make(AmfError::Kind::NotAmdAdapter);
  adapter.text = "Intel UHD 770";
  // The message does not look the vendor up from vendor_id: both are stored, the name as an owned
  // string, and must be set together to agree.
  adapter.vendor = std::string(vendor_name(0x8086));
  adapter.vendor_id = 0x8086;
  EXPECT_EQ(adapter.message(),
            "AMF требует устройство кадров на адаптере AMD, а переданное создано на «Intel UHD "
            "770» (Intel, VendorId 0x8086) — см. док-комментарий zv_codec::amf");
  AmfError chroma = make(AmfError::Kind::UnsupportedChroma);
  chroma.chroma = ChromaMode::Yuv444;
  EXPECT_EQ(chroma.message(),
            "AMF не кодирует Yuv444: 4:4:4 у AMF не существует ни для одного кодека");
  AmfError format = make(AmfError::Kind::InputFormat);
  // Unlike the NVENC case, native is left unset, because the accepted formats Bgra8 and Nv12 are
  // fixed in the AMF wording.
  format.given = PixelFormat::Ayuv;
  EXPECT_EQ(format.message(), "вход энкодера имеет формат Ayuv, ожидался Bgra8 (с CSC) либо Nv12");
  AmfError timeout = make(AmfError::Kind::Timeout);
  timeout.frame_id = 7;
  timeout.attempts = 3;
  // The message gives the number of attempts and the length of one, "3 попыток по 40 мс", not the
  // 120 ms product.
  timeout.ms_per_attempt = 40;
  EXPECT_EQ(timeout.message(), "кадр frame#7 не закодирован за 3 попыток по 40 мс");
  AmfError codec = make(AmfError::Kind::UnsupportedCodec);
  codec.codec = VideoCodec::Passthrough;
  EXPECT_EQ(codec.message(), "бэкенд AMF не кодирует Passthrough в MVP");
  AmfError unavailable = make(AmfError::Kind::Unavailable);
  unavailable.load = codec_sys::AmfLoadError::null_factory();
  EXPECT_EQ(unavailable.message(), "AMF недоступен: AMFInit вернул успех и нулевую фабрику");
}

TEST(VplErrors, Texts) {
  // Text and status are optional arguments here, so most kinds fit on one table row.
  auto make = [](VplError::Kind k, std::string text = {}, std::int32_t status = 0) {
    VplError e;
    e.kind = k;
    e.text = std::move(text);
    e.status = status;
    return e;
  };
  // Built outside the table because make() has no parameters for the frame size.
  VplError partial = make(VplError::Kind::PartialAcceleration);
  partial.width = 3840;
  partial.height = 2160;
  struct Case {
    VplError e;
    const char* text;
  } cases[] = {
      {make(VplError::Kind::Unavailable, "нет runtime"),
       "Intel Quick Sync недоступен: нет runtime"},
      {make(VplError::Kind::NotEncodable, "HEVC 4:4:4"),
       "Intel Quick Sync не кодирует эту конфигурацию: HEVC 4:4:4"},
      {partial, "Intel Quick Sync не кодирует 3840×2160 на GPU (частичное ускорение)"},
      {make(VplError::Kind::SessionLost, "SyncOperation", -17),
       "сессия Intel Quick Sync потеряна: SyncOperation вернул MFX_ERR_DEVICE_FAILED (-17)"},
      {make(VplError::Kind::Busy, "устройство занято"),
       "Intel Quick Sync занят, кадр пропущен: устройство занято"},
      {make(VplError::Kind::CallFailed, "EncodeFrameAsync", 8),
       "Intel Quick Sync: EncodeFrameAsync вернул mfxStatus 8"},
      {make(VplError::Kind::BadConfig, "slices = 0"), "некорректная конфигурация vpl: slices = 0"},
  };
  // The table holds both status styles: SessionLost turns -17 into MFX_ERR_DEVICE_FAILED (-17),
  // while CallFailed prints "mfxStatus 8" without a name.
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(Adapters, DescriptionAndVendorNames) {
  // The last two numbers are the low and high halves of the node number, yet the text prints the
  // high half first: 0x1234 and 0 become 0x0:0x00001234, with the low half padded to eight digits.
  AdapterDesc a{"NVIDIA RTX A2000", "31.0.15.3623", 1, 0x10DE, 0x2531, 0x1234, 0};
  EXPECT_EQ(fmt_adapter_desc(a),
            "«NVIDIA RTX A2000» 10de:2531, драйвер 31.0.15.3623, номер узла рендера "
            "0x0:0x00001234, #1 в таблице адаптеров");
  // A missing driver version or table index is printed as "?" instead of being left out. The ids
  // are padded to four hex digits, so 0x10 reads 0010.
  AdapterDesc unknown{"x", std::nullopt, std::nullopt, 0x1AF4, 0x10, 0xABCDEF01, 1};
  EXPECT_EQ(fmt_adapter_desc(unknown),
            "«x» 1af4:0010, драйвер ?, номер узла рендера 0x1:0xabcdef01, #? в таблице адаптеров");
  EXPECT_EQ(vendor_name(0x1002), "AMD");
  EXPECT_EQ(vendor_name(0x10DE), "NVIDIA");
  EXPECT_EQ(vendor_name(0x8086), "Intel");
  // An unlisted id gives a fallback text rather than an empty name, so messages built from it stay
  // readable.
  EXPECT_EQ(vendor_name(0x1AF4), "неизвестный вендор");
}

TEST(Vocabulary, NamesSliceIndicesAndPeriods) {
  EXPECT_EQ(codec_name(VideoCodec::H264), "H264");
  EXPECT_EQ(codec_name(VideoCodec::Passthrough), "Passthrough");
  EXPECT_EQ(name_of(EncoderPreset::P6), "P6");
  EXPECT_EQ(name_of(SliceOutput::Slice), "Slice");
  EXPECT_EQ(slice_index_of(0), 0);
  EXPECT_EQ(slice_index_of(254), 254);
  // The index saturates instead of wrapping: 255 and 1000 both give 255, so that value cannot tell
  // slice 255 from later ones. Wrapping to eight bits would turn 1000 into 232.
  EXPECT_EQ(slice_index_of(255), 255);
  EXPECT_EQ(slice_index_of(1000), 255);
  // 2500 ms splits into 2 whole seconds and a remainder of 500 ms, held as 500,000,000 ns.
  EXPECT_EQ(Period::from_ms(2500), (Period{2, 500'000'000}));
}

}  // namespace
}  // namespace zv::codec
