#include <gtest/gtest.h>

#include <cerrno>

#include "mode/error_severity.hpp"

namespace zv::host::service_ctl {
namespace {

using S = proto::Severity;
using TK = transport::TransportError::Kind;

HostError transport_io(std::int64_t code, std::string_view library = "Os") {
  return transport_host_error(
      transport::TransportError::wrap(TK::Io, transport::LibraryError{library, code, "x"}));
}

TEST(AcceptErrorSeverity, EveryKindAndTheErrorsInside) {
  const auto capture = [](capture::CaptureError::Kind k) {
    return media_host_error(agent::StageError::from_capture(capture::CaptureError{.kind = k}));
  };
  const struct {
    const char* what;
    HostError error;
    S severity;
  } cases[] = {
      {"metrics export", HostError::app(app::AppError{app::AppError::Metrics{"m", "m"}}),
       S::Recoverable},
      {"logging", HostError::app(app::AppError{app::AppError::Logging{"l"}}), S::ProcessFatal},
      {"config value", HostError::app(app::AppError::value("f", "r")), S::ProcessFatal},
      {"connection reset", transport_io(ECONNRESET), S::Recoverable},
      {"connection refused", transport_io(ECONNREFUSED), S::Recoverable},
      {"connection aborted", transport_io(ECONNABORTED), S::Recoverable},
      {"would block", transport_io(EAGAIN), S::Recoverable},
      {"timed out", transport_io(ETIMEDOUT), S::Recoverable},
      {"interrupted", transport_io(EINTR), S::Recoverable},
      {"access denied", transport_io(EACCES), S::SessionFatal},
      {"not an OS error", transport_io(ECONNRESET, "GnutlsError"), S::SessionFatal},
      {"bind",
       transport_host_error(transport::TransportError::wrap(TK::Bind, {"Os", EADDRINUSE, ""})),
       S::ProcessFatal},
      {"bad fingerprint", transport_host_error(transport::TransportError::bad_fingerprint("x")),
       S::ProcessFatal},
      {"endpoint closed", transport_host_error(transport::TransportError::endpoint_closed()),
       S::SessionFatal},
      {"fingerprint mismatch",
       transport_host_error(transport::TransportError::fingerprint_mismatch("a", "b")),
       S::SessionFatal},
      {"retransmission queue full",
       transport_host_error(transport::TransportError::retx_queue_full(1, 1)), S::Recoverable},
      {"capture thread gone", capture(capture::CaptureError::Kind::ThreadGone), S::SessionFatal},
      {"display gone", capture(capture::CaptureError::Kind::DisplayGone), S::Recoverable},
      {"access lost", capture(capture::CaptureError::Kind::AccessLost), S::Recoverable},
      {"permission denied", capture(capture::CaptureError::Kind::PermissionDenied),
       S::SessionFatal},
      {"encoder carries its own",
       media_host_error(agent::StageError::encoder("e", S::SessionFatal)), S::SessionFatal},
      {"bad frame", media_host_error(agent::StageError::bad_frame("b")), S::Recoverable},
      {"no encoder", media_host_error(agent::StageError::no_encoder("n", true)), S::ProcessFatal},
      {"stage unavailable", media_host_error(agent::StageError::unavailable("u")), S::ProcessFatal},
      {"pipe call failed", ipc_host_error(ipc::IpcError{.kind = ipc::IpcError::Kind::Win32}),
       S::ProcessFatal},
      {"pipe timeout", ipc_host_error(ipc::IpcError::timeout("hello")), S::SessionFatal},
      {"pipe closed", ipc_host_error(ipc::IpcError::closed()), S::SessionFatal},
      {"session closed", HostError::session_closed(proto::ErrorCode{0}, "bye"), S::SessionFatal},
      {"identity", HostError{HostError::Kind::Identity, "i"}, S::ProcessFatal},
      {"pin", HostError::pin("p"), S::ProcessFatal},
      {"io", HostError::io(std::error_code(EIO, std::system_category())), S::ProcessFatal},
      {"service", HostError::service(ServiceCtlError{}), S::ProcessFatal},
      {"transport without its error", HostError{HostError::Kind::Transport, "t"}, S::SessionFatal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proto::severity_name(classify_accept_error(c.error)),
              proto::severity_name(c.severity))
        << c.what;
}

}  // namespace
}  // namespace zv::host::service_ctl
