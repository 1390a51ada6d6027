// The codec's checks that need nothing but their input: the download address, the status, the
// bzip2 stream, and the messages of the failures.
#include <bzlib.h>

#include "corvane/update/codec.hpp"

namespace corvane::update {

using i18n::MessageArg;
using i18n::UiMessage;

namespace {

// Gives the argument named "error" in one of three forms: an empty string when nothing is carried,
// the plain text itself, or the whole message, which keeps its key and arguments.
MessageArg carried_arg(const std::optional<UiMessage>& m) {
  if (!m) return MessageArg("error", std::string());
  if (m->is_text()) return MessageArg("error", m->key_or_text());
  return MessageArg("error", *m);
}

}  // namespace

UiMessage codec_error_message(const CodecError& error) {
  switch (error.kind) {
    case CodecError::Kind::download:
      return UiMessage::key("codec.err.download", {carried_arg(error.carried)});
    case CodecError::Kind::too_large:
      return UiMessage::key("codec.err.too_large");
    case CodecError::Kind::decompress:
      return UiMessage::key("codec.err.decompress", {carried_arg(error.carried)});
    case CodecError::Kind::sha:
      return UiMessage::key("codec.err.sha", {{"got", error.got}});
    case CodecError::Kind::target:
      return UiMessage::key("codec.err.target", {carried_arg(error.carried)});
    case CodecError::Kind::place:
      return UiMessage::key("codec.err.place", {carried_arg(error.carried)});
  }
  // Reached just for a value outside the enumerators; the switch has no default, which lets the
  // compiler warn when a new kind is not handled.
  return UiMessage::key("codec.err.place", {carried_arg(error.carried)});
}

// Splits into host and path, the path keeping its slash: after the scheme, "host/a.bz2" gives
// "host" and "/a.bz2". The host must equal the publisher's character for character, so an added
// port or a different case is refused as well.
std::expected<std::pair<std::string, std::string>, UiMessage> split_download_address(
    std::string_view address, std::string_view publisher_host) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return std::unexpected(UiMessage::key("codec.err.https_only"));
  const std::string_view rest = address.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(UiMessage::key("codec.err.no_path"));
  const std::string_view host = rest.substr(0, slash);
  if (host != publisher_host)
    return std::unexpected(
        UiMessage::key("codec.err.host_only", {{"host", std::string(publisher_host)}}));
  return std::pair{std::string(host), std::string(rest.substr(slash))};
}

// Success is 200 alone. A 206 or 204 is refused like a 404, with its number as plain text, while
// 300 to 399 get a message of their own.
std::expected<void, UiMessage> check_download_status(long status) {
  if (status == 200) return {};
  if (status >= 300 && status <= 399)
    return std::unexpected(
        UiMessage::key("codec.err.redirect", {{"status", static_cast<std::int64_t>(status)}}));
  return std::unexpected(UiMessage::text("HTTP " + std::to_string(status)));
}

// Unpacks one bzip2 stream into at most limit bytes. Every return after a successful init comes
// after BZ2_bzDecompressEnd, which frees the decoder's memory.
std::expected<std::vector<std::uint8_t>, CodecError> decompress_bzip2_limited(
    std::span<const std::uint8_t> bytes, std::size_t limit) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK)
    return std::unexpected(CodecError::decompress(UiMessage::text("bzip2: init failed")));
  // One byte past the limit tells an over-long stream; nothing beyond it is ever produced.
  std::vector<std::uint8_t> out(limit + 1);
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  s.avail_in = static_cast<unsigned>(bytes.size());
  s.next_out = reinterpret_cast<char*>(out.data());
  s.avail_out = static_cast<unsigned>(out.size());
  int rc = BZ_OK;
  while (rc == BZ_OK && s.avail_out > 0) {
    const unsigned before_in = s.avail_in, before_out = s.avail_out;
    rc = BZ2_bzDecompress(&s);
    // The decoder answers BZ_OK without progress when the input runs out early. Without this break
    // a truncated stream would loop forever; rc stays BZ_OK and is reported below as an unexpected
    // end.
    if (rc == BZ_OK && s.avail_in == before_in && s.avail_out == before_out) break;  // stuck
  }
  const std::size_t produced = out.size() - s.avail_out;
  BZ2_bzDecompressEnd(&s);
  // Tested before rc, because a loop that stopped on a full buffer also leaves BZ_OK. With a limit
  // of 10 the buffer has 11 bytes: producing 11 is too large, producing 10 is allowed.
  if (produced > limit) return std::unexpected(CodecError::too_large());
  if (rc != BZ_STREAM_END) {
    const char* why = rc == BZ_DATA_ERROR         ? "data error"
                      : rc == BZ_DATA_ERROR_MAGIC ? "not a bzip2 stream"
                      : rc == BZ_MEM_ERROR        ? "out of memory"
                      : rc == BZ_OK               ? "unexpected end of stream"
                                                  : "decoder error";
    return std::unexpected(CodecError::decompress(UiMessage::text(std::string("bzip2: ") + why)));
  }
  // A stream can be well formed and still hold nothing, which is no usable codec file.
  if (produced == 0)
    return std::unexpected(CodecError::decompress(UiMessage::key("codec.err.empty_stream")));
  out.resize(produced);
  return out;
}

}  // namespace corvane::update
