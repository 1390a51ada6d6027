#include "zv/platform/va_display.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zv::platform {

std::expected<std::shared_ptr<VaDisplay>, std::string> VaDisplay::open(const std::string& node) {
  std::shared_ptr<VaDisplay> d(new VaDisplay);
  d->fd_ = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (d->fd_ < 0) return std::unexpected(fmt::format("open {}: {}", node, std::strerror(errno)));
  VADisplay display = vaGetDisplayDRM(d->fd_);
  if (display == nullptr) return std::unexpected(fmt::format("vaGetDisplayDRM {}", node));
  int major = 0, minor = 0;
  if (const VAStatus st = vaInitialize(display, &major, &minor); st != VA_STATUS_SUCCESS) {
    vaTerminate(display);
    return std::unexpected(fmt::format("vaInitialize {}: {}", node, vaErrorStr(st)));
  }
  d->display_ = display;
  return d;
}

VaDisplay::~VaDisplay() {
  if (display_ != nullptr) vaTerminate(display_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zv::platform
