// libFuzzer target: a viewer's input stream, cut into hot-path messages and read as input
// records. Each tick's events (up to its InputTickEnd) are written again as the messages
// of one tick; those must read back as the same events followed by the same tick end.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zv/input/input_records.hpp"

namespace {

using namespace zv;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<input::DecodedInput> read_all(std::span<const std::uint8_t> stream) {
  std::vector<input::DecodedInput> out;
  while (!stream.empty()) {
    auto m = proto::parse_hotpath_message(stream);
    if (!m) break;
    check(m->length >= 1 && m->length <= stream.size());
    out.push_back(input::decode_input_record(m->message));
    stream = stream.subspan(m->length);
  }
  return out;
}

void check_tick(const std::vector<input::InjectEvent>& events, const input::TickEnd& end) {
  const auto bytes = input::encode_input_batch(events, end.t_client_us, end.tick_flag ? 1 : 0);
  const auto again = read_all(bytes);
  check(again.size() == events.size() + 1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* e = std::get_if<input::InjectEvent>(&again[i]);
    check(e != nullptr && *e == events[i]);
  }
  const auto* t = std::get_if<input::TickEnd>(&again.back());
  check(t != nullptr && t->t_client_us == end.t_client_us && t->tick_flag == end.tick_flag);
  check(t->event_count == (events.size() > 65535 ? 65535 : events.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<input::InjectEvent> events;
  for (auto& d : read_all(std::span<const std::uint8_t>(data, size))) {
    if (auto* e = std::get_if<input::InjectEvent>(&d)) {
      events.push_back(std::move(*e));
    } else if (auto* t = std::get_if<input::TickEnd>(&d)) {
      check_tick(events, *t);
      events.clear();
    }
  }
  if (!events.empty()) check_tick(events, input::TickEnd{});
  return 0;
}
