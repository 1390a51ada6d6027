#include "service/cursor.hpp"

#include <array>
#include <string_view>

#include "zv/app/log.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kCursorTarget = "zv_host::service::cursor";

std::vector<std::uint8_t> build_arrow() {
  static constexpr std::array<std::string_view, 9> rows = {
      "#     ", "##    ", "#.#   ", "#..#  ", "#...# ", "#....#", "#..#..", "#.# #.", "##  ##"};
  std::vector<std::uint8_t> px;
  px.reserve(6 * 9 * 4);
  for (const auto row : rows)
    for (const char c : row) {
      if (c == '#')
        px.insert(px.end(), {0, 0, 0, 255});
      else if (c == '.')
        px.insert(px.end(), {255, 255, 255, 255});
      else
        px.insert(px.end(), {0, 0, 0, 0});
    }
  return px;
}

}  // namespace

const std::vector<std::uint8_t>& fallback_arrow_pixels() {
  static const std::vector<std::uint8_t> arrow = build_arrow();
  return arrow;
}

void CursorShapeSender::send_cursor_shape(const cursor::PointerShape& shape) {
  if (!queue_) {
    ZV_DEBUG(kCursorTarget, "форма курсора получена от захвата, канал 6 ещё не открыт — жду",
             app::log::field("width", shape.width), app::log::field("height", shape.height));
    delivered_.store(false, std::memory_order_relaxed);
    parked_ = shape;
    return;
  }
  auto converted = cursor::convert_pointer_shape(shape);
  if (!converted) {
    counters_.conversion_failures.fetch_add(1, std::memory_order_relaxed);
    ZV_WARN(kCursorTarget, "форма курсора не конвертирована — пропущена",
            app::log::text("error", converted.error().message()));
    return;
  }
  const std::uint64_t id = cursor::hash_cursor_shape(*converted);
  delivered_.store(false, std::memory_order_relaxed);
  if (cache_.get(id)) {
    proto::CursorShape ref;
    ref.shape_id = id;
    ref.hotspot_x = shape.hot_x;
    ref.hotspot_y = shape.hot_y;
    ref.format = 1;
    if (send_on_cursor_channel(ref)) {
      counters_.references_sent.fetch_add(1, std::memory_order_relaxed);
      ZV_TRACE(kCursorTarget, "CursorShapeSet отправлена", app::log::field("shape_id", id));
    }
  } else {
    cursor::CachedShape entry;
    entry.bytes = converted->pixels.size();
    entry.width = converted->width;
    entry.height = converted->height;
    entry.hot_x = shape.hot_x;
    entry.hot_y = shape.hot_y;
    entry.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(converted->pixels));
    cache_.put(id, entry);
    send_full_shape(id, entry, false);
  }
  delivered_.store(true, std::memory_order_relaxed);
}

void CursorShapeSender::handle_cursor_shape_request(std::span<const std::uint64_t> ids,
                                                    std::uint64_t now_ns) {
  // A request naming many ids must not queue a shape for each of them.
  if (ids.size() > kMaxIdsPerRequest) {
    counters_.ids_over_limit.fetch_add(ids.size() - kMaxIdsPerRequest, std::memory_order_relaxed);
    ZV_DEBUG(kCursorTarget, "запрос формы курсора: лишние id пропущены",
             app::log::field("ids", ids.size()), app::log::field("limit", kMaxIdsPerRequest));
    ids = ids.first(kMaxIdsPerRequest);
  }
  for (const std::uint64_t id : ids) {
    counters_.requests.fetch_add(1, std::memory_order_relaxed);
    ZV_INFO(kCursorTarget, "запрос формы курсора от клиента", app::log::field("id", id));
    if (request_ns_.size() > kMaxRequestTimes) {
      std::erase_if(request_ns_, [&](const auto& e) {
        return e.second <= now_ns && now_ns - e.second >= kRepeatNs;
      });
      if (request_ns_.size() > kMaxRequestTimes) request_ns_.clear();
    }
    if (auto it = request_ns_.find(id);
        it != request_ns_.end() && (it->second > now_ns || now_ns - it->second < kRepeatNs)) {
      counters_.repeats_skipped.fetch_add(1, std::memory_order_relaxed);
      ZV_DEBUG(kCursorTarget, "повторный запрос формы раньше интервала — пропускаю",
               app::log::field("shape_id", id));
      continue;
    }
    request_ns_[id] = now_ns;
    if (const cursor::CachedShape* cached = cache_.find(id)) {
      const cursor::CachedShape copy = *cached;
      send_full_shape(id, copy, true);
      continue;
    }
    ZV_DEBUG(kCursorTarget, "запрошенная форма недоступна — шлю fallback-стрелку",
             app::log::field("shape_id", id));
    proto::CursorShape arrow;
    arrow.shape_id = id;
    arrow.width = 6;
    arrow.height = 9;
    arrow.format = 1;
    arrow.data = fallback_arrow_pixels();
    arrow.stride = 24;
    send_on_cursor_channel(arrow);
  }
}

void CursorShapeSender::open_channel(std::shared_ptr<CursorStreamQueue> queue) {
  queue_ = std::move(queue);
  if (auto parked = std::move(parked_)) {
    parked_.reset();
    send_cursor_shape(*parked);
  }
}

void CursorShapeSender::send_full_shape(std::uint64_t id, const cursor::CachedShape& shape,
                                        bool is_resend) {
  proto::CursorShape m;
  m.shape_id = id;
  m.width = shape.width;
  m.height = shape.height;
  m.hotspot_x = shape.hot_x;
  m.hotspot_y = shape.hot_y;
  m.format = 1;
  if (shape.pixels) m.data = *shape.pixels;
  m.stride = 4 * shape.width;
  const std::size_t bytes = m.data.size();
  if (!send_on_cursor_channel(m)) return;
  counters_.full_sent.fetch_add(1, std::memory_order_relaxed);
  counters_.bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
  ZV_INFO(kCursorTarget, "форма курсора отправлена", app::log::field("id", id),
          app::log::field("bytes", bytes), app::log::field("is_resend", is_resend));
}

bool CursorShapeSender::send_on_cursor_channel(const proto::CursorShape& message) {
  if (!queue_) {
    ZV_TRACE(kCursorTarget, "канал 6 ещё не открыт — сообщение курсора отброшено");
    return false;
  }
  auto bytes = proto::encode_control_envelope(proto::ControlMessage{message});
  if (!bytes) return false;
  const auto sent = queue_->try_send(SharedBytes(std::move(*bytes)));
  if (sent) return true;
  if (sent.status == runtime::SendStatus::full) {
    counters_.queue_full.fetch_add(1, std::memory_order_relaxed);
    ZV_DEBUG(kCursorTarget, "форма курсора не отправлена: очередь канала 6 полна");
  } else {
    ZV_DEBUG(kCursorTarget, "форма курсора не отправлена: канал 6 закрыт",
             app::log::text("error", runtime::describe(sent.status)));
  }
  return false;
}

}  // namespace zv::host::service
