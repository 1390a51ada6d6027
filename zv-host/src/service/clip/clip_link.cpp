#include "service/clip/clip_link.hpp"

namespace zv::host::service::clip {

std::shared_ptr<ClipLinkState> new_in_process_link() {
  auto link = std::make_shared<ClipLinkState>();
  link->status.connected = true;
  return link;
}

std::shared_ptr<ClipLinkState> process_clip_link() {
  static const std::shared_ptr<ClipLinkState> link = new_in_process_link();
  return link;
}

}  // namespace zv::host::service::clip
