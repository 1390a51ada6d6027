#pragma once
// Between the hot-path input messages of the session's input stream and the injector's
// events: one parsed message becomes an event, the end of a tick, or nothing; a list of
// events becomes the messages of one tick again (the service forwards ticks to the agent
// in that form).
//
//   auto parsed = proto::parse_hotpath_message(bytes);
//   DecodedInput d = decode_input_record(parsed->message);
//   if (auto* e = std::get_if<InjectEvent>(&d)) batch.events.push_back(std::move(*e));
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "zv/input/event.hpp"
#include "zv/proto/hotpath/messages.hpp"

namespace zv::input {

struct TickEnd {
  bool tick_flag = false;  // bit 0 of the message's flags
  std::uint16_t event_count = 0;
  std::uint32_t t_client_us = 0;
  bool operator==(const TickEnd&) const = default;
};

// Nothing (std::monostate), an event, or the end of a tick.
using DecodedInput = std::variant<std::monostate, InjectEvent, TickEnd>;

// Never fails: messages that are not input, buttons outside 1 to 5 and text that is not
// UTF-8 give nothing.
DecodedInput decode_input_record(const proto::HotpathMessage& message);

// The messages of `events` in order, then one InputTickEnd with `tick_flags`, the number of
// events (65535 when there are more) and `t_client_us`. Bits the events do not keep are
// written as zero.
std::vector<std::uint8_t> encode_input_batch(std::span<const InjectEvent> events,
                                             std::uint32_t t_client_us, std::uint8_t tick_flags);

}  // namespace zv::input
