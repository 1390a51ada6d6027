/*
 * Renders pipe errors in two forms: message() builds the Russian text for people, and diag()
 * builds a structured value that debug() prints. Both switch on the kind and read just the fields
 * which the factory for that kind fills in, so a new kind needs a case in each. An IpcError that
 * wraps a payload error hands both jobs to the IpcMsgError inside it.
 */
#include "ipc/errors.hpp"

#include <fmt/format.h>

#include "platform/io_text.hpp"

namespace zv::host::ipc {

namespace d = proto::diag;

std::string IpcMsgError::message() const {
  switch (kind) {
    case Kind::TooShort:
      // The code is padded to four uppercase hex digits, so a slice frame shows as 0xF00A.
      return fmt::format("сообщение 0x{:04X}: нагрузка {} Б короче ожидаемых {} Б", msg_type, len,
                         want);
    case Kind::UnknownType:
      return fmt::format("неизвестный msg_type 0x{:04X} в канале служба↔агент", msg_type);
    // The field name is a string_view that the error does not own, so the text it points to must
    // outlive the error.
    case Kind::BadValue:
      return fmt::format("сообщение 0x{:04X}: поле {} = {} вне реестра", msg_type, field, value);
    case Kind::NotUtf8:
      return fmt::format("сообщение 0x{:04X}: текст не UTF-8", msg_type);
  }
  // Reached only when kind holds a value outside the enum; the result is then an empty text.
  return {};
}

d::Value IpcMsgError::diag() const {
  switch (kind) {
    case Kind::TooShort:
      return d::Value::record("TooShort", {{"msg_type", d::integer(msg_type)},
                                           {"len", d::integer(len)},
                                           {"want", d::integer(want)}});
    case Kind::UnknownType:
      return d::Value::tuple("UnknownType", {d::integer(msg_type)});
    case Kind::BadValue:
      return d::Value::record("BadValue", {{"msg_type", d::integer(msg_type)},
                                           {"field", d::text(field)},
                                           {"value", d::integer(value)}});
    case Kind::NotUtf8:
      return d::Value::record("NotUtf8", {{"msg_type", d::integer(msg_type)}});
  }
  return d::unit("?");
}

std::string IpcError::message() const {
  switch (kind) {
    case Kind::Io:
      return "канал агента: " + io_text(source);
    case Kind::Closed:
      return "канал агента закрыт";
    case Kind::Framing:
      return "фрейминг канала агента: " + text;
    case Kind::Msg:
      return msg.message();
    case Kind::PeerRejected:
      return "клиент пайпа отклонён: " + text;
    case Kind::Ring:
      return "разделяемое кольцо: " + text;
    case Kind::Timeout:
      return fmt::format("агент не ответил: {}", what);
    case Kind::ServiceVersion:
      // Here got is the version received and want the one this side was built with;
      // check_channel_version fills them in that order.
      return fmt::format("версия канала службы {}, агент говорит на {}", got, want);
    case Kind::Version:
      return fmt::format("версия канала агента {}, служба говорит на {}", got, want);
    // A Windows API error shows the system's message for its code alone.
    case Kind::Win32:
      return fmt::format("{}: {}", what, source.message());
  }
  return {};
}

d::Value IpcError::diag() const {
  switch (kind) {
    case Kind::Io:
      return d::Value::tuple("Io", {io_diag(source)});
    case Kind::Closed:
      return d::unit("Closed");
    case Kind::Framing:
      return d::Value::tuple("Framing", {d::text(text)});
    case Kind::Msg:
      return d::Value::tuple("Msg", {msg.diag()});
    case Kind::PeerRejected:
      return d::Value::tuple("PeerRejected", {d::text(text)});
    case Kind::Ring:
      return d::Value::tuple("Ring", {d::text(text)});
    case Kind::Timeout:
      return d::Value::tuple("Timeout", {d::text(what)});
    case Kind::ServiceVersion:
      return d::Value::record("ServiceVersion",
                              {{"got", d::integer(got)}, {"want", d::integer(want)}});
    case Kind::Version:
      return d::Value::record("Version", {{"got", d::integer(got)}, {"want", d::integer(want)}});
    case Kind::Win32:
      // The call name stays apart from the nested system error, so both the numeric code and its
      // text survive in the record.
      return d::Value::record(
          "Win32",
          {{"call", d::text(what)},
           {"source", d::Value::record("Error", {{"code", d::integer(source.value())},
                                                 {"message", d::text(source.message())}})}});
  }
  return d::unit("?");
}

// Gives the raw error code to callers that decide by it; a wrapped payload error yields nullopt,
// because it has no system error behind it.
std::optional<std::error_code> IpcError::cause() const {
  if (kind == Kind::Io || kind == Kind::Win32) return source;
  return std::nullopt;
}

}  // namespace zv::host::ipc
