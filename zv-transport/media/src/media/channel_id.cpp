/*
 * Maps a channel to its fixed display name.
 */
#include "zv/transport/channel_id.hpp"

namespace zv::transport {

std::string_view channel_name(Channel channel) {
  switch (channel) {
    case Channel::Input:
      return "Input";
    case Channel::Control:
      return "Control";
    case Channel::CursorPosition:
      return "CursorPosition";
    case Channel::Audio:
      return "Audio";
    case Channel::Video:
      return "Video";
    case Channel::CursorShape:
      return "CursorShape";
    case Channel::TileRefine:
      return "TileRefine";
    case Channel::Clipboard:
      return "Clipboard";
    case Channel::Files:
      return "Files";
    case Channel::Repair:
      return "Repair";
  }
  // Reached when a raw number cast to Channel matches no enumerator. The switch has no default
  // label, so compilers can warn when a newly added channel lacks a name.
  return "?";
}

}  // namespace zv::transport
