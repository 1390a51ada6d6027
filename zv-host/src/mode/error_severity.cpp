#include "mode/error_severity.hpp"

namespace zv::host::service_ctl {
namespace {

using S = proto::Severity;

}  // namespace

proto::Severity transport_severity(const transport::TransportError& e) {
  return transport::accept_error_kind(e);
}

proto::Severity capture_severity(capture::CaptureError::Kind kind) {
  using K = capture::CaptureError::Kind;
  switch (kind) {
    case K::AccessLost:
    case K::SecureDesktop:
    case K::DeviceLost:
    case K::Os:
    case K::StreamStopped:
    case K::DisplayGone:
      return S::Recoverable;
    case K::NotCurrentlyAvailable:
    case K::Unavailable:
    case K::DisplayNotFound:
    case K::UnsupportedFormat:
    case K::RecoverExhausted:
    case K::Unsupported:
    case K::PermissionDenied:
    case K::ThreadGone:
      return S::SessionFatal;
  }
  return S::SessionFatal;
}

proto::Severity stage_severity(const agent::StageError& e) {
  using K = agent::StageError::Kind;
  switch (e.kind) {
    case K::Capture:
      return capture_severity(e.capture.kind);
    case K::Encoder:
      return e.severity;
    case K::BadFrame:
    case K::StaleSlot:
      return S::Recoverable;
    case K::Unavailable:
    case K::NoEncoder:
      return S::ProcessFatal;
  }
  return S::ProcessFatal;
}

proto::Severity app_severity(const app::AppError& e) {
  return std::holds_alternative<app::AppError::Metrics>(e.error) ? S::Recoverable : S::ProcessFatal;
}

proto::Severity ipc_severity(const ipc::IpcError& e) {
  return e.kind == ipc::IpcError::Kind::Win32 ? S::ProcessFatal : S::SessionFatal;
}

proto::Severity classify_accept_error(const HostError& e) {
  using K = HostError::Kind;
  switch (e.kind) {
    case K::App:
    case K::Media:
      return e.severity.value_or(S::ProcessFatal);
    case K::Transport:
    case K::Ipc:
      return e.severity.value_or(S::SessionFatal);
    case K::SessionClosed:
      return S::SessionFatal;
    case K::Identity:
    case K::Pin:
    case K::Io:
    case K::Service:
    case K::Internal:
      return S::ProcessFatal;
  }
  return S::ProcessFatal;
}

HostError transport_host_error(const transport::TransportError& e) {
  HostError h{HostError::Kind::Transport, e.message(), proto::diag::Value::raw(e.debug()), {}};
  h.severity = transport_severity(e);
  return h;
}

HostError media_host_error(const agent::StageError& e) {
  HostError h = HostError::wrap(HostError::Kind::Media, e);
  h.severity = stage_severity(e);
  return h;
}

HostError ipc_host_error(const ipc::IpcError& e) {
  HostError h = HostError::wrap(HostError::Kind::Ipc, e);
  h.severity = ipc_severity(e);
  return h;
}

}  // namespace zv::host::service_ctl
