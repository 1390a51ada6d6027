// A frame body read as a request at every level, every outcome written back; and the JSON
// reader held against nlohmann's parser, which shares no code with it.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "fuzz_common.hpp"
#include "zv/control/json_reader.hpp"

namespace {

using namespace zv::control;

void compare_with_nlohmann(std::span<const std::uint8_t> body) {
  int deepest = 0;
  const auto depth = [&](int d, nlohmann::json::parse_event_t e, nlohmann::json&) {
    if (e == nlohmann::json::parse_event_t::object_start ||
        e == nlohmann::json::parse_event_t::array_start)
      deepest = std::max(deepest, d + 1);
    return true;
  };
  const auto theirs = nlohmann::json::parse(body.begin(), body.end(), depth, false);
  auto ours = parse_json_text(body);
  const bool bom = body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF;
  if (ours) {
    fuzz::require(!theirs.is_discarded());
    fuzz::require(to_plain_json(*ours) == theirs);
    wipe_json_value(*ours);
  } else if (!theirs.is_discarded()) {
    // nlohmann's parser skips a byte-order mark, takes a NUL byte for the end of the input
    // and has no depth limit.
    const bool nul = std::find(body.begin(), body.end(), 0) != body.end();
    fuzz::require(bom || nul || deepest > kMaxJsonDepth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  if (size <= 4096) compare_with_nlohmann(body);
  auto value = decode_frame_body(body);
  if (!value) return 0;
  for (const auto level : {std::optional<AccessLevel>(), std::optional(AccessLevel::T0),
                           std::optional(AccessLevel::T1), std::optional(AccessLevel::T2)}) {
    const auto outcome = decode_request_value(*value, level);
    fuzz::check_round_trip(outcome);
    // A level never turns a refusal at a higher level into an accepted request.
    if (outcome && level && *level != AccessLevel::T2)
      fuzz::require(decode_request_value(*value, AccessLevel::T2).has_value());
  }
  wipe_json_value(*value);
  fuzz::require(value->empty());
  return 0;
}
