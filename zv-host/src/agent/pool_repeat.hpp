#pragma once
// How a stage turns a captured frame's pool token back into its texture, for a fresh encode
// and for a repeat of its last input from the pool.
#include <cstdint>
#include <expected>

#include "agent/stage_error.hpp"
#include "zv/capture/events.hpp"
#include "zv/capture/texture_pool.hpp"

namespace zv::host::agent {

// Repeats that found their pool slot reused. One per stage; a successful encode or repeat sets
// `misses` back to 0 and the start of streaming clears both.
struct PoolRepeatState {
  std::uint8_t misses = 0;  // consecutive misses, saturating at 255
  bool warned = false;      // the warning was logged (once per stage, on the third miss)
  bool operator==(const PoolRepeatState&) const = default;
};

// The texture of a captured frame: `BadFrame` when the frame is not a non-zero pool token,
// `StaleSlot` naming the capture frame number when its slot was reused since.
std::expected<capture::TextureRef, StageError> resolve_frame_texture(
    const capture::FrameEvent& frame, capture::TexturePool& pool);

// The texture of `token` for a repeat, or null when the slot was reused (counted in `state`;
// DEBUG, and WARN once on the third miss in a row).
capture::TextureRef repeat_from_pool_slot(std::uint64_t token, capture::TexturePool& pool,
                                          PoolRepeatState& state);

}  // namespace zv::host::agent
