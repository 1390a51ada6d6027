#pragma once
// How the encoder back ends' errors become `StageError` values. At creation an error that says
// the back end is absent on this machine becomes a permanent `NoEncoder`, so that the back-end
// order can fall through to the next one; every other error becomes `Encoder` with the
// severity that tells the encode loop whether only the frame is lost or the session (or the
// process) must stop.
#include "agent/stage_error.hpp"
#include "zv/codec/errors.hpp"

namespace zv::host::agent {

// Whether the error is raised by a creator (absence is then permanent) or by an operation.
enum class ErrorSite : std::uint8_t { Creation, Operation };

StageError stage_error_from(const codec::NvencError& e, ErrorSite site);
StageError stage_error_from(const codec::AmfError& e, ErrorSite site);
StageError stage_error_from(const codec::VplError& e, ErrorSite site);
StageError stage_error_from(const codec::OpenH264Error& e, ErrorSite site);

// The severity of the device and colour-conversion errors every back end wraps.
proto::Severity severity_of(const codec::GpuError& e);
proto::Severity severity_of(const codec::CscError& e);

}  // namespace zv::host::agent
