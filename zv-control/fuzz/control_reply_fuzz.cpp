// Bytes read the two ways the desktop application reads a reply: as the text of a control line
// and, once parsed, as a frame's object. Where the text repeats no member name both agree on
// success or failure and on the reply; a reply read from text is read the same from its parsed
// object even with repeats; a decoded reply, written back the host's way, decodes to itself;
// and as a "ZVCTL " line the same text gives the same outcome.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "json_text.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/control/reply_decode.hpp"

namespace {

using namespace zv::control;

bool repeats_a_name(const detail::TextNode& n) {
  for (std::size_t i = 0; i < n.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (n.members[i].name == n.members[j].name) return true;
    if (repeats_a_name(n.members[i].value)) return true;
  }
  return std::ranges::any_of(n.elements, repeats_a_name);
}

// The host writes a status's clients by session.
Reply as_written(Reply r) {
  if (auto* s = std::get_if<Status>(&r))
    std::ranges::stable_sort(s->report.clients, {}, [](const Client& c) { return c.session; });
  return r;
}

void check_written_back(const Reply& reply) {
  auto frame = encode_control_frame(reply);
  if (!frame) {
    // Escapes can make the written text longer than what was read.
    fuzz::require(frame.error().kind == FrameError::Kind::Length);
    return;
  }
  auto body = decode_frame_body(std::span(*frame).subspan(4));
  fuzz::require(body.has_value());
  const auto again = deserialize_reply_value(std::move(*body));
  fuzz::require(again.has_value() && *again == as_written(reply));
  wipe_and_free_bytes(*frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto from_text = deserialize_reply(text);
  detail::JsonSyntaxError syntax;
  const auto tree = detail::parse_json_ordered(text, syntax);
  auto parsed = parse_json_text(text);
  // One lexer: the text is JSON for both readers or for neither, and only then a syntax error.
  fuzz::require(tree.has_value() == parsed.has_value());
  fuzz::require(!parsed.has_value() ==
                (!from_text && from_text.error().kind == ReplyDecodeError::Kind::Syntax));
  if (parsed) {
    const bool repeats = repeats_a_name(*tree);
    const auto from_value = deserialize_reply_value(std::move(*parsed));
    fuzz::require(parsed->empty());
    if (!repeats) fuzz::require(from_text.has_value() == from_value.has_value());
    if (from_text) fuzz::require(from_value.has_value() && *from_value == *from_text);
    if (!from_value)
      fuzz::require(from_value.error().kind != ReplyDecodeError::Kind::DuplicateMember);
  }
  if (from_text) check_written_back(*from_text);

  // The same text as a control line, with each line end the host may use.
  if (size <= kMaxFrameBody + 8) {
    for (std::string_view end : {"", "\n", "\r\n"}) {
      std::string line = "ZVCTL ";
      line.append(text);
      line.append(end);
      const ReplyLine got = parse_reply_line(line);
      // One line feed, then one carriage return, go as the line's end (the text's own, when
      // the line end is short of them).
      std::string_view body = std::string_view(line).substr(kCtlLinePrefix.size());
      if (body.ends_with('\n')) body.remove_suffix(1);
      if (body.ends_with('\r')) body.remove_suffix(1);
      if (body.empty() || body.size() > kMaxFrameBody) {
        const auto* e = std::get_if<FrameError>(&got);
        fuzz::require(e != nullptr && e->kind == FrameError::Kind::Length);
        continue;
      }
      const auto direct = deserialize_reply(body);
      if (direct) {
        const auto* r = std::get_if<Reply>(&got);
        fuzz::require(r != nullptr && *r == *direct);
      } else {
        const auto* e = std::get_if<FrameError>(&got);
        fuzz::require(e != nullptr && e->kind == FrameError::Kind::Json);
      }
    }
  }
  // The bytes as a line of the child's output, which is a control line only with the prefix.
  const ReplyLine own = parse_reply_line(text);
  if (std::holds_alternative<NotControlLine>(own)) fuzz::require(!text.starts_with(kCtlLinePrefix));
  return 0;
}
