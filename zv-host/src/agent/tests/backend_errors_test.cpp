/*
 * Checks how errors from the NVENC, AMF, oneVPL and OpenH264 back ends become a StageError. Small
 * builders make the native errors, tables pair each with the expected result, and check() compares
 * the two. The outcome depends on the error and on the site: absence gives a permanent NoEncoder
 * at creation but a session-fatal encoder error during operation. Other errors keep one severity
 * at both sites wherever both are tested.
 */
#include "agent/backend_errors.hpp"

#include <gtest/gtest.h>

#include "zv/codec_sys/runtime.hpp"

namespace zv::host::agent {
namespace {

using codec::AmfError;
using codec::CscError;
using codec::GpuError;
using codec::NvencError;
using codec::OpenH264Error;
using codec::VplError;
using proto::Severity;
using Kind = StageError::Kind;

// What a converted error must be: a permanent NoEncoder, or Encoder with a severity.
struct Want {
  Kind kind;
  // Has meaning only for Encoder; absent() leaves it at the default and check() doesn't look at
  // it.
  Severity severity = Severity::SessionFatal;
  static Want absent() { return {Kind::NoEncoder}; }
  static Want encoder(Severity s) { return {Kind::Encoder, s}; }
};

// Compares only the field that belongs to the expected kind: permanent for NoEncoder, severity for
// Encoder. The detail must equal the back end's own message in both cases, so the conversion may
// not add a prefix or drop text.
void check(const StageError& got, const Want& want, const std::string& text) {
  EXPECT_EQ(got.kind, want.kind) << text;
  EXPECT_EQ(got.detail, text);
  if (want.kind == Kind::NoEncoder) {
    EXPECT_TRUE(got.permanent) << text;
  } else {
    EXPECT_EQ(got.severity, want.severity) << text;
  }
}

// A failed call with a chosen status code; the call name only fills the message, and the tests
// vary the status.
NvencError nvenc_status(std::uint32_t status) {
  NvencError e{NvencError::Kind::CallFailed};
  e.text = "nvEncEncodePicture";
  e.status = status;
  return e;
}
// Wraps a loader error as Unavailable. The reason inside decides between absence and an ordinary
// failure, so the outer kind alone isn't enough to predict the result.
NvencError nvenc_load(codec_sys::NvencLoadError l) {
  NvencError e{NvencError::Kind::Unavailable};
  e.load = std::move(l);
  return e;
}
AmfError amf_result(std::int32_t r) {
  AmfError e{AmfError::Kind::CallFailed};
  e.text = "SubmitInput";
  e.result = r;
  return e;
}
AmfError amf_load(codec_sys::AmfLoadError l) {
  AmfError e{AmfError::Kind::Unavailable};
  e.load = std::move(l);
  return e;
}
NvencError nvenc_gpu(GpuError g) {
  NvencError e{NvencError::Kind::Gpu};
  // The GPU error sits inside the csc member even though the kind is Gpu, so the kind tells which
  // level of the nested error to read.
  e.csc.gpu = std::move(g);
  return e;
}
// Kind Csc reads the whole conversion error, which may itself wrap a GPU error, as the
// device_create case in the table does.
NvencError nvenc_csc(CscError c) {
  NvencError e{NvencError::Kind::Csc};
  e.csc = std::move(c);
  return e;
}

// Severity follows how far the damage reaches. A missing device ends the process, a busy or
// starved encoder costs one frame, and other status codes such as 8 and 20 end the session. GPU
// errors split the same way: failing to create a device is fatal to the session, while a failed
// map or a wrong frame size is recoverable.
TEST(BackendErrors, NvencSeverities) {
  const Want fatal = Want::encoder(Severity::SessionFatal);
  const Want skip = Want::encoder(Severity::Recoverable);
  struct Case {
    NvencError e;
    Want want;
  } cases[] = {
      {nvenc_status(5), Want::encoder(Severity::ProcessFatal)},  // DEVICE_NOT_EXIST
      {nvenc_status(13), skip},                                  // LOCK_BUSY
      {nvenc_status(17), skip},                                  // NEED_MORE_INPUT
      {nvenc_status(18), skip},                                  // ENCODER_BUSY
      {nvenc_status(8), fatal},
      {nvenc_status(20), fatal},
      {NvencError{NvencError::Kind::MissingFunction}, fatal},
      {NvencError{NvencError::Kind::BadConfig}, fatal},
      {NvencError{NvencError::Kind::UnsupportedCodec}, fatal},
      {NvencError{NvencError::Kind::InputFormat}, skip},
      {NvencError{NvencError::Kind::Timeout}, skip},  // one frame: "кадр …"
      {nvenc_gpu(GpuError::device_create("x")), fatal},
      {nvenc_gpu(GpuError::foreign_device(nullptr, nullptr)), fatal},
      {nvenc_gpu(GpuError::no_adapter("NVIDIA", 0x10de, "")), fatal},
      {nvenc_gpu(GpuError::call_failed("Map", "x")), skip},
      {nvenc_gpu(GpuError::frame_size(1, 1, "x")), skip},
      {nvenc_gpu(GpuError::texture_create("t", 1, 1, 87, "x")), skip},
      {nvenc_gpu(GpuError::null_handle("h")), skip},
      {nvenc_csc(CscError::size_mismatch(1, 1, 2, 2)), skip},
      {nvenc_csc(CscError::shader_compile("main", "x")), fatal},
      {nvenc_csc(CscError::uav_create("v", "l", "x")), fatal},
      {nvenc_csc(CscError::unsupported_chroma(codec::ChromaMode::Yuv444)), fatal},
      {nvenc_csc(CscError::from_gpu(GpuError::device_create("x"))), fatal},
  };
  for (const auto& c : cases) {
    // The expected text comes from the source error itself, so the table needs no copies of the
    // messages.
    check(stage_error_from(c.e, ErrorSite::Operation), c.want, c.e.message());
    // Only absence turns into NoEncoder at creation; these keep their severity there.
    check(stage_error_from(c.e, ErrorSite::Creation), c.want, c.e.message());
  }
}

// The same three levels for AMF result codes: 17 and 18 end the process, the listed repeat, full
// and resolution codes are recoverable, and a plain failure such as 1 ends the session.
TEST(BackendErrors, AmfSeverities) {
  const Want fatal = Want::encoder(Severity::SessionFatal);
  const Want skip = Want::encoder(Severity::Recoverable);
  const Want process = Want::encoder(Severity::ProcessFatal);
  struct Case {
    AmfError e;
    Want want;
  } cases[] = {
      {amf_result(17), process},  // AMF_NO_DEVICE
      {amf_result(18), process},  // AMF_DIRECTX_FAILED
      {amf_result(24), skip},     // AMF_REPEAT
      {amf_result(25), skip},     // AMF_INPUT_FULL
      {amf_result(26), skip},     // AMF_RESOLUTION_CHANGED
      {amf_result(27), skip},     // AMF_RESOLUTION_UPDATED
      {amf_result(44), skip},     // AMF_NEED_MORE_INPUT
      {amf_result(1), fatal},
      {AmfError{AmfError::Kind::NullPointer}, fatal},
      {AmfError{AmfError::Kind::UnsupportedChroma}, fatal},
      {AmfError{AmfError::Kind::Timeout}, skip},
      {AmfError{AmfError::Kind::InputFormat}, skip},
  };
  for (const auto& c : cases)
    check(stage_error_from(c.e, ErrorSite::Operation), c.want, c.e.message());
}

// At creation, absence is permanent; the other "unavailable" reasons may pass.
TEST(BackendErrors, AbsenceAtCreation) {
  using NL = codec_sys::NvencLoadError;
  using AL = codec_sys::AmfLoadError;
  using OL = codec_sys::OpenH264LoadError;
  const Want fatal = Want::encoder(Severity::SessionFatal);
  struct Case {
    // Hides the native error type behind one signature, so errors from all four back ends fit in a
    // single table and can be converted once per site.
    std::function<StageError(ErrorSite)> convert;
    std::string text;
    Want at_creation;
  };
  auto nv = [](NvencError e) {
    // The lambda copies the error because the parameter is gone by the time the table is walked.
    return Case{[e](ErrorSite s) { return stage_error_from(e, s); }, e.message(), {}};
  };
  auto am = [](AmfError e) {
    return Case{[e](ErrorSite s) { return stage_error_from(e, s); }, e.message(), {}};
  };
  auto oh = [](OpenH264Error e) {
    return Case{[e](ErrorSite s) { return stage_error_from(e, s); }, e.message(), {}};
  };
  auto vp = [](VplError e) {
    return Case{[e](ErrorSite s) { return stage_error_from(e, s); }, e.message(), {}};
  };
  // Built ahead of the table because its adapter name is assigned after construction.
  AmfError not_amd{AmfError::Kind::NotAmdAdapter};
  not_amd.text = "llvmpipe";
  std::vector<std::pair<Case, Want>> cases = {
      {nv(nvenc_load(NL{NL::Kind::Unsupported})), Want::absent()},
      {nv(nvenc_load(NL::load_failed("libnvidia-encode.so.1", "no file"))), Want::absent()},
      {nv(nvenc_load(NL::driver_too_old(12, 1, 13, 0))), Want::absent()},
      {nv(nvenc_load(NL::missing_export("libnvidia-encode.so.1", "NvEncodeAPICreateInstance"))),
       fatal},
      {nv(nvenc_load(NL::api_status(10))), fatal},
      {am(amf_load(AL{AL::Kind::Unsupported})), Want::absent()},
      {am(amf_load(AL::load_failed("libamfrt64.so.1", "no file"))), Want::absent()},
      {am(amf_load(AL::runtime_too_old(codec_sys::amf_full_version(1, 4, 8),
                                       codec_sys::kAmfOldestRuntime))),
       Want::absent()},
      {am(amf_load(AL::init_failed(1, 0))), fatal},
      {am(amf_load(AL::null_factory())), fatal},
      {am(not_amd), Want::absent()},
      {oh(OpenH264Error::unavailable(OL::not_found("/opt", "lib.so", "https://x"))),
       Want::absent()},
      {oh(OpenH264Error::unavailable(OL::digest_mismatch("/opt/lib.so", "00"))), Want::absent()},
      {oh(OpenH264Error::unavailable(OL::missing_export("WelsCreateSVCEncoder"))), fatal},
      {oh(OpenH264Error::call_failed("InitializeExt", 1)), fatal},
      {oh(OpenH264Error::unsupported_codec(codec::VideoCodec::Hevc)), fatal},
      {oh(OpenH264Error::input_format(codec::PixelFormat::Nv12)),
       Want::encoder(Severity::Recoverable)},
      {vp(VplError{VplError::Kind::Unavailable}), Want::absent()},
      {vp(VplError{VplError::Kind::NotEncodable}), Want::absent()},
      {vp(VplError{VplError::Kind::PartialAcceleration}), Want::absent()},
      {vp(VplError{VplError::Kind::SessionLost}), fatal},
      {vp(VplError{VplError::Kind::Busy}), Want::encoder(Severity::Recoverable)},
  };
  // Each row is converted twice, with creation and operation expected to differ only for absences.
  for (const auto& [c, want] : cases) {
    check(c.convert(ErrorSite::Creation), want, c.text);
    // Once running, a back end that went away is an encoder error of the session.
    const Want running = want.kind == Kind::NoEncoder ? fatal : want;
    check(c.convert(ErrorSite::Operation), running, c.text);
  }
}

}  // namespace
}  // namespace zv::host::agent
