#include "agent/backend_errors.hpp"

namespace zv::host::agent {

using proto::Severity;

namespace {

using NvencLoad = codec_sys::NvencLoadError::Kind;
using AmfLoad = codec_sys::AmfLoadError::Kind;
using OpenH264Load = codec_sys::OpenH264LoadError::Kind;

// NVENCSTATUS and AMF_RESULT values the severities single out.
constexpr std::uint32_t kNvDeviceNotExist = 5;
constexpr std::uint32_t kNvLockBusy = 13;
constexpr std::uint32_t kNvNeedMoreInput = 17;
constexpr std::uint32_t kNvEncoderBusy = 18;
constexpr std::int32_t kAmfNoDevice = 17;
constexpr std::int32_t kAmfDirectxFailed = 18;
constexpr std::int32_t kAmfRepeat = 24;
constexpr std::int32_t kAmfInputFull = 25;
constexpr std::int32_t kAmfResolutionChanged = 26;
constexpr std::int32_t kAmfResolutionUpdated = 27;
constexpr std::int32_t kAmfNeedMoreInput = 44;

StageError absent_or(bool absent, ErrorSite site, std::string text, Severity severity) {
  if (absent && site == ErrorSite::Creation) return StageError::no_encoder(std::move(text), true);
  return StageError::encoder(std::move(text), severity);
}

// The runtime is missing, cannot be loaded or is too old: nothing on this machine can change
// that while the process lives.
bool nvenc_absent(const codec_sys::NvencLoadError& l) {
  return l.kind == NvencLoad::Unsupported || l.kind == NvencLoad::LoadFailed ||
         l.kind == NvencLoad::DriverTooOld;
}
bool amf_absent(const codec_sys::AmfLoadError& l) {
  return l.kind == AmfLoad::Unsupported || l.kind == AmfLoad::LoadFailed ||
         l.kind == AmfLoad::RuntimeTooOld;
}
// A library whose export is missing is there but broken; every other load failure means that
// no usable library is installed.
bool openh264_absent(const codec_sys::OpenH264LoadError& l) {
  return l.kind != OpenH264Load::MissingExport;
}

}  // namespace

Severity severity_of(const codec::GpuError& e) {
  using K = codec::GpuError::Kind;
  switch (e.kind) {
    case K::DeviceCreate:
    case K::ForeignDevice:
    case K::NoAdapter:
      return Severity::SessionFatal;
    case K::CallFailed:
    case K::FrameSize:
    case K::TextureCreate:
    case K::NullHandle:
      return Severity::Recoverable;
  }
  return Severity::SessionFatal;
}

Severity severity_of(const codec::CscError& e) {
  using K = codec::CscError::Kind;
  switch (e.kind) {
    case K::Gpu:
      return severity_of(e.gpu);
    case K::SizeMismatch:
      return Severity::Recoverable;
    case K::ShaderCompile:
    case K::UavCreate:
    case K::UnsupportedChroma:
      return Severity::SessionFatal;
  }
  return Severity::SessionFatal;
}

StageError stage_error_from(const codec::NvencError& e, ErrorSite site) {
  using K = codec::NvencError::Kind;
  std::string text = e.message();
  switch (e.kind) {
    case K::Unavailable:
      return absent_or(nvenc_absent(e.load), site, std::move(text), Severity::SessionFatal);
    case K::CallFailed: {
      Severity s = Severity::SessionFatal;
      if (e.status == kNvDeviceNotExist) s = Severity::ProcessFatal;
      if (e.status == kNvLockBusy || e.status == kNvNeedMoreInput || e.status == kNvEncoderBusy)
        s = Severity::Recoverable;
      return StageError::encoder(std::move(text), s);
    }
    case K::InputFormat:
    case K::Timeout:
      return StageError::encoder(std::move(text), Severity::Recoverable);
    case K::Gpu:
      return StageError::encoder(std::move(text), severity_of(e.csc.gpu));
    case K::Csc:
      return StageError::encoder(std::move(text), severity_of(e.csc));
    case K::MissingFunction:
    case K::BadConfig:
    case K::UnsupportedCodec:
      break;
  }
  return StageError::encoder(std::move(text), Severity::SessionFatal);
}

StageError stage_error_from(const codec::AmfError& e, ErrorSite site) {
  using K = codec::AmfError::Kind;
  std::string text = e.message();
  switch (e.kind) {
    case K::Unavailable:
      return absent_or(amf_absent(e.load), site, std::move(text), Severity::SessionFatal);
    case K::NotAmdAdapter:
      return absent_or(true, site, std::move(text), Severity::SessionFatal);
    case K::CallFailed:
    case K::PropertyRefused: {
      const std::int32_t r = e.result;
      Severity s = Severity::SessionFatal;
      if (r == kAmfNoDevice || r == kAmfDirectxFailed) s = Severity::ProcessFatal;
      if (r == kAmfRepeat || r == kAmfInputFull || r == kAmfResolutionChanged ||
          r == kAmfResolutionUpdated || r == kAmfNeedMoreInput)
        s = Severity::Recoverable;
      return StageError::encoder(std::move(text), s);
    }
    case K::InputFormat:
    case K::Timeout:
      return StageError::encoder(std::move(text), Severity::Recoverable);
    case K::Gpu:
      return StageError::encoder(std::move(text), severity_of(e.csc.gpu));
    case K::Csc:
      return StageError::encoder(std::move(text), severity_of(e.csc));
    case K::NullPointer:
    case K::BadConfig:
    case K::UnsupportedCodec:
    case K::UnsupportedChroma:
      break;
  }
  return StageError::encoder(std::move(text), Severity::SessionFatal);
}

StageError stage_error_from(const codec::VplError& e, ErrorSite site) {
  using K = codec::VplError::Kind;
  std::string text = e.message();
  switch (e.kind) {
    case K::Unavailable:
    case K::NotEncodable:
    case K::PartialAcceleration:
      return absent_or(true, site, std::move(text), Severity::SessionFatal);
    case K::Busy:
      return StageError::encoder(std::move(text), Severity::Recoverable);
    case K::Gpu:
      return StageError::encoder(std::move(text), severity_of(e.csc.gpu));
    case K::Csc:
      return StageError::encoder(std::move(text), severity_of(e.csc));
    case K::SessionLost:
    case K::CallFailed:
    case K::BadConfig:
      break;
  }
  return StageError::encoder(std::move(text), Severity::SessionFatal);
}

StageError stage_error_from(const codec::OpenH264Error& e, ErrorSite site) {
  using K = codec::OpenH264Error::Kind;
  std::string text = e.message();
  switch (e.kind) {
    case K::Unavailable:
      return absent_or(openh264_absent(e.load), site, std::move(text), Severity::SessionFatal);
    case K::InputFormat:
      return StageError::encoder(std::move(text), Severity::Recoverable);
    case K::Gpu:
      return StageError::encoder(std::move(text), severity_of(e.csc.gpu));
    case K::Csc:
      return StageError::encoder(std::move(text), severity_of(e.csc));
    case K::CallFailed:
    case K::BadConfig:
    case K::UnsupportedCodec:
      break;
  }
  return StageError::encoder(std::move(text), Severity::SessionFatal);
}

}  // namespace zv::host::agent
