// A frame body read as a request at every level, every outcome written back; and the JSON
// reader held against nlohmann's parser, which shares no code with it.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "fuzz_common.hpp"
#include "zv/control/json_reader.hpp"

namespace {

using namespace zv::control;

nlohmann::json plain(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, inner] : v.get_ref<const Json::object_t&>())
        out[std::string(view_of(k))] = plain(inner);
      return out;
    }
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(plain(e));
      return out;
    }
    case Json::value_t::string:
      return std::string(view_of(v.get_ref<const WipedString&>()));
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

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
    fuzz::require(plain(*ours) == theirs);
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
