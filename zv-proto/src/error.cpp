#include <fmt/format.h>

#include "zv/proto/error.hpp"
#include "zv/proto/error_code.hpp"

namespace zv::proto {

namespace {
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;
}  // namespace

std::string ProtoError::message() const {
  return std::visit(
      Overload{
          [](const Truncated& e) {
            return fmt::format("датаграмма/сообщение короче минимума: получено {} байт, нужно ≥ {}",
                               e.got, e.need);
          },
          [](const OutputTooSmall& e) {
            return fmt::format("буфер назначения слишком мал: {} байт, нужно ≥ {}", e.have, e.need);
          },
          [](const Decode& e) { return fmt::format("ошибка декодирования protobuf: {}", e.text); },
          [](const Encode& e) { return fmt::format("ошибка кодирования protobuf: {}", e.text); },
          [](const NotEnvelope& e) {
            return fmt::format("первый байт не тег control-конверта 0xC0: получено 0x{:02x}",
                               e.first);
          },
          [](const LengthOverLimit& e) {
            return fmt::format("len control-конверта {} превышает лимит {}", e.len, e.limit);
          },
          [](const UnsupportedMsgType& e) {
            return fmt::format("неизвестный msg_type control-конверта: 0x{:04x}", e.msg_type);
          },
      },
      value_);
}

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
#define ZV_CASE(N)   \
  case ErrorCode::N: \
    return #N;
    ZV_CASE(NoError)
    ZV_CASE(ProtocolVersionUnsupported)
    ZV_CASE(UnknownChannel)
    ZV_CASE(HandshakeTimeout)
    ZV_CASE(ZeroRttViolation)
    ZV_CASE(UnknownFixedTag)
    ZV_CASE(MalformedControl)
    ZV_CASE(FlowViolation)
    ZV_CASE(StreamStalled)
    ZV_CASE(AuthFailed)
    ZV_CASE(NotAuthenticated)
    ZV_CASE(AuthRateLimited)
    ZV_CASE(PairingRevoked)
    ZV_CASE(PermissionDenied)
    ZV_CASE(AuthNotConfigured)
    ZV_CASE(NoCommonCodec)
    ZV_CASE(DisplayUnavailable)
    ZV_CASE(CaptureLostFatal)
    ZV_CASE(EncoderUnavailable)
    ZV_CASE(AgentUnavailable)
    ZV_CASE(HostShutdown)
    ZV_CASE(IdleTimeout)
    ZV_CASE(SessionReplaced)
    ZV_CASE(DisconnectedByHost)
    ZV_CASE(Internal)
    ZV_CASE(FileNotFound)
    ZV_CASE(FileAccessDenied)
    ZV_CASE(FileExists)
    ZV_CASE(DiskFull)
    ZV_CASE(DigestMismatch)
    ZV_CASE(JobCancelled)
    ZV_CASE(FileNameInvalid)
    ZV_CASE(FileSourceChanged)
    ZV_CASE(FileReceiverUnavailable)
    ZV_CASE(FileJobTooLarge)
    ZV_CASE(FileJobInvalid)
    ZV_CASE(FileAccessTimeout)
    ZV_CASE(ClipboardFormatUnavailable)
    ZV_CASE(ClipboardTooLarge)
#undef ZV_CASE
  }
  return {};
}

std::optional<ErrorCode> error_code_from(std::uint32_t value) {
  auto c = static_cast<ErrorCode>(value);
  if (error_code_name(c).empty()) return std::nullopt;
  return c;
}

}  // namespace zv::proto
