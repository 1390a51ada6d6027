#include "service/session/input_frame.hpp"

#include <utility>
#include <variant>

#include "service/control/input_forward.hpp"
#include "zv/input/input_records.hpp"

namespace zv::host::service {

InputFramer::InputFramer() {
  current_.reserve(kFirstTickReserve);
}

ChunkResult InputFramer::take_chunk(std::span<const std::uint8_t> chunk, std::uint64_t arrival_ns,
                                    const std::function<InputFlags()>& flags) {
  ChunkResult out;
  // With nothing left over from the chunk before, the chunk is parsed where it lies and only
  // an incomplete tail is copied.
  const bool in_place = buffer_.empty();
  if (!in_place) buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  const std::span<const std::uint8_t> bytes = in_place ? chunk : std::span(buffer_);

  auto violation = [&](std::string_view reason) {
    out.verdict = ChunkVerdict{ChunkVerdict::Kind::Violation, reason, {}};
  };
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const auto rest = bytes.subspan(offset);
    auto parsed = proto::parse_hotpath_message(rest);
    if (!parsed) {
      if (parsed.error().kind == proto::HotpathError::Kind::Incomplete) {
        if (rest.size() > kInputMessageMaxBytes || parsed.error().need > kInputMessageMaxBytes)
          violation("input buffer overflow");
      } else {
        out.verdict = ChunkVerdict{ChunkVerdict::Kind::Framing, {}, parsed.error()};
      }
      break;
    }
    if (parsed->length > kInputMessageMaxBytes) {
      violation("input message too large");
      break;
    }
    auto decoded = input::decode_input_record(parsed->message);
    if (auto* event = std::get_if<input::InjectEvent>(&decoded)) {
      if (current_.size() >= kInputTickMaxEvents) {
        violation("input tick has no end");
        break;
      }
      current_.push_back(std::move(*event));
    } else if (const auto* end = std::get_if<input::TickEnd>(&decoded)) {
      InputTick tick{std::exchange(current_, {}), arrival_ns, end->t_client_us};
      ++ticks_;
      const InputFlags f = flags();
      if (f.active) {
        if (end->event_count != tick.events.size())
          out.mismatches.push_back(CountMismatch{end->event_count, tick.events.size()});
        if (control::input_vec_push(out.ticks, std::move(tick))) ++out.merged;
      } else if (!f.authenticated) {
        violation("input tick before AuthResult");
        break;
      }
      // Authenticated but not active yet (or no longer): the tick is dropped.
    }
    offset += parsed->length;
  }

  if (out.verdict.kind == ChunkVerdict::Kind::Violation) {
    out.ticks.clear();
    return out;
  }
  if (in_place) {
    buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
  } else {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return out;
}

}  // namespace zv::host::service
