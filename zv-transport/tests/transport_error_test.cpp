/*
 * Pins the two text forms of TransportError by exact comparison, so a change of wording,
 * punctuation or field order fails here. Errors are built through the factory functions; message()
 * then gives the Russian sentence, and debug() gives a structural dump on one line or, when passed
 * true, indented over several. An error made by wrap() carries a LibraryError, whose text shows up
 * in both forms.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zv/transport/error.hpp"

namespace zv::transport {
namespace {

using E = TransportError;

TEST(TransportError, DisplayForms) {
  // In the datagram_buffer_full rows the needed size is a sum: 1200 + 8192 gives 9392. For
  // 18446744073709551614 the same addition would overflow 64 bits, so the result is held at
  // 18446744073709551615 and does not wrap to a small number.
  struct Row {
    TransportError e;
    std::string text;
  } rows[] = {
      {E::channel_closed(Channel::Video), "канал Video закрыт"},
      {E::unknown_channel(3), "преамбула стрима называет неизвестный канал 3"},
      {E::preamble_truncated(2), "преамбула стрима усечена: получено 2 байт из 4"},
      {E::preamble_version(2, 1), "преамбула стрима объявляет версию 2, согласована 1"},
      {E::datagram_buffer_full(1200, 5000),
       "буфер отправки датаграмм полон: нужно 9392 байт (1200 + запас 8192), свободно 5000"},
      {E::datagram_buffer_full(std::numeric_limits<std::uint64_t>::max() - 1, 0),
       "буфер отправки датаграмм полон: нужно 18446744073709551615 байт (18446744073709551614 + "
       "запас 8192), свободно 0"},
      {E::stream_open_side(Channel::CursorShape, "client"),
       "канал CursorShape не открывается стороной client"},
      {E::endpoint_closed(), "эндпоинт закрыт"},
      {E::wrap(E::Kind::Bind, LibraryError{"Os", 98, ""}), "не удалось привязать UDP-сокет: "},
      {E::wrap(E::Kind::SendDatagram, LibraryError{"Quic", -230, "too large"}),
       "датаграмма не отправлена: too large"},
      {E::no_initial_cipher_suite(true),
       "набор шифров непригоден для QUIC: invalid cipher suite specified"},
      {E::no_initial_cipher_suite(false),
       "набор шифров непригоден для QUIC: no initial cipher suite found"},
      {E::slice_too_large(4636673, 4636672),
       "слайс 4636673 байт не режется в предел фрагментов (максимум 4636672 байт)"},
      {E::datagram_too_large(1300, 1200), "датаграмма 1300 байт не влезает в текущий лимит 1200"},
      {E::wrong_msg_kind(Channel::Video, "stream"),
       "канал Video не принимает сообщения вида stream"},
      {E::pacer_queue_full(10, 20, 25, 40),
       "очередь pacer'а полна: 10 + 20 > 25 байт (40 мс данных)"},
      {E::retx_queue_full(16, 16), "резерв ретрансмиссий pacer'а полон: 16 из 16"},
      {E::bad_fingerprint("символ вне алфавита Crockford base32"),
       "отпечаток SPKI не разбирается: символ вне алфавита Crockford base32"},
      {E::fingerprint_mismatch("ZV1-A", "ZV1-B"),
       "отпечаток SPKI не совпал: ожидался ZV1-A, предъявлен ZV1-B"},
  };
  // The kind name is printed on a mismatch to show which row failed, and the loop still goes
  // through the remaining rows.
  for (const auto& row : rows) EXPECT_EQ(row.e.message(), row.text) << kind_name(row.e.kind());
}

TEST(TransportError, DebugForms) {
  EXPECT_EQ(E::datagram_too_large(1300, 1200).debug(), "DatagramTooLarge { got: 1300, max: 1200 }");
  EXPECT_EQ(E::channel_closed(Channel::Video).debug(), "ChannelClosed { channel: Video }");
  // A variant without fields prints its bare name, with no braces.
  EXPECT_EQ(E::endpoint_closed().debug(), "EndpointClosed");
  // Text fields are quoted, while a channel prints as a plain name.
  EXPECT_EQ(E::wrong_msg_kind(Channel::Files, "datagram").debug(),
            "WrongMsgKind { channel: Files, kind: \"datagram\" }");
  // The indented form puts a comma after the last field too, and uses four spaces per level.
  EXPECT_EQ(E::datagram_too_large(1300, 1200).debug(true),
            "DatagramTooLarge {\n    got: 1300,\n    max: 1200,\n}");
  // Only the field that belongs to TooShort is set, and only that one appears in the dump.
  media::DatagramError de{.kind = media::DatagramError::Kind::TooShort, .got = 11};
  EXPECT_EQ(E::datagram_rejected(de).debug(), "DatagramRejected(TooShort { got: 11 })");
  // The inner value moves one level deeper, so its field stands at eight spaces.
  EXPECT_EQ(E::datagram_rejected(de).debug(true),
            "DatagramRejected(\n    TooShort {\n        got: 11,\n    },\n)");
  // The library's code appears here, although message() leaves it out.
  EXPECT_EQ(E::wrap(E::Kind::Io, LibraryError{"Os", 13, "Permission denied"}).debug(),
            "Io(Os { code: 13, text: \"Permission denied\" })");
}

}  // namespace
}  // namespace zv::transport
