// Display and diagnostic texts of the hot-path messages and their errors.

#include "zv/proto/hotpath/text.hpp"

namespace zv::proto {
namespace {

// Turns a decoded hot-path message or its error into one line of text. The message form visits the
// variant with overloaded, which inherits from a set of lambdas and pulls in their call operators
// so that overload resolution picks the branch for the held type. Each branch appends to one
// shared string, so the order of the appends is the order of the output. Raw payload bytes go
// through append_byte_string and record views through append_record.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Deduces F from the lambdas in the braces, since closure types have no name that could be written
// out as template arguments.
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

// Appends to out and keeps what is already there. The result is pure ASCII whatever the input:
// bytes 41 0A FF become b"A\n\xff", and an empty view gives b"".
void append_byte_string(std::string& out, ByteView bytes) {
  out += "b\"";
  for (std::uint8_t c : bytes) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Quote and backslash lie in this range too, but the cases above have already taken them.
        // 0x7F (DEL) is left out and falls through to the hex form.
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          // Padding to two digits keeps the escape at a fixed width, so byte 0x07 followed by the
          // character 1 reads \x071 without ambiguity.
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        }
    }
  }
  out += '"';
}

// Uses only the field that belongs to the kind: need for Incomplete, tag for the other two. With
// no default label, a compiler that warns about unhandled enumerators can point here when a kind
// is added.
std::string to_string(const HotpathError& e) {
  switch (e.kind) {
    case HotpathError::Kind::Incomplete:
      return fmt::format("недостаточно байт в буфере: нужно ещё ≥ {}", e.need);
    case HotpathError::Kind::UnknownTag:
      return fmt::format("неизвестный тег замороженного диапазона 0x01..0x3F: 0x{:02x}", e.tag);
    case HotpathError::Kind::ReservedTag:
      return fmt::format("зарезервированное значение первого байта стрима: 0x{:02x}", e.tag);
  }
  // Reached only when kind holds a value outside the cases above; the text is then empty.
  return {};
}

// Nests the variant's label around the view's own text, for example KeyUnicode(KeyUnicodeView {
// header: ..., utf8: b"hi" }).
std::string to_string(const HotpathMessage& m) {
  std::string s;
  // Shared by the views that pair a fixed header record with trailing bytes. header is auto
  // because its type differs from view to view; it only has to offer get() with a result that
  // append_record accepts.
  auto view_with_bytes = [&s](std::string_view name, auto header, std::string_view bytes_name,
                              ByteView bytes) {
    s += name;
    s += " { header: ";
    append_record(s, header.get());
    s += ", ";
    s += bytes_name;
    s += ": ";
    append_byte_string(s, bytes);
    s += " }";
  };
  // Doubled braces print as single ones. The value comes out in decimal, as in Reserved { tag: 5,
  // payload: b"" }, whereas the error texts above show tags in hex.
  auto tagged = [&s](std::string_view name, std::string_view first, unsigned value,
                     ByteView payload) {
    fmt::format_to(std::back_inserter(s), "{} {{ {}: {}, payload: ", name, first, value);
    append_byte_string(s, payload);
    s += " }";
  };
  // A lambda naming the exact type wins over the generic one at the end, because a non-template is
  // preferred when both match equally well. A new alternative without its own lambda therefore
  // lands in the generic branch.
  std::visit(
      overloaded{
          [&](const KeyUnicodeView& v) {
            s += "KeyUnicode(";
            view_with_bytes("KeyUnicodeView", v.header, "utf8", v.utf8);
            s += ')';
          },
          [&](const CcFeedbackView& v) {
            s += "CcFeedback(";
            view_with_bytes("CcFeedbackView", v.header, "blocks_raw", v.blocks_raw);
            s += ')';
          },
          [&](const NackView& v) {
            s += "Nack(";
            view_with_bytes("NackView", v.header, "ranges_raw", v.ranges_raw);
            s += ')';
          },
          [&](const hotpath::RecoveryRequestMsg& v) {
            s += "RecoveryRequest { payload: ";
            append_record(s, v.payload.get());
            s += " }";
          },
          [&](const hotpath::Reserved& v) { tagged("Reserved", "tag", v.tag, v.payload); },
          [&](const hotpath::Skipped& v) { tagged("Skipped", "tag", v.tag, v.payload); },
          [&](const hotpath::Control& v) { tagged("Control", "msg_type", v.msg_type, v.payload); },
          [&](const auto& record_view) {
            using R = typename std::decay_t<decltype(record_view)>::record_type;
            // What reaches this branch must have a nested record_type with a static name and a
            // get() method; otherwise the visit does not compile.
            s += R::name;
            s += '(';
            append_record(s, record_view.get());
            s += ')';
          },
      },
      m);
  return s;
}

}  // namespace zv::proto
