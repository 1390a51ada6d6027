#pragma once
// How grave an error that ends a viewer session is for the accept loop: the session goes on
// being served (Recoverable), only this session ends (SessionFatal), or the process must
// stop serving (ProcessFatal).
#include "agent/stage_error.hpp"
#include "ipc/errors.hpp"
#include "mode/host_error.hpp"
#include "zv/app/config.hpp"
#include "zv/capture/capture_error.hpp"
#include "zv/proto/severity.hpp"
#include "zv/transport/error.hpp"

namespace zv::host::service_ctl {

proto::Severity transport_severity(const transport::TransportError& e);
proto::Severity capture_severity(capture::CaptureError::Kind kind);
proto::Severity stage_severity(const agent::StageError& e);
proto::Severity app_severity(const app::AppError& e);
proto::Severity ipc_severity(const ipc::IpcError& e);

// By the error's kind, and for App, Transport, Media and Ipc by the severity of the error
// inside, which their constructors record (ProcessFatal for App and Media, SessionFatal for
// Transport and Ipc when none was recorded).
proto::Severity classify_accept_error(const HostError& e);

// HostErrors of the inner errors with their severity recorded.
HostError transport_host_error(const transport::TransportError& e);
HostError media_host_error(const agent::StageError& e);
HostError ipc_host_error(const ipc::IpcError& e);

}  // namespace zv::host::service_ctl
