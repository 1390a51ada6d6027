#include "agent/pool_repeat.hpp"

#include <fmt/format.h>

#include "zv/app/log.hpp"

namespace zv::host::agent {

namespace {
constexpr std::string_view kPoolRepeatTarget = "zv_host::agent";
}

std::expected<capture::TextureRef, StageError> resolve_frame_texture(
    const capture::FrameEvent& frame, capture::TexturePool& pool) {
  const auto* opaque = std::get_if<capture::TextureBacking::Opaque>(&frame.backing.v);
  if (opaque == nullptr || opaque->value == 0) {
    return std::unexpected(StageError::bad_frame(
        fmt::format("кадр {} пришёл не токеном слота пула: {}", frame.sequence,
                    opaque == nullptr ? frame.backing.diag().render() : "Opaque(0)")));
  }
  capture::TextureRef texture = pool.resolve(opaque->value);
  if (!texture) {
    return std::unexpected(StageError::stale_slot(
        fmt::format("слот пула для кадра {} уже переиспользован", frame.sequence)));
  }
  return texture;
}

capture::TextureRef repeat_from_pool_slot(std::uint64_t token, capture::TexturePool& pool,
                                          PoolRepeatState& state) {
  if (capture::TextureRef t = pool.resolve(token)) return t;
  if (state.misses < 255) ++state.misses;
  if (state.misses < 3 || state.warned) {
    ZV_DEBUG(kPoolRepeatTarget, "повтор кадра пропущен: слот пула уже переиспользован",
             app::log::field("misses", unsigned{state.misses}));
  } else {
    state.warned = true;
    ZV_WARN(kPoolRepeatTarget, "повтор кадра пропущен: слот пула уже переиспользован",
            app::log::field("misses", unsigned{state.misses}));
  }
  return nullptr;
}

}  // namespace zv::host::agent
