// Lines of standard input in app-host mode: each read as a control line, and its body read
// the frame way at level t1 must give the same outcome.
#include <string_view>

#include "fuzz_common.hpp"

namespace {

using namespace zv::control;

// Strips the line end and finds the prefix on its own, so that parse_ctl_line is held against a
// second reading; the body then goes through the frame decoder at T1 and both outcomes are
// compared.
void check_line(std::string_view line) {
  const ControlLine parsed = parse_ctl_line(line);
  std::string_view rest = line;
  // The line feed must go first, since the carriage return is last only after that; one of each is
  // taken, so "x\r\r\n" leaves "x\r".
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  const bool prefixed = rest.size() >= 6 && rest.substr(0, 6) == kCtlLinePrefix;
  fuzz::require(std::holds_alternative<NotControlLine>(parsed) == !prefixed);
  if (!prefixed) return;
  const std::string_view body = rest.substr(6);
  if (const auto* e = std::get_if<ErrorRecord>(&parsed))
    fuzz::check_round_trip(std::unexpected(*e));
  if (const auto* r = std::get_if<Request>(&parsed)) {
    fuzz::require(std::holds_alternative<Hello>(*r) || std::holds_alternative<GetStatus>(*r) ||
                  std::holds_alternative<Subscribe>(*r) || std::holds_alternative<GetConfig>(*r) ||
                  std::holds_alternative<DisconnectClient>(*r) || touches_only_fps(*r));
    fuzz::check_round_trip(*r);
  }
  if (const auto* q = std::get_if<Quit>(&parsed)) fuzz::require(q->id != 0);
  // "ZVCTL \n" has a prefix but an empty body, which must be an error and not NotControlLine.
  if (body.empty() || body.size() > kMaxFrameBody) {
    fuzz::require(std::holds_alternative<ErrorRecord>(parsed));
    return;
  }
  auto value = decode_frame_body({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  if (!value) {
    const auto* e = std::get_if<ErrorRecord>(&parsed);
    fuzz::require(e != nullptr && e->id == 0 && e->code == ControlErrorCode::BadRequest);
    return;
  }
  // Quit is not one of the Request types, so there is no framed outcome to compare; the value is
  // wiped here because decode_request_and_wipe is not reached.
  if (std::holds_alternative<Quit>(parsed)) {
    wipe_json_value(*value);
    return;
  }
  const auto framed = decode_request_and_wipe(std::move(*value), AccessLevel::T1);
  if (const auto* r = std::get_if<Request>(&parsed)) {
    fuzz::require(framed.has_value() && *framed == *r);
  } else if (const auto* e = std::get_if<ErrorRecord>(&parsed)) {
    fuzz::require(!framed.has_value());
    fuzz::require(framed.error() == *e || e->id == 0);  // a malformed Quit reads as id 0
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  while (!all.empty()) {
    const auto nl = all.find('\n');
    // The line feed stays with its line: "a\nb" gives "a\n", then "b". Each piece has at least one
    // byte, so the loop ends.
    const std::string_view line = all.substr(0, nl == std::string_view::npos ? all.size() : nl + 1);
    check_line(line);
    all.remove_prefix(line.size());
  }
  return 0;
}
