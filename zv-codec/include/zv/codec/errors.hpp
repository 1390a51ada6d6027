#pragma once
// Each encoder back end's own error. A value is moved to the caller; `message()` is its one
// Russian display line, naming the failed call and the vendor status. Variants that wrap
// another error show that error's text unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include "zv/codec/gpu_error.hpp"
#include "zv/codec/types.hpp"
#include "zv/codec_sys/load_error.hpp"

namespace zv::codec {

// "frame#12".
std::string frame_text(std::uint32_t frame_id);

struct NvencError {
  enum class Kind : std::uint8_t {
    Unavailable = 1,
    MissingFunction,
    CallFailed,
    BadConfig,
    UnsupportedCodec,
    InputFormat,
    Gpu,
    Csc,
    Timeout,
  };
  Kind kind = Kind::BadConfig;
  codec_sys::NvencLoadError load;
  std::string text;                   // function or call name; BadConfig: the message
  std::uint32_t status = 0;           // CallFailed: NVENCSTATUS
  std::optional<std::string> detail;  // CallFailed: the encoder's last-error string
  VideoCodec codec = VideoCodec::H264;
  PixelFormat given = PixelFormat::Bgra8, native = PixelFormat::Nv12;
  CscError csc;  // Gpu: csc.gpu
  std::uint32_t frame_id = 0, waited_ms = 0, emitted = 0, expected = 0;

  std::string message() const;
};

struct AmfError {
  enum class Kind : std::uint8_t {
    Unavailable = 1,
    CallFailed,
    PropertyRefused,
    NullPointer,
    NotAmdAdapter,
    BadConfig,
    UnsupportedCodec,
    UnsupportedChroma,
    InputFormat,
    Timeout,
    Gpu,
    Csc,
  };
  Kind kind = Kind::BadConfig;
  codec_sys::AmfLoadError load;
  std::string text;         // call or property name; BadConfig: the message; NotAmdAdapter: adapter
  std::string vendor;       // NotAmdAdapter: the vendor name
  std::int32_t result = 0;  // AMF_RESULT
  std::uint32_t vendor_id = 0;
  VideoCodec codec = VideoCodec::H264;
  ChromaMode chroma = ChromaMode::Yuv420;
  PixelFormat given = PixelFormat::Bgra8;
  CscError csc;
  std::uint32_t frame_id = 0, attempts = 0, ms_per_attempt = 0;

  std::string message() const;
};

struct VplError {
  enum class Kind : std::uint8_t {
    Unavailable = 1,
    NotEncodable,
    PartialAcceleration,
    SessionLost,
    Busy,
    CallFailed,
    BadConfig,
    Gpu,
    Csc,
  };
  Kind kind = Kind::BadConfig;
  std::string text;         // reason, call name or message
  std::int32_t status = 0;  // mfxStatus
  std::uint32_t width = 0, height = 0;
  CscError csc;

  std::string message() const;
};

struct OpenH264Error {
  enum class Kind : std::uint8_t {
    Unavailable = 1,
    CallFailed,
    BadConfig,
    UnsupportedCodec,
    InputFormat,
    Gpu,
    Csc,
  };
  Kind kind = Kind::BadConfig;
  codec_sys::OpenH264LoadError load;
  std::string text;       // call name; BadConfig: the message
  std::int64_t code = 0;  // CallFailed: the library's return code
  VideoCodec codec = VideoCodec::H264;
  PixelFormat given = PixelFormat::Bgra8;
  CscError csc;  // Gpu: csc.gpu

  static OpenH264Error unavailable(codec_sys::OpenH264LoadError e) {
    OpenH264Error r{Kind::Unavailable};
    r.load = std::move(e);
    return r;
  }
  static OpenH264Error call_failed(std::string call, std::int64_t code) {
    OpenH264Error r{Kind::CallFailed};
    r.text = std::move(call);
    r.code = code;
    return r;
  }
  static OpenH264Error bad_config(std::string message) {
    OpenH264Error r{Kind::BadConfig};
    r.text = std::move(message);
    return r;
  }
  static OpenH264Error unsupported_codec(VideoCodec c) {
    OpenH264Error r{Kind::UnsupportedCodec};
    r.codec = c;
    return r;
  }
  static OpenH264Error input_format(PixelFormat f) {
    OpenH264Error r{Kind::InputFormat};
    r.given = f;
    return r;
  }
  static OpenH264Error gpu(GpuError e) {
    OpenH264Error r{Kind::Gpu};
    r.csc.gpu = std::move(e);
    return r;
  }
  static OpenH264Error from_csc(CscError e) {
    OpenH264Error r{Kind::Csc};
    r.csc = std::move(e);
    return r;
  }

  std::string message() const;
};

}  // namespace zv::codec
